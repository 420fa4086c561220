#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <limits>
#include <tuple>

#include "UiTestSupport.h"
#include "ui/PdfExport.h"
#include "ui/SingleCallDrawing.h"
#include "ui/SystemColours.h"

namespace noctivox {
namespace {

using Kind = DrawingMark::Kind;

QImage renderDrawing(const SingleCallDrawing& drawing) {
    QImage image(300, 300, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    drawing.render(painter, QSizeF(300, 300));
    painter.end();
    return image;
}

// A 4 ms call between 50 and 30 kHz (48 pt/ms, 4 pt/kHz) with 40 contour points (H = 42) and
// knee and end bend set by hand, so that every mark has known inputs.
SingleCallDrawing markTestDrawing() {
    CallMeasurements call = test::linearCall(4.0f, 50.0f, 30.0f);
    call.myoFreq = 31.0f;
    call.myoPos = 38.0f;
    call.myoR = -0.2f;
    call.kneeFreq = 46.0f;
    call.kneePos = 8.0f;
    call.kneeR = -3.0f;
    FloatMap parameters{
        {"Dur", 4.0f},      {"Sfreq", 50.0f},     {"Efreq", 30.0f}, {"Fmk", 30.0f},
        {"Fknee", 45.0f},   {"Fmidt", 40.0f},     {"Rmidt", -0.5f}, {"Flastms", 32.0f},
        {"Rlastms", -3.0f}, {"Fmed", 41.0f},      {"Fmidf", 42.0f}, {"FMod", 43.0f},
        {"FRmin", 44.0f},   {"X35", 4.0f},        {"X61", 2.0f},    {"Rmin", 1.5f},
        {"NMod", 50.0f},    {"Alphaknee", 12.0f}, {"Rknee", -3.0f}, {"Rmk", -0.2f},
        {"tRmin", 1.0f},    {"ptmk", 0.9f},       {"Xyz", 3.0f}};
    SingleCallDrawing drawing;
    drawing.setUp(call, parameters);
    return drawing;
}

TEST(SingleCallDrawingTest, ScalesFollowDurationAndStartFrequency) {
    struct Case {
        std::optional<float> duration;
        std::optional<float> startFrequency;
        double pixelPerMS;
        double pixelPerHz;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 48, 4},
        {5.99f, 74.99f, 48, 4},
        {6.0f, 75.0f, 24, 2},
        {9.99f, 80.0f, 24, 2},
        {10.0f, 30.0f, 12, 4},
        {24.9f, 30.0f, 12, 4},
        {25.0f, 120.0f, 8, 2},
    };
    for (const Case& c : cases) {
        FloatMap parameters;
        if (c.duration)
            parameters["Dur"] = *c.duration;
        if (c.startFrequency)
            parameters["Sfreq"] = *c.startFrequency;
        SingleCallDrawing drawing;
        drawing.setUp(test::linearCall(5.0f, 50.0f, 30.0f), parameters);
        EXPECT_EQ(drawing.pixelPerMS(), c.pixelPerMS) << c.duration.value_or(-1);
        EXPECT_EQ(drawing.pixelPerHz(), c.pixelPerHz) << c.startFrequency.value_or(-1);
    }
    SingleCallDrawing withoutParameters;
    withoutParameters.setUp(test::linearCall(5.0f, 50.0f, 30.0f), std::nullopt);
    EXPECT_EQ(withoutParameters.pixelPerMS(), 9.0);
    EXPECT_EQ(withoutParameters.pixelPerHz(), 2.0);
}

TEST(SingleCallDrawingTest, SevenMillisecondCallAtEightyKilohertz) {
    const CallMeasurements call = test::linearCall(7.0f, 80.0f, 40.0f);
    SingleCallDrawing drawing;
    drawing.setUp(call, FloatMap{{"Dur", 7.0f}, {"Sfreq", 80.0f}});
    EXPECT_EQ(drawing.pixelPerMS(), 24.0);
    EXPECT_EQ(drawing.pixelPerHz(), 2.0);

    const std::vector<QPointF> points = drawing.contourPoints();
    ASSERT_EQ(points.size(), 71u);  // the start frequency and 70 contour points
    EXPECT_EQ(points[0], QPointF(10.0, 160.0));
    const double freq10 = call.callData.at("Freq10");
    EXPECT_DOUBLE_EQ(points[10].x(), 34.0);
    EXPECT_DOUBLE_EQ(points[10].y(), freq10 * 2.0);

    // On screen the square's bottom-left corner (34, y) covers pixel column 34 and the pixel row
    // just above y counted from the bottom.
    const QImage image = renderDrawing(drawing);
    const int row = 300 - static_cast<int>(std::floor(freq10 * 2.0)) - 1;
    EXPECT_TRUE(test::isDark(image.pixel(34, row))) << row;
    EXPECT_TRUE(test::isWhite(image.pixel(34, row - 6)));
    EXPECT_TRUE(test::isWhite(image.pixel(34, row + 6)));
    // The 1 point border.
    EXPECT_TRUE(test::isDark(image.pixel(0, 150)));
    EXPECT_TRUE(test::isDark(image.pixel(299, 150)));
    EXPECT_TRUE(test::isDark(image.pixel(150, 0)));
    EXPECT_TRUE(test::isDark(image.pixel(150, 299)));
    EXPECT_TRUE(test::isWhite(image.pixel(150, 3)));
}

TEST(SingleCallDrawingTest, MarksOfEveryKindOfKeyInTheTablesOrder) {
    SingleCallDrawing drawing = markTestDrawing();
    const QColor purple = colours::systemPurple();
    const QColor mint = colours::systemMint();
    const QColor black(Qt::black);
    // Each mark as kind, colour and text: the frequency line and its label come first, then
    // the slope line and its label.
    using Row = std::tuple<Kind, QColor, QString>;
    const Row frequencyLine{Kind::Stroke, purple, QString()};
    const Row slopeLine{Kind::Stroke, mint, QString()};
    auto purpleLabel = [&](const char* text) { return Row{Kind::Text, purple, text}; };
    auto mintLabel = [&](const char* text) { return Row{Kind::Text, mint, text}; };
    const Row bar{Kind::Fill, black, QString()};
    const std::vector<std::pair<std::string, std::vector<Row>>> table = {
        {"Fmk", {frequencyLine, purpleLabel("Fmk"), slopeLine, mintLabel("Rmk")}},
        {"Rmk", {frequencyLine, purpleLabel("Fmk"), slopeLine, mintLabel("Rmk")}},
        {"Fknee", {frequencyLine, purpleLabel("Fknee"), slopeLine, mintLabel("Rknee")}},
        {"Rknee", {frequencyLine, purpleLabel("Fknee"), slopeLine, mintLabel("Rknee")}},
        {"Fmidt", {frequencyLine, purpleLabel("Fmidt"), slopeLine, mintLabel("Rmidt")}},
        {"Rmidt", {frequencyLine, purpleLabel("Fmidt"), slopeLine, mintLabel("Rmidt")}},
        {"Flastms", {frequencyLine, purpleLabel("Flastms"), slopeLine, mintLabel("Rlastms")}},
        {"Rlastms", {frequencyLine, purpleLabel("Flastms"), slopeLine, mintLabel("Rlastms")}},
        {"FMod", {frequencyLine, purpleLabel("FMod")}},
        {"FRmin", {frequencyLine, purpleLabel("FRmin")}},
        {"Fmed", {frequencyLine, purpleLabel("Fmed")}},
        {"Fmidf", {frequencyLine, purpleLabel("Fmidf")}},
        {"Sfreq", {frequencyLine, purpleLabel("Sfreq")}},  // contains "freq"
        {"Rmin", {slopeLine}},
        {"tRmin", {slopeLine}},  // any other key containing "R"
        {"X35", {bar}},
        {"X61", {bar}},
        {"Xyz", {}},  // no number once the "X" is removed
        {"Dur", {}},
        {"NMod", {}},
        {"Alphaknee", {}},
        {"ptmk", {}},
        {"Fnowhere", {}},  // a frequency key the parameters do not hold
    };
    for (const auto& [key, expected] : table) {
        drawing.setSelectedKey(key);
        std::vector<Row> marks;
        for (const DrawingMark& mark : drawing.marks(300, 300)) {
            marks.emplace_back(mark.kind, mark.colour, mark.text);
        }
        EXPECT_EQ(marks, expected) << key;
    }
}

TEST(SingleCallDrawingTest, FrequencyAndSlopeGeometry) {
    SingleCallDrawing drawing = markTestDrawing();

    // "Rmk": the purple line at "Fmk" (30 kHz = 120 pt) across the width, its label at
    // (W - 42, y + 2), then the mint line through the end bend: t = 4 * 38 / 42 + 0.05 ms,
    // x0 = 186.114 pt, y0 = 31 kHz * 4 = 124 pt, slope -0.2 / 0.1 = -2 kHz/ms.
    drawing.setSelectedKey("Rmk");
    std::vector<DrawingMark> marks = drawing.marks(300, 300);
    ASSERT_EQ(marks.size(), 4u);
    ASSERT_EQ(marks[0].segments.size(), 1u);
    EXPECT_EQ(marks[0].segments[0].first, QPointF(0, 120));
    EXPECT_EQ(marks[0].segments[0].second, QPointF(300, 120));
    EXPECT_EQ(marks[1].baseline, QPointF(258, 122));
    ASSERT_EQ(marks[2].segments.size(), 2u);
    const QPointF origin = marks[2].segments[0].first;
    EXPECT_NEAR(origin.x(), 186.1142857, 1e-6);
    EXPECT_DOUBLE_EQ(origin.y(), 124.0);
    EXPECT_EQ(marks[2].segments[1].first, origin);
    EXPECT_NEAR(marks[2].segments[0].second.x(), 300 * 48 + 10, 1e-9);
    EXPECT_NEAR(marks[2].segments[0].second.y(), (31 - 600) * 4, 1e-4);
    EXPECT_NEAR(marks[2].segments[1].second.x(), 10 - 300 * 48, 1e-9);
    EXPECT_NEAR(marks[2].segments[1].second.y(), (31 + 600) * 4, 1e-4);
    EXPECT_EQ(marks[3].baseline.x(), 2.0);
    EXPECT_NEAR(marks[3].baseline.y(), 173.352381, 1e-4);

    // "Fknee": steep knee slope -30 kHz/ms puts the label above the drawing (301.4 pt), so it
    // is placed at Hgt - 15.
    drawing.setSelectedKey("Fknee");
    marks = drawing.marks(300, 300);
    ASSERT_EQ(marks.size(), 4u);
    EXPECT_NEAR(marks[2].segments[0].first.x(), 48.9714286, 1e-6);
    EXPECT_DOUBLE_EQ(marks[3].baseline.y(), 285.0);

    // "Fmidt": t = 2.05 ms, slope -0.5 / 0.1; label (40 + 5 + 5 * 2.05) * 4 + 2 = 223, never
    // limited.
    drawing.setSelectedKey("Fmidt");
    marks = drawing.marks(300, 300);
    ASSERT_EQ(marks.size(), 4u);
    EXPECT_NEAR(marks[2].segments[0].first.x(), 108.4, 1e-9);
    EXPECT_DOUBLE_EQ(marks[2].segments[0].first.y(), 160.0);
    EXPECT_NEAR(marks[3].baseline.y(), 223.0, 1e-9);

    // "Rlastms" is already kHz/ms: t = Dur - 1 = 3 ms, label (32 + 5 + 3 * 3) * 4 + 2 = 186.
    drawing.setSelectedKey("Rlastms");
    marks = drawing.marks(300, 300);
    ASSERT_EQ(marks.size(), 4u);
    EXPECT_DOUBLE_EQ(marks[2].segments[0].first.x(), 154.0);
    EXPECT_DOUBLE_EQ(marks[2].segments[0].second.y(), (32 - 900) * 4.0);
    EXPECT_DOUBLE_EQ(marks[3].baseline.y(), 186.0);

    // Histogram bars: value 4 → 14 pt long, one kHz (4 pt) high at 35 kHz; band 61 two kHz high.
    drawing.setSelectedKey("X35");
    marks = drawing.marks(300, 300);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].rect, QRectF(0, 140, 14, 4));
    drawing.setSelectedKey("X61");
    marks = drawing.marks(300, 300);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].rect, QRectF(0, 244, 8, 8));

    // Any other "R" key: a mint line 300 pt above the bottom, from x = -10 to 300.
    drawing.setSelectedKey("Rmin");
    marks = drawing.marks(300, 300);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].segments[0].first, QPointF(-10, 300));
    EXPECT_EQ(marks[0].segments[0].second, QPointF(300, 300));
}

TEST(SingleCallDrawingTest, MarksAppearAtTheirPixels) {
    SingleCallDrawing drawing = markTestDrawing();
    const QImage plain = renderDrawing(drawing);

    // "Fmed" 41 kHz at 4 pt/kHz: 164 pt above the bottom, device row 300 - 164 = 136; the
    // antialiased 1 pt line covers the rows on both sides of that edge.
    drawing.setSelectedKey("Fmed");
    QImage image = renderDrawing(drawing);
    const std::vector<int> purpleRows = test::rowsWhere(image, 120, test::isPurplish);
    ASSERT_FALSE(purpleRows.empty());
    EXPECT_GE(purpleRows.front(), 135);
    EXPECT_LE(purpleRows.back(), 136);
    EXPECT_TRUE(test::rowsWhere(plain, 120, test::isPurplish).empty());

    // "Rmk": the mint line runs through (x0, y0) = (186.1, 124), device row 176.
    drawing.setSelectedKey("Rmk");
    image = renderDrawing(drawing);
    const std::vector<int> mintRows = test::rowsWhere(image, 186, test::isMintish);
    ASSERT_FALSE(mintRows.empty());
    EXPECT_NEAR(mintRows.front(), 176, 3);
    // The line falls 2 kHz per ms: 48 pt further right it is 8 pt lower (device row + 8).
    const std::vector<int> laterRows = test::rowsWhere(image, 234, test::isMintish);
    ASSERT_FALSE(laterRows.empty());
    EXPECT_NEAR(laterRows.front(), 184, 3);

    // "X35": the black bar from x = 0 to 14 over device rows 156 ... 159.
    drawing.setSelectedKey("X35");
    image = renderDrawing(drawing);
    EXPECT_TRUE(test::isDark(image.pixel(7, 157)));
    EXPECT_TRUE(test::isDark(image.pixel(13, 159)));
    EXPECT_TRUE(test::isWhite(image.pixel(16, 157)));
    EXPECT_TRUE(test::isWhite(image.pixel(7, 153)));

    // "Rmin": mint over the top edge.
    drawing.setSelectedKey("Rmin");
    image = renderDrawing(drawing);
    EXPECT_TRUE(test::isMintish(image.pixel(150, 0)));

    // "Dur" draws nothing: the same image as without a key.
    drawing.setSelectedKey("Dur");
    EXPECT_EQ(renderDrawing(drawing), plain);
}

TEST(SingleCallDrawingTest, MissingInputsAndUnusableValuesDrawNothingWrong) {
    SingleCallDrawing drawing = markTestDrawing();
    drawing.setSelectedKey(std::nullopt);
    EXPECT_TRUE(drawing.marks(300, 300).empty());

    // A value read from a parameter file can be -inf (an empty field) or not a number.
    CallMeasurements call = test::linearCall(4.0f, 50.0f, 30.0f);
    FloatMap parameters{{"Dur", 4.0f},
                        {"Sfreq", 50.0f},
                        {"Fmed", -std::numeric_limits<float>::infinity()},
                        {"Fmidt", 40.0f},
                        {"Rmidt", std::numeric_limits<float>::quiet_NaN()}};
    SingleCallDrawing unusable;
    unusable.setUp(call, parameters);
    unusable.setSelectedKey("Fmed");
    EXPECT_TRUE(unusable.marks(300, 300).empty());
    unusable.setSelectedKey("Fmidt");
    // The frequency line is fine; the slope line and its label are left out.
    EXPECT_EQ(unusable.marks(300, 300).size(), 2u);
    renderDrawing(unusable);

    SingleCallDrawing noCall;
    noCall.setUp(std::nullopt, parameters);
    noCall.setSelectedKey("Fmidt");
    EXPECT_TRUE(noCall.marks(300, 300).empty());
    EXPECT_TRUE(noCall.contourPoints().empty());
}

TEST(PdfExportTest, OnePageOfExactlyThreeHundredPoints) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SingleCallDrawing drawing = markTestDrawing();
    drawing.setSelectedKey("Fknee");
    const QString path = dir.filePath(QStringLiteral("Fknee.pdf"));
    EXPECT_EQ(writeSingleCallPdf(drawing, QSizeF(300, 300), path), std::nullopt);
    const std::optional<test::PdfFacts> facts = test::inspectPdf(path);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->pages, 1);
    EXPECT_DOUBLE_EQ(facts->width, 300.0);
    EXPECT_DOUBLE_EQ(facts->height, 300.0);
    // Writing again replaces the file with another complete one.
    EXPECT_EQ(writeSingleCallPdf(drawing, QSizeF(300, 300), path), std::nullopt);
    EXPECT_EQ(test::inspectPdf(path)->pages, 1);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("Fknee.pdf")});
}

TEST(PdfExportTest, FailedWriteReportsAndLeavesNothing) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A folder that cannot exist: its parent is a regular file.
    QFile blocker(dir.filePath(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString path = dir.filePath(QStringLiteral("not-a-folder/out.pdf"));
    const std::optional<QString> error =
        writeSingleCallPdf(markTestDrawing(), QSizeF(300, 300), path);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->contains(QStringLiteral("out.pdf"))) << error->toStdString();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("not-a-folder")});
}

TEST(PdfExportTest, OnlyANewNameOrARegularFileIsWritten) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path folder = dir.path().toStdString();
    {
        std::ofstream(folder / "target.pdf") << "kept";
    }
    std::filesystem::create_symlink(folder / "target.pdf", folder / "link.pdf");
    ASSERT_EQ(::mkfifo((folder / "pipe.pdf").c_str(), 0600), 0);
    struct Case {
        const char* name;
        const char* reason;
    };
    for (const Case& c : {Case{"link.pdf", "symbolic link"}, Case{"pipe.pdf", "not a file"}}) {
        SCOPED_TRACE(c.name);
        const std::optional<QString> error = writeSingleCallPdf(
            markTestDrawing(), QSizeF(300, 300), QString::fromStdString((folder / c.name).string()));
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->contains(QString::fromLatin1(c.reason))) << error->toStdString();
    }
    // Nothing reached the link's target, and the link and the pipe are still what they were.
    std::ifstream kept(folder / "target.pdf");
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "kept");
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.pdf"));
    EXPECT_TRUE(std::filesystem::is_fifo(folder / "pipe.pdf"));
    // A regular file is replaced whole.
    EXPECT_FALSE(writeSingleCallPdf(markTestDrawing(), QSizeF(300, 300),
                                    QString::fromStdString((folder / "target.pdf").string())));
    EXPECT_GT(std::filesystem::file_size(folder / "target.pdf"), 100u);
}

}  // namespace
}  // namespace noctivox

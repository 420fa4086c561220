/*
 * Drives a CallDetailSheet through its switch, its list and its save button, then reads the
 * outcome back from the listed rows, the selected key, a grabbed image or a written PDF. The sheet
 * is built from a parameter map, a call and a list of filter keys. FakeDialogs takes the place of
 * the save and error dialogs: a test queues the answers before the click and afterwards reads the
 * recorded titles, names and errors. The selected key is shared by list and drawing and outlives a
 * change of the rows listed.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>

#include "UiTestSupport.h"
#include "measurements/ParameterTable.h"
#include "ui/CallDetailSheet.h"
#include "ui/SingleCallView.h"
#include "ui/ToggleSwitch.h"

namespace noctivox {
namespace {

// Gives the filter keys distinct values in list order, from 1 in steps of 1.25 (1, 2.25, 3.5,
// ...), so that a row showing its neighbour's value is noticed. Five keys outside the filter list
// follow, which makes 17 entries.
FloatMap sheetParameters() {
    FloatMap parameters;
    float value = 1.0f;
    for (const std::string& key : CallDetailSheet::defaultFilterList()) {
        parameters[key] = value;
        value += 1.25f;
    }
    // Must come after the loop: Fmed is the fourth filter key and already holds 4.75 from there.
    parameters["Fmed"] = 45.0f;
    parameters["X100"] = 3.0f;
    parameters["X20"] = 2.0f;
    parameters["Dur"] = 5.0f;
    // The float nearest to 12.345 lies slightly above it, at about 12.3450003, so two decimals
    // give 12.35.
    parameters["Alphaknee"] = 12.345f;
    parameters["Sfreq"] = 60.0f;
    return parameters;
}

// `dialogs` is declared before `sheet` because the sheet receives it on construction; members are
// destroyed in reverse order, so the dialogs exist for as long as the sheet does.
struct SheetFixture {
    test::FakeDialogs dialogs;
    CallDetailSheet sheet{sheetParameters(), test::linearCall(5.0f, 60.0f, 40.0f),
                          CallDetailSheet::defaultFilterList(), dialogs};
};

std::vector<QString> keysOf(const CallDetailSheet& sheet) {
    std::vector<QString> keys;
    for (const auto& [key, value] : sheet.listedRows()) keys.push_back(key);
    return keys;
}

// Makes the row the list's current item instead of sending a mouse event. FAIL returns from this
// function only, which is why it is void: the calling test is marked as failed but runs on.
void clickRow(CallDetailSheet& sheet, const QString& key) {
    QTreeWidget* list = sheet.parameterList();
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        if (list->topLevelItem(i)->text(0) == key) {
            list->setCurrentItem(list->topLevelItem(i));
            return;
        }
    }
    FAIL() << "no row " << key.toStdString();
}

TEST(CallDetailSheetTest, StartsWithTheTwelveFilterKeysInOrder) {
    SheetFixture fixture;
    CallDetailSheet& sheet = fixture.sheet;
    EXPECT_FALSE(sheet.allValues());
    EXPECT_FALSE(sheet.allValuesSwitch()->isChecked());
    EXPECT_EQ(sheet.allValuesSwitch()->text(), QStringLiteral("Show all values"));
    EXPECT_EQ(sheet.saveImageButton()->text(), QStringLiteral("Save image"));
    EXPECT_EQ(sheet.selectedKey(), std::nullopt);
    EXPECT_EQ(sheet.sizeHint(), QSize(500, 400));

    const auto rows = sheet.listedRows();
    ASSERT_EQ(rows.size(), 12u);
    const std::vector<std::string> filter = CallDetailSheet::defaultFilterList();
    // Spelled out, since the loop below compares the rows with this same list and would not notice
    // a key missing from both.
    EXPECT_EQ(filter,
              (std::vector<std::string>{"Fknee", "Fmk", "Flastms", "Fmed", "Fmidf", "Fmidt", "FMod",
                                        "FRmin", "Rknee", "Rmk", "Rlastms", "Rmidt"}));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].first.toStdString(), filter[i]);
    }
    // Values with two decimals: Fknee 1, Fmk 2.25, ..., Fmed 45.
    EXPECT_EQ(rows[0].second, QStringLiteral("1.00"));
    EXPECT_EQ(rows[1].second, QStringLiteral("2.25"));
    EXPECT_EQ(rows[3].second, QStringLiteral("45.00"));
    // Each value with its unit beside it and the key's meaning in its tooltip.
    const QTreeWidgetItem* fmed = sheet.parameterList()->topLevelItem(3);
    EXPECT_EQ(fmed->text(2), QStringLiteral("kHz"));
    EXPECT_EQ(fmed->toolTip(1), QStringLiteral("Fmed (kHz): median contour frequency"));
    // Row 7 is FRmin. Its unit column has to be blank exactly when the parameter table gives no
    // unit.
    EXPECT_EQ(sheet.parameterList()->topLevelItem(7)->text(2).isEmpty(),
              findParameter("FRmin")->unit.empty());
}

TEST(CallDetailSheetTest, AllValuesAreSortedWithNumbersComparedByValue) {
    SheetFixture fixture;
    CallDetailSheet& sheet = fixture.sheet;
    sheet.allValuesSwitch()->click();
    EXPECT_TRUE(sheet.allValues());
    const std::vector<QString> keys = keysOf(sheet);
    EXPECT_EQ(keys.size(), sheetParameters().size());
    auto position = [&](const char* key) {
        return std::find(keys.begin(), keys.end(), QString::fromLatin1(key)) - keys.begin();
    };
    EXPECT_LT(position("Alphaknee"), position("Dur"));
    EXPECT_LT(position("Dur"), position("X20"));
    // Plain text order would put X100 first, as '1' sorts before '2'; here 20 is compared with
    // 100.
    EXPECT_LT(position("X20"), position("X100"));
    // Case is ignored: by character code 'M' (77) precedes 'm' (109) and FMod would come first,
    // while letter by letter k precedes o.
    EXPECT_LT(position("Fmk"), position("FMod"));
    EXPECT_LT(position("FMod"), position("FRmin"));
    EXPECT_EQ(sheet.listedRows()[static_cast<std::size_t>(position("Alphaknee"))].second,
              QStringLiteral("12.35"));

    // Exactly the example: "X100", "X20", "Dur", "Alphaknee".
    test::FakeDialogs dialogs;
    // The values run against the expected order (4, 3, 2, 1), which shows that the keys are sorted
    // and not the values.
    CallDetailSheet small(FloatMap{{"X100", 1}, {"X20", 2}, {"Dur", 3}, {"Alphaknee", 4}},
                          test::linearCall(5.0f, 60.0f, 40.0f), {}, dialogs);
    small.setAllValues(true);
    EXPECT_EQ(keysOf(small), (std::vector<QString>{"Alphaknee", "Dur", "X20", "X100"}));
}

TEST(CallDetailSheetTest, MissingFilterKeyShowsAnEmptyValue) {
    test::FakeDialogs dialogs;
    CallDetailSheet sheet(FloatMap{{"Fknee", 50.0f}}, test::linearCall(5.0f, 60.0f, 40.0f),
                          CallDetailSheet::defaultFilterList(), dialogs);
    const auto rows = sheet.listedRows();
    ASSERT_EQ(rows.size(), 12u);
    EXPECT_EQ(rows[0].second, QStringLiteral("50.00"));
    // A null QString compares equal to an empty one, so either passes.
    EXPECT_EQ(rows[1].second, QString());
}

TEST(CallDetailSheetTest, SelectingARowDrawsItsMarksAndSwitchingKeepsTheSelection) {
    SheetFixture fixture;
    CallDetailSheet& sheet = fixture.sheet;
    sheet.show();
    SingleCallView* drawing = sheet.detailView()->singleCallView();
    // Taken before a key is picked: with no purple here, purple found later belongs to the marks
    // of the selected key.
    const QImage before = test::grabImage(*drawing);
    EXPECT_TRUE(test::rowsWhere(before, 150, test::isPurplish).empty());

    clickRow(sheet, QStringLiteral("Fmed"));
    EXPECT_EQ(sheet.selectedKey(), std::optional<std::string>("Fmed"));
    EXPECT_EQ(drawing->drawing().selectedKey(), std::optional<std::string>("Fmed"));
    // Fmed 45 kHz at 4 pt/kHz (start frequency 60 kHz): 180 pt up, device row 120.
    const std::vector<int> purple =
        test::rowsWhere(test::grabImage(*drawing), 150, test::isPurplish);
    ASSERT_FALSE(purple.empty());
    // The drawing is 300 high and rows count from the top, so 300 - 180 = 120; a line lying across
    // that edge may colour rows 119 and 120 but no others.
    EXPECT_GE(purple.front(), 119);
    EXPECT_LE(purple.back(), 120);

    sheet.allValuesSwitch()->click();
    EXPECT_EQ(sheet.selectedKey(), std::optional<std::string>("Fmed"));
    ASSERT_EQ(sheet.parameterList()->selectedItems().size(), 1);
    EXPECT_EQ(sheet.parameterList()->selectedItems().front()->text(0), QStringLiteral("Fmed"));

    clickRow(sheet, QStringLiteral("X100"));
    sheet.allValuesSwitch()->click();  // back to the filter list, which has no "X100"
    EXPECT_EQ(sheet.selectedKey(), std::optional<std::string>("X100"));
    // No row can be highlighted, yet sheet and drawing keep X100: the selection is held by key,
    // not by row.
    EXPECT_TRUE(sheet.parameterList()->selectedItems().isEmpty());
    EXPECT_EQ(drawing->drawing().selectedKey(), std::optional<std::string>("X100"));
}

TEST(CallDetailSheetTest, VerticalScaleIconFollowsTheStartFrequency) {
    struct Case {
        std::optional<float> startFrequency;
        bool compressed;
    };
    // The boundary is 75: 74.9 gives the compressed scale, exactly 75.0 does not, and neither does
    // a map without Sfreq.
    for (const Case& c :
         {Case{74.9f, true}, Case{75.0f, false}, Case{90.0f, false}, Case{std::nullopt, false}}) {
        FloatMap parameters;
        if (c.startFrequency)
            parameters["Sfreq"] = *c.startFrequency;
        test::FakeDialogs dialogs;
        CallDetailSheet sheet(parameters, test::linearCall(5.0f, 60.0f, 40.0f), {}, dialogs);
        EXPECT_EQ(sheet.showsCompressedScale(), c.compressed) << c.startFrequency.value_or(-1);
        EXPECT_EQ(sheet.scaleIcon()->accessibleName(),
                  c.compressed ? QStringLiteral("rectangle.compress.vertical")
                               : QStringLiteral("rectangle.expand.vertical"));
        // 18 x 18 points in the top right corner of the drawing, inside its margin.
        EXPECT_EQ(sheet.scaleIcon()->size(), QSize(18, 18));
        // QRect::right() is left + width - 1, so the icon spans 274 to 291 in a drawing 300 wide.
        EXPECT_EQ(sheet.scaleIcon()->geometry().right(), 300 - 8 - 1);
        EXPECT_EQ(sheet.scaleIcon()->geometry().top(), 8);
    }
}

TEST(CallDetailSheetTest, DrawingKeepsItsSizeWhateverTheSheetsSize) {
    SheetFixture fixture;
    fixture.sheet.show();
    for (QSize size : {QSize(360, 420), QSize(900, 900)}) {
        fixture.sheet.resize(size);
        // Lets pending layout work run before the drawing's size is read.
        QCoreApplication::processEvents();
        EXPECT_EQ(fixture.sheet.detailView()->singleCallView()->size(), QSize(300, 300));
    }
}

TEST(CallDetailSheetTest, SaveImageProposesTheKeyAndWritesOnePagePerConfirmation) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SheetFixture fixture;
    CallDetailSheet& sheet = fixture.sheet;
    const QString first = dir.filePath(QStringLiteral("No key selected.pdf"));
    const QString second = dir.filePath(QStringLiteral("Fknee.pdf"));
    // One answer for each click, in this order; nullopt is a cancelled dialog.
    fixture.dialogs.saveAnswers = {first, second, std::nullopt};

    // Has to come before a row is picked, to get the name proposed without a selection.
    sheet.saveImageButton()->click();
    clickRow(sheet, QStringLiteral("Fknee"));
    sheet.saveImageButton()->click();
    sheet.saveImageButton()->click();  // cancelled

    EXPECT_EQ(fixture.dialogs.saveTitles,
              (std::vector<QString>(3, QStringLiteral("Save to image"))));
    EXPECT_EQ(fixture.dialogs.proposedNames,
              (std::vector<QString>{"No key selected", "Fknee", "Fknee"}));
    for (const QString& path : {first, second}) {
        const std::optional<test::PdfFacts> facts = test::inspectPdf(path);
        ASSERT_TRUE(facts) << path.toStdString();
        EXPECT_EQ(facts->pages, 1);
        EXPECT_DOUBLE_EQ(facts->width, 300.0);
        EXPECT_DOUBLE_EQ(facts->height, 300.0);
    }
    // Two files after three clicks: the cancelled one wrote nothing.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);
    EXPECT_TRUE(fixture.dialogs.errors.empty());
}

TEST(CallDetailSheetTest, FailedSaveIsPresentedAndLeavesNoFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SheetFixture fixture;
    const QString path = dir.filePath(QStringLiteral("missing/folder/x.pdf"));
    fixture.dialogs.saveAnswers = {path};
    fixture.sheet.saveImageButton()->click();
    ASSERT_EQ(fixture.dialogs.errors.size(), 1u);
    EXPECT_TRUE(fixture.dialogs.errors.front().contains(QStringLiteral("x.pdf")));
    EXPECT_FALSE(QFile::exists(path));
    // Folders are listed too, so a save that created `missing` on its way would show.
    // NoDotAndDotDot is needed because Dirs alone would list "." and ".." and the result would
    // never be empty.
    EXPECT_TRUE(
        QDir(dir.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}

}  // namespace
}  // namespace noctivox

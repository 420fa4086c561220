#pragma once

#include <QAbstractItemModel>
#include <QByteArray>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QString>
#include <QWidget>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "measurements/CallMeasurements.h"
#include "ui/Dialogs.h"

namespace noctivox::test {

/// The row of `model` (first column) whose text is `text`, searched depth first below `parent`;
/// invalid when there is none.
inline QModelIndex findRow(const QAbstractItemModel& model, const QString& text,
                           const QModelIndex& parent = QModelIndex()) {
    for (int r = 0; r < model.rowCount(parent); ++r) {
        const QModelIndex index = model.index(r, 0, parent);
        if (index.data().toString() == text)
            return index;
        if (const QModelIndex inner = findRow(model, text, index); inner.isValid())
            return inner;
    }
    return {};
}

/// A call falling linearly from `startKHz` to `endKHz` over `durationMs`, one contour point per
/// 0.1 ms ("Freq1" ... "Freq<10 * duration>").
inline CallMeasurements linearCall(float durationMs, float startKHz, float endKHz,
                                   int callNumber = 1, float startMs = 10.0f) {
    FloatMap data;
    data["Start"] = startMs;
    data["Size"] = durationMs;
    data["SFreq"] = startKHz;
    data["EFreq"] = endKHz;
    // Rounds instead of truncating, since a float product just below a whole number would
    // otherwise lose the last point.
    const int points = static_cast<int>(std::lround(durationMs * 10.0f));
    for (int k = 1; k <= points; ++k) {
        // Dividing by points + 1 keeps both end frequencies out of the contour: 4 ms from 50 to 30
        // kHz gives 40 points, from Freq1 = 50 - 20/41 = 49.51 to Freq40 = 30.49.
        const float fraction = static_cast<float>(k) / static_cast<float>(points + 1);
        data["Freq" + std::to_string(k)] = startKHz + (endKHz - startKHz) * fraction;
        data["Time" + std::to_string(k)] = static_cast<float>(k) * 0.1f;
    }
    return CallMeasurements(std::move(data), callNumber);
}

/// The widget as a person sees it, at one pixel per point.
inline QImage grabImage(QWidget& widget) {
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Black that covers only half a white pixel has a grey value near 127 and does not count as dark.
inline bool isDark(QRgb pixel) {
    return qGray(pixel) < 90;
}
inline bool isWhite(QRgb pixel) {
    return qRed(pixel) > 245 && qGreen(pixel) > 245 && qBlue(pixel) > 245;
}
/// Purple (red and blue well above green), also half covered by antialiasing.
inline bool isPurplish(QRgb pixel) {
    // White, grey and black have equal channels and fail. Half coverage over white halves the
    // differences: (160, 80, 200) becomes about (207, 167, 227), which still passes with 40 and
    // 60.
    return qRed(pixel) - qGreen(pixel) > 25 && qBlue(pixel) - qGreen(pixel) > 25;
}
/// Mint (green and blue well above red).
inline bool isMintish(QRgb pixel) {
    return qGreen(pixel) - qRed(pixel) > 40 && qBlue(pixel) - qRed(pixel) > 30;
}
/// Red (red well above green and blue).
inline bool isReddish(QRgb pixel) {
    return qRed(pixel) - qGreen(pixel) > 60 && qRed(pixel) - qBlue(pixel) > 60;
}

/// Rows of column `x` whose pixel passes `test`.
template <typename Test>
std::vector<int> rowsWhere(const QImage& image, int x, Test test) {
    // Filled from top to bottom, so front() is the uppermost matching row and back() the lowest.
    // The column must lie inside the image.
    std::vector<int> rows;
    for (int y = 0; y < image.height(); ++y) {
        if (test(image.pixel(x, y)))
            rows.push_back(y);
    }
    return rows;
}

/// Pages and page size of a PDF file: from pdfinfo when installed, else from the file itself.
struct PdfFacts {
    int pages = 0;
    double width = 0.0;
    double height = 0.0;
};

inline std::optional<PdfFacts> inspectPdf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (!bytes.startsWith("%PDF-"))
        return std::nullopt;
    PdfFacts facts;
    const QString pdfinfo = QStandardPaths::findExecutable(QStringLiteral("pdfinfo"));
    // Once pdfinfo is found its output decides: a run that prints no page count or size gives
    // nullopt, without falling back to the file's text.
    if (!pdfinfo.isEmpty()) {
        QProcess process;
        process.start(pdfinfo, {path});
        process.waitForFinished(10000);
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        const auto pages = QRegularExpression(QStringLiteral("Pages:\\s+(\\d+)")).match(out);
        const auto size =
            QRegularExpression(QStringLiteral("Page size:\\s+([0-9.]+) x ([0-9.]+) pts"))
                .match(out);
        if (!pages.hasMatch() || !size.hasMatch())
            return std::nullopt;
        facts.pages = pages.captured(1).toInt();
        facts.width = size.captured(1).toDouble();
        facts.height = size.captured(2).toDouble();
        return facts;
    }
    // Latin-1 maps each byte to one character, so binary streams in the file cannot upset the
    // search.
    const QString text = QString::fromLatin1(bytes);
    // The [^s] keeps the page tree node "/Type /Pages" out of the count.
    facts.pages =
        static_cast<int>(text.count(QRegularExpression(QStringLiteral("/Type\\s*/Page[^s]"))));
    const auto box =
        QRegularExpression(QStringLiteral("/MediaBox\\s*\\[\\s*0\\s+0\\s+([0-9.]+)\\s+([0-9.]+)"))
            .match(text);
    if (!box.hasMatch())
        return std::nullopt;
    facts.width = box.captured(1).toDouble();
    facts.height = box.captured(2).toDouble();
    return facts;
}

/// Dialogs with scripted answers that record what they were asked.
class FakeDialogs : public Dialogs {
  public:
    // Answers are used in order, one per request; a request beyond the end gets nullopt, as if the
    // user had cancelled.
    std::vector<std::optional<std::filesystem::path>> folderAnswers;
    std::vector<std::optional<QString>> saveAnswers;
    int folderRequests = 0;
    std::vector<QString> saveTitles;
    std::vector<QString> proposedNames;
    std::vector<QString> errors;

    std::optional<std::filesystem::path> chooseFolder(QWidget*) override {
        const std::size_t index = static_cast<std::size_t>(folderRequests++);
        return index < folderAnswers.size() ? folderAnswers[index] : std::nullopt;
    }
    std::optional<QString> choosePdfLocation(QWidget*, const QString& title,
                                             const QString& proposedName) override {
        // Taken before the title is appended, so the first request reads answer 0.
        const std::size_t index = saveTitles.size();
        saveTitles.push_back(title);
        proposedNames.push_back(proposedName);
        return index < saveAnswers.size() ? saveAnswers[index] : std::nullopt;
    }
    void presentError(QWidget*, const QString&, const QString& text) override {
        errors.push_back(text);
    }
};

}  // namespace noctivox::test

/*
 * Draws one night's bat passes as a stacked bar chart and writes such charts to PDF or PNG. The
 * painting code knows nothing of its target: it works in points from the painter's origin, and the
 * two writers, like any other caller, set up the page or the scale first. Bars and legend are tied
 * together only by a series' position in the night's list, which picks its colour in both places.
 * Both writers return nothing on success and a translated reason on failure.
 */
#include "ui/NightChart.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QSaveFile>
#include <algorithm>
#include <cmath>

#include "ui/PdfExport.h"

namespace noctivox {

namespace {

// Colours that stay apart in print and for the common forms of colour blindness (Okabe–Ito,
// then darker and lighter relatives).
const QColor kSeriesColours[] = {
    QColor(0, 114, 178),  QColor(230, 159, 0),  QColor(0, 158, 115),  QColor(204, 121, 167),
    QColor(86, 180, 233), QColor(213, 94, 0),   QColor(240, 228, 66), QColor(0, 0, 0),
    QColor(0, 70, 110),   QColor(150, 100, 0),  QColor(0, 100, 70),   QColor(130, 70, 110),
    QColor(150, 150, 150)};

// There are 13 colours and the index wraps, so series 13 gets the colour of series 0 again. Bars
// and legend must pass the same index for a kind, or the legend would name the wrong colour.
QColor seriesColour(std::size_t index) {
    return kSeriesColours[index % std::size(kSeriesColours)];
}

// The label is the species, or the group where no species is set; the scientific name goes in
// front with the label in brackets.
QString seriesName(const PassSeries& series) {
    const QString label = QString::fromStdString(series.species.empty() ? series.group
                                                                        : series.species);
    // Without this test a series whose label is already its scientific name would show it twice.
    if (series.scientificName.empty() || series.scientificName == label.toStdString())
        return label;
    return QStringLiteral("%1 (%2)").arg(QString::fromStdString(series.scientificName), label);
}

// A step for the count axis that gives four to eight lines: 1, 2, 5, 10, 20, 50, ...
int axisStep(int maximum) {
    // For a maximum of 37 the steps 1 and 2 give 37 and 18 intervals, and 5 gives 7, so 5 is
    // returned. The scale grows tenfold after each 1, 2, 5 round, so the loop ends for every
    // count.
    int step = 1;
    for (int scale = 1;; scale *= 10) {
        for (const int factor : {1, 2, 5}) {
            step = factor * scale;
            // This is integer division, so a maximum of 17 still takes step 2 (17 / 2 = 8).
            if (maximum / step <= 8)
                return step;
        }
    }
}

}  // namespace

// Lays the page out from the outside in: title and subtitle, then the legend's width, then the
// plot in what is left. The legend has to be measured before the plot because its width fixes the
// plot's right edge.
void paintNightChart(QPainter& painter, QSizeF size, const NightPasses& night) {
    // Paired with the restore at the end, so the caller gets its pen, font and render hints back.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.fillRect(QRectF(QPointF(0, 0), size), Qt::white);
    painter.setPen(Qt::black);

    // This and the lengths below are in painter units, which the callers in this file make one
    // point each.
    const double margin = 28.0;
    QFont titleFont = painter.font();
    titleFont.setPointSizeF(15.0);
    titleFont.setBold(true);
    QFont textFont = painter.font();
    textFont.setPointSizeF(9.5);
    QFont smallFont = painter.font();
    smallFont.setPointSizeF(8.5);

    painter.setFont(titleFont);
    const QString folder = QString::fromStdString(night.folder);
    const QString title = QCoreApplication::translate("NightChart", "%1 — night of %2")
                              .arg(folder == QStringLiteral(".") ? QCoreApplication::translate(
                                                                       "NightChart", "survey")
                                                                 : folder,
                                   QString::fromStdString(night.night));
    const QFontMetricsF titleMetrics(titleFont);
    // Text drawn at a point has its baseline there, so the ascent is added to put the top of the
    // letters on the margin. A long folder name loses its middle, which keeps the night at the end
    // readable.
    painter.drawText(QPointF(margin, margin + titleMetrics.ascent()),
                     titleMetrics.elidedText(title, Qt::ElideMiddle, size.width() - 2 * margin));
    painter.setFont(textFont);
    const QFontMetricsF textMetrics(textFont);
    const double subtitleY = margin + titleMetrics.height() + textMetrics.ascent() + 2.0;
    painter.drawText(QPointF(margin, subtitleY),
                     QCoreApplication::translate("NightChart",
                                                 "Bat passes (recordings) per hour, noon to "
                                                 "noon: %1 in all")
                         .arg(night.total()));

    // The legend on the right, one line per kind with its total.
    double legendWidth = 0.0;
    // The two blanks and four zeros reserve room for the total behind the widest name.
    for (const PassSeries& series : night.series) {
        legendWidth = std::max(legendWidth, textMetrics.horizontalAdvance(
                                                seriesName(series) + QStringLiteral("  0000")));
    }
    // The 18 units hold the colour square and its gap. The cap at 40 % of the width (336.8 of 842)
    // keeps long names from squeezing out the plot; such names are elided below.
    legendWidth = std::min(legendWidth + 18.0, size.width() * 0.4);
    const double top = subtitleY + 18.0;
    const double plotLeft = margin + 36.0;
    const double plotRight = size.width() - margin - legendWidth - 12.0;
    // Two text lines stay free under the plot for the hours and the axis title.
    const double plotBottom = size.height() - margin - 2.0 * textMetrics.height();
    const double plotTop = top + 6.0;
    const QRectF plot(QPointF(plotLeft, plotTop), QPointF(plotRight, plotBottom));

    const std::array<int, kHoursPerNight> perSlot = night.perSlot();
    // At least 1, since a night without passes would otherwise give an axis top of 0 and a
    // division by zero in yOf.
    const int highest = std::max(1, *std::max_element(perSlot.begin(), perSlot.end()));
    const int step = axisStep(highest);
    // Rounds up to a whole number of steps, so that the top grid line is not below the highest
    // bar: 37 with step 5 gives 41 / 5 * 5 = 40.
    const int axisTop = (highest + step - 1) / step * step;
    // Painter y grows downwards, so a count is taken off the bottom edge. The parameter is a
    // double to keep the division from being an integer one.
    const auto yOf = [&](double count) {
        return plot.bottom() - count / axisTop * plot.height();
    };

    painter.setFont(smallFont);
    const QFontMetricsF smallMetrics(smallFont);
    // The grid is drawn before the bars so that they cover it.
    for (int value = 0; value <= axisTop; value += step) {
        const double y = yOf(value);
        painter.setPen(QPen(QColor(215, 215, 215), 0.6));
        painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        painter.setPen(Qt::black);
        const QString text = QString::number(value);
        painter.drawText(QPointF(plot.left() - 6.0 - smallMetrics.horizontalAdvance(text),
                                 y + smallMetrics.ascent() / 2.0 - 1.0),
                         text);
    }

    const double slotWidth = plot.width() / kHoursPerNight;
    for (int slot = 0; slot < kHoursPerNight; ++slot) {
        const double x = plot.left() + slot * slotWidth;
        // Passes already drawn in this hour; the next series starts on top of them. Counts of 3
        // and 2 give bars from 0 to 3 and from 3 to 5.
        double stacked = 0.0;
        for (std::size_t k = 0; k < night.series.size(); ++k) {
            const int count = night.series[k].passes[static_cast<std::size_t>(slot)];
            if (count == 0)
                continue;
            // The corners are top left and bottom right, so the higher count comes first. The bar
            // fills the middle 76 % of its slot, which leaves a gap between hours.
            const QRectF bar(QPointF(x + slotWidth * 0.12, yOf(stacked + count)),
                             QPointF(x + slotWidth * 0.88, yOf(stacked)));
            painter.fillRect(bar, seriesColour(k));
            stacked += count;
        }
        painter.setPen(Qt::black);
        const QString hour = QString::number(hourOfSlot(slot));
        painter.drawText(QPointF(x + (slotWidth - smallMetrics.horizontalAdvance(hour)) / 2.0,
                                 plot.bottom() + smallMetrics.ascent() + 3.0),
                         hour);
    }
    // The axes come after the bars, which would otherwise paint over the base line.
    painter.setPen(QPen(Qt::black, 0.8));
    painter.drawLine(plot.bottomLeft(), plot.bottomRight());
    painter.drawLine(plot.bottomLeft(), plot.topLeft());
    painter.setFont(textFont);
    const QString axis = QCoreApplication::translate("NightChart", "hour of the night (local time)");
    painter.drawText(QPointF(plot.center().x() - textMetrics.horizontalAdvance(axis) / 2.0,
                             plot.bottom() + smallMetrics.height() + textMetrics.ascent() + 4.0),
                     axis);

    const double legendLeft = size.width() - margin - legendWidth;
    double legendY = plotTop;
    for (std::size_t k = 0; k < night.series.size(); ++k) {
        // Kinds that no longer fit beside the plot get no legend line; their bars and their share
        // of the subtitle's total are still shown.
        if (legendY + textMetrics.height() > plotBottom)
            break;
        painter.fillRect(QRectF(legendLeft, legendY + 2.0, 10.0, 10.0), seriesColour(k));
        painter.setPen(Qt::black);
        const QString total = QString::number(night.series[k].total());
        const double totalWidth = textMetrics.horizontalAdvance(total);
        // What is left for the name after the square, the total and a gap, so that an elided name
        // never runs into its number.
        const double nameWidth = legendWidth - 18.0 - totalWidth - 6.0;
        painter.drawText(QPointF(legendLeft + 16.0, legendY + textMetrics.ascent()),
                         textMetrics.elidedText(seriesName(night.series[k]), Qt::ElideRight,
                                                nameWidth));
        // Totals are aligned on the legend's right edge.
        painter.drawText(QPointF(legendLeft + legendWidth - totalWidth,
                                 legendY + textMetrics.ascent()),
                         total);
        legendY += textMetrics.height() + 4.0;
    }
    painter.restore();
}

// The pointers must not be null and must stay valid during the call; pages follow the order of the
// vector.
std::optional<QString> writeNightChartPdf(const QString& path,
                                          const std::vector<const NightPasses*>& nights) {
    const QSizeF page(kNightChartWidth, kNightChartHeight);
    return writePdfPages(path, page, static_cast<int>(nights.size()),
                         [&](QPainter& painter, int k) {
                             paintNightChart(painter, page,
                                             *nights[static_cast<std::size_t>(k)]);
                         });
}

// The picture is encoded in memory before the file is opened, so a failed encoding does not touch
// `path`.
std::optional<QString> writeNightChartPng(const QString& path, const NightPasses& night) {
    const double scale = 2.0;
    // 842 x 595 points become 1684 x 1190 pixels.
    QImage image(static_cast<int>(kNightChartWidth * scale),
                 static_cast<int>(kNightChartHeight * scale), QImage::Format_RGB32);
    // At 72 dpi one painter unit is one point, as on the PDF page; the painter's scale then
    // makes every point two pixels, text included.
    image.setDotsPerMeterX(static_cast<int>(std::lround(72.0 / 0.0254)));
    // 72 dots per inch are 2834.6 per metre, rounded to 2835.
    image.setDotsPerMeterY(static_cast<int>(std::lround(72.0 / 0.0254)));
    image.fill(Qt::white);
    {
        // The block ends the painter before the image is saved.
        QPainter painter(&image);
        painter.scale(scale, scale);
        paintNightChart(painter, QSizeF(kNightChartWidth, kNightChartHeight), night);
    }
    const QString name = QFileInfo(path).fileName();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return QCoreApplication::translate("NightChart", "The picture “%1” could not be made.")
            .arg(name);
    QSaveFile file(path);
    // The steps run in this order and stop at the first failure; a short write counts as one.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush()) {
        // The reason is read before the write is cancelled, so that it tells of the failed step.
        const QString reason = file.errorString();
        file.cancelWriting();
        return QCoreApplication::translate("NightChart", "The file “%1” couldn’t be saved: %2")
            .arg(name, reason);
    }
    // Only the commit puts the new file in the place of `path`.
    if (!file.commit())
        return QCoreApplication::translate("NightChart", "The file “%1” couldn’t be saved: %2")
            .arg(name, file.errorString());
    return std::nullopt;
}

}  // namespace noctivox

/*
 * Turns a list of calls into strips along a time axis and paints their contours. layOutCalls fixes
 * the strips and keeps the list; render then walks the strips and asks contourPoints for each
 * call's points, so calls have to be laid out before there is anything but the border to paint.
 */
#include "ui/CallPreviewDrawing.h"

#include <algorithm>
#include <cmath>

#include "measurements/ContourPoints.h"
#include "ui/SingleCallDrawing.h"
#include "ui/SystemColours.h"
#include "ui/UpwardCanvas.h"

namespace noctivox {

namespace {

constexpr double kStartTimeMs = 1.0;
constexpr double kGapMs = 5.0;
constexpr double kLabelSide = 20.0;
constexpr double kLabelFontSize = 10.0;

}  // namespace

QSizeF CallPreviewDrawing::plotSize(std::size_t callCount) {
    const double calls = static_cast<double>(std::max<std::size_t>(callCount, 1));
    return {kWidthPerCall * calls, kHeight};
}

void CallPreviewDrawing::layOutCalls(std::vector<CallMeasurements> calls, double plotHeight) {
    strips_.clear();
    double t = kStartTimeMs;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto size = calls[i].callData.find("Size");
        if (size == calls[i].callData.end() || !std::isfinite(size->second)) {
            continue;
        }
        const double durationMs = size->second;
        Strip strip;
        strip.index = static_cast<int>(i);
        // With 3 points per millisecond, a first call of 10 ms gets x = 3 and width 30; t then
        // moves to 1 + 10 + 5 = 16, so the next strip starts at x = 48.
        strip.frame = QRectF(pixelPerMS_ * t, 0.0, durationMs * pixelPerMS_, plotHeight);
        strip.labelFrame = QRectF(strip.frame.x() + 1.0, 0.0, kLabelSide, kLabelSide);
        strip.label = QString::number(i + 1);
        strips_.push_back(strip);
        t += durationMs + kGapMs;
    }
    callData_ = std::move(calls);
}

std::vector<QPointF> CallPreviewDrawing::contourPoints(int index) const {
    std::vector<QPointF> points;
    if (!callData_ || index < 0 || static_cast<std::size_t>(index) >= callData_->size()) {
        return points;
    }
    const FloatMap& data = (*callData_)[static_cast<std::size_t>(index)].callData;
    if (const auto start = data.find("SFreq"); start != data.end()) {
        points.emplace_back(0.0, static_cast<double>(start->second) * kPixelPerHz);
    }
    ContourPoints contour;
    contour.read(data);
    for (int k = 1; k <= contour.consecutiveCount(); ++k) {
        // Contour values are 0.1 ms apart, hence the division by 10: k = 5 lies at 0.5 ms, x =
        // 1.5. A value of 40 gives y = 100.
        points.emplace_back(pixelPerMS_ * static_cast<double>(k) / 10.0,
                            static_cast<double>(contour.at(k)) * kPixelPerHz);
    }
    return points;
}

void CallPreviewDrawing::render(QPainter& painter, QSizeF size) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    UpwardCanvas canvas(painter, size.height());
    canvas.strokeRect(QRectF(0.5, 0.5, size.width() - 1.0, size.height() - 1.0), defaultStroke());

    for (const Strip& strip : strips_) {
        QPen pen = defaultStroke();
        if (strip.index == selectedCall_) {
            pen.setColor(colours::systemRed());
            pen.setWidthF(2.0);
        }
        // Each call draws into its own strip only, like a layer of the strip's size.
        painter.save();
        painter.setClipRect(canvas.toDevice(strip.frame), Qt::IntersectClip);
        const QPointF origin(strip.frame.x(), strip.frame.y());
        for (const QPointF& point : contourPoints(strip.index)) {
            // contourPoints passes values on unchecked, so NaN and infinity are dropped here.
            if (std::isfinite(point.x()) && std::isfinite(point.y())) {
                canvas.strokeRect(QRectF(origin + point, QSizeF(1.0, 1.0)), pen);
            }
        }
        painter.restore();
    }

    const QFont font = drawingFont(QStringLiteral("Helvetica"), kLabelFontSize);
    // Numbers are drawn in a second pass, outside the strip clips and over the contours. A 5 ms
    // call has a strip 15 points wide, which would cut off its 20 point label box.
    for (const Strip& strip : strips_) {
        canvas.drawTextInBox(strip.labelFrame, strip.label, font, colours::neutralGrey50());
    }
    painter.restore();
}

}  // namespace noctivox

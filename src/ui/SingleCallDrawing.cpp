/*
 * Turns one call's measurements and parameters into drawing primitives, then paints them. setUp
 * stores both inputs and derives the two scales that convert milliseconds and kilohertz into
 * points. marks() picks a case by the selected key and lets MarkBuilder collect the primitives,
 * which drawMarks paints; contourPoints() and drawContour split the contour the same way. render
 * puts border, contour and marks together under one clip.
 */
#include "ui/SingleCallDrawing.h"

#include <charconv>
#include <cmath>
#include <string>

#include "measurements/ContourPoints.h"
#include "ui/SystemColours.h"

namespace noctivox {

namespace {

constexpr double kLabelFontSize = 11.0;
const char* const kLabelFontFamily = "Helvetica";

bool finite(QPointF point) {
    return std::isfinite(point.x()) && std::isfinite(point.y());
}

/// Number of consecutive contour keys "Freq1", "Freq2", ... of a measurement dictionary.
int contourKeyCount(const FloatMap& callData) {
    ContourPoints points;
    points.read(callData);
    return points.consecutiveCount();
}

/// A whole decimal number with an optional sign and nothing else, as the histogram keys need.
std::optional<long> parseDecimal(std::string_view text) {
    // std::from_chars takes a minus sign but no plus, so a leading plus is removed by hand.
    // Checking the next character rejects "+-5", which would otherwise parse as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            return std::nullopt;
        }
    }
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects trailing characters, as in "12a"; the error check covers missing
    // digits and numbers too large for a long.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Collects the marks of one drawing in call order, converting kHz and ms with the scales it is
// given. Use one builder per drawing, since take() moves the list out.
class MarkBuilder {
  public:
    MarkBuilder(double width, double height, double pixelPerMS, double pixelPerHz)
        : width_(width), height_(height), pixelPerMS_(pixelPerMS), pixelPerHz_(pixelPerHz) {}

    void frequencyLine(std::optional<float> frequency, const QString& label) {
        if (!frequency) {
            return;
        }
        const double y = static_cast<double>(*frequency) * pixelPerHz_;
        stroke({{QPointF(0.0, y), QPointF(width_, y)}}, colours::systemPurple());
        text(QPointF(width_ - 42.0, y + 2.0), label, colours::systemPurple());
    }

    /// The slope line through (t, frequency) with `slope` kHz/ms. Both far ends lie 300 ms to
    /// either side of the curve's time origin, so the line crosses the whole drawing.
    void slopeLine(double t, double frequency, double slope) {
        const QPointF origin(t * pixelPerMS_ + SingleCallDrawing::kLeftInset,
                             frequency * pixelPerHz_);
        const QPointF later(300.0 * pixelPerMS_ + SingleCallDrawing::kLeftInset,
                            (frequency + 300.0 * slope) * pixelPerHz_);
        const QPointF earlier(SingleCallDrawing::kLeftInset - 300.0 * pixelPerMS_,
                              (frequency - 300.0 * slope) * pixelPerHz_);
        stroke({{origin, later}, {origin, earlier}}, colours::systemMint());
    }

    /// Label height of "Rmk" and "Rknee": kept inside the drawing when it would leave the top.
    double limitedLabelHeight(double t, double frequency, double slope) const {
        // frequency - slope * t is the slope line's value at t = 0, so the label sits 5 kHz above
        // that. With 50 kHz, -2 kHz/ms, t = 3 and 4 pt/kHz, y is (55 + 6) * 4 = 244; at -10 kHz/ms
        // it is 340, which a 300 point height brings down to 285.
        const double y = (frequency + 5.0 - slope * t) * pixelPerHz_;
        return y > height_ ? height_ - 15.0 : y;
    }
    /// Label height of "Rmidt" and "Rlastms": two points higher and not limited.
    double raisedLabelHeight(double t, double frequency, double slope) const {
        return (frequency + 5.0 - slope * t) * pixelPerHz_ + 2.0;
    }

    void slopeLabel(double y, const QString& label) {
        text(QPointF(2.0, y), label, colours::systemMint());
    }

    void topLine() {
        // These coordinates do not follow width_ and height_: y = 300 is the top edge of a drawing
        // with side kSide.
        stroke({{QPointF(-10.0, 300.0), QPointF(300.0, 300.0)}}, colours::systemMint());
    }

    // The bar grows right from the left edge at its band's frequency. The extra 2 points keep a
    // value of 0 visible. Band 45 with value 10 at 4 pt/kHz gives y = 180, width 32 and height 4;
    // bands from 60 on are twice as tall.
    void histogramBar(long band, float value) {
        const double bandHeight = band < 60 ? 1.0 : 2.0;
        DrawingMark mark;
        mark.kind = DrawingMark::Kind::Fill;
        mark.colour = Qt::black;
        mark.rect = QRectF(0.0, static_cast<double>(band) * pixelPerHz_,
                           static_cast<double>(value) * 3.0 + 2.0, bandHeight * pixelPerHz_);
        if (std::isfinite(mark.rect.x()) && std::isfinite(mark.rect.y()) &&
            std::isfinite(mark.rect.width()) && std::isfinite(mark.rect.height())) {
            marks_.push_back(std::move(mark));
        }
    }

    std::vector<DrawingMark> take() { return std::move(marks_); }

  private:
    // Values read from a parameter file may be infinite (an empty field) or not a number: such
    // a primitive has no place in the drawing and is left out rather than drawn somewhere wrong.
    void stroke(std::vector<std::pair<QPointF, QPointF>> segments, const QColor& colour) {
        // One non-finite end drops the whole mark, so a slope line does not appear with only one
        // half.
        for (const auto& [from, to] : segments) {
            if (!finite(from) || !finite(to)) {
                return;
            }
        }
        DrawingMark mark;
        mark.kind = DrawingMark::Kind::Stroke;
        mark.colour = colour;
        mark.segments = std::move(segments);
        marks_.push_back(std::move(mark));
    }

    void text(QPointF baseline, const QString& label, const QColor& colour) {
        if (!finite(baseline)) {
            return;
        }
        DrawingMark mark;
        mark.kind = DrawingMark::Kind::Text;
        mark.colour = colour;
        mark.baseline = baseline;
        mark.text = label;
        marks_.push_back(std::move(mark));
    }

    double width_;
    double height_;
    double pixelPerMS_;
    double pixelPerHz_;
    std::vector<DrawingMark> marks_;
};

}  // namespace

// Flat caps end a line exactly at its endpoints, and mitred joins keep the corners of the small
// contour squares sharp; Qt's default pen has neither.
QPen defaultStroke() {
    QPen pen(Qt::black);
    pen.setWidthF(1.0);
    pen.setJoinStyle(Qt::MiterJoin);
    pen.setCapStyle(Qt::FlatCap);
    return pen;
}

void SingleCallDrawing::setUp(std::optional<CallMeasurements> call,
                              std::optional<FloatMap> parameters) {
    // The parameters must be stored first, since chooseScales reads them. The selected key is kept
    // and applies to the new call.
    callData_ = std::move(call);
    callParameters_ = std::move(parameters);
    chooseScales();
}

void SingleCallDrawing::chooseScales() {
    // Without parameters both scales keep their current values.
    if (!callParameters_) {
        return;
    }
    // Short calls get the widest scale so that even a 5 ms sweep fills the drawing; high calls
    // get the compressed frequency scale (4 pt/kHz reaches 75 kHz, 2 pt/kHz reaches 150 kHz).
    const std::optional<float> duration = parameter("Dur");
    // The upper limits are exclusive: 6 ms already takes 24 pt/ms and 10 ms takes 12. A missing
    // duration counts as short, while NaN fails all three comparisons and gets 8. At the widest
    // scale 5 ms spans 240 points.
    if (!duration || *duration < 6.0f) {
        pixelPerMS_ = 48.0;
    } else if (*duration < 10.0f) {
        pixelPerMS_ = 24.0;
    } else if (*duration < 25.0f) {
        pixelPerMS_ = 12.0;
    } else {
        pixelPerMS_ = 8.0;
    }
    const std::optional<float> startFrequency = parameter("Sfreq");
    pixelPerHz_ = (!startFrequency || *startFrequency < 75.0f) ? 4.0 : 2.0;
}

std::optional<float> SingleCallDrawing::parameter(std::string_view key) const {
    if (!callParameters_) {
        return std::nullopt;
    }
    const auto found = callParameters_->find(key);
    if (found == callParameters_->end()) {
        return std::nullopt;
    }
    return found->second;
}

std::vector<QPointF> SingleCallDrawing::contourPoints() const {
    std::vector<QPointF> points;
    if (!callData_) {
        return points;
    }
    const FloatMap& data = callData_->callData;
    // The start frequency may be absent; the later points keep their x positions, since those come
    // from k alone.
    if (const auto start = data.find("SFreq"); start != data.end()) {
        points.emplace_back(kLeftInset, static_cast<double>(start->second) * pixelPerHz_);
    }
    ContourPoints contour;
    contour.read(data);
    // k counts from 1 because x = 10 belongs to the start frequency. At 48 pt/ms, k = 10 is 1 ms
    // and lies at x = 58. Non-finite values stay in the list, and drawContour skips them.
    for (int k = 1; k <= contour.consecutiveCount(); ++k) {
        points.emplace_back(static_cast<double>(k) / 10.0 * pixelPerMS_ + kLeftInset,
                            static_cast<double>(contour.at(k)) * pixelPerHz_);
    }
    return points;
}

std::vector<DrawingMark> SingleCallDrawing::marks(double width, double height) const {
    if (!callParameters_ || !selectedKey_ || !callData_) {
        return {};
    }
    const std::string& key = *selectedKey_;
    const CallMeasurements& call = *callData_;
    MarkBuilder builder(width, height, pixelPerMS_, pixelPerHz_);
    const std::optional<float> duration = parameter("Dur");
    // H: start frequency, every contour value, end frequency.
    const double contourLength = static_cast<double>(contourKeyCount(call.callData) + 2);

    // The knee and end-bend slopes are per contour step of 0.1 ms: divide by 0.1 for kHz/ms.
    auto bendSlope = [&](const QString& frequencyLabel, const QString& slopeLabel,
                         std::string_view frequencyKey, const std::optional<float>& bendFrequency,
                         const std::optional<float>& bendPosition,
                         const std::optional<float>& bendSlopePerStep) {
        // The frequency line comes from the parameters, the slope line from the call's
        // measurements, so the first is still drawn when a value for the second is missing.
        builder.frequencyLine(parameter(frequencyKey), frequencyLabel);
        if (!duration || !bendFrequency || !bendPosition || !bendSlopePerStep) {
            return;
        }
        // The position's share of contourLength is scaled to the duration. With 48 contour keys
        // the length is 50, so position 20 in a 5 ms call gives 5 * 20 / 50 + 0.05 = 2.05 ms.
        const double t =
            static_cast<double>(*duration) * static_cast<double>(*bendPosition) / contourLength +
            0.05;
        const double frequency = *bendFrequency;
        const double slope = static_cast<double>(*bendSlopePerStep) / 0.1;
        builder.slopeLine(t, frequency, slope);
        builder.slopeLabel(builder.limitedLabelHeight(t, frequency, slope), slopeLabel);
    };

    // The named pairs must be tested first, because the general F and R rules below would also
    // match them. Either key of a pair yields the same marks.
    if (key == "Fmk" || key == "Rmk") {
        bendSlope("Fmk", "Rmk", "Fmk", call.myoFreq, call.myoPos, call.myoR);
    } else if (key == "Fknee" || key == "Rknee") {
        bendSlope("Fknee", "Rknee", "Fknee", call.kneeFreq, call.kneePos, call.kneeR);
    } else if (key == "Fmidt" || key == "Rmidt") {
        const std::optional<float> frequency = parameter("Fmidt");
        const std::optional<float> slopePerStep = parameter("Rmidt");
        builder.frequencyLine(frequency, "Fmidt");
        if (duration && frequency && slopePerStep) {
            // Half the duration plus half a 0.1 ms step: 8 ms gives t = 4.05.
            const double t = static_cast<double>(*duration) * 0.5 + 0.05;
            const double slope = static_cast<double>(*slopePerStep) / 0.1;
            builder.slopeLine(t, *frequency, slope);
            builder.slopeLabel(builder.raisedLabelHeight(t, *frequency, slope), "Rmidt");
        }
    } else if (key == "Flastms" || key == "Rlastms") {
        const std::optional<float> frequency = parameter("Flastms");
        // "Rlastms" is already in kHz/ms.
        const std::optional<float> slope = parameter("Rlastms");
        builder.frequencyLine(frequency, "Flastms");
        if (duration && frequency && slope) {
            // The slope line is anchored 1 ms before the end of the call: 8 ms gives t = 7.
            const double t = static_cast<double>(*duration) - 1.0;
            builder.slopeLine(t, *frequency, *slope);
            builder.slopeLabel(builder.raisedLabelHeight(t, *frequency, *slope), "Rlastms");
        }
    } else if (key.starts_with('F') || key.find("freq") != std::string::npos) {
        builder.frequencyLine(parameter(key), QString::fromStdString(key));
    } else if (key.find('R') != std::string::npos) {
        // The parameter's value is not consulted: other keys containing R share this one line.
        builder.topLine();
    } else if (key.find('X') != std::string::npos) {
        std::string band = key;
        // Every X is removed and the rest must be a whole number, so "X45" and "45X" both mean
        // band 45. The value is still looked up under the full key.
        std::erase(band, 'X');
        const std::optional<long> n = parseDecimal(band);
        const std::optional<float> value = parameter(key);
        if (n && value) {
            builder.histogramBar(*n, *value);
        }
    }
    return builder.take();
}

void SingleCallDrawing::drawContour(UpwardCanvas& canvas) const {
    const QPen pen = defaultStroke();
    for (const QPointF& point : contourPoints()) {
        if (finite(point)) {
            canvas.strokeRect(QRectF(point, QSizeF(1.0, 1.0)), pen);
        }
    }
}

void SingleCallDrawing::drawMarks(UpwardCanvas& canvas, double width, double height) const {
    const QFont font = drawingFont(QString::fromLatin1(kLabelFontFamily), kLabelFontSize);
    for (const DrawingMark& mark : marks(width, height)) {
        switch (mark.kind) {
            case DrawingMark::Kind::Stroke: {
                QPainterPath path;
                for (const auto& [from, to] : mark.segments) {
                    // moveTo starts a new subpath, so both halves of a slope line run outward from
                    // their shared point.
                    path.moveTo(from);
                    path.lineTo(to);
                }
                QPen pen = defaultStroke();
                pen.setColor(mark.colour);
                canvas.strokePath(path, pen);
                break;
            }
            case DrawingMark::Kind::Fill:
                canvas.fillRect(mark.rect, mark.colour);
                break;
            case DrawingMark::Kind::Text:
                canvas.drawText(mark.baseline, mark.text, font, mark.colour);
                break;
        }
    }
}

void SingleCallDrawing::render(QPainter& painter, QSizeF size) const {
    // save and restore keep the hints and the clip from leaking into the caller's painter. The
    // clip is needed because marks overrun the area: at 48 pt/ms, 300 ms is 14400 points.
    // Intersecting respects a clip already set.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setClipRect(QRectF(QPointF(0.0, 0.0), size), Qt::IntersectClip);
    UpwardCanvas canvas(painter, size.height());
    // The border lies inside the bounds, as a layer border does: its stroke is centred half a
    // point in from the edge.
    canvas.strokeRect(QRectF(0.5, 0.5, size.width() - 1.0, size.height() - 1.0), defaultStroke());
    drawContour(canvas);
    drawMarks(canvas, size.width(), size.height());
    painter.restore();
}

}  // namespace noctivox

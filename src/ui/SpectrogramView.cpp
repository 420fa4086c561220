/*
 * Paints a recording's spectrogram from a picture coloured in advance, with call boxes, a contour,
 * a play line and axes around it. Everything hangs on one visible range of time and frequency:
 * wheel, drag and keys change it through setVisibleRange(), which repaints and emits a signal, and
 * drawing and hit testing turn it into pixels through position(). Zooming and scrolling recolour
 * nothing; they pick another part of the finished picture. A finer detail takes that picture's
 * place while it covers the visible range.
 */
#include "ui/SpectrogramView.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace noctivox {

namespace {

constexpr int kLeftAxis = 44;
constexpr int kBottomAxis = 18;
constexpr int kMargin = 4;

/// Dark violet through red to pale yellow: level stays readable in grey print as well.
QRgb levelColour(double fraction) {
    static constexpr std::array<std::array<double, 3>, 5> stops = {{
        {0.0, 0.0, 0.02},
        {0.25, 0.05, 0.45},
        {0.65, 0.15, 0.35},
        {0.95, 0.5, 0.1},
        {1.0, 1.0, 0.75},
    }};
    // Five stops make four equal segments: x is the place along them, i the segment and t the way
    // through it. A fraction of 0.5 gives x = 2, i = 2, t = 0 and so the third stop, RGB 166, 38,
    // 89. The cap on i makes a fraction of 1 the end of the last segment (i = 3, t = 1) instead of
    // reading past the table.
    const double x = std::clamp(fraction, 0.0, 1.0) * (stops.size() - 1);
    const auto i = std::min<std::size_t>(static_cast<std::size_t>(x), stops.size() - 2);
    const double t = x - static_cast<double>(i);
    const auto channel = [&](int c) {
        return static_cast<int>(
            std::lround(255.0 * (stops[i][c] + (stops[i + 1][c] - stops[i][c]) * t)));
    };
    return qRgb(channel(0), channel(1), channel(2));
}

std::optional<float> value(const CallMeasurements& call, const std::string& key) {
    const auto found = call.callData.find(key);
    if (found == call.callData.end())
        return std::nullopt;
    return found->second;
}

}  // namespace

SpectrogramView::SpectrogramView(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(200, 120);
    setToolTip(
        tr("Wheel: zoom in time (Shift: in frequency) · drag: scroll · +/−, arrows, 0 · "
           "click a box to pick its call"));
}

void SpectrogramView::setSpectrogram(std::shared_ptr<const Spectrogram> spectrogram,
                                     std::vector<CallMeasurements> calls, QImage image) {
    // The detail belongs to the recording before, so it is dropped. spectrogram_ must be in place
    // before renderImage() and showAll(), which both read it.
    detail_.reset();
    detailImage_ = QImage();
    spectrogram_ = std::move(spectrogram);
    calls_ = std::move(calls);
    if (!image.isNull() && spectrogram_)
        image_ = std::move(image);
    else
        renderImage();
    showAll();
}

// A click does not change the selection by itself: it emits callPicked(), and the highlight moves
// once this is called.
void SpectrogramView::setSelectedCall(int index) {
    selected_ = index;
    update();
}

void SpectrogramView::setPlayPosition(std::optional<double> ms) {
    if (ms == playMs_)
        return;
    playMs_ = ms;
    update();
}

QString SpectrogramView::timeAxisUnit() const {
    return endMs_ - startMs_ >= kSecondsAxisFromMs ? tr("s") : tr("ms");
}

QColor SpectrogramView::playPositionColour() {
    // Green stands out against every level of the violet-to-yellow scale and the red box.
    return QColor(60, 255, 120);
}

void SpectrogramView::setFloorDb(double floorDb) {
    floorDb_ = floorDb;
    renderImage();
    if (detail_)
        detailImage_ = render(*detail_, floorDb_);
    update();
}

void SpectrogramView::showAll() {
    if (spectrogram_ && spectrogram_->frames > 0) {
        setVisibleRange(0.0, spectrogram_->durationMs, 0.0, spectrogram_->sampleRate / 2000.0);
    } else {
        setVisibleRange(0.0, 1.0, 0.0, 1.0);
    }
}

// The one place where the range is set. End and top are kept above start and bottom because
// position() divides by both spans: asking for 50 to 40 kHz gives 50 to 50.1. The range is not
// held within the recording here; the zooming and scrolling code clamps it before calling.
void SpectrogramView::setVisibleRange(double startMs, double endMs, double lowKHz, double highKHz) {
    startMs_ = startMs;
    endMs_ = std::max(endMs, startMs + 0.01);
    lowKHz_ = lowKHz;
    highKHz_ = std::max(highKHz, lowKHz + 0.1);
    update();
    emit visibleRangeChanged();
}

QImage SpectrogramView::render(const Spectrogram& s, double floorDb) {
    if (s.frames == 0)
        return {};
    return render(s, floorDb, *std::max_element(s.levelDb.begin(), s.levelDb.end()));
}

QImage SpectrogramView::render(const Spectrogram& s, double floorDb, float loudest) {
    if (s.frames == 0)
        return {};
    // At least 1 dB, so that a loudest level at or below the floor gives no zero or negative
    // divisor. With a floor of -100 and a loudest level of -20 the range is 80, and a level of -60
    // lands at 0.5.
    const double range = std::max(1.0, static_cast<double>(loudest) - floorDb);
    QImage image(s.frames, s.bins, QImage::Format_RGB32);
    for (int bin = 0; bin < s.bins; ++bin) {
        // Image rows count downward and bins upward, so bin 0 goes to the last row. Format_RGB32
        // holds one 32-bit QRgb per pixel, which the cast relies on.
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(s.bins - 1 - bin));
        for (int frame = 0; frame < s.frames; ++frame)
            line[frame] = levelColour((s.level(frame, bin) - floorDb) / range);
    }
    return image;
}

void SpectrogramView::renderImage() {
    image_ = spectrogram_ ? render(*spectrogram_, floorDb_) : QImage();
}

QRect SpectrogramView::plotRect() const {
    return QRect(kLeftAxis, kMargin, std::max(1, width() - kLeftAxis - kMargin),
                 std::max(1, height() - kBottomAxis - kMargin));
}

QPointF SpectrogramView::position(double ms, double kHz) const {
    const QRectF plot = plotRect();
    return {plot.left() + (ms - startMs_) / (endMs_ - startMs_) * plot.width(),
            plot.bottom() - (kHz - lowKHz_) / (highKHz_ - lowKHz_) * plot.height()};
}

QRectF SpectrogramView::callBox(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= calls_.size())
        return {};
    const CallMeasurements& call = calls_[static_cast<std::size_t>(index)];
    const auto start = value(call, "Start");
    const auto size = value(call, "Size");
    const auto high = value(call, "SFreq");
    const auto low = value(call, "EFreq");
    if (!start || !size || !high || !low)
        return {};
    return QRectF(position(*start, std::max(*high, *low)),
                  position(*start + *size, std::min(*high, *low)))
        .normalized();
}

void SpectrogramView::drawLevels(QPainter& painter, const QRect& plot, const Spectrogram& s,
                                 const QImage& image, double offsetMs) const {
    // Column c of the picture is centred on frame c's centre; the rows run down from the
    // highest bin. Parts of the source outside the picture leave the plot black.
    const double msPerFrame = static_cast<double>(s.hop) * 1000.0 / s.sampleRate;
    // Frame times count from the spectrogram's own start, so a detail's offset is added. A
    // startMs_ exactly on the first centre gives left = 0.5, the middle of column 0.
    const double firstCentre = offsetMs + s.frameCentreMs(0);
    const double left = (startMs_ - firstCentre) / msPerFrame + 0.5;
    const double right = (endMs_ - firstCentre) / msPerFrame + 0.5;
    const double kHzPerBin = s.binKHz(1);
    // Rows before the half-pixel shift to their centres. With 257 bins of 0.5 kHz, 128 kHz is bin
    // 256 and so row 0, and 0 kHz is row 256.
    const double topRow = (s.bins - 1) - highKHz_ / kHzPerBin;
    const double bottomRow = (s.bins - 1) - lowKHz_ / kHzPerBin;
    painter.drawImage(QRectF(plot), image,
                      QRectF(left, topRow + 0.5, right - left, bottomRow - topRow));
}

void SpectrogramView::setDetail(std::shared_ptr<const Spectrogram> detail, double startMs,
                                QImage image) {
    detail_ = std::move(detail);
    detailStartMs_ = startMs;
    detailImage_ = std::move(image);
    update();
}

bool SpectrogramView::showsDetail() const {
    if (!detail_ || detail_->frames == 0 || detailImage_.isNull() || !spectrogram_)
        return false;
    // A smaller hop means frames closer together. A detail from 2000 ms lasting 500 ms serves a
    // view of 2100 to 2400 ms, but not one of 2400 to 2600.
    return detail_->hop < spectrogram_->hop && detailStartMs_ <= startMs_ &&
           detailStartMs_ + detail_->durationMs >= endMs_;
}

void SpectrogramView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    const QRect plot = plotRect();
    painter.fillRect(plot, Qt::black);
    if (image_.isNull()) {
        painter.setPen(Qt::white);
        painter.drawText(plot, Qt::AlignCenter, tr("No spectrogram: the recording was not loaded"));
        return;
    }
    // The clip holds boxes, contour and play line inside the plot; restore() lifts it again, as
    // the axis labels lie outside.
    painter.save();
    painter.setClipRect(plot);
    if (showsDetail())
        drawLevels(painter, plot, *detail_, detailImage_, detailStartMs_);
    else
        drawLevels(painter, plot, *spectrogram_, image_, 0.0);

    for (int i = 0; i < static_cast<int>(calls_.size()); ++i) {
        const QRectF box = callBox(i);
        // A call with missing values has a box of no width and is skipped. A call of constant
        // frequency has no height, so it is empty too, but its width keeps it drawn.
        if (box.isEmpty() && box.width() <= 0.0)
            continue;
        const bool picked = i == selected_;
        painter.setPen(
            QPen(picked ? QColor(255, 40, 40) : QColor(255, 255, 255, 200), picked ? 2.0 : 1.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(box);
        painter.drawText(box.topLeft() + QPointF(1.0, -3.0), QString::number(i + 1));
        if (picked) {
            const CallMeasurements& call = calls_[static_cast<std::size_t>(i)];
            const float start = value(call, "Start").value_or(0.0f);
            QPolygonF contour;
            // Contour points are numbered from 1 and end at the first missing Freq or Time, so a
            // gap cuts off the rest. Times count from the call's start.
            for (int k = 1;; ++k) {
                const auto f = value(call, "Freq" + std::to_string(k));
                const auto t = value(call, "Time" + std::to_string(k));
                if (!f || !t)
                    break;
                contour << position(start + *t, *f);
            }
            painter.drawPolyline(contour);
        }
    }
    if (playMs_ && *playMs_ >= startMs_ && *playMs_ <= endMs_) {
        const double x = position(*playMs_, lowKHz_).x();
        painter.setPen(QPen(playPositionColour(), 2.0));
        painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
    }
    painter.restore();

    // Axes: kHz on the left, ms beneath.
    painter.setPen(palette().color(QPalette::WindowText));
    const QFontMetrics metrics(font());
    // Rounds span / ticks up to 1, 2, 5 or 10 times a power of ten, so the ticks are round numbers
    // and not much denser than asked for. A span of 96 in 10 ticks gives raw = 9.6 and power = 1,
    // hence a step of 10.
    const auto niceStep = [](double span, int ticks) {
        const double raw = span / ticks;
        const double power = std::pow(10.0, std::floor(std::log10(raw)));
        for (const double m : {1.0, 2.0, 5.0, 10.0})
            if (raw <= m * power)
                return m * power;
        return 10.0 * power;
    };
    const double kHzStep = niceStep(highKHz_ - lowKHz_, std::max(2, plot.height() / 30));
    for (double f = std::ceil(lowKHz_ / kHzStep) * kHzStep; f <= highKHz_; f += kHzStep) {
        const double y = position(0.0, f).y();
        // The unit has the top place.
        if (y < plot.top() + metrics.height())
            break;
        painter.drawLine(QPointF(plot.left() - 4, y), QPointF(plot.left(), y));
        painter.drawText(QRectF(0, y - metrics.height() / 2.0, kLeftAxis - 6, metrics.height()),
                         Qt::AlignRight | Qt::AlignVCenter, QString::number(f, 'g', 4));
    }
    painter.drawText(QRectF(0, plot.top(), kLeftAxis - 6, metrics.height()),
                     Qt::AlignRight | Qt::AlignTop, tr("kHz"));
    // Seconds over a long span: "120 s" reads at a glance where "120000 ms" does not.
    const double perUnit = timeAxisUnit() == QStringLiteral("s") ? 1000.0 : 1.0;
    // The step is found in axis units, so seconds come out round as well: 120 s over 900 pixels
    // asks for 10 ticks, raw is 12 and the step 20 s.
    const double step = niceStep((endMs_ - startMs_) / perUnit, std::max(2, plot.width() / 90));
    for (double t = std::ceil(startMs_ / perUnit / step) * step; t * perUnit <= endMs_; t += step) {
        const double x = position(t * perUnit, 0.0).x();
        // The unit has the last place.
        if (x > plot.right() - 60)
            break;
        painter.drawLine(QPointF(x, plot.bottom()), QPointF(x, plot.bottom() + 4));
        painter.drawText(QRectF(x - 40, plot.bottom() + 3, 80, kBottomAxis - 2), Qt::AlignCenter,
                         QString::number(t, 'g', 6));
    }
    painter.drawText(QRectF(plot.right() - 40, plot.bottom() + 3, 40, kBottomAxis - 2),
                     Qt::AlignRight | Qt::AlignVCenter, timeAxisUnit());
}

// Scales the span by factor while aroundMs keeps its place across the plot. From 0 to 1000 ms, a
// factor of 0.5 around 250 gives a span of 500 and a fraction of 0.25, so 125 to 625. Near the
// ends of the recording the clamp wins and the point may shift.
void SpectrogramView::zoomTime(double factor, double aroundMs) {
    const double span = (endMs_ - startMs_) * factor;
    const double fraction = (aroundMs - startMs_) / (endMs_ - startMs_);
    double start = aroundMs - fraction * span;
    const double total = spectrogram_ ? spectrogram_->durationMs : 1.0;
    const double clampedSpan = std::min(span, total);
    start = std::clamp(start, 0.0, std::max(0.0, total - clampedSpan));
    setVisibleRange(start, start + clampedSpan, lowKHz_, highKHz_);
}

void SpectrogramView::scrollTime(double deltaMs) {
    const double total = spectrogram_ ? spectrogram_->durationMs : 1.0;
    const double span = endMs_ - startMs_;
    // Only the start is clamped and the span is kept, so scrolling stops at the ends instead of
    // narrowing the view.
    const double start = std::clamp(startMs_ + deltaMs, 0.0, std::max(0.0, total - span));
    setVisibleRange(start, start + span, lowKHz_, highKHz_);
}

void SpectrogramView::wheelEvent(QWheelEvent* event) {
    // One notch of a common wheel is 120 units. A notch up leaves 80 % of the span, a notch down
    // widens it 1.25 times.
    const double steps = event->angleDelta().y() / 120.0;
    const double factor = std::pow(0.8, steps);
    if (event->modifiers() & Qt::ShiftModifier) {
        const double nyquist = spectrogram_ ? spectrogram_->sampleRate / 2000.0 : 1.0;
        const QRectF plot = plotRect();
        const double at = lowKHz_ + (plot.bottom() - event->position().y()) / plot.height() *
                                        (highKHz_ - lowKHz_);
        // Held to the whole band so that nyquist - span, the upper bound of the clamp below,
        // cannot be negative.
        const double span = std::min(nyquist, (highKHz_ - lowKHz_) * factor);
        const double fraction = (at - lowKHz_) / (highKHz_ - lowKHz_);
        const double low = std::clamp(at - fraction * span, 0.0, nyquist - span);
        setVisibleRange(startMs_, endMs_, low, low + span);
    } else {
        const QRectF plot = plotRect();
        const double at =
            startMs_ + (event->position().x() - plot.left()) / plot.width() * (endMs_ - startMs_);
        zoomTime(factor, at);
    }
    event->accept();
}

void SpectrogramView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        dragFrom_ = event->position().toPoint();
        dragStartMs_ = startMs_;
        dragged_ = false;
    }
}

void SpectrogramView::mouseMoveEvent(QMouseEvent* event) {
    if (!dragFrom_)
        return;
    const int dx = event->position().toPoint().x() - dragFrom_->x();
    // Up to 3 pixels of movement still count as a click. The flag stays set until the next press,
    // so dragging back to where it began picks nothing.
    if (std::abs(dx) > 3)
        dragged_ = true;
    if (dragged_) {
        const double msPerPixel = (endMs_ - startMs_) / plotRect().width();
        // The target is measured from the start at the press, so rounding does not add up;
        // scrollTime() wants a step from the present start. At 2 ms per pixel and a start of 1000
        // ms, moving 50 pixels right aims at 900; with the view already at 950 the step is -50.
        scrollTime(dragStartMs_ - dx * msPerPixel - startMs_);
    }
}

void SpectrogramView::mouseReleaseEvent(QMouseEvent* event) {
    const bool click = dragFrom_ && !dragged_;
    dragFrom_.reset();
    if (!click)
        return;
    // The smallest box under the pointer: nested calls stay pickable.
    int picked = -1;
    double area = 0.0;
    for (int i = 0; i < static_cast<int>(calls_.size()); ++i) {
        // Two pixels of slack on each side let a flat or narrow box be hit. Between equal areas
        // the earlier call wins, as only a smaller box replaces it.
        const QRectF box = callBox(i).adjusted(-2, -2, 2, 2);
        if (box.contains(event->position()) && (picked < 0 || box.width() * box.height() < area)) {
            picked = i;
            area = box.width() * box.height();
        }
    }
    if (picked >= 0)
        emit callPicked(picked);
}

void SpectrogramView::keyPressEvent(QKeyEvent* event) {
    const double centre = (startMs_ + endMs_) / 2.0;
    const double span = endMs_ - startMs_;
    switch (event->key()) {
        case Qt::Key_Plus:
        case Qt::Key_Equal:
            zoomTime(0.5, centre);
            break;
        case Qt::Key_Minus:
            zoomTime(2.0, centre);
            break;
        case Qt::Key_Left:
            scrollTime(-span / 4.0);
            break;
        case Qt::Key_Right:
            scrollTime(span / 4.0);
            break;
        case Qt::Key_0:
            showAll();
            break;
        default:
            // The base class ignores keys it does not use, so they go on to the parent; hence the
            // return before accept().
            QWidget::keyPressEvent(event);
            return;
    }
    event->accept();
}

}  // namespace noctivox

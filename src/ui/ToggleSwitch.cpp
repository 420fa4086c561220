/*
 * Paints a checkable button as a label with a round-ended track at the right edge; sizeHint
 * reserves the room that paintEvent divides up, so sizes and margins in the two must change
 * together.
 */
#include "ui/ToggleSwitch.h"

#include <QPainter>
#include <algorithm>

namespace noctivox {

namespace {

constexpr int kTrackWidth = 32;
constexpr int kTrackHeight = 18;
constexpr int kGap = 8;

}  // namespace

ToggleSwitch::ToggleSwitch(const QString& label, QWidget* parent) : QAbstractButton(parent) {
    setText(label);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const {
    const QFontMetrics metrics(font());
    // The extra 4 leaves 2 units on either side of the track: for text 16 high the height is
    // max(16, 18) + 4 = 22, and the track starts at (22 - 18) / 2 = 2.
    return {metrics.horizontalAdvance(text()) + kGap + kTrackWidth + 4,
            std::max(metrics.height(), kTrackHeight) + 4};
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QRect textRect(0, 0, width() - kTrackWidth - kGap, height());
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, text());

    const QRectF track(width() - kTrackWidth - 2, (height() - kTrackHeight) / 2.0, kTrackWidth,
                       kTrackHeight);
    const QColor on = palette().color(QPalette::Highlight);
    const QColor off = palette().color(QPalette::Mid);
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? on : off);
    painter.drawRoundedRect(track, kTrackHeight / 2.0, kTrackHeight / 2.0);

    const double knob = kTrackHeight - 4.0;
    // The knob is 18 - 4 = 14 wide, so its left edge moves from left + 2 to left + 32 - 2 - 14 =
    // left + 16.
    const double knobX = isChecked() ? track.right() - 2.0 - knob : track.left() + 2.0;
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(knobX, track.top() + 2.0, knob, knob));

    if (hasFocus()) {
        painter.setPen(QPen(on, 1.0, Qt::DotLine));
        painter.setBrush(Qt::NoBrush);
        // Grown by 1.5 and drawn 1 wide, the ring reaches 2 units beyond the track, just the
        // margin sizeHint leaves.
        painter.drawRoundedRect(track.adjusted(-1.5, -1.5, 1.5, 1.5), kTrackHeight / 2.0 + 1.5,
                                kTrackHeight / 2.0 + 1.5);
    }
}

}  // namespace noctivox

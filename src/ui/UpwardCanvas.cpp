/*
 * Draws shapes and text given with y upward by mapping them through toDevice and handing the
 * result to the caller's painter. Methods that set a pen, brush or font do so between save and
 * restore, so the caller's state survives the call. The painter's own transform still applies
 * after the mapping.
 */
#include "ui/UpwardCanvas.h"

#include <cmath>

namespace noctivox {

QPainterPath UpwardCanvas::toDevice(const QPainterPath& upward) const {
    QPainterPath device;
    for (int i = 0; i < upward.elementCount(); ++i) {
        const QPainterPath::Element element = upward.elementAt(i);
        const QPointF point = toDevice(QPointF(element.x, element.y));
        if (element.isMoveTo()) {
            // Keeping moves as moves leaves separate subpaths unconnected.
            device.moveTo(point);
        } else {
            device.lineTo(point);
        }
    }
    return device;
}

void UpwardCanvas::strokeRect(const QRectF& upward, const QPen& pen) {
    painter_.save();
    painter_.setPen(pen);
    // Without this the caller's brush would fill the rectangle too.
    painter_.setBrush(Qt::NoBrush);
    painter_.drawRect(toDevice(upward));
    painter_.restore();
}

void UpwardCanvas::fillRect(const QRectF& upward, const QColor& colour) {
    // This overload uses neither pen nor brush of the painter, so nothing needs saving.
    painter_.fillRect(toDevice(upward), colour);
}

void UpwardCanvas::strokeLine(QPointF from, QPointF to, const QPen& pen) {
    painter_.save();
    painter_.setPen(pen);
    painter_.drawLine(toDevice(from), toDevice(to));
    painter_.restore();
}

void UpwardCanvas::strokePath(const QPainterPath& upward, const QPen& pen) {
    painter_.save();
    painter_.setPen(pen);
    painter_.setBrush(Qt::NoBrush);
    painter_.drawPath(toDevice(upward));
    painter_.restore();
}

void UpwardCanvas::drawText(QPointF baseline, const QString& text, const QFont& font,
                            const QColor& colour) {
    painter_.save();
    painter_.setFont(font);
    painter_.setPen(colour);
    painter_.drawText(toDevice(baseline), text);
    painter_.restore();
}

void UpwardCanvas::drawTextInBox(const QRectF& upward, const QString& text, const QFont& font,
                                 const QColor& colour) {
    painter_.save();
    painter_.setFont(font);
    painter_.setPen(colour);
    painter_.drawText(toDevice(upward), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
    painter_.restore();
}

QFont drawingFont(const QString& family, double sizePt) {
    QFont font(family);
    // Rounds to whole pixels: 10.4 gives 10 and 10.5 gives 11. Sizes under 0.5 would give 0, which
    // Qt does not accept.
    font.setPixelSize(static_cast<int>(std::lround(sizePt)));
    return font;
}

}  // namespace noctivox

#pragma once

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QString>

namespace noctivox {

/// Paints with the drawings' own coordinates: origin at the bottom left, x to the right, y upward,
/// one unit per point. Qt's devices have y downward, so every y goes through `toDevice` here and
/// nowhere else; text stays upright because it is placed at its mapped baseline instead of being
/// drawn through a mirrored transform.
///
/// The painter is used as handed in (its transform, clip and device are the caller's); `height`
/// is the height of the area whose bottom edge is y = 0.
class UpwardCanvas {
  public:
    UpwardCanvas(QPainter& painter, double height) : painter_(painter), height_(height) {}

    /// Height of the area, in points.
    double height() const { return height_; }
    /// The painter, for state changes that involve no coordinates (pens, antialiasing).
    QPainter& painter() { return painter_; }

    /// A point given bottom-up, in the device's top-down coordinates.
    QPointF toDevice(QPointF upward) const { return {upward.x(), height_ - upward.y()}; }
    /// A rectangle given by its bottom-left origin and size, in device coordinates.
    QRectF toDevice(const QRectF& upward) const {
        return {upward.x(), height_ - upward.y() - upward.height(), upward.width(),
                upward.height()};
    }
    /// A path given bottom-up, in device coordinates.
    QPainterPath toDevice(const QPainterPath& upward) const;

    /// Outlines the rectangle with `pen` (the stroke is centred on the outline, as a path stroke).
    void strokeRect(const QRectF& upward, const QPen& pen);
    /// Fills the rectangle with `colour`.
    void fillRect(const QRectF& upward, const QColor& colour);
    /// Strokes the straight line from `from` to `to`.
    void strokeLine(QPointF from, QPointF to, const QPen& pen);
    /// Strokes `path` (built bottom-up).
    void strokePath(const QPainterPath& upward, const QPen& pen);
    /// Draws `text` with its baseline starting at `baseline`.
    void drawText(QPointF baseline, const QString& text, const QFont& font, const QColor& colour);
    /// Draws `text` at the top left of the rectangle, clipped to it (a text layer's placement).
    void drawTextInBox(const QRectF& upward, const QString& text, const QFont& font,
                       const QColor& colour);

  private:
    QPainter& painter_;
    double height_;
};

/// A font of `sizePt` points by family name. Sizes are set in pixels so that one point is one
/// unit both on screen and in a 72 dpi PDF, whatever the screen resolution.
QFont drawingFont(const QString& family, double sizePt);

}  // namespace noctivox

#pragma once

#include <QColor>
#include <QPainter>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measurements/CallMeasurements.h"
#include "measurements/ParameterRow.h"
#include "ui/UpwardCanvas.h"

namespace noctivox {

/// One primitive of the marks of a selected parameter, in bottom-up drawing coordinates.
struct DrawingMark {
    enum class Kind {
        Stroke,  ///< one path of straight `segments`, stroked 1 point wide
        Fill,    ///< `rect` filled (nonzero winding)
        Text,    ///< `text` with its baseline starting at `baseline`, "Helvetica" 11 pt
    };
    Kind kind = Kind::Stroke;
    QColor colour;
    std::vector<std::pair<QPointF, QPointF>> segments;
    QRectF rect;
    QPointF baseline;
    QString text;
};

/// The large drawing of one call: its contour as a dotted curve and the marks of the selected
/// parameter (a frequency line, a slope line through a point of the call, a histogram bar), with
/// scales that adapt to the call's duration and start frequency.
///
/// Holds no widget: the detail sheet paints it on screen, "Save image" and `noctivox-cli draw`
/// paint it into a PDF page, all through `render`. Not thread-safe; a plain value.
class SingleCallDrawing {
  public:
    /// The side of the square drawing the detail sheet shows and exports, in points.
    static constexpr double kSide = 300.0;
    /// The contour starts this far from the left edge.
    static constexpr double kLeftInset = 10.0;

    SingleCallDrawing() = default;

    /// Set-up: stores the call and its parameters, then chooses the scales from the parameters
    /// (the scales stay at their initial 9 pt/ms and 2 pt/kHz without parameters).
    void setUp(std::optional<CallMeasurements> call, std::optional<FloatMap> parameters);

    /// The parameter whose marks are drawn; none draws no marks.
    void setSelectedKey(std::optional<std::string> key) { selectedKey_ = std::move(key); }
    const std::optional<std::string>& selectedKey() const { return selectedKey_; }

    const std::optional<CallMeasurements>& callData() const { return callData_; }
    const std::optional<FloatMap>& callParameters() const { return callParameters_; }
    /// Horizontal scale, points per millisecond.
    double pixelPerMS() const { return pixelPerMS_; }
    /// Vertical scale, points per kilohertz.
    double pixelPerHz() const { return pixelPerHz_; }

    /// Centres of the contour squares' origins: the start frequency at x = 10, then one point
    /// per 0.1 ms. Each is stroked as a 1 x 1 point square with that bottom-left corner.
    std::vector<QPointF> contourPoints() const;

    /// The marks of the selected key for a drawing area of `width` x `height`, in drawing order
    /// (frequency line and its label, then slope line and its label). Empty when no key is
    /// selected, when the call or its parameters are missing, or when the key has no marks.
    std::vector<DrawingMark> marks(double width, double height) const;

    /// Paints the whole drawing into an area of `size` points at the painter's origin: the
    /// 1 point border, the contour, then the marks.
    void render(QPainter& painter, QSizeF size) const;

    /// The contour alone (the drawing's data layer).
    void drawContour(UpwardCanvas& canvas) const;
    /// The marks alone (the drawing's measure layer).
    void drawMarks(UpwardCanvas& canvas, double width, double height) const;

  private:
    void chooseScales();
    std::optional<float> parameter(std::string_view key) const;

    std::optional<CallMeasurements> callData_;
    std::optional<FloatMap> callParameters_;
    std::optional<std::string> selectedKey_;
    double pixelPerMS_ = 9.0;
    double pixelPerHz_ = 2.0;
};

/// The pen of the contour squares and the border: the context's default black, 1 point.
QPen defaultStroke();

}  // namespace noctivox

#pragma once

#include <QPainter>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <optional>
#include <vector>

#include "measurements/CallMeasurements.h"

namespace noctivox {

/// The call preview plot: every call of a recording side by side in call order, each drawn as
/// its frequency contour in its own strip, numbered, with the picked call highlighted.
///
/// Time runs at `pixelPerMS` points per millisecond from 1 ms on, with 5 ms between calls;
/// frequency at 2.5 points per kilohertz, so a 250 point plot shows up to 100 kHz. Frames are in
/// bottom-up coordinates. Holds no widget; the recording view's plot paints it. A plain value.
class CallPreviewDrawing {
  public:
    /// The plot is this wide per call (and this wide without calls).
    static constexpr double kWidthPerCall = 125.0;
    static constexpr double kHeight = 250.0;
    /// Vertical scale: the drawing uses this constant.
    static constexpr double kPixelPerHz = 2.5;

    /// One call's place in the plot.
    struct Strip {
        /// Index of the call in the list (the highlight and the label refer to it).
        int index = 0;
        /// The strip the call is drawn in: x = pixelPerMS * t, full plot height.
        QRectF frame;
        /// The call number's box: (x + 1, 0, 20, 20).
        QRectF labelFrame;
        /// The call number, index + 1.
        QString label;
    };

    /// Size of the plot for a list of `callCount` calls (125 points when there are none).
    static QSizeF plotSize(std::size_t callCount);

    /// Places the calls; a call without "Size" has no place and is left out (the others keep
    /// their indices). Stores the list.
    void layOutCalls(std::vector<CallMeasurements> calls, double plotHeight = kHeight);

    /// Index of the highlighted call, -1 for none.
    void setSelectedCall(int index) { selectedCall_ = index; }
    int selectedCall() const { return selectedCall_; }

    const std::optional<std::vector<CallMeasurements>>& callData() const { return callData_; }
    const std::vector<Strip>& strips() const { return strips_; }
    double pixelPerMS() const { return pixelPerMS_; }

    /// Origins of the 1 x 1 point squares of call `index`, relative to its strip: the start
    /// frequency at x = 0, then one point per 0.1 ms. Empty for an index out of range.
    std::vector<QPointF> contourPoints(int index) const;

    /// Paints the plot into an area of `size` points at the painter's origin: the 1 point
    /// border, every call strip (clipped to its strip), then the call numbers.
    void render(QPainter& painter, QSizeF size) const;

  private:
    std::optional<std::vector<CallMeasurements>> callData_;
    std::vector<Strip> strips_;
    double pixelPerMS_ = 3.0;
    int selectedCall_ = -1;
};

}  // namespace noctivox

#pragma once

#include <QWidget>
#include <optional>
#include <vector>

#include "measurements/CallMeasurements.h"
#include "ui/CallPreviewDrawing.h"

namespace noctivox {

/// The drawing view of the call preview plot: every call of a recording as its contour, side by
/// side, numbered, the picked call in red. Fixed size; one point is one logical pixel.
class CallPreview : public QWidget {
    Q_OBJECT

  public:
    explicit CallPreview(QWidget* parent = nullptr);

    /// Fixes the plot's size (the layers' frame).
    void setUpLayers(QSizeF size);
    /// Places the calls (once per plot).
    void layOutCalls(std::vector<CallMeasurements> calls);
    /// Highlights call `index` (-1 for none) and redraws every call.
    void setSelectedCall(int index);
    int selectedCall() const { return drawing_.selectedCall(); }

    const CallPreviewDrawing& drawing() const { return drawing_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    CallPreviewDrawing drawing_;
};

/// The recording view's plot: builds a CallPreview for the recording's display calls, 125
/// points wide per call and 250 high, and follows the recording view's picked call.
class CallPreviewView : public QWidget {
    Q_OBJECT

  public:
    /// `callData` is fixed for the plot's life; a new recording makes a new plot.
    explicit CallPreviewView(std::optional<std::vector<CallMeasurements>> callData,
                             QWidget* parent = nullptr);

    /// The recording view's `selectionNumber` changed.
    void setSelectedCall(int index);
    int selectedCall() const { return preview_->selectedCall(); }

    CallPreview* preview() const { return preview_; }

  private:
    CallPreview* preview_;
};

}  // namespace noctivox

#pragma once

#include <QWidget>
#include <optional>
#include <string>

#include "measurements/CallMeasurements.h"
#include "measurements/ParameterRow.h"
#include "ui/SingleCallDrawing.h"

namespace noctivox {

class Dialogs;

/// The drawing view of one call: its contour and the marks of the selected parameter, 300 x 300
/// points in the detail sheet. Paints through SingleCallDrawing, which also writes the PDF.
class SingleCallView : public QWidget {
    Q_OBJECT

  public:
    explicit SingleCallView(Dialogs& dialogs, QWidget* parent = nullptr);

    /// Set-up, once: the call and its parameters; chooses the scales.
    void setUp(std::optional<CallMeasurements> callData, std::optional<FloatMap> callParameters);
    /// Selects the parameter whose marks are drawn and redraws them.
    void setSelectedKey(std::optional<std::string> key);

    const SingleCallDrawing& drawing() const { return drawing_; }

    /// Asks for a location with the save panel and writes the drawing there as a one-page PDF
    /// of the view's size. Cancelling writes nothing; a failed write is presented to the user.
    void saveImage();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Dialogs& dialogs_;
    SingleCallDrawing drawing_;
};

}  // namespace noctivox

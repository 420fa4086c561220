/*
 * Shows one call's drawing in a fixed square widget and exports it as a PDF. Set-up and key
 * changes go into `drawing_` and request a repaint; paintEvent and saveImage both use that same
 * object, so screen and export follow the same state.
 */
#include "ui/SingleCallView.h"

#include <QPainter>

#include "ui/Dialogs.h"
#include "ui/PdfExport.h"

namespace noctivox {

SingleCallView::SingleCallView(Dialogs& dialogs, QWidget* parent)
    : QWidget(parent), dialogs_(dialogs) {
    setFixedSize(static_cast<int>(SingleCallDrawing::kSide),
                 static_cast<int>(SingleCallDrawing::kSide));
}

void SingleCallView::setUp(std::optional<CallMeasurements> callData,
                           std::optional<FloatMap> callParameters) {
    drawing_.setUp(std::move(callData), std::move(callParameters));
    // update() only schedules a repaint, so a key change straight after set-up normally costs one
    // paint, not two.
    update();
}

void SingleCallView::setSelectedKey(std::optional<std::string> key) {
    drawing_.setSelectedKey(std::move(key));
    update();
}

void SingleCallView::saveImage() {
    const QString proposedName = drawing_.selectedKey()
                                     ? QString::fromStdString(*drawing_.selectedKey())
                                     : tr("No key selected");
    const std::optional<QString> location =
        dialogs_.choosePdfLocation(window(), tr("Save to image"), proposedName);
    // Without a location nothing is written and no message appears.
    if (!location) {
        return;
    }
    // A returned string is the failure message to show; none means the export succeeded, which is
    // not announced.
    if (const std::optional<QString> error =
            writeSingleCallPdf(drawing_, QSizeF(size()), *location)) {
        dialogs_.presentError(window(), tr("Save image"), *error);
    }
}

void SingleCallView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // White like the exported page: the black contour must stay readable in dark themes too.
    painter.fillRect(rect(), Qt::white);
    drawing_.render(painter, size());
}

}  // namespace noctivox

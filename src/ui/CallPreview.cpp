/*
 * Shows the preview plot in two widgets: the inner one owns the drawing and repaints it after each
 * change, the outer one sizes it for the recording's calls and passes the picked index on.
 */
#include "ui/CallPreview.h"

#include <QPainter>
#include <QVBoxLayout>

namespace noctivox {

CallPreview::CallPreview(QWidget* parent) : QWidget(parent) {
    setUpLayers(CallPreviewDrawing::plotSize(0));
}

void CallPreview::setUpLayers(QSizeF size) {
    setFixedSize(size.toSize());
}

void CallPreview::layOutCalls(std::vector<CallMeasurements> calls) {
    drawing_.layOutCalls(std::move(calls), height());
    update();
}

void CallPreview::setSelectedCall(int index) {
    drawing_.setSelectedCall(index);
    update();
}

void CallPreview::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // White under the black contours, whatever the theme.
    painter.fillRect(rect(), Qt::white);
    drawing_.render(painter, size());
}

CallPreviewView::CallPreviewView(std::optional<std::vector<CallMeasurements>> callData,
                                 QWidget* parent)
    : QWidget(parent), preview_(new CallPreview(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(preview_);
    const std::size_t count = callData ? callData->size() : 0;
    // Sizing comes before layOutCalls, which takes the strip height from height(). The count is
    // read before the list is moved out; three calls give a plot of 375 x 250.
    preview_->setUpLayers(CallPreviewDrawing::plotSize(count));
    if (callData) {
        preview_->layOutCalls(std::move(*callData));
    }
    setFixedSize(preview_->size());
}

void CallPreviewView::setSelectedCall(int index) {
    preview_->setSelectedCall(index);
}

}  // namespace noctivox

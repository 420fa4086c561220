/*
 * Puts the call drawing in a widget of the same fixed size and connects it to the sheet: the
 * selected key comes in by direct call, save requests through the publisher's signal.
 */
#include "ui/CallDetailView.h"

#include <QVBoxLayout>

#include "ui/SingleCallView.h"

namespace noctivox {

CallDetailView::CallDetailView(ActionPublisher& actionPublisher,
                               std::optional<CallMeasurements> callData,
                               std::optional<FloatMap> callParameters, Dialogs& dialogs,
                               QWidget* parent)
    : QWidget(parent), singleCallView_(new SingleCallView(dialogs, this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(singleCallView_);
    singleCallView_->setUp(std::move(callData), std::move(callParameters));
    // The size is read after setUp, so it is the one the drawing has with its data in place; a
    // later change of size would not be followed here.
    setFixedSize(singleCallView_->size());
    actionSubscriber_ =
        connect(&actionPublisher, &ActionPublisher::sent, this, &CallDetailView::receive);
}

CallDetailView::~CallDetailView() {
    disconnect(actionSubscriber_);
}

void CallDetailView::updateSelectedKey(const std::optional<std::string>& selectedKey) {
    singleCallView_->setSelectedKey(selectedKey);
}

void CallDetailView::receive(Action action) {
    switch (action) {
        case Action::saveImage:
            singleCallView_->saveImage();
            break;
    }
}

}  // namespace noctivox

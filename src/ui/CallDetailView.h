#pragma once

#include <QMetaObject>
#include <QObject>
#include <QWidget>
#include <optional>
#include <string>

#include "measurements/CallMeasurements.h"
#include "measurements/ParameterRow.h"

namespace noctivox {

class Dialogs;
class SingleCallView;

/// A request from the detail sheet to its hosted drawing.
enum class CallDetailAction {
    saveImage,
};

/// One-way stream of CallDetailAction values from the sheet's button to the hosted drawing.
/// Never fails; a value sent with no subscriber is dropped.
class ActionPublisher : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;
    void send(CallDetailAction action) { emit sent(action); }

  signals:
    void sent(CallDetailAction action);
};

/// Hosts the SingleCallView of the detail sheet and forwards the sheet's save requests to it.
class CallDetailView : public QWidget {
    Q_OBJECT

  public:
    using Action = CallDetailAction;

    /// Makes the drawing for the call and its parameters (scales chosen here) and subscribes to
    /// `actionPublisher`: every value received runs the drawing's saveImage once.
    CallDetailView(ActionPublisher& actionPublisher, std::optional<CallMeasurements> callData,
                   std::optional<FloatMap> callParameters, Dialogs& dialogs,
                   QWidget* parent = nullptr);
    ~CallDetailView() override;

    /// The sheet changed: copies its selected key into the drawing and redraws the marks.
    void updateSelectedKey(const std::optional<std::string>& selectedKey);

    SingleCallView* singleCallView() const { return singleCallView_; }

  private:
    void receive(Action action);

    SingleCallView* singleCallView_;
    /// The live subscription; it ends with this view.
    QMetaObject::Connection actionSubscriber_;
};

}  // namespace noctivox

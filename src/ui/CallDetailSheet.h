#pragma once

#include <QString>
#include <QWidget>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measurements/CallMeasurements.h"
#include "measurements/ParameterRow.h"
#include "ui/CallDetailView.h"

class QLabel;
class QPushButton;
class QTreeWidget;

namespace noctivox {

class Dialogs;
class ToggleSwitch;

/// The detail sheet of one call: the large call drawing with the marks of the selected
/// parameter, the list of the call's classification parameters with their values, a switch
/// between the filter list and all parameters, and a button that saves the drawing as a PDF.
/// Made fresh for every call picked; `selectedKey` and `allValues` start as none and off.
class CallDetailSheet : public QWidget {
    Q_OBJECT

  public:
    /// The twelve parameters listed while "Show all values" is off, in this order.
    static std::vector<std::string> defaultFilterList();

    CallDetailSheet(FloatMap callParameters, CallMeasurements callMeasurements,
                    std::vector<std::string> filterList, Dialogs& dialogs,
                    QWidget* parent = nullptr);

    const std::optional<std::string>& selectedKey() const { return selectedKey_; }
    /// Selects a parameter (as picking its row does); none clears the marks.
    void setSelectedKey(std::optional<std::string> key);
    bool allValues() const { return allValues_; }
    /// Lists all parameters (on) or the filter list (off); the selection is kept.
    void setAllValues(bool on);

    /// The rows as shown: key and value text.
    std::vector<std::pair<QString, QString>> listedRows() const;
    /// True when the drawing's vertical-scale icon shows the compressed scale.
    bool showsCompressedScale() const { return compressedScale_; }

    ToggleSwitch* allValuesSwitch() const { return allValuesSwitch_; }
    QPushButton* saveImageButton() const { return saveImageButton_; }
    QTreeWidget* parameterList() const { return list_; }
    CallDetailView* detailView() const { return detailView_; }
    QLabel* scaleIcon() const { return scaleIcon_; }
    ActionPublisher& actionPublisher() { return actionPublisher_; }

    QSize sizeHint() const override { return {500, 400}; }

  private:
    void fillList();
    void selectRowOfKey();
    void listSelectionChanged();

    FloatMap callParameters_;
    CallMeasurements callMeasurements_;
    std::optional<std::string> selectedKey_;
    bool allValues_ = false;
    std::vector<std::string> filterList_;
    ActionPublisher actionPublisher_;
    bool compressedScale_ = false;

    ToggleSwitch* allValuesSwitch_ = nullptr;
    QPushButton* saveImageButton_ = nullptr;
    CallDetailView* detailView_ = nullptr;
    QLabel* scaleIcon_ = nullptr;
    QTreeWidget* list_ = nullptr;
    bool fillingList_ = false;
};

}  // namespace noctivox

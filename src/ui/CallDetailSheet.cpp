/*
 * Shows one call's drawing above a list of its measured values, with a switch between a short and
 * a full list. The selected key is shared state: a row picked in the list is passed on to the
 * drawing, and a key set from outside updates both. Each list rebuild restores the selection from
 * that key, and a flag keeps these programmatic changes from being taken for the user's. Requests
 * to save the image go out through the action publisher that the drawing was also given.
 */
#include "ui/CallDetailSheet.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "measurements/ParameterTable.h"
#include "ui/Icons.h"
#include "ui/ParameterKeyOrder.h"
#include "ui/SingleCallDrawing.h"
#include "ui/ToggleSwitch.h"

namespace noctivox {

namespace {

// Item data role holding the parameter key, so that selection does not depend on the displayed
// text.
constexpr int kKeyRole = Qt::UserRole + 1;
constexpr int kIconSide = 18;
constexpr int kIconMargin = 8;

// A key that was not measured gives an empty text, so its row stays in the list without a value. A
// value of 41.256 is shown as "41.26".
QString valueText(const FloatMap& parameters, const std::string& key) {
    const auto found = parameters.find(key);
    if (found == parameters.end()) {
        return {};
    }
    return QString::asprintf("%0.2f", static_cast<double>(found->second));
}

}  // namespace

// The order matters: fillList shows a filter list as given and sorts only the full list.
std::vector<std::string> CallDetailSheet::defaultFilterList() {
    return {"Fknee", "Fmk",   "Flastms", "Fmed", "Fmidf",   "Fmidt",
            "FMod",  "FRmin", "Rknee",   "Rmk",  "Rlastms", "Rmidt"};
}

CallDetailSheet::CallDetailSheet(FloatMap callParameters, CallMeasurements callMeasurements,
                                 std::vector<std::string> filterList, Dialogs& dialogs,
                                 QWidget* parent)
    : QWidget(parent),
      callParameters_(std::move(callParameters)),
      callMeasurements_(std::move(callMeasurements)),
      filterList_(std::move(filterList)) {
    auto* layout = new QVBoxLayout(this);

    auto* controls = new QHBoxLayout();
    controls->setContentsMargins(kIconMargin, kIconMargin, kIconMargin, kIconMargin);
    allValuesSwitch_ = new ToggleSwitch(tr("Show all values"), this);
    allValuesSwitch_->setToolTip(
        tr("Lists every measured value of the call, not only its main frequencies and slopes"));
    saveImageButton_ = new QPushButton(tr("Save image"), this);
    saveImageButton_->setToolTip(tr("Saves the call's drawing as a PDF file"));
    controls->addStretch(1);
    controls->addWidget(allValuesSwitch_);
    controls->addSpacing(12);
    controls->addWidget(saveImageButton_);
    controls->addStretch(1);
    layout->addLayout(controls);

    auto* column = new QVBoxLayout();
    column->setContentsMargins(kIconMargin, kIconMargin, kIconMargin, kIconMargin);
    // The drawing keeps its exact size; the icon lies over its top right corner.
    auto* drawingArea = new QWidget(this);
    drawingArea->setFixedSize(static_cast<int>(SingleCallDrawing::kSide),
                              static_cast<int>(SingleCallDrawing::kSide));
    // Takes the members, since the constructor's parameters have already been moved from.
    detailView_ = new CallDetailView(actionPublisher_, callMeasurements_, callParameters_, dialogs,
                                     drawingArea);
    detailView_->move(0, 0);
    // The icon tells which vertical scale the drawing chose: 4 pt/kHz below 75 kHz, else 2.
    const auto startFrequency = callParameters_.find("Sfreq");
    // The comparison is strict: 74.9 kHz selects the scale up to 75 kHz, while 75.0 kHz or a
    // missing "Sfreq" selects the one up to 150. Both scales span the same height, 75 × 4 = 150 ×
    // 2 = 300 pt.
    compressedScale_ = startFrequency != callParameters_.end() && startFrequency->second < 75.0f;
    scaleIcon_ = new QLabel(drawingArea);
    scaleIcon_->setPixmap(icons::verticalScale(compressedScale_).pixmap(kIconSide, kIconSide));
    scaleIcon_->setFixedSize(kIconSide, kIconSide);
    scaleIcon_->setToolTip(compressedScale_ ? tr("Frequency scale up to 75 kHz")
                                            : tr("Frequency scale up to 150 kHz"));
    scaleIcon_->setAccessibleName(compressedScale_ ? QStringLiteral("rectangle.compress.vertical")
                                                   : QStringLiteral("rectangle.expand.vertical"));
    scaleIcon_->move(drawingArea->width() - kIconMargin - kIconSide, kIconMargin);
    scaleIcon_->raise();
    column->addWidget(drawingArea, 0, Qt::AlignHCenter);

    list_ = new QTreeWidget(this);
    // Key, value and the value's unit; the key's meaning is in the row's tooltip.
    list_->setColumnCount(3);
    list_->setHeaderHidden(true);
    list_->setRootIsDecorated(false);
    list_->setUniformRowHeights(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // With the last section not stretched, the key column takes the spare width and the value and
    // unit columns stay as narrow as their contents.
    list_->header()->setStretchLastSection(false);
    list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    list_->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    column->addWidget(list_, 1);
    layout->addLayout(column, 1);

    // The first fill runs before the signals are connected and needs allValuesSwitch_ only
    // afterwards; the rows follow allValues_, not the switch.
    fillList();

    connect(allValuesSwitch_, &QAbstractButton::toggled, this, &CallDetailSheet::setAllValues);
    connect(saveImageButton_, &QPushButton::clicked, this,
            [this] { actionPublisher_.send(CallDetailAction::saveImage); });
    connect(list_, &QTreeWidget::itemSelectionChanged, this,
            &CallDetailSheet::listSelectionChanged);
}

// Selection from outside. The key is kept even when the current list has no row for it: the list
// then shows no selection, and a later fill that includes the key selects its row.
void CallDetailSheet::setSelectedKey(std::optional<std::string> key) {
    if (key == selectedKey_) {
        return;
    }
    selectedKey_ = std::move(key);
    selectRowOfKey();
    detailView_->updateSelectedKey(selectedKey_);
}

void CallDetailSheet::setAllValues(bool on) {
    if (on == allValues_) {
        return;
    }
    // Stored before the switch is set, because setChecked emits toggled and calls this method
    // again; the nested call then finds the value unchanged and returns, so the list is filled
    // once. When the user flips the switch, it already has the new state and is left alone.
    allValues_ = on;
    if (allValuesSwitch_->isChecked() != on) {
        allValuesSwitch_->setChecked(on);
    }
    fillList();
}

// Gives key and value texts in display order, without the unit column.
std::vector<std::pair<QString, QString>> CallDetailSheet::listedRows() const {
    std::vector<std::pair<QString, QString>> rows;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = list_->topLevelItem(i);
        rows.emplace_back(item->text(0), item->text(1));
    }
    return rows;
}

void CallDetailSheet::fillList() {
    std::vector<std::string> keys;
    // The full list holds just the keys this call has values for, whereas the filter list may name
    // keys it lacks.
    if (allValues_) {
        for (const auto& [key, value] : callParameters_) {
            keys.push_back(key);
        }
        keys = sortedParameterKeys(std::move(keys));
    } else {
        keys = filterList_;
    }
    // Clearing the list and selecting a row both change the selection; the flag makes
    // listSelectionChanged ignore that until the rebuild is done.
    fillingList_ = true;
    list_->clear();
    for (const std::string& key : keys) {
        auto* item = new QTreeWidgetItem(list_);
        item->setText(0, QString::fromStdString(key));
        item->setText(1, valueText(callParameters_, key));
        item->setData(0, kKeyRole, QString::fromStdString(key));
        item->setTextAlignment(0, Qt::AlignLeft | Qt::AlignVCenter);
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        // A key unknown to the parameter table keeps its row, but without unit or tooltip.
        if (const ParameterInfo* info = findParameter(key)) {
            const QString unit =
                QString::fromUtf8(info->unit.data(), static_cast<qsizetype>(info->unit.size()));
            const QString meaning = QString::fromUtf8(info->meaning.data(),
                                                      static_cast<qsizetype>(info->meaning.size()));
            item->setText(2, unit);
            // A unit of "ms" gives "KEY (ms): meaning"; without a unit the brackets are dropped
            // too.
            const QString tip =
                unit.isEmpty()
                    ? QStringLiteral("%1: %2").arg(QString::fromStdString(key), meaning)
                    : QStringLiteral("%1 (%2): %3").arg(QString::fromStdString(key), unit, meaning);
            for (int c = 0; c < 3; ++c) item->setToolTip(c, tip);
        }
    }
    selectRowOfKey();
    fillingList_ = false;
}

void CallDetailSheet::selectRowOfKey() {
    // The earlier state is put back at the end, so a call from within fillList does not lift the
    // flag before the fill is over.
    const bool wasFilling = fillingList_;
    fillingList_ = true;
    list_->clearSelection();
    if (selectedKey_) {
        const QString key = QString::fromStdString(*selectedKey_);
        for (int i = 0; i < list_->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = list_->topLevelItem(i);
            if (item->data(0, kKeyRole).toString() == key) {
                item->setSelected(true);
                list_->setCurrentItem(item);
                // Should a filter list name a key twice, the first row is the one selected.
                break;
            }
        }
    }
    fillingList_ = wasFilling;
}

// Selection by the user: stores the row's key and passes it to the drawing. The list already shows
// the row, so selectRowOfKey is not needed here.
void CallDetailSheet::listSelectionChanged() {
    if (fillingList_) {
        return;
    }
    const QList<QTreeWidgetItem*> selected = list_->selectedItems();
    // Rows of a single-selection list are only ever replaced by another row, never emptied by
    // the user; an empty selection (the list being rebuilt) keeps the selected key.
    if (selected.isEmpty()) {
        return;
    }
    std::optional<std::string> key = selected.front()->data(0, kKeyRole).toString().toStdString();
    if (key == selectedKey_) {
        return;
    }
    selectedKey_ = std::move(key);
    detailView_->updateSelectedKey(selectedKey_);
}

}  // namespace noctivox

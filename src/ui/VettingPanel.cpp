/*
 * Lets the user confirm or correct the identification of a recording, or of one call in it, and
 * keeps the answers in the folder's vetting file. The window sets the folder, then the recording,
 * then the call and the automatic result, since each earlier step clears the later ones. Accepting
 * and saving both build an entry from the fields and write it; the list that comes back replaces
 * entries_, and showRecording() fills the fields from it again. A non-empty fileProblem_ means the
 * file could not be read, and it blocks writing until another folder is set.
 */
#include "ui/VettingPanel.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include "identification/HierarchyLabels.h"
#include "identification/ScientificNames.h"

namespace noctivox {

namespace {

// The role under which a list row carries its bare label code, as the text on show also holds
// names and cannot serve as a key.
constexpr int kLabelRole = Qt::UserRole + 1;

QString text(std::string_view view) {
    return QString::fromUtf8(view.data(), static_cast<qsizetype>(view.size()));
}

/// How a label is offered: its scientific name and English name, its code where it says more.
QString labelText(const HierarchyLabel& label) {
    QString shown = text(label.scientificName);
    if (!label.commonName.empty())
        shown += QStringLiteral(" \u2014 ") + text(label.commonName);
    if (label.scientificName != label.label)
        shown += QStringLiteral(" (") + text(label.label) + QLatin1Char(')');
    return shown;
}

// Finds a label by its exact code, not by a name; null when there is none. The pointer leads into
// the hierarchy's own list.
const HierarchyLabel* labelOf(std::string_view code) {
    for (const HierarchyLabel& label : hierarchyLabels()) {
        if (label.label == code)
            return &label;
    }
    return nullptr;
}

/// The rows of the label list whose label, scientific or English name has every word typed.
class LabelFilter : public QSortFilterProxyModel {
  public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

    void setQuery(const QString& query) {
        query_ = query.toStdString();
        invalidateFilter();
    }

  protected:
    // The proxy asks this for each row after every change of the query. The row is matched through
    // its label code, so all the label's names count and not just the text on show; a row without
    // a known code is hidden.
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
        const QModelIndex index = sourceModel()->index(row, 0, parent);
        const HierarchyLabel* label = labelOf(index.data(kLabelRole).toString().toStdString());
        return label != nullptr && labelMatches(*label, query_);
    }

  private:
    std::string query_;
};

}  // namespace

QString VettingPanel::identificationText(const std::string& manualId) {
    if (manualId.empty())
        return tr("no identification");
    // The code stands alone when it has no scientific name or is one already; otherwise the name
    // comes first with the code in brackets.
    const std::string_view name = scientificName(manualId);
    if (name.empty() || name == manualId)
        return QString::fromStdString(manualId);
    return QStringLiteral("%1 (%2)").arg(text(name), QString::fromStdString(manualId));
}

QIcon VettingPanel::vettedIcon() {
    QIcon icon;
    for (int side : {16, 24, 32}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing, true);
        // The shapes below are given on a 16 by 16 grid and scaled up, so each size is drawn
        // sharply: at 32 pixels the scale is 2 and the circle runs from 2 to 30.
        painter.scale(side / 16.0, side / 16.0);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x2e, 0x7d, 0x32));
        painter.drawEllipse(QRectF(1.0, 1.0, 14.0, 14.0));
        QPainterPath tick;
        tick.moveTo(4.3, 8.4);
        tick.lineTo(7.0, 11.0);
        tick.lineTo(11.8, 5.4);
        painter.setPen(QPen(Qt::white, 1.9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(tick);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

VettingPanel::VettingPanel(QWidget* parent) : QGroupBox(tr("Your identification"), parent) {
    setObjectName(QStringLiteral("vettingPanel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 4, 8, 6);
    column->setSpacing(4);

    labelChoice_ = new QComboBox(this);
    labelChoice_->setEditable(true);
    // Without this, Return in the field would add the typed text to the list as a new row without
    // a label code.
    labelChoice_->setInsertPolicy(QComboBox::NoInsert);
    labelChoice_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    labelChoice_->setMinimumContentsLength(18);
    auto* labels = new QStandardItemModel(this);
    for (const HierarchyLabel& label : hierarchyLabels()) {
        auto* item = new QStandardItem(labelText(label));
        item->setData(text(label.label), kLabelRole);
        item->setToolTip(tr("Label %1").arg(text(label.label)));
        labels->appendRow(item);
    }
    labelChoice_->setModel(labels);
    // A combo box selects the first row when it gets a model; that would look like an
    // identification nobody chose.
    labelChoice_->setCurrentIndex(-1);
    labelChoice_->lineEdit()->setPlaceholderText(tr("Search a scientific or common name"));
    labelChoice_->setToolTip(
        tr("Type part of a scientific name, a common name or a label (\"pip\", \"brandt\", "
           "\"noctule\") and pick it from the list"));
    // Typing narrows the list to the labels with every word typed, wherever in their names.
    labelFilter_ = new LabelFilter(this);
    labelFilter_->setSourceModel(labels);
    auto* completer = new QCompleter(labelFilter_, this);
    // LabelFilter has already narrowed the rows, so the completer shows all it is given. Its own
    // matching goes by the start of the text and would hide a label found by a later word.
    completer->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    labelChoice_->setCompleter(completer);
    // textEdited comes from the user's typing only, so text set by the program does not narrow the
    // list; textChanged comes in both cases.
    connect(labelChoice_->lineEdit(), &QLineEdit::textEdited, this, &VettingPanel::filterLabels);
    connect(labelChoice_->lineEdit(), &QLineEdit::textChanged, this, &VettingPanel::updateActions);
    column->addWidget(labelChoice_);

    unsure_ = new QCheckBox(tr("Unsure"), this);
    unsure_->setToolTip(tr("The identification is a guess: analyze writes unsure = 1"));
    callOnly_ = new QCheckBox(this);
    callOnly_->setToolTip(
        tr("Vet the call picked in the tables instead of the whole recording "
           "(analyze writes it into calls.csv)"));
    callOnly_->setVisible(false);
    setVisible(false);
    connect(callOnly_, &QCheckBox::toggled, this, &VettingPanel::showRecording);
    acceptButton_ = new QPushButton(tr("Accept automatic result"), this);
    auto* marks = new QHBoxLayout;
    marks->addWidget(unsure_);
    marks->addWidget(callOnly_);
    marks->addStretch(1);
    marks->addWidget(acceptButton_);
    column->addLayout(marks);

    note_ = new QLineEdit(this);
    note_->setPlaceholderText(tr("Note"));
    note_->setToolTip(
        tr("Your note on this recording (or call), kept in the vetting file; "
           "Return or Ctrl+S saves"));
    connect(note_, &QLineEdit::returnPressed, this, &VettingPanel::save);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(note_, 1);
    saveButton_ = new QPushButton(tr("Save"), this);
    saveButton_->setToolTip(tr("Keep the chosen identification, \"Unsure\" and the note"));
    clearButton_ = new QPushButton(tr("Clear"), this);
    clearButton_->setToolTip(tr("Take the recording's row out of the vetting file"));
    buttons->addWidget(saveButton_);
    buttons->addWidget(clearButton_);
    column->addLayout(buttons);

    status_ = new QLabel(this);
    status_->setWordWrap(true);
    // A wrapped label asks for room for a long line; in the detail column it wraps instead.
    status_->setMinimumWidth(120);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(status_);

    acceptAction_ = new QAction(tr("&Accept automatic result"), this);
    acceptAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    saveAction_ = new QAction(tr("&Save identification"), this);
    saveAction_->setShortcut(QKeySequence::Save);
    connect(acceptAction_, &QAction::triggered, this, &VettingPanel::acceptAutomaticResult);
    connect(saveAction_, &QAction::triggered, this, &VettingPanel::save);
    connect(acceptButton_, &QPushButton::clicked, this, &VettingPanel::acceptAutomaticResult);
    connect(saveButton_, &QPushButton::clicked, this, &VettingPanel::save);
    connect(clearButton_, &QPushButton::clicked, this, &VettingPanel::clear);
    // Last, because it touches the fields, buttons and actions made above.
    showRecording();
}

void VettingPanel::setFolder(const std::optional<std::filesystem::path>& folder) {
    folder_ = folder;
    // Cleared before reading, so that a failed read leaves no entries of the folder before on
    // show.
    entries_.clear();
    fileProblem_.clear();
    if (folder_) {
        std::string error;
        if (std::optional<std::vector<VettingEntry>> read = readVettingFile(*folder_, error)) {
            entries_ = std::move(*read);
        } else {
            // The text is also the switch: while fileProblem_ is not empty, save(), clear() and
            // acceptAutomaticResult() return false, so a file that could not be read is not
            // overwritten.
            fileProblem_ = tr("%1. The file was left as it is and vetting is off for this "
                              "folder: mend the file or move it away, then open the folder "
                              "again.")
                               .arg(QString::fromStdString(error));
            emit problem(fileProblem_);
        }
    }
    file_.reset();
    automatic_.reset();
    call_.reset();
    callAutomatic_.reset();
    callOnly_->setVisible(false);
    // Without a folder there is nothing to vet, and the window shows nothing of one.
    setVisible(folder_.has_value());
    showRecording();
}

void VettingPanel::setRecording(const std::optional<std::string>& file) {
    file_ = file;
    automatic_.reset();
    // No call of the recording before is offered for this one (a later setCall without a
    // call would find nothing changed).
    call_.reset();
    callAutomatic_.reset();
    // Unticking would run showRecording() through toggled; with signals blocked it runs once, at
    // the end, when all the state is new.
    callOnly_->blockSignals(true);
    callOnly_->setChecked(false);
    callOnly_->blockSignals(false);
    callOnly_->setVisible(false);
    showRecording();
}

void VettingPanel::setCall(std::optional<std::size_t> number,
                           const std::optional<std::string>& label) {
    const bool sameCall = number == call_;
    call_ = number;
    callAutomatic_ = label;
    if (callAutomatic_ && hierarchyLabelForName(*callAutomatic_).empty())
        callAutomatic_.reset();
    // The same call set again may bring a new automatic label, but the fields are left alone so
    // that unsaved typing survives. No call after no call counts as the same too.
    if (sameCall) {
        updateActions();
        return;
    }
    // Another call is never vetted by a tick left from the one before.
    callOnly_->blockSignals(true);
    callOnly_->setChecked(false);
    callOnly_->blockSignals(false);
    if (call_)
        callOnly_->setText(tr("Call %1 only").arg(*call_));
    callOnly_->setVisible(call_.has_value());
    showRecording();
}

// Tells what the panel is working on: the picked call while the box is ticked, otherwise nullopt
// for the whole recording. Looking up, writing and removing entries all use it as part of the key,
// so they agree on the row.
std::optional<std::size_t> VettingPanel::shownCall() const {
    return call_ && callOnly_->isChecked() ? call_ : std::nullopt;
}

void VettingPanel::setAutomaticResult(const std::optional<std::string>& label) {
    automatic_ = label;
    // Only labels the file accepts can be accepted ("Spec" is no identification).
    if (automatic_ && hierarchyLabelForName(*automatic_).empty())
        automatic_.reset();
    // Only the buttons and actions follow; the fields keep what the user has typed while the
    // result was on its way.
    updateActions();
}

// The entry lies in entries_, which setFolder(), write() and clear() replace, so the pointer must
// not be kept across them.
const VettingEntry* VettingPanel::vetting(const std::string& file) const {
    return findVetting(entries_, file);
}

// Has three kinds of result: an empty string for an empty field, which saves an entry without
// identification; a label code or a valid name as typed; and nullopt for text that is neither,
// which save() reports.
std::optional<std::string> VettingPanel::chosenLabel() const {
    const QString typed = labelChoice_->currentText().trimmed();
    if (typed.isEmpty())
        return std::string();
    // Compares the whole text on show, ignoring case, so a row picked from the list leads back to
    // its code.
    const int row = labelChoice_->findText(typed, Qt::MatchFixedString);
    if (row >= 0)
        return labelChoice_->itemData(row, kLabelRole).toString().toStdString();
    // A name typed as it is ("Myotis brandtii") is kept as written, as the file allows.
    const std::string name = typed.toStdString();
    if (hierarchyLabelForName(name).empty())
        return std::nullopt;
    return name;
}

// Takes the call's result or the recording's, depending on shownCall(). The label typed in the
// field is ignored, but entryFor() still takes "Unsure" and the note from the form. False without
// a message means there was nothing to accept or no usable file.
bool VettingPanel::acceptAutomaticResult() {
    const std::optional<std::string>& automatic = shownCall() ? callAutomatic_ : automatic_;
    if (!automatic || !file_ || !folder_ || !fileProblem_.isEmpty())
        return false;
    return write(entryFor(*automatic));
}

bool VettingPanel::save() {
    if (!file_ || !folder_ || !fileProblem_.isEmpty())
        return false;
    const std::optional<std::string> label = chosenLabel();
    if (!label) {
        status_->setText(tr("\"%1\" is no label of the hierarchy: pick one from the list")
                             .arg(labelChoice_->currentText()));
        return false;
    }
    return write(entryFor(*label));
}

// Needs file_ to be set, which callers check first. Time is taken at this moment, so a repeated
// save gets a new one.
VettingEntry VettingPanel::entryFor(const std::string& manualId) const {
    VettingEntry entry;
    entry.file = *file_;
    entry.call = shownCall();
    entry.manualId = manualId;
    entry.unsure = unsure_->isChecked();
    entry.note = note_->text().toStdString();
    entry.time = vettingTimeNow();
    return entry;
}

// Removes the entry of the recording or, with the box ticked, of the call. On failure entries_ and
// the fields stay as they were.
bool VettingPanel::clear() {
    if (!file_ || !folder_ || !fileProblem_.isEmpty())
        return false;
    std::string error;
    std::optional<std::vector<VettingEntry>> left =
        removeFromVettingFile(*folder_, *file_, shownCall(), error);
    if (!left) {
        emit problem(QString::fromStdString(error));
        return false;
    }
    entries_ = std::move(*left);
    showRecording();
    emit vettingChanged();
    return true;
}

bool VettingPanel::write(const VettingEntry& entry) {
    std::string error;
    std::optional<std::vector<VettingEntry>> written = updateVettingFile(*folder_, entry, error);
    if (!written) {
        // A file damaged since it was read stays as it is, and so does this folder's vetting.
        std::string ignored;
        // Reading again tells a damaged file from a write that merely failed. In the first case
        // vetting is switched off for the folder; in the second fileProblem_ stays empty and the
        // user can try again.
        if (!readVettingFile(*folder_, ignored))
            fileProblem_ = tr("%1. The file was left as it is and vetting is off for this "
                              "folder: mend the file or move it away, then open the folder "
                              "again.")
                               .arg(QString::fromStdString(error));
        showRecording();
        emit problem(QString::fromStdString(error));
        return false;
    }
    entries_ = std::move(*written);
    // The panel is brought up to date before the signal, so that listeners who ask vetting() find
    // the new entry.
    showRecording();
    emit vettingChanged();
    return true;
}

void VettingPanel::filterLabels(const QString& typed) {
    // The cast holds because the constructor stores a LabelFilter here.
    static_cast<LabelFilter*>(labelFilter_)->setQuery(typed);
}

void VettingPanel::showRecording() {
    const VettingEntry* entry = file_ ? findVetting(entries_, *file_, shownCall()) : nullptr;
    labelChoice_->blockSignals(true);
    if (entry != nullptr && !entry->manualId.empty()) {
        const QString label = QString::fromStdString(entry->manualId);
        // A name typed into the file by hand is shown as it is written.
        int row = labelChoice_->findData(label, kLabelRole);
        // The stored text may be a label code or a name. If no row has it as its code, the name is
        // resolved to its label and that row is looked for.
        if (row < 0)
            row = labelChoice_->findData(text(hierarchyLabelForName(entry->manualId)), kLabelRole);
        labelChoice_->setCurrentIndex(row);
        // Selecting a row puts its full text into the field, which is right for a stored code. For
        // a stored name, or one with no row, the field is set back to the text in the file, so
        // saving unchanged keeps its wording.
        if (row < 0 || labelChoice_->itemData(row, kLabelRole).toString() != label)
            labelChoice_->setEditText(label);
    } else {
        labelChoice_->setCurrentIndex(-1);
        labelChoice_->setEditText(QString());
    }
    labelChoice_->blockSignals(false);
    // Drops the query left from earlier typing, which would otherwise still narrow the list for
    // the next recording.
    static_cast<LabelFilter*>(labelFilter_)->setQuery(QString());
    unsure_->setChecked(entry != nullptr && entry->unsure);
    note_->setText(entry != nullptr ? QString::fromStdString(entry->note) : QString());

    QPalette palette = status_->palette();
    palette.setColor(QPalette::WindowText,
                     fileProblem_.isEmpty()
                         ? palette.color(QPalette::Disabled, QPalette::WindowText)
                         : QColor(0xb0, 0x00, 0x20));
    status_->setPalette(palette);
    // The order matters: a file problem outranks everything else, and the missing folder or
    // recording comes next, as entry is null in that case too.
    if (!fileProblem_.isEmpty()) {
        status_->setText(fileProblem_);
    } else if (!folder_ || !file_) {
        status_->setText(tr("Select a recording to vet it"));
    } else if (entry == nullptr) {
        status_->setText(shownCall() ? tr("Call %1 not vetted yet").arg(*shownCall())
                                     : tr("Not vetted yet: accept the automatic result or "
                                          "choose a label"));
    } else {
        const QString what = identificationText(entry->manualId);
        QString line = shownCall() ? tr("Call %1 vetted: %2").arg(*shownCall()).arg(what)
                                   : tr("Vetted: %1").arg(what);
        if (entry->unsure)
            line += tr(", unsure");
        if (!entry->time.empty())
            line += tr(" (%1)").arg(QString::fromStdString(entry->time));
        status_->setText(line);
    }
    updateActions();
}

void VettingPanel::updateActions() {
    const bool usable = folder_.has_value() && file_.has_value() && fileProblem_.isEmpty();
    for (QWidget* widget :
         std::initializer_list<QWidget*>{labelChoice_, unsure_, note_, saveButton_}) {
        widget->setEnabled(usable);
    }
    callOnly_->setEnabled(usable);
    // usable must come first: it guarantees that file_ holds a value before it is dereferenced.
    clearButton_->setEnabled(usable && findVetting(entries_, *file_, shownCall()) != nullptr);
    const std::optional<std::string>& automatic = shownCall() ? callAutomatic_ : automatic_;
    const bool acceptable = usable && automatic.has_value();
    acceptButton_->setEnabled(acceptable);
    acceptAction_->setEnabled(acceptable);
    saveAction_->setEnabled(usable);
    if (acceptable) {
        const HierarchyLabel* label = labelOf(*automatic);
        // The automatic result may be a name that is valid but no label code; labelOf() then finds
        // nothing and the name is shown as it came.
        const QString name =
            label != nullptr ? labelText(*label) : QString::fromStdString(*automatic);
        acceptButton_->setToolTip(tr("Keep the models' result: %1").arg(name));
    } else {
        acceptButton_->setToolTip(usable ? tr("The automatic result is not known (yet)")
                                         : QString());
    }
}

}  // namespace noctivox

/*
 * Builds the main window and keeps its folder tree, recording view, call detail sheet and vetting
 * panel in step. A row picked in the tree goes through treeSelectionChanged and select to
 * reshowRecording, which deletes the old recording view, empties the shared result lists in
 * results_ and has showContent build a new view. Changes in results_ then drive updateDetail and
 * updateVettingCall. Tree rows hold bare pointers into folders_, so a change of that list has to
 * be followed by rebuildTree and then setVettingFolder. Settings, search, models and the thread
 * pool live here and are lent to each recording view.
 */
#include "ui/ContentView.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QStringList>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "callfinder/CallFinderSensitivity.h"
#include "identification/ModelEvaluation.h"
#include "identification/RecordingTables.h"
#include "settings/QSettingsStore.h"
#include "settings/SettingsKeys.h"
#include "ui/AudioOutput.h"
#include "ui/CallDetailSheet.h"
#include "ui/Dialogs.h"
#include "ui/Icons.h"
#include "ui/NightReportView.h"
#include "ui/ResultsExportDialog.h"
#include "ui/SegmentedControl.h"
#include "ui/SingleRecordingView.h"
#include "ui/VettingPanel.h"

namespace noctivox {

namespace {

// Data role under which a tree row keeps the address of its URLItem, as a void pointer. The row
// does not own the node; folders_ does, so the address is good only until that list is replaced.
constexpr int kNodeRole = Qt::UserRole + 1;
/// Where the user left the handle between a recording's plots and its tables, in points.
constexpr std::string_view kRecordingPlotsHeight = "window/recordingPlotsHeight";
// The least and greatest widths are hard limits set on the sidebar. The ideal width is only what
// the splitter gives it on opening.
constexpr int kSidebarMinimumWidth = 250;
constexpr int kSidebarIdealWidth = 275;
constexpr int kSidebarMaximumWidth = 350;
// The recording view's three tables side by side, and the detail sheet's ideal width.
constexpr int kContentIdealWidth = 720;
// With the sidebar and the detail column at their least this fits a 1024-point wide screen.
constexpr int kContentMinimumWidth = 380;
constexpr int kWindowMinimumHeight = 560;
// Upper end of the clamp on the detail column's opening width, equal to the width in
// CallDetailSheet::sizeHint. It is no maximum: the splitter can still be dragged wider.
constexpr int kDetailIdealWidth = 500;
/// The 300-point drawing with its margins and the list's frame.
constexpr int kDetailMinimumWidth = 340;
/// Room for the splitter's two handles.
constexpr int kSplitterHandles = 20;

// Makes a centred, wrapped label two points larger than the default font. It stays enabled and
// borrows the palette's disabled text colour, so it looks grey in light and dark themes alike. The
// parent owns it.
QLabel* emptyStateLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() + 2.0);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::Disabled, QPalette::WindowText));
    label->setPalette(palette);
    return label;
}

}  // namespace

// The settings are stacked: checkedSettings_ wraps the caller's store, synchronizedSettings_ wraps
// that, and settings_ is made from the outermost one. Members are initialised in the order the
// class declares them, so that order has to hold there as well. The model library takes
// modelsDirectory_, not the parameter, because the parameter has been moved from by then.
ContentView::ContentView(SettingsStore& settings, Dialogs& dialogs,
                         std::filesystem::path modelsDirectory, QWidget* parent)
    : QMainWindow(parent),
      checkedSettings_(settings),
      synchronizedSettings_(checkedSettings_),
      settings_(synchronizedSettings_),
      dialogs_(dialogs),
      modelsDirectory_(std::move(modelsDirectory)),
      models_(std::make_shared<ModelLibrary>(modelsDirectory_)),
      filterAlert_(this),
      search_(callFinderDriver(settings_, &filterAlert_)),
      results_(this) {
    setWindowTitle(QStringLiteral("Noctivox"));
    audioOutput_ = makeSystemAudioOutput(this);

    chooseFolderAction_ = new QAction(icons::addFolder(style()), tr("Choose folder"), this);
    connect(chooseFolderAction_, &QAction::triggered, this, &ContentView::chooseFolder);
    QToolBar* toolbar = addToolBar(tr("Toolbar"));
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->setMovable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar->addAction(chooseFolderAction_);
    nightReportAction_ = new QAction(tr("Night report…"), this);
    nightReportAction_->setToolTip(
        tr("The bat passes per hour of an analysis (the folder "
           "noctivox-cli analyze wrote), per folder and night"));
    connect(nightReportAction_, &QAction::triggered, this, [this] { showNightReport(); });
    toolbar->addAction(nightReportAction_);

    // Preferences: the recommended thresholds shipped beside the models, in or out of the store.
    useRecommendedThresholdsAction_ = new QAction(tr("Use recommended thresholds"), this);
    connect(useRecommendedThresholdsAction_, &QAction::triggered, this,
            &ContentView::useRecommendedThresholds);
    resetThresholdsAction_ = new QAction(tr("Reset"), this);
    resetThresholdsAction_->setToolTip(tr("Removes every stored probability threshold"));
    connect(resetThresholdsAction_, &QAction::triggered, this, &ContentView::resetThresholds);
    auto* preferences = new QMenu(tr("Preferences"), this);
    preferences->addAction(useRecommendedThresholdsAction_);
    preferences->addAction(resetThresholdsAction_);
    auto* preferencesButton = new QToolButton(toolbar);
    preferencesButton->setObjectName(QStringLiteral("preferences"));
    preferencesButton->setText(tr("Preferences"));
    preferencesButton->setToolTip(tr("The probability thresholds the results are shown with"));
    preferencesButton->setMenu(preferences);
    preferencesButton->setPopupMode(QToolButton::InstantPopup);
    toolbar->addWidget(preferencesButton);
    // Made before buildMenus, which puts the panel's accept and save actions into the Vetting
    // menu. Its parent changes when it joins the detail column's layout below.
    vettingPanel_ = new VettingPanel(this);
    connect(vettingPanel_, &VettingPanel::vettingChanged, this, &ContentView::updateVettingMarks);
    // The message goes to the status bar as well as the dialog, so it can still be read after the
    // dialog is closed, until the next status message replaces it.
    connect(vettingPanel_, &VettingPanel::problem, this, [this](const QString& message) {
        statusBar()->showMessage(message);
        dialogs_.presentError(this, tr("Vetting file"), message);
    });
    // Has to come before buildSidebar, which ticks the menu entry of the stored sensitivity. The
    // other way round, its size check would find an empty list and no entry would be ticked.
    buildMenus();

    splitter_ = new QSplitter(Qt::Horizontal, this);
    // Without this a handle dragged to the edge would hide a column altogether, in spite of its
    // minimum width.
    splitter_->setChildrenCollapsible(false);
    buildSidebar();
    splitter_->addWidget(sidebar_);

    content_ = new QStackedWidget(splitter_);
    // Two standing pages: the blank one for no selection and the label for a selected folder. The
    // recording view joins them as a third page while a recording is selected.
    contentNothing_ = new QWidget(content_);
    selectRecording_ = new QLabel(tr("Select a single recording"), content_);
    selectRecording_->setAlignment(Qt::AlignCenter);
    content_->addWidget(contentNothing_);
    content_->addWidget(selectRecording_);
    content_->setMinimumWidth(kContentMinimumWidth);
    splitter_->addWidget(content_);

    detail_ = new QStackedWidget(splitter_);
    // First page added, so the stack opens on it. detailNothing_ is the blank page updateDetail
    // uses for a picked call that lies beyond the loaded parameter rows.
    noCallData_ = emptyStateLabel(tr("No call data available"), detail_);
    detailNothing_ = new QWidget(detail_);
    detail_->addWidget(noCallData_);
    detail_->addWidget(detailNothing_);
    detail_->setMinimumWidth(kDetailMinimumWidth);
    // The vetting panel stays at the foot of the detail column, beside the recording's summary
    // line, whichever page the column shows above it.
    auto* detailColumn = new QWidget(splitter_);
    auto* detailLayout = new QVBoxLayout(detailColumn);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    detailLayout->setSpacing(0);
    detailLayout->addWidget(detail_, 1);
    detailLayout->addWidget(vettingPanel_);
    splitter_->addWidget(detailColumn);

    // The indices follow the addWidget calls: sidebar, content, detail column. Only the content
    // has a stretch factor, so it takes the extra width when the window grows and the side columns
    // keep theirs.
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setStretchFactor(2, 0);
    setCentralWidget(splitter_);
    // Room for the three columns at their ideal widths, as far as the screen allows, and never
    // below what they need with the sidebar at its ideal width. On a smaller screen the detail
    // column gives way first: the tables need the width more.
    QSize size(kSidebarIdealWidth + kContentIdealWidth + kDetailIdealWidth + kSplitterHandles, 900);
    // The available area leaves out task bars and docks. The wanted width is 275 + 720 + 500 + 20
    // = 1515 points, which a smaller screen cuts here.
    if (const QScreen* screen = this->screen()) {
        size = size.boundedTo(screen->availableGeometry().size());
    }
    // The window may not be made narrower than its columns' least widths, but it never opens
    // wider than the screen: a small screen gets the least widths.
    const int leastColumns = kSidebarMinimumWidth + kContentMinimumWidth + kDetailMinimumWidth;
    // 250 + 380 + 340 + 20 = 990 points.
    setMinimumSize(leastColumns + kSplitterHandles, kWindowMinimumHeight);
    // Opened, the sidebar has its ideal width; that still fits 1024 points.
    const int openingColumns = kSidebarIdealWidth + kContentMinimumWidth + kDetailMinimumWidth;
    // Raises a width the screen cut too far: 275 + 380 + 340 + 20 = 1015 points is the least that
    // leaves the sidebar its ideal width.
    size.setWidth(std::max(size.width(), openingColumns + kSplitterHandles));
    size.setHeight(std::max(size.height(), kWindowMinimumHeight));
    resize(size);
    const int columns = size.width() - kSplitterHandles;
    // The detail column gets what the other two leave, within its limits. At 1515 points the
    // columns share 1495 and the detail gets 1495 - 275 - 720 = 500. At 1280 they share 1260,
    // which would leave 265, so it is raised to 340 and the content shrinks to 1260 - 275 - 340 =
    // 645.
    const int detailWidth = std::clamp(columns - kSidebarIdealWidth - kContentIdealWidth,
                                       kDetailMinimumWidth, kDetailIdealWidth);
    splitter_->setSizes(
        {kSidebarIdealWidth, columns - kSidebarIdealWidth - detailWidth, detailWidth});

    showSettingProblems();

    // Connected once the detail pages and the vetting panel exist, since the slots use both.
    // Either signal can change which row the picked call sits in, so both lead to both slots.
    connect(&results_, &RecordingResults::callSelectionChanged, this, &ContentView::updateDetail);
    connect(&results_, &RecordingResults::resultsChanged, this, &ContentView::updateDetail);
    connect(&results_, &RecordingResults::callSelectionChanged, this,
            &ContentView::updateVettingCall);
    connect(&results_, &RecordingResults::resultsChanged, this, &ContentView::updateVettingCall);
    updateDetail();
    // Comes last because it may open the last folder, which needs the tree, the panel and the
    // export action, and because the stored geometry and splitter state are to replace the sizes
    // computed above.
    restoreLayout();
}

// Needs nightReportAction_ and vettingPanel_ to exist. The tree and the sensitivity control are
// made later, so they are touched only inside handlers, which read the members when an entry is
// chosen.
void ContentView::buildMenus() {
    QMenu* file = menuBar()->addMenu(tr("&File"));
    openFolderAction_ = file->addAction(tr("&Open folder…"), this, &ContentView::chooseFolder);
    openFolderAction_->setShortcut(QKeySequence::Open);
    exportResultsAction_ =
        file->addAction(tr("&Export results…"), this, [this] { exportResults(); });
    // Until a folder is open there is nothing to export.
    exportResultsAction_->setEnabled(false);
    exportResultsAction_->setToolTip(
        tr("Writes calls.csv, recordings.csv and parameters.tsv of the open folder into a "
           "folder you choose, as noctivox-cli analyze does"));
    file->addAction(nightReportAction_);
    file->addSeparator();
    quitAction_ = file->addAction(tr("&Quit"), this, &QWidget::close);
    quitAction_->setShortcut(QKeySequence::Quit);

    QMenu* view = menuBar()->addMenu(tr("&View"));
    QMenu* sensitivity = view->addMenu(tr("Call finder &sensitivity"));
    // An action group is exclusive by default: ticking one entry unticks the others, so the code
    // that ticks never has to clear the old one.
    auto* group = new QActionGroup(this);
    const QStringList names = {tr("Low"), tr("Mid"), tr("High"), tr("Auto")};
    for (int i = 0; i < names.size(); ++i) {
        QAction* action = sensitivity->addAction(names[i]);
        action->setCheckable(true);
        // Adding i to the key code gives Ctrl+1 for Low up to Ctrl+4 for Auto. The position i is
        // also the segment's index and the value stored in the settings, so the names must stay in
        // the control's order.
        action->setShortcut(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_1 + i)));
        group->addAction(action);
        // The control is the one place the choice is made; the menu only sets it.
        connect(action, &QAction::triggered, this, [this, i] {
            // Clicking the segment runs the control's own path, which stores the value and
            // searches again. There is no loop back: the control answers with setChecked, which
            // does not emit triggered. A choice already in force is left alone, so the recording
            // is not searched again for nothing.
            if (sensitivity_ != nullptr && sensitivity_->currentIndex() != i)
                sensitivity_->segment(i)->click();
        });
        sensitivityActions_ << action;
    }
    view->addSeparator();
    QAction* tree = view->addAction(tr("Go to the &recordings"), this,
                                    [this] { tree_->setFocus(Qt::ShortcutFocusReason); });
    // This action is not kept in a member, so shortcutsText spells out the same key combination a
    // second time. Change the two together.
    tree->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));

    QMenu* vetting = menuBar()->addMenu(tr("V&etting"));
    nextRecordingAction_ =
        vetting->addAction(tr("&Next recording"), this, [this] { selectNeighbourRecording(1); });
    nextRecordingAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Down));
    previousRecordingAction_ = vetting->addAction(tr("&Previous recording"), this,
                                                  [this] { selectNeighbourRecording(-1); });
    previousRecordingAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Up));
    vetting->addSeparator();
    vetting->addAction(vettingPanel_->acceptAction());
    vetting->addAction(vettingPanel_->saveAction());

    QMenu* help = menuBar()->addMenu(tr("&Help"));
    shortcutsAction_ = help->addAction(tr("&Keyboard shortcuts"), this, [this] {
        QMessageBox::information(this, tr("Keyboard shortcuts"), shortcutsText());
    });
    shortcutsAction_->setShortcut(QKeySequence::HelpContents);
    aboutAction_ = help->addAction(tr("&About Noctivox"), this, [this] {
        QMessageBox::about(this, tr("About Noctivox"), aboutText());
    });
}

// Reads the key combinations from the live actions, so a changed shortcut shows up here by itself.
// The lines added at the end are fixed text and have to be kept up by hand.
QString ContentView::shortcutsText() const {
    QStringList lines;
    const auto line = [&lines](const QAction* action) {
        QString text = action->text();
        // Drops the menu mnemonic: "&Quit" becomes "Quit".
        text.remove(QLatin1Char('&'));
        // Both texts go into one arg call, which fills the places in a single pass; a percent sign
        // in the first text cannot be taken for a place.
        lines << QStringLiteral("%1\t%2").arg(action->shortcut().toString(QKeySequence::NativeText),
                                              text);
    };
    for (const QAction* action : {openFolderAction_, quitAction_, shortcutsAction_}) line(action);
    for (const QAction* action : sensitivityActions_) line(action);
    for (const QAction* action : {nextRecordingAction_, previousRecordingAction_,
                                  vettingPanel_->acceptAction(), vettingPanel_->saveAction()})
        line(action);
    lines << tr("%1\tGo to the recordings")
                 .arg(QKeySequence(Qt::CTRL | Qt::Key_L).toString(QKeySequence::NativeText));
    lines << tr("Up, Down\tPrevious, next recording in the tree or call in the Genus/Group table");
    lines << tr("Tab\tFrom the tree to the table and back");
    lines << tr("Space\tPlay or stop listening (slowed tenfold or heterodyne)");
    return lines.join(QLatin1Char('\n'));
}

// Built anew at each call, so it reports the models folder as it is now. A model counts as present
// when a regular file of its name exists; its contents are not read.
QString ContentView::aboutText() const {
    QStringList lines;
    lines << tr("Noctivox %1: identifies European bats from ultrasonic recordings.")
                 .arg(QCoreApplication::applicationVersion());
    lines << tr("Models folder: %1").arg(QString::fromStdString(modelsDirectory_.string()));
    for (const auto& [generation, name] :
         {std::pair{ModelGeneration::Classic, tr("Classic models")},
          std::pair{ModelGeneration::Generation2024, tr("2024 models")}}) {
        QStringList missing;
        int present = 0;
        const std::vector<HierarchyStage>& stages = hierarchyStages(generation);
        for (const HierarchyStage& stage : stages) {
            // The overload with an error code reports an unreadable path as not present. The other
            // one would throw out of the menu handler.
            std::error_code ec;
            const std::filesystem::path file =
                modelsDirectory_ / (std::string(stage.model) + ".json");
            if (std::filesystem::is_regular_file(file, ec))
                ++present;
            else
                missing << QString::fromUtf8(stage.model.data(),
                                             static_cast<qsizetype>(stage.model.size()));
        }
        QString text = tr("%1: %2 of %3 model files present")
                           .arg(name)
                           .arg(present)
                           .arg(static_cast<int>(stages.size()));
        if (!missing.isEmpty())
            text += tr(" (missing: %1)").arg(missing.join(QStringLiteral(", ")));
        lines << text;
    }
    std::error_code ec;
    lines << (std::filesystem::is_regular_file(recommendedThresholdsFile(), ec)
                  ? tr("Recommended thresholds: present")
                  : tr("Recommended thresholds: none beside the models"));
    return lines.join(QLatin1Char('\n'));
}

// Each value is applied only if its key is stored; otherwise the constructor's sizes stand.
void ContentView::restoreLayout() {
    const auto bytes = [this](std::string_view key) {
        // Qt's saved states are binary, while the store holds text, so rememberLayout writes them
        // as Base64 and this undoes it.
        return QByteArray::fromBase64(QByteArray::fromStdString(settings_.stringValue(key)));
    };
    // The window goes before the splitter: the column widths are to be restored within the final
    // window width, not squeezed or stretched afterwards.
    if (settings_.contains(keys::kWindowGeometry))
        restoreGeometry(bytes(keys::kWindowGeometry));
    if (settings_.contains(keys::kWindowSplitterState))
        splitter_->restoreState(bytes(keys::kWindowSplitterState));
    if (settings_.contains(kRecordingPlotsHeight)) {
        const std::int64_t height = settings_.integerValue(kRecordingPlotsHeight);
        // Rejects zero, negative and absurd heights from a damaged store and keeps the narrowing
        // cast to int within range. A rejected value leaves the height unset, so the recording
        // view lays itself out.
        if (height > 0 && height < 100000)
            recordingPlotsHeight_ = static_cast<int>(height);
    }
    if (settings_.contains(keys::kLastFolder)) {
        const std::filesystem::path folder(settings_.stringValue(keys::kLastFolder));
        std::error_code ec;
        // A last folder that has gone, such as one on a drive not plugged in, is passed over
        // without a message. Its key stays, so it opens again once the drive is back.
        if (std::filesystem::is_directory(folder, ec))
            openFolder(folder);
    }
}

void ContentView::rememberLayout() {
    settings_.setValue(keys::kWindowGeometry, saveGeometry().toBase64().toStdString());
    settings_.setValue(keys::kWindowSplitterState, splitter_->saveState().toBase64().toStdString());
    // Written only when a height was restored or the user moved the handle, so the view's own
    // default is never frozen into the settings.
    if (recordingPlotsHeight_)
        settings_.setValue(kRecordingPlotsHeight, static_cast<std::int64_t>(*recordingPlotsHeight_));
}

// Quitting from the menu calls close too, so both ways out pass here. Only the layout is written
// now; the last folder was stored when it was scanned.
void ContentView::closeEvent(QCloseEvent* event) {
    rememberLayout();
    QMainWindow::closeEvent(event);
}

std::filesystem::path ContentView::recommendedThresholdsFile() const {
    return modelsDirectory_ / "recommended-thresholds.ini";
}

// Copies the thresholds found in the file into the settings and returns how many values it wrote,
// 0 without a file. A key the file lacks keeps its stored value, so earlier choices for that entry
// survive. An entry with both its call and its final key in the file counts as two.
int ContentView::useRecommendedThresholds() {
    const std::filesystem::path file = recommendedThresholdsFile();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        dialogs_.presentError(this, tr("No recommended thresholds"),
                              tr("There is no %1 beside the models in %2.")
                                  .arg(QString::fromStdString(file.filename().string()),
                                       QString::fromStdString(modelsDirectory_.string())));
        return 0;
    }
    const QSettingsStore recommended(QString::fromStdString(file.string()));
    int written = 0;
    for (const keys::ThresholdKeys& entry : keys::kThresholdKeys) {
        for (const std::string_view key : {entry.callKey, entry.finalKey}) {
            if (recommended.contains(key)) {
                settings_.setValue(key, recommended.doubleValue(key));
                ++written;
            }
        }
    }
    statusBar()->showMessage(
        tr("%n recommended threshold(s) in use; a species is named only where it is sure", "",
           written));
    // The view on show was built with the old thresholds, so it is made again.
    reshowRecording();
    return written;
}

// Removes the keys rather than writing some neutral number, so later reads find nothing stored.
// This takes away values the user set by other means along with the recommended ones.
void ContentView::resetThresholds() {
    for (const keys::ThresholdKeys& entry : keys::kThresholdKeys) {
        settings_.remove(entry.callKey);
        settings_.remove(entry.finalKey);
    }
    statusBar()->showMessage(tr("Probability thresholds reset: every call is named"));
    reshowRecording();
}

void ContentView::showSettingProblems() {
    // Asks the store beneath the checking layer, where the values stand as they were written.
    const std::vector<SettingProblem> problems = settingProblems(checkedSettings_.base());
    if (problems.empty())
        return;
    QStringList keys;
    QStringList lines;
    for (const SettingProblem& problem : problems) {
        keys << QString::fromStdString(problem.key);
        lines << QString::fromStdString(problem.message);
    }
    settingsWarning_ = new QLabel(
        tr("Settings out of range, built-in values used: %1").arg(keys.join(QStringLiteral(", "))),
        this);
    settingsWarning_->setObjectName(QStringLiteral("settingsWarning"));
    settingsWarning_->setToolTip(lines.join(QLatin1Char('\n')));
    // A plain status bar widget gives way to showMessage texts and comes back after them. The
    // label is made once, at start, and does not follow later changes of the settings.
    statusBar()->addWidget(settingsWarning_, 1);
}

// Removes by hand the children that use this class's members. Left to Qt they would be deleted in
// the base class destructor, after settings_, results_ and the other members are gone.
// findChildren returns a list of its own, so deleting while walking it does no harm.
ContentView::~ContentView() {
    // An export under way reads the settings held here: it is called off and ends first.
    for (ResultsExportDialog* dialog : findChildren<ResultsExportDialog*>()) delete dialog;
    // The recording view refers to the result lists; it goes first.
    delete recordingView_;
    recordingView_ = nullptr;
}

// Fills the left column from top to bottom: title, tree with the empty-state panel, sensitivity
// control. The stored sensitivity is put into the control before its signal is connected, and the
// tree's selection is connected at the very end.
void ContentView::buildSidebar() {
    sidebar_ = new QWidget(splitter_);
    sidebar_->setMinimumWidth(kSidebarMinimumWidth);
    sidebar_->setMaximumWidth(kSidebarMaximumWidth);
    auto* layout = new QVBoxLayout(sidebar_);
    layout->setContentsMargins(0, 0, 0, 0);

    sidebarTitle_ = new QLabel(tr("Recordings"), sidebar_);
    QFont title = sidebarTitle_->font();
    title.setBold(true);
    title.setPointSizeF(title.pointSizeF() + 2.0);
    sidebarTitle_->setFont(title);
    sidebarTitle_->setContentsMargins(10, 8, 10, 4);
    layout->addWidget(sidebarTitle_);

    // The tree and, while it is empty, the empty-state panel over it.
    auto* listArea = new QWidget(sidebar_);
    auto* grid = new QGridLayout(listArea);
    grid->setContentsMargins(0, 0, 0, 0);
    tree_ = new QTreeView(listArea);
    treeModel_ = new QStandardItemModel(this);
    tree_->setModel(treeModel_);
    tree_->setHeaderHidden(true);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Lets the view measure one row and use that height for all, which counts with thousands of
    // recordings. It holds as long as rows stay single lines with icons of one size.
    tree_->setUniformRowHeights(true);
    tree_->setIconSize(QSize(16, 16));
    grid->addWidget(tree_, 0, 0);

    emptyPanel_ = new QWidget(listArea);
    auto* panel = new QVBoxLayout(emptyPanel_);
    emptyPanelButton_ = new QToolButton(emptyPanel_);
    emptyPanelButton_->setIcon(icons::addFolder(style()));
    emptyPanelButton_->setIconSize(QSize(32, 32));
    emptyPanelButton_->setText(tr("Choose folder"));
    emptyPanelButton_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    emptyPanelButton_->setAutoRaise(true);
    QFont buttonFont = emptyPanelButton_->font();
    buttonFont.setBold(true);
    buttonFont.setPointSizeF(buttonFont.pointSizeF() + 2.0);
    emptyPanelButton_->setFont(buttonFont);
    connect(emptyPanelButton_, &QToolButton::clicked, this, &ContentView::chooseFolder);
    emptyPanelText_ =
        new QLabel(tr("After choosing a folder the contents will appear here"), emptyPanel_);
    emptyPanelText_->setWordWrap(true);
    emptyPanelText_->setAlignment(Qt::AlignCenter);
    QPalette grey = emptyPanelText_->palette();
    grey.setColor(QPalette::WindowText, grey.color(QPalette::Disabled, QPalette::WindowText));
    emptyPanelText_->setPalette(grey);
    panel->addStretch(1);
    panel->addWidget(emptyPanelButton_, 0, Qt::AlignHCenter);
    panel->addWidget(emptyPanelText_);
    panel->addStretch(1);
    // Shares grid cell 0, 0 with the tree and was added later, so it lies on top. rebuildTree
    // shows it when folders_ is empty and hides it otherwise.
    grid->addWidget(emptyPanel_, 0, 0);
    layout->addWidget(listArea, 1);

    auto* sensitivityGroup = new QWidget(sidebar_);
    auto* group = new QVBoxLayout(sensitivityGroup);
    group->setContentsMargins(10, 10, 10, 10);
    auto* caption = new QLabel(tr("Call finder sensitivity"), sensitivityGroup);
    caption->setAlignment(Qt::AlignHCenter);
    group->addWidget(caption);
    // Segment i stores the value i; "Auto" is CallFinderSensitivity::Auto.
    sensitivity_ =
        new SegmentedControl({tr("Low"), tr("Mid"), tr("High"), tr("Auto")}, sensitivityGroup);
    // The stored value picks the segment; a value the control does not offer counts as the
    // middle one, as it does for the call finder.
    const QString sensitivityTips[] = {
        tr("Low: only loud calls; the fewest false calls from noise"),
        tr("Mid: the call finder's usual level"),
        tr("High: quieter and farther calls too, and more noise taken for calls"),
        tr("Auto: a level for each recording from its own noise, searched band by band"),
    };
    // Bounded by the control's segments, not by the tips: a segment added above needs a tip added
    // to the array.
    for (int i = 0; i < sensitivity_->count(); ++i)
        sensitivity_->segment(i)->setToolTip(sensitivityTips[i]);
    const std::int64_t stored = callFinderSensitivity();
    sensitivity_->setCurrentIndex(stored >= 0 && stored <= storedValue(CallFinderSensitivity::Auto)
                                      ? static_cast<int>(stored)
                                      : 1);
    // Connected after the stored value was set, so opening the window writes nothing back. For
    // example, a stored 7 shows as Mid but stays 7 until the user picks a segment.
    connect(sensitivity_, &SegmentedControl::currentIndexChanged, this, [this](int index) {
        // Stored before anything else, since the threshold text and the new recording view both
        // read the sensitivity from the settings.
        settings_.setValue(keys::kCallFinderSensitivity, static_cast<std::int64_t>(index));
        if (index >= 0 && index < sensitivityActions_.size())
            sensitivityActions_[index]->setChecked(true);
        updateAutoThreshold();
        // The open recording is searched again at the new sensitivity.
        if (selection_ && !selection_->isFolder)
            reshowRecording();
    });
    // The handler above did not run for the opening value, so its menu entry is ticked here.
    if (sensitivity_->currentIndex() >= 0 &&
        sensitivity_->currentIndex() < sensitivityActions_.size())
        sensitivityActions_[sensitivity_->currentIndex()]->setChecked(true);
    group->addWidget(sensitivity_, 0, Qt::AlignHCenter);
    autoThreshold_ = new QLabel(sensitivityGroup);
    autoThreshold_->setAlignment(Qt::AlignHCenter);
    QPalette thresholdPalette = autoThreshold_->palette();
    thresholdPalette.setColor(QPalette::WindowText,
                              thresholdPalette.color(QPalette::Disabled, QPalette::WindowText));
    autoThreshold_->setPalette(thresholdPalette);
    group->addWidget(autoThreshold_);
    layout->addWidget(sensitivityGroup);
    updateAutoThreshold();

    // Comes after setModel, which gives the tree a new selection model. Setting another model
    // later would lose this connection; rebuildTree therefore clears and refills the one model.
    connect(tree_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &ContentView::treeSelectionChanged);
}

std::int64_t ContentView::callFinderSensitivity() const {
    // The namespace is written out because inside the class the member of the same name hides the
    // free function.
    return noctivox::callFinderSensitivity(settings_);
}

// The label has three states: hidden when the sensitivity is not Auto, a general sentence while no
// level is known, and otherwise the level of the recording on show. Called whenever the
// sensitivity, the view or its loading state changes.
void ContentView::updateAutoThreshold() {
    if (sensitivityFromStored(callFinderSensitivity()) != CallFinderSensitivity::Auto) {
        autoThreshold_->hide();
        return;
    }
    // The level belongs to the recording on show, and only when its calls came from an "Auto"
    // search (a call file, or a search made before the switch, says nothing about it).
    std::optional<double> level;
    std::string bands;
    // What the recording view loaded, not the node itself: a search under way on a worker
    // thread changes the node before its calls are on screen.
    if (recordingView_ != nullptr && !recordingView_->isLoading() &&
        recordingView_->searchSensitivity() == storedValue(CallFinderSensitivity::Auto)) {
        level = recordingView_->searchLevel();
        bands = recordingView_->searchBands();
    }
    // Zero is kept out because its logarithm is minus infinity.
    if (level && *level > 0.0) {
        // The level is a fraction of full scale, shown also in decibels as 20 times its base-10
        // logarithm: 0.001 gives "Threshold 0.001 (-60.0 dBFS)".
        QString text = tr("Threshold %1 (%2 dBFS)")
                           .arg(QString::number(*level, 'g', 3))
                           .arg(20.0 * std::log10(*level), 0, 'f', 1);
        // One band a line: "12–60 kHz: 0.000244", each band's level from its own noise.
        for (const QString& band :
             QString::fromStdString(bands).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const QStringList parts = band.split(QLatin1Char(':'));
            if (parts.size() == 2) {
                text += QLatin1Char('\n') +
                        tr("%1 kHz: %2")
                            .arg(QString(parts[0]).replace(QLatin1Char('-'), QChar(0x2013)))
                            .arg(parts[1]);
            }
        }
        autoThreshold_->setText(text);
    } else {
        autoThreshold_->setText(tr("Threshold from each recording's noise"));
    }
    autoThreshold_->show();
}

// Empties the list, asks, then scans. Throughout, the recording on show stays: rebuildTree does
// not report selection changes, and picking the same folder again highlights the equal row without
// a new search. Only the last step drops a selection that has no row. Cancelling leaves the stored
// last folder as it was, so the next start opens it again.
void ContentView::chooseFolder() {
    // The list is emptied first: also a cancelled chooser leaves it empty.
    folders_.clear();
    emptyReason_.clear();
    setOpenedFolder({});
    rebuildTree();
    setVettingFolder(std::nullopt);
    const std::optional<std::filesystem::path> folder = dialogs_.chooseFolder(this);
    if (!folder || folder->empty()) {
        dropSelectionOutsideTree();
        return;
    }
    scanChosenFolder(*folder);
    rebuildTree();
    setVettingFolder(*folder);
    dropSelectionOutsideTree();
}

// Fills folders_ and sets emptyReason_ on each path, but does not touch the tree; the caller
// follows with rebuildTree, which shows both. An unreadable folder is neither remembered nor
// opened for export. A readable one without recordings is both.
void ContentView::scanChosenFolder(const std::filesystem::path& folder) {
    const QString name = QString::fromStdString(folder.string());
    if (!scanFolder(folder, folders_)) {
        emptyReason_ = tr("%1 cannot be read.").arg(name);
        return;
    }
    settings_.setValue(keys::kLastFolder, folder.string());
    setOpenedFolder(folder);
    // An empty list must not look like no folder chosen at all.
    emptyReason_ = folders_.empty()
                       ? tr("No recordings in %1: the list shows .wav and .raw files and the "
                            "folders that hold them.")
                             .arg(name)
                       : QString();
}

// Takes the tree's highlight as the sign that the selection still has a row. That is true only
// right after rebuildTree, which highlights a row equal to selection_ if there is one.
void ContentView::dropSelectionOutsideTree() {
    if (selection_ && tree_->selectionModel()->selectedIndexes().isEmpty())
        select(nullptr);
}

// Returns the open report, or null when the chooser was cancelled or loading failed. The window
// deletes itself on closing, so a caller must not keep the pointer beyond that.
NightReportView* ContentView::showNightReport() {
    const std::optional<std::filesystem::path> folder = dialogs_.chooseFolder(this);
    if (!folder || folder->empty())
        return nullptr;
    auto* view = new NightReportView(this);
    // Makes the child a window of its own while this window stays its parent and deletes it at the
    // latest on its own end.
    view->setWindowFlag(Qt::Window);
    view->setAttribute(Qt::WA_DeleteOnClose);
    // load hands back a text on failure and nothing on success. It runs before show, so a failed
    // report never appears.
    if (const std::optional<QString> problem = view->load(*folder)) {
        delete view;
        dialogs_.presentError(this, tr("The night report cannot be shown"), *problem);
        return nullptr;
    }
    view->setWindowTitle(tr("Night report: %1").arg(QString::fromStdString(folder->string())));
    view->resize(900, 700);
    view->show();
    return view;
}

// Opens a folder without asking, as at start. From clearing folders_ until rebuildTree the rows
// point at nodes that may be gone, so nothing that reads kNodeRole may be put in between.
void ContentView::openFolder(const std::filesystem::path& folder) {
    folders_.clear();
    setOpenedFolder({});
    scanChosenFolder(folder);
    rebuildTree();
    setVettingFolder(folder);
    dropSelectionOutsideTree();
}

// With none, vetting is off: vettingName then yields no name and the rows lose their marks. The
// folder is stored first because vettingName measures paths from it, and the panel gets it before
// the marks are drawn from the panel's entries.
void ContentView::setVettingFolder(const std::optional<std::filesystem::path>& folder) {
    // Called once the tree holds the folder's nodes: the marks read them.
    vettingFolder_ = folder;
    vettingPanel_->setFolder(folder);
    updateVettingMarks();
    // Told here as well as in select, because a recording that stays selected does not pass
    // through select again, yet its name relative to the new folder may differ.
    vettingPanel_->setRecording(selection_ ? vettingName(*selection_) : std::nullopt);
    // The recording on show may stay (the same folder again): its result is still there.
    updateAutomaticResult();
}

// Hands the panel the first summary row's result, or none while there is no view, classification
// is still running or the summary is empty. None also takes back a label handed over earlier.
void ContentView::updateAutomaticResult() {
    // What there is to accept: the classic models' best summary row, once it is known.
    std::optional<std::string> label;
    if (recordingView_ != nullptr && !recordingView_->isClassifying() &&
        !recordingView_->summaryRows().empty())
        label = recordingView_->summaryRows().front().result;
    vettingPanel_->setAutomaticResult(label);
}

// Finds the picked call's place in the genus table and tells the panel its number and automatic
// label. Without a pick, a matching row or a recording view the panel gets neither.
void ContentView::updateVettingCall() {
    const std::optional<ResultItem>& picked = results_.callSelection();
    const auto& genus = results_.genusClassificationResults();
    std::optional<std::size_t> index;
    if (picked && genus) {
        for (std::size_t i = 0; i < genus->size(); ++i) {
            if ((*genus)[i] == *picked) {
                index = i;
                break;
            }
        }
    }
    if (!index || recordingView_ == nullptr) {
        vettingPanel_->setCall(std::nullopt, std::nullopt);
        return;
    }
    // The call's automatic result: the finest classic level that named it, as calls.csv has it.
    std::optional<std::string> label;
    // Goes from the finest table to the coarsest and stops at the first real name. If the first
    // table has only kNoResultLabel for the call and the second names it, the second's name
    // counts. A table that is not there or too short for the row is passed over.
    for (const std::optional<std::vector<ResultItem>>* table :
         {&recordingView_->speciesOnlyClassificationResults(),
          &recordingView_->speciesClassificationResults(), &genus}) {
        if (*table && *index < (*table)->size()) {
            const std::string& result = (**table)[*index].result;
            if (result != kNoResultLabel && result != kSpecLabel) {
                label = result;
                break;
            }
        }
    }
    // Tables count from 0 and the panel from 1: the first row is call 1. A call without a name is
    // still set, with no label.
    vettingPanel_->setCall(*index + 1, label);
}

// Gives the recording's path below the vetting folder with forward slashes, the form vetting
// entries are looked up by: with folder /data/night, /data/night/a/x.wav becomes "a/x.wav". Works
// on the path text alone, so links are not followed.
std::optional<std::string> ContentView::vettingName(const URLItem& node) const {
    if (!vettingFolder_ || node.isFolder)
        return std::nullopt;
    const std::filesystem::path relative = node.url.lexically_relative(*vettingFolder_);
    const std::string name = relative.generic_string();
    // Emptiness is tested first, since an empty path has no first part to look at. A path that
    // begins with ".." lies outside the vetting folder and has no name there.
    if (name.empty() || relative.is_absolute() || *relative.begin() == "..")
        return std::nullopt;
    return name;
}

// Goes through the whole tree and sets font, icon and tooltip of each recording row anew, vetted
// or not, so a mark also disappears when its entry is removed.
void ContentView::updateVettingMarks() {
    // Looked up once per row: a night's folder has thousands of recordings and as many rows.
    std::unordered_map<std::string, const VettingEntry*> vetted;
    for (const VettingEntry& entry : vettingPanel_->entries()) {
        // Entries for a single call do not mark the recording. If a file has several entries for
        // the whole recording, emplace keeps the first. The map holds addresses of the panel's
        // entries and is meant for this one pass.
        if (!entry.call)
            vetted.emplace(entry.file, &entry);
    }
    const QIcon vettedIcon = VettingPanel::vettedIcon();
    const QIcon recordingIcon = icons::waveform();
    std::function<void(const QModelIndex&)> mark = [&](const QModelIndex& parent) {
        for (int r = 0; r < treeModel_->rowCount(parent); ++r) {
            const QModelIndex index = treeModel_->index(r, 0, parent);
            QStandardItem* row = treeModel_->itemFromIndex(index);
            const auto* node = static_cast<const URLItem*>(index.data(kNodeRole).value<void*>());
            // Folder rows get no mark of their own; the search goes on among their children.
            if (node == nullptr || node->isFolder) {
                mark(index);
                continue;
            }
            const std::optional<std::string> name = vettingName(*node);
            const auto found = name ? vetted.find(*name) : vetted.end();
            const VettingEntry* entry = found != vetted.end() ? found->second : nullptr;
            QFont font = row->font();
            font.setBold(entry != nullptr);
            row->setFont(font);
            row->setIcon(entry != nullptr ? vettedIcon : recordingIcon);
            // Starts again from the path, so repeated calls do not pile up "Vetted" lines.
            QString tip = QString::fromStdString(node->url.string());
            if (entry != nullptr)
                tip +=
                    QLatin1Char('\n') + tr("Vetted: %1%2")
                                            .arg(VettingPanel::identificationText(entry->manualId),
                                                 entry->unsure ? tr(", unsure") : QString());
            row->setToolTip(tip);
        }
    };
    mark(QModelIndex());
}

// Moves the highlight by step, 1 or -1, through the recordings and stops at both ends without
// wrapping. When the current row is a folder or there is none, forward starts at the first
// recording and backward at the last.
void ContentView::selectNeighbourRecording(int step) {
    // The recordings in the order the tree lists them, folders opened or not.
    std::vector<QModelIndex> recordings;
    std::function<void(const QModelIndex&)> collect = [&](const QModelIndex& parent) {
        for (int r = 0; r < treeModel_->rowCount(parent); ++r) {
            const QModelIndex index = treeModel_->index(r, 0, parent);
            const auto* node = static_cast<const URLItem*>(index.data(kNodeRole).value<void*>());
            if (node != nullptr && !node->isFolder)
                recordings.push_back(index);
            collect(index);
        }
    };
    collect(QModelIndex());
    if (recordings.empty())
        return;
    const QModelIndex current = tree_->selectionModel()->currentIndex();
    const auto found = std::find(recordings.begin(), recordings.end(), current);
    std::size_t next = 0;
    if (found != recordings.end()) {
        // Signed arithmetic, so that stepping back from the first recording gives -1 and is
        // caught. With five recordings, a step forward from position 4 gives 5 and is refused too.
        const auto at = static_cast<std::ptrdiff_t>(found - recordings.begin()) + step;
        if (at < 0 || at >= static_cast<std::ptrdiff_t>(recordings.size()))
            return;
        next = static_cast<std::size_t>(at);
    } else if (step < 0) {
        next = recordings.size() - 1;
    }
    // A row inside a closed folder cannot be seen, so the folders above it are opened first.
    for (QModelIndex parent = recordings[next].parent(); parent.isValid(); parent = parent.parent())
        tree_->expand(parent);
    // Changes the selection as a click would, so treeSelectionChanged takes over and shows the
    // recording.
    tree_->selectionModel()->setCurrentIndex(recordings[next], QItemSelectionModel::ClearAndSelect);
    tree_->scrollTo(recordings[next]);
}

// The one place that sets openedFolder_, which keeps the export action enabled exactly while a
// folder is open. An empty path means none.
void ContentView::setOpenedFolder(const std::filesystem::path& folder) {
    openedFolder_ = folder;
    exportResultsAction_->setEnabled(!openedFolder_.empty());
}

// Returns the running dialog, or null when no folder is open or the chooser was cancelled. The
// sensitivity is read once here and passed as a number, while the settings themselves stay in use
// by the export, which is why the destructor ends it first.
ResultsExportDialog* ContentView::exportResults() {
    if (openedFolder_.empty())
        return nullptr;
    const std::optional<std::filesystem::path> out = dialogs_.chooseFolder(this);
    if (!out || out->empty())
        return nullptr;
    auto* dialog = new ResultsExportDialog(openedFolder_, *out, settings_, callFinderSensitivity(),
                                           modelsDirectory_, this);
    // The dialog deletes itself on closing; until then the window's destructor finds it among its
    // children.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The window stays usable for looking at recordings while the export runs.
    dialog->setModal(false);
    dialog->show();
    dialog->start();
    return dialog;
}

// Makes the rows anew from folders_. The flag keeps treeSelectionChanged quiet while rows vanish
// and the old selection is highlighted again; there must be no early return before it is cleared,
// or the tree would stop answering to picks.
void ContentView::rebuildTree() {
    rebuildingTree_ = true;
    treeModel_->clear();
    std::function<void(QStandardItem*, const URLItemList&)> addNodes =
        [&](QStandardItem* parent, const URLItemList& nodes) {
            for (const std::shared_ptr<URLItem>& node : nodes) {
                auto* row =
                    new QStandardItem(node->isFolder ? icons::folder(style()) : icons::waveform(),
                                      QString::fromStdString(node->url.filename().string()));
                row->setEditable(false);
                // The address has to be that of the node in folders_ itself: treeSelectionChanged
                // later looks for this very address there.
                row->setData(QVariant::fromValue(static_cast<void*>(node.get())), kNodeRole);
                row->setToolTip(QString::fromStdString(node->url.string()));
                parent->appendRow(row);
                if (node->isFolder) {
                    if (const std::optional<URLItemList> children = sortedRecordings(*node)) {
                        addNodes(row, *children);
                    }
                }
            }
        };
    addNodes(treeModel_->invisibleRootItem(), folders_);
    emptyPanel_->setVisible(folders_.empty());
    emptyPanelText_->setText(emptyReason_.isEmpty()
                                 ? tr("After choosing a folder the contents will appear here")
                                 : emptyReason_);
    // New rows carry no marks. Names are still measured from the vetting folder in force, so
    // callers that change the folder call setVettingFolder afterwards.
    updateVettingMarks();

    // The selection is kept: a row of an equal node shows it again.
    if (selection_) {
        std::function<QModelIndex(const QModelIndex&)> find = [&](const QModelIndex& parent) {
            for (int r = 0; r < treeModel_->rowCount(parent); ++r) {
                const QModelIndex index = treeModel_->index(r, 0, parent);
                const auto* node =
                    static_cast<const URLItem*>(index.data(kNodeRole).value<void*>());
                // Compared by value, since a new scan makes new nodes for the same paths.
                // selection_ keeps its older node, which its shared pointer holds alive.
                if (node != nullptr && *node == *selection_) {
                    return index;
                }
                if (const QModelIndex inner = find(index); inner.isValid()) {
                    return inner;
                }
            }
            return QModelIndex();
        };
        if (const QModelIndex index = find(QModelIndex()); index.isValid()) {
            tree_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
            tree_->scrollTo(index);
        }
    }
    rebuildingTree_ = false;
}

// Turns the picked row into the shared node that select needs. The row knows only an address, and
// selection_ must share ownership so that the node outlives a later clearing of folders_.
void ContentView::treeSelectionChanged() {
    if (rebuildingTree_) {
        return;
    }
    const QModelIndexList selected = tree_->selectionModel()->selectedIndexes();
    if (selected.isEmpty()) {
        return;  // single selection: rows are replaced, never just deselected
    }
    auto* raw = static_cast<URLItem*>(selected.front().data(kNodeRole).value<void*>());
    // Find the shared node behind the row (the tree holds every node of the scan).
    std::shared_ptr<URLItem> node;
    std::function<bool(const URLItemList&)> find = [&](const URLItemList& nodes) {
        for (const std::shared_ptr<URLItem>& candidate : nodes) {
            if (candidate.get() == raw) {
                node = candidate;
                return true;
            }
            // Goes down through the folders, depth first, and stops at the first hit.
            if (candidate->recordings && find(*candidate->recordings)) {
                return true;
            }
        }
        return false;
    };
    find(folders_);
    // If the address was not found, node is null and the selection is cleared.
    select(node);
}

// Makes item the selection, null for none. Nodes are compared by value, so picking what is already
// shown costs no new search; to force one, call reshowRecording.
void ContentView::select(const std::shared_ptr<URLItem>& item) {
    const bool same = (item && selection_ && *item == *selection_) || (!item && !selection_);
    if (same) {
        return;
    }
    selection_ = item;
    // Keep the tree's highlight in step when the selection comes from elsewhere.
    if (!rebuildingTree_) {
        rebuildingTree_ = true;
        if (!item) {
            tree_->selectionModel()->clearSelection();
        }
        rebuildingTree_ = false;
    }
    vettingPanel_->setRecording(item ? vettingName(*item) : std::nullopt);
    reshowRecording();
}

// Builds the view anew for the current selection, which loads the recording again. Used for a new
// selection and for changed thresholds or sensitivity, since a view is not updated in place.
void ContentView::reshowRecording() {
    // The old recording view goes before the lists it fills are reset.
    if (recordingView_ != nullptr) {
        content_->removeWidget(recordingView_);
        delete recordingView_;
        // Cleared before the lists are reset, because updateDetail and updateVettingCall can run
        // on those changes and test this pointer.
        recordingView_ = nullptr;
    }
    results_.setCallSelection(std::nullopt);
    results_.setGenusClassificationResults(std::nullopt);
    showContent();
    updateDetail();
}

// Expects that no recording view exists. Called with one still in place, it would overwrite the
// pointer and leave the old view behind as a page of the stack.
void ContentView::showContent() {
    if (!selection_ || selection_->isFolder) {
        content_->setCurrentWidget(selection_ ? static_cast<QWidget*>(selectRecording_)
                                              : contentNothing_);
        updateAutoThreshold();
        return;
    }
    recordingView_ = new SingleRecordingView(selection_, results_, settings_, search_,
                                             models_, &pool_, content_);
    // A view may still be loading when it is shown, so the threshold text is brought up to date
    // again when loading ends.
    connect(recordingView_, &SingleRecordingView::loadingFinished, this,
            &ContentView::updateAutoThreshold);
    // Takes back the previous recording's label at once; the new one follows when classification
    // has finished.
    vettingPanel_->setAutomaticResult(std::nullopt);
    connect(recordingView_, &SingleRecordingView::classificationFinished, this,
            &ContentView::updateAutomaticResult);
    recordingView_->setAudioOutput(*audioOutput_);
    // Every recording's plots keep the height the user gave the last one.
    if (recordingPlotsHeight_)
        recordingView_->setPlotsHeight(*recordingPlotsHeight_);
    // Connected after the remembered height was applied, so only later changes are recorded.
    connect(recordingView_, &SingleRecordingView::plotsHeightChanged, this,
            [this](int height) { recordingPlotsHeight_ = height; });
    content_->addWidget(recordingView_);
    content_->setCurrentWidget(recordingView_);
    // The view has laid out its calls, so an "Auto" search has settled its level.
    updateAutoThreshold();
}

QWidget* ContentView::contentPage() const {
    return content_->currentWidget();
}

QWidget* ContentView::detailPage() const {
    return detail_->currentWidget();
}

// Decides what the detail column shows: the sheet of the picked call, the "No call data available"
// page, or a blank page. Runs on each change of the results, so it has to leave a fitting sheet
// alone and be cheap when nothing changed.
void ContentView::updateDetail() {
    // Switches to a page and drops the sheet if another page takes its place. Removing a widget
    // from the stack does not delete it, and deleteLater waits for the event loop, so a sheet is
    // not destroyed in the middle of handling an event.
    auto showPage = [&](QWidget* page) {
        if (detailSheet_ != nullptr && page != detailSheet_) {
            detail_->removeWidget(detailSheet_);
            detailSheet_->deleteLater();
            detailSheet_ = nullptr;
        }
        if (page != detailSheet_) {
            detailShown_.reset();
        }
        detail_->setCurrentWidget(page);
    };

    const std::optional<ResultItem>& picked = results_.callSelection();
    const auto& genus = results_.genusClassificationResults();
    if (!picked || !genus) {
        showPage(noCallData_);
        return;
    }
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < genus->size(); ++i) {
        if ((*genus)[i] == *picked) {
            index = i;
            break;
        }
    }
    if (!index || !selection_ || selection_->isFolder) {
        showPage(noCallData_);
        return;
    }
    // The sheet belongs to the picked row: a sheet already made for it stays, with the key the
    // user selected in it, when other lists change.
    if (detailSheet_ != nullptr && detailShown_ == std::make_tuple(picked->id, *index)) {
        return;
    }
    // The rows and calls the recording view loaded: nothing is searched on this thread.
    if (recordingView_ == nullptr || recordingView_->isLoading()) {
        showPage(noCallData_);
        return;
    }
    const std::optional<std::vector<ParameterRow>>& rows = recordingView_->loadedRows();
    if (!rows || rows->empty()) {
        showPage(noCallData_);
        return;
    }
    // With three loaded rows the places 0 to 2 have parameters; a pick at 3 gets the blank page.
    if (*index >= rows->size()) {
        showPage(detailNothing_);
        return;
    }
    const std::optional<std::vector<CallMeasurements>>& calls = recordingView_->loadedCalls();
    // Row i and call i describe the same call; without call i there is nothing to draw.
    if (!calls || *index >= calls->size()) {
        showPage(noCallData_);
        return;
    }
    // The constructor takes parameters and measurements by value, so the sheet does not depend on
    // the recording view's lists once it is made.
    auto* sheet = new CallDetailSheet((*rows)[*index], (*calls)[*index],
                                      CallDetailSheet::defaultFilterList(), dialogs_, detail_);
    showPage(noCallData_);  // drops an older sheet
    detail_->addWidget(sheet);
    detail_->setCurrentWidget(sheet);
    // Set after showPage, which resets detailShown_ and would otherwise drop the new sheet as the
    // one being replaced.
    detailSheet_ = sheet;
    detailShown_ = std::make_tuple(picked->id, *index);
}

}  // namespace noctivox

#pragma once

#include <QList>
#include <QMainWindow>
#include <QThreadPool>
#include <filesystem>
#include <memory>
#include <optional>
#include <tuple>

#include "catalogue/URLItem.h"
#include "identification/ModelSet.h"
#include "settings/SettingRanges.h"
#include "settings/SettingsStore.h"
#include "settings/SynchronizedSettingsStore.h"
#include "ui/MessageBoxFilterAlert.h"
#include "ui/RecordingResults.h"

class QAction;
class QCloseEvent;
class QLabel;
class QSplitter;
class QStackedWidget;
class QStandardItemModel;
class QToolButton;
class QTreeView;

namespace noctivox {

class AudioOutput;
class CallDetailSheet;
class Dialogs;
class NightReportView;
class ResultsExportDialog;
class SegmentedControl;
class SingleRecordingView;
class VettingPanel;

/// The main window: a three-column split of the sidebar (the folder tree "Recordings", the
/// "Choose folder" action and the call finder sensitivity), the recording view of the selected
/// recording, and the detail sheet of the call picked in its Genus/Group table.
///
/// Owns the folder tree, the selection and the classification result lists of the recording on
/// show. It never finds calls or classifies itself: the recording view does.
class ContentView : public QMainWindow {
    Q_OBJECT

  public:
    /// `settings` (the sensitivity is stored there) and `dialogs` must outlive the window.
    /// The classifier models are loaded from `modelsDirectory`.
    ContentView(SettingsStore& settings, Dialogs& dialogs, std::filesystem::path modelsDirectory,
                QWidget* parent = nullptr);
    ~ContentView() override;

    /// The choose-folder action: empties the tree, asks for a folder and scans it.
    void chooseFolder();
    /// "Use recommended thresholds": writes the "ProbCall…" and "ProbFinal…" values of
    /// recommended-thresholds.ini beside the models into the store and shows the recording
    /// again; the number of values written (0, with a message, when there is no such file).
    int useRecommendedThresholds();
    /// "Reset": removes every "ProbCall…" and "ProbFinal…" value from the store.
    void resetThresholds();
    /// Where the recommended thresholds are looked for.
    std::filesystem::path recommendedThresholdsFile() const;
    QAction* useRecommendedThresholdsAction() const { return useRecommendedThresholdsAction_; }
    QAction* resetThresholdsAction() const { return resetThresholdsAction_; }

    /// Scans `folder` into the (emptied) tree, as confirming the folder chooser does.
    void openFolder(const std::filesystem::path& folder);
    /// Selects a node of the tree (none clears the selection), as clicking its row does.
    void select(const std::shared_ptr<URLItem>& item);

    const URLItemList& folders() const { return folders_; }
    const std::shared_ptr<URLItem>& selection() const { return selection_; }
    RecordingResults& results() { return results_; }
    /// The stored call finder sensitivity (0, 1, 2, or 3 for "Auto").
    std::int64_t callFinderSensitivity() const;

    QLabel* sidebarTitle() const { return sidebarTitle_; }
    QTreeView* folderTree() const { return tree_; }
    QWidget* emptyFolderPanel() const { return emptyPanel_; }
    QToolButton* emptyPanelButton() const { return emptyPanelButton_; }
    QAction* chooseFolderAction() const { return chooseFolderAction_; }
    QAction* nightReportAction() const { return nightReportAction_; }
    /// The menu bar's actions: File (open folder Ctrl+O, export results, quit), View (the
    /// call finder sensitivity) and Help (keyboard shortcuts F1, about with the models' status).
    QAction* openFolderAction() const { return openFolderAction_; }
    QAction* exportResultsAction() const { return exportResultsAction_; }
    QAction* quitAction() const { return quitAction_; }
    QAction* shortcutsAction() const { return shortcutsAction_; }
    QAction* aboutAction() const { return aboutAction_; }
    /// View → sensitivity: one checkable action per segment of the sensitivity control.
    const QList<QAction*>& sensitivityActions() const { return sensitivityActions_; }
    /// The text of the keyboard shortcuts sheet (Help → Keyboard shortcuts).
    QString shortcutsText() const;
    /// The text of the About box: the version and, per model generation, which of its model
    /// files are in the models folder.
    QString aboutText() const;
    /// Writes the window's geometry and column sizes into the store (also done on closing).
    void rememberLayout();
    /// Asks for an analyze output folder and shows its night report in a window of its own
    /// (the error, if it cannot be read); the window is returned, or null.
    NightReportView* showNightReport();
    /// "Export results…": asks for an output folder and writes the open folder's results there
    /// in a dialog with a progress bar and Cancel (see ResultsExportDialog); the dialog, or
    /// null when no folder is open or the chooser was cancelled.
    ResultsExportDialog* exportResults();
    /// The folder the tree shows; empty while none is open.
    const std::filesystem::path& openedFolder() const { return openedFolder_; }
    SegmentedControl* sensitivityControl() const { return sensitivity_; }
    /// Beneath the control while "Auto" is on: the threshold the recording on show was searched
    /// with, when its calls came from an "Auto" search.
    QLabel* autoThresholdLabel() const { return autoThreshold_; }
    QWidget* sidebar() const { return sidebar_; }
    QSplitter* splitter() const { return splitter_; }
    /// The content column's current page: nothing, the folder hint, or the recording view.
    QWidget* contentPage() const;
    /// The recording view on show, or nullptr.
    SingleRecordingView* recordingView() const { return recordingView_; }
    /// Where the recording views' listening plays: the system's default audio output unless
    /// replaced (tests); `output` must outlive the window. Used from the next recording shown.
    AudioOutput& audioOutput() const { return *audioOutput_; }
    void setAudioOutput(AudioOutput& output) { audioOutput_ = &output; }
    /// The detail column's current page: the empty-state panel, nothing, or the sheet.
    QWidget* detailPage() const;
    /// The call detail sheet on show, or nullptr.
    CallDetailSheet* detailSheet() const { return detailSheet_; }
    QLabel* noCallDataPanel() const { return noCallData_; }
    /// In the status line when a stored numeric setting is out of its range: which ones, and
    /// that their built-in values are used. Nullptr when every setting is valid.
    QLabel* settingsWarning() const { return settingsWarning_; }
    QLabel* selectRecordingHint() const { return selectRecording_; }
    /// Beneath the recording view: the user's identification of the recording on show.
    VettingPanel* vettingPanel() const { return vettingPanel_; }
    /// Vetting → next and previous recording of the tree (Ctrl+Down, Ctrl+Up), whatever has
    /// the focus; folders are passed over and opened on the way.
    QAction* nextRecordingAction() const { return nextRecordingAction_; }
    QAction* previousRecordingAction() const { return previousRecordingAction_; }
    /// The recording's path relative to the open folder, as the vetting file names it; none
    /// for a folder node or a node outside the open folder.
    std::optional<std::string> vettingName(const URLItem& node) const;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void buildMenus();
    void restoreLayout();
    void buildSidebar();
    void rebuildTree();
    void treeSelectionChanged();
    void showContent();
    // Shows nothing when the selection is no longer in the tree (a new folder, a cancelled
    // chooser): no recording of another folder stays on screen.
    void dropSelectionOutsideTree();
    /// Lists `folder` into the tree's nodes, remembering it when it can be read, and notes
    /// why the list stays empty.
    void scanChosenFolder(const std::filesystem::path& folder);
    // Builds the recording view of the selection afresh (after a change of what it shows).
    void reshowRecording();
    void updateDetail();
    void updateAutoThreshold();
    void showSettingProblems();
    void setVettingFolder(const std::optional<std::filesystem::path>& folder);
    void updateVettingMarks();
    void updateAutomaticResult();
    void updateVettingCall();
    void selectNeighbourRecording(int step);
    void setOpenedFolder(const std::filesystem::path& folder);

    /// The user's store as the window reads it: a numeric setting out of its range reads as
    /// absent, so that its built-in value is used (the status line says which).
    CheckedSettingsStore checkedSettings_;
    /// Recordings are loaded on worker threads while this thread writes the user's choices.
    SynchronizedSettingsStore synchronizedSettings_;
    SettingsStore& settings_;
    Dialogs& dialogs_;
    std::filesystem::path modelsDirectory_;
    /// The models of the folder, loaded once for every recording shown (again when a file
    /// changes) and freed with the window.
    std::shared_ptr<ModelLibrary> models_;
    MessageBoxFilterAlert filterAlert_;
    CallSearch search_;

    URLItemList folders_;
    std::filesystem::path openedFolder_;
    std::shared_ptr<URLItem> selection_;
    RecordingResults results_;
    /// What the detail column was built for: the picked row's id and the call index.
    std::optional<std::tuple<ResultItem::Id, std::size_t>> detailShown_;
    bool rebuildingTree_ = false;

    QSplitter* splitter_ = nullptr;
    /// Where the user left the handle beneath a recording's plots; absent: the view's default.
    std::optional<int> recordingPlotsHeight_;
    QWidget* sidebar_ = nullptr;
    QLabel* sidebarTitle_ = nullptr;
    QTreeView* tree_ = nullptr;
    QStandardItemModel* treeModel_ = nullptr;
    QWidget* emptyPanel_ = nullptr;
    QToolButton* emptyPanelButton_ = nullptr;
    QLabel* emptyPanelText_ = nullptr;
    /// Why the list is empty with a folder chosen (none in it, or unreadable); empty otherwise.
    QString emptyReason_;
    SegmentedControl* sensitivity_ = nullptr;
    QLabel* autoThreshold_ = nullptr;
    QAction* useRecommendedThresholdsAction_ = nullptr;
    QAction* resetThresholdsAction_ = nullptr;
    QAction* chooseFolderAction_ = nullptr;
    QAction* nightReportAction_ = nullptr;
    QAction* openFolderAction_ = nullptr;
    QAction* exportResultsAction_ = nullptr;
    QAction* quitAction_ = nullptr;
    QAction* shortcutsAction_ = nullptr;
    QAction* aboutAction_ = nullptr;
    QList<QAction*> sensitivityActions_;
    QStackedWidget* content_ = nullptr;
    QWidget* contentNothing_ = nullptr;
    QLabel* selectRecording_ = nullptr;
    SingleRecordingView* recordingView_ = nullptr;
    QStackedWidget* detail_ = nullptr;
    QLabel* noCallData_ = nullptr;
    QWidget* detailNothing_ = nullptr;
    CallDetailSheet* detailSheet_ = nullptr;
    QLabel* settingsWarning_ = nullptr;
    /// The folder opened last (what the vetting file's names are relative to).
    std::optional<std::filesystem::path> vettingFolder_;
    VettingPanel* vettingPanel_ = nullptr;
    QAction* nextRecordingAction_ = nullptr;
    QAction* previousRecordingAction_ = nullptr;
    AudioOutput* audioOutput_ = nullptr;

    /// Where the recordings are loaded. Last, so that it goes first: it waits for the loading
    /// still under way, which reads the settings and the search above.
    QThreadPool pool_;
};

}  // namespace noctivox

#pragma once

#include <QStringList>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "audio/AudioHeader.h"
#include "catalogue/URLItem.h"
#include "identification/FileResults.h"
#include "identification/ModelSet.h"
#include "identification/RecordingIdentification.h"
#include "measurements/ParameterRow.h"
#include "settings/SettingsStore.h"

class QLabel;
class QGraphicsOpacityEffect;
class QProgressBar;
class QThreadPool;
class QFutureWatcherBase;
class QPropertyAnimation;
class QScrollArea;
class QSplitter;
class QTabWidget;
class QToolButton;
class QTimer;

namespace noctivox {

class AudioOutput;
class CallPreviewView;
class GenerationIdentifier;
class ListeningBar;
class RecordingResults;
class ResultList;
class SpectrogramTiles;
class SpectrogramView;
struct LoadedRecording;

/// The recording view: a horizontally scrolling plot of all calls, the three result tables
/// (Genus/Group, Genus/Species, Species; one row per call, classic line and grey 2024 line) and
/// the recording's one-line summary. Made fresh for every recording selected.
///
/// Loading the recording and finding its calls run on a worker thread as soon as the view is
/// made; each time the tables come into view (once the calls are there) it classifies the
/// recording: the classic models, then the 2024 models, each on a worker thread. Results are
/// applied on this (the user interface) thread, so the window never waits; a busy bar shows
/// while work is under way. A view that goes before its work is done drops it: work still
/// queued is skipped and results that come late are thrown away.
class SingleRecordingView : public QWidget {
    Q_OBJECT

  public:
    /// `results` (the main window's lists and picked row), `settings` and `search` must outlive
    /// the view. `search` runs the call finder when the recording has no call file; both are
    /// used on a worker thread while the user interface thread may write `settings`, so a
    /// store shared with it must allow that (SynchronizedSettingsStore). The loading runs in
    /// `pool`; when it is null (the global pool) the view waits, as it goes, for a loading
    /// still under way, since the settings and search it was given may go with it; a window
    /// that owns the pool waits for it instead, so that another selection never waits.
    SingleRecordingView(std::shared_ptr<URLItem> item, RecordingResults& results,
                        const SettingsStore& settings, CallSearch search,
                        std::shared_ptr<ModelLibrary> models, QThreadPool* pool = nullptr,
                        QWidget* parent = nullptr);
    ~SingleRecordingView() override;

    const std::shared_ptr<URLItem>& item() const { return item_; }
    /// Index of the highlighted call in the plot, -1 for none.
    int selectionNumber() const { return selectionNumber_; }
    /// The summary line of the classic classification ("---" until it is known).
    const QString& fileResult() const { return fileResult_; }
    /// The classic classification's summary rows, best first (empty until it is known).
    const std::vector<ResultItem>& summaryRows() const { return summaryRows_; }
    const std::optional<std::vector<ResultItem>>& speciesClassificationResults() const {
        return speciesClassificationResults_;
    }
    const std::optional<std::vector<ResultItem>>& speciesOnlyClassificationResults() const {
        return speciesOnlyClassificationResults_;
    }
    /// True while the recording is being loaded or a classification run has not delivered both
    /// generations.
    bool isClassifying() const { return loading_ || classifying_; }
    /// True while the recording is loaded and its calls are searched.
    bool isLoading() const { return loading_; }
    /// Once loaded: the calls the plot shows and the parameter rows the tables classify (absent
    /// when there are none), and where the rows came from.
    const std::optional<std::vector<CallMeasurements>>& loadedCalls() const { return calls_; }
    const std::optional<std::vector<ParameterRow>>& loadedRows() const { return rows_; }
    RowSource rowSource() const { return rowSource_; }
    /// Once loaded, when the call finder found the calls: the sensitivity it searched with
    /// (-1 otherwise), the level it used and the bands an "Auto" search reported.
    std::int64_t searchSensitivity() const { return searchSensitivity_; }
    const std::optional<double>& searchLevel() const { return searchLevel_; }
    const std::string& searchBands() const { return searchBands_; }
    /// The busy bar and the line beside it saying what is under way (hidden when idle).
    QProgressBar* busyIndicator() const { return busy_; }
    QLabel* busyLabel() const { return busyLabel_; }

    CallPreviewView* callPreview() const { return preview_; }
    QScrollArea* plotArea() const { return plotArea_; }
    /// Over the empty call plot of an unusable recording: why there is nothing to draw
    /// (hidden otherwise).
    QLabel* plotMessage() const { return plotMessage_; }
    /// Adds the listening controls beneath the plots, playing on `output` (which must outlive
    /// the view); until then the view has none.
    void setAudioOutput(AudioOutput& output);
    /// The listening controls; null before setAudioOutput.
    ListeningBar* listening() const { return listening_; }
    /// Beside the call plot, in the other tab: the spectrogram with the calls' boxes.
    SpectrogramView* spectrogram() const { return spectrogram_; }
    /// For a recording too long to keep its samples: where the spectrogram's finer tiles come
    /// from (null otherwise, and until it is loaded).
    const std::shared_ptr<SpectrogramTiles>& spectrogramTiles() const { return tiles_; }
    QTabWidget* plotTabs() const { return plotTabs_; }
    /// The three tables side by side, scrolling sideways when the view is narrower than they.
    QScrollArea* tablesArea() const { return tablesArea_; }
    ResultList* genusList() const { return genusList_; }
    ResultList* speciesList() const { return speciesList_; }
    ResultList* speciesOnlyList() const { return speciesOnlyList_; }
    QLabel* fileResultLabel() const { return fileResultLabel_; }
    /// The heading: the file name, when it was recorded (and where that came from) and, from
    /// the recorder's GUANO metadata, the recorder and the position.
    QLabel* headingLabel() const { return heading_; }
    /// Every field of the GUANO metadata (or why it was refused), shown while the metadata
    /// button is down; empty, the button hidden, for a recording without metadata.
    QLabel* metadataLabel() const { return metadata_; }
    /// Once loaded: why the recording cannot be used (no such file, not a recording, no
    /// samples, …), shown beneath the heading; empty, the line hidden, for a usable one.
    const QString& problem() const { return problemText_; }
    QLabel* problemLabel() const { return problem_; }
    /// "2 notes on loading" beside the tabs, the lines in its tooltip (a call file's calls
    /// beyond the recording's end, a filter skipped); hidden when loading said nothing.
    QToolButton* loadingNotesButton() const { return notesButton_; }
    /// Above the tables: which line of a row is which model generation.
    QLabel* generationLegend() const { return legend_; }
    QWidget* metadataButton() const { return metadataButton_; }
    QWidget* hint() const { return hint_; }
    /// Opacity of the "Choose a call for details" hint.
    double hintOpacity() const;

    /// Between the plots and the tables; the plots' height follows the window's until the
    /// handle is moved or a height is given.
    QSplitter* plotSplitter() const { return plotSplitter_; }
    /// Gives the plots (with the listening controls) `height` points above the handle, as the
    /// user last left them.
    void setPlotsHeight(int height);

  signals:
    /// The user moved the handle between the plots and the tables.
    void plotsHeightChanged(int height);
    /// The recording was loaded and its calls found (or not): the plot shows them.
    void loadingFinished();
    /// Both generations have been applied (or there was nothing to classify).
    void classificationFinished();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void startLoading();
    void applyLoading(LoadedRecording loaded);
    void updateHeading();
    /// Shows the loading and classification notes on the button beside the tabs.
    void showNotes();
    void placePlotSplitter();
    /// Adds what a classification thread wrote to the notes.
    void keepNotes(const std::vector<std::string>& lines);
    // A finer spectrogram of the visible range, off this thread, when the overview is coarser
    // than the plot.
    void startDetail();
    // The same for a recording too long to keep its samples: tiles made from its file.
    void startTiles();
    // True while the detail on show covers the visible range with a frame a column or more.
    bool detailFineEnough() const;
    // The visible range (ms) and the plot's columns, when the overview shows that range with
    // fewer frames than columns and no detail on show is fine enough; absent otherwise.
    struct RangeToSharpen {
        double startMs;
        double endMs;
        int columns;
    };
    std::optional<RangeToSharpen> rangeToSharpen() const;
    void updateBusy();
    // Tells the listening controls the recording, the picked call and the visible range.
    void updateListening();
    void startClassification();
    void runModern(int run, std::shared_ptr<GenerationIdentifier> modern);
    void callSelectionChanged();
    void revealSelectedCall();
    void refreshLists();
    void animateHint();
    void placeHint();

    std::shared_ptr<URLItem> item_;
    RecordingResults& results_;
    const SettingsStore& settings_;
    CallSearch search_;
    std::shared_ptr<ModelLibrary> models_;

    int selectionNumber_ = -1;
    std::optional<std::vector<ResultItem>> speciesClassificationResults_;
    std::optional<std::vector<ResultItem>> speciesOnlyClassificationResults_;
    QString fileResult_;
    std::vector<ResultItem> summaryRows_;
    int runId_ = 0;
    bool loading_ = true;
    bool classifying_ = false;
    /// The tables came into view before the calls were there: classify once they are.
    bool classifyWhenLoaded_ = false;
    /// Set while several result lists are replaced in a row: only the last change rebuilds.
    bool deferRefresh_ = false;
    std::optional<std::vector<CallMeasurements>> calls_;
    std::optional<std::vector<ParameterRow>> rows_;
    RowSource rowSource_ = RowSource::CallFinder;
    /// The level of the search that found the calls, for the heading.
    std::optional<double> searchLevel_;
    std::int64_t searchSensitivity_ = -1;
    std::string searchBands_;
    QString originText_;
    QString problemText_;
    /// Told to the worker: once set, the loading still queued is skipped.
    std::shared_ptr<std::atomic<bool>> abandoned_;
    QThreadPool* pool_ = nullptr;
    bool ownPool_ = false;
    QFutureWatcherBase* loadWatcher_ = nullptr;

    QScrollArea* plotArea_ = nullptr;
    CallPreviewView* preview_ = nullptr;
    QLabel* plotMessage_ = nullptr;
    QSplitter* plotSplitter_ = nullptr;
    QWidget* plotsPane_ = nullptr;
    /// Given, or where the user left the handle; absent: a share of the height.
    std::optional<int> plotsHeight_;
    QWidget* tablesRow_ = nullptr;
    SpectrogramView* spectrogram_ = nullptr;
    std::shared_ptr<const std::vector<float>> samples_;
    std::shared_ptr<SpectrogramTiles> tiles_;
    /// The overview's loudest level: every tile is coloured on the overview's scale.
    std::optional<float> overviewLoudest_;
    /// Once loaded, of a usable recording: its header, for listening.
    std::optional<audioHeader> listeningHeader_;
    ListeningBar* listening_ = nullptr;
    QTimer* detailTimer_ = nullptr;
    int detailRun_ = 0;
    QTabWidget* plotTabs_ = nullptr;
    QScrollArea* tablesArea_ = nullptr;
    QWidget* genusColumn_ = nullptr;
    ResultList* genusList_ = nullptr;
    ResultList* speciesList_ = nullptr;
    ResultList* speciesOnlyList_ = nullptr;
    QLabel* fileResultLabel_ = nullptr;
    QLabel* heading_ = nullptr;
    QToolButton* notesButton_ = nullptr;
    /// What the loading said, and what the current classification's threads said: both shown
    /// by the notes button.
    QStringList loadingNotes_;
    QStringList classificationNotes_;
    QProgressBar* busy_ = nullptr;
    QLabel* busyLabel_ = nullptr;
    QLabel* metadata_ = nullptr;
    QLabel* problem_ = nullptr;
    QLabel* legend_ = nullptr;
    QWidget* metadataButton_ = nullptr;
    QWidget* hint_ = nullptr;
    QGraphicsOpacityEffect* hintOpacity_ = nullptr;
    QPropertyAnimation* hintAnimation_ = nullptr;
};

}  // namespace noctivox

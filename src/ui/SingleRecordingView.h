#pragma once

#include <QWidget>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "catalogue/URLItem.h"
#include "identification/FileResults.h"
#include "settings/SettingsStore.h"

class QLabel;
class QGraphicsOpacityEffect;
class QPropertyAnimation;
class QScrollArea;

namespace noctivox {

class CallPreviewView;
class GenerationIdentifier;
class RecordingResults;
class ResultList;

/// The recording view: a horizontally scrolling plot of all calls, the three result tables
/// (Genus/Group, Genus/Species, Species; one row per call, classic line and grey 2024 line) and
/// the recording's one-line summary. Made fresh for every recording selected.
///
/// Each time the tables come into view it classifies the recording: the classic models, then
/// the 2024 models, each on a worker thread; the results are applied on this (the user
/// interface) thread, so the window never waits for classification.
class SingleRecordingView : public QWidget {
    Q_OBJECT

  public:
    /// `results` (the main window's lists and picked row), `settings` and `search` must outlive
    /// the view. `search` runs the call finder when the recording has no call file.
    SingleRecordingView(std::shared_ptr<URLItem> item, RecordingResults& results,
                        const SettingsStore& settings, CallSearch search,
                        std::filesystem::path modelsDirectory, QWidget* parent = nullptr);
    ~SingleRecordingView() override;

    const std::shared_ptr<URLItem>& item() const { return item_; }
    /// Index of the highlighted call in the plot, -1 for none.
    int selectionNumber() const { return selectionNumber_; }
    /// The summary line of the classic classification ("---" until it is known).
    const QString& fileResult() const { return fileResult_; }
    const std::optional<std::vector<ResultItem>>& speciesClassificationResults() const {
        return speciesClassificationResults_;
    }
    const std::optional<std::vector<ResultItem>>& speciesOnlyClassificationResults() const {
        return speciesOnlyClassificationResults_;
    }
    /// True while a classification run has not delivered both generations.
    bool isClassifying() const { return classifying_; }

    CallPreviewView* callPreview() const { return preview_; }
    QScrollArea* plotArea() const { return plotArea_; }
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
    QWidget* metadataButton() const { return metadataButton_; }
    QWidget* hint() const { return hint_; }
    /// Opacity of the "Choose a call for details" hint.
    double hintOpacity() const;

  signals:
    /// Both generations have been applied (or there was nothing to classify).
    void classificationFinished();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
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
    std::filesystem::path modelsDirectory_;

    int selectionNumber_ = -1;
    std::optional<std::vector<ResultItem>> speciesClassificationResults_;
    std::optional<std::vector<ResultItem>> speciesOnlyClassificationResults_;
    QString fileResult_;
    int runId_ = 0;
    bool classifying_ = false;

    QScrollArea* plotArea_ = nullptr;
    CallPreviewView* preview_ = nullptr;
    QWidget* tablesRow_ = nullptr;
    QWidget* genusColumn_ = nullptr;
    ResultList* genusList_ = nullptr;
    ResultList* speciesList_ = nullptr;
    ResultList* speciesOnlyList_ = nullptr;
    QLabel* fileResultLabel_ = nullptr;
    QLabel* heading_ = nullptr;
    QLabel* metadata_ = nullptr;
    QWidget* metadataButton_ = nullptr;
    QWidget* hint_ = nullptr;
    QGraphicsOpacityEffect* hintOpacity_ = nullptr;
    QPropertyAnimation* hintAnimation_ = nullptr;
};

}  // namespace noctivox

#pragma once

#include <QDialog>
#include <QFutureWatcher>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "batch/FolderResults.h"
#include "settings/SettingsStore.h"

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace noctivox {

/// "Export results…": writes calls.csv, recordings.csv and parameters.tsv of a folder into an
/// output folder, as `noctivox-cli analyze` does (writeFolderResults), on a thread of its own,
/// with a progress bar and Cancel. A cancelled or failed run replaces nothing in the output
/// folder. The dialog stays open with what came of it until it is closed; closing it (or
/// destroying it) while the run goes on calls the run off and waits for it to end.
class ResultsExportDialog : public QDialog {
    Q_OBJECT

  public:
    /// `settings` must outlive the dialog; it is read from the export's threads, so a store the
    /// window writes meanwhile must allow that (SynchronizedSettingsStore).
    ResultsExportDialog(std::filesystem::path folder, std::filesystem::path outputFolder,
                        SettingsStore& settings, std::int64_t sensitivity,
                        std::filesystem::path modelsDirectory, QWidget* parent = nullptr);
    ~ResultsExportDialog() override;

    /// Starts the export (once).
    void start();
    bool isRunning() const;
    /// Calls the run off; nothing is replaced.
    void cancel();
    /// How the run ended; absent while it goes on.
    const std::optional<FolderResultsOutcome>& outcome() const { return outcome_; }

    QProgressBar* progressBar() const { return progress_; }
    /// "12 of 40 recordings, 230 calls", then what came of the run.
    QLabel* statusLabel() const { return status_; }
    /// Cancel while the run goes on, Close afterwards.
    QPushButton* button() const { return button_; }
    /// The models' problems the run reported, one a line.
    QLabel* messagesLabel() const { return messages_; }
    /// "3 notes from single recordings": shows and hides their list (hidden until the first).
    QToolButton* notesButton() const { return notesButton_; }
    /// "file: what it said", one a row: diagnostics and why a recording could not be read.
    QListWidget* notesList() const { return notes_; }

  signals:
    /// The run ended (outcome() says how).
    void exportFinished();

  protected:
    void reject() override;

  private:
    void showProgress(std::size_t done, std::size_t total, std::size_t calls);
    void addMessage(const QString& line);
    void addNote(const QString& recording, const QString& line);
    void applyOutcome();

    std::filesystem::path folder_;
    std::filesystem::path outputFolder_;
    SettingsStore& settings_;
    std::int64_t sensitivity_;
    std::filesystem::path modelsDirectory_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
    QFutureWatcher<FolderResultsOutcome> watcher_;
    std::optional<FolderResultsOutcome> outcome_;
    bool started_ = false;
    QStringList messageLines_;

    QLabel* heading_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* messages_ = nullptr;
    QToolButton* notesButton_ = nullptr;
    QListWidget* notes_ = nullptr;
    QPushButton* button_ = nullptr;
};

}  // namespace noctivox

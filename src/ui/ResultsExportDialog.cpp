/*
 * Shows one folder export from start to end while the work runs on a worker thread. The worker
 * never touches a widget: its progress, messages and notes are copied into queued calls that the
 * dialog's own thread carries out. In the other direction a shared atomic flag carries the wish to
 * cancel. The watcher's finished signal leads to applyOutcome, which stores the outcome; that ends
 * the running state and turns the Cancel button into Close. Nothing runs before start() is called.
 */
#include "ui/ResultsExportDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "batch/BatchAnalysis.h"

namespace noctivox {

namespace {

/// The run's reports, carried to the dialog on the interface thread. Queued calls to a dialog
/// that is gone are dropped by Qt, and the dialog waits for the run before it goes.
class DialogSink : public ProgressSink {
  public:
    // The flag is shared with the dialog, which sets it in cancel() and in its destructor. The two
    // callbacks run on the dialog's thread, not on the one that reports.
    DialogSink(ResultsExportDialog* dialog, std::shared_ptr<std::atomic<bool>> cancelled,
               std::function<void(std::size_t, std::size_t, std::size_t)> progress,
               std::function<void(QString)> message)
        : dialog_(dialog),
          cancelled_(std::move(cancelled)),
          progress_(std::move(progress)),
          message_(std::move(message)) {}

    // The text is copied into a QString before the call is queued: the lambda runs later, when the
    // characters behind `line` may be gone.
    void message(std::string_view line) override {
        QMetaObject::invokeMethod(
            dialog_,
            [show = message_, text = QString::fromUtf8(line.data(),
                                                       static_cast<qsizetype>(line.size()))] {
                show(text);
            },
            Qt::QueuedConnection);
    }

    // The report is captured by value, so the worker can go on without waiting for the dialog to
    // show it.
    void progress(const BatchProgress& progress) override {
        QMetaObject::invokeMethod(
            dialog_, [show = progress_, progress] { show(progress.done, progress.total, progress.calls); },
            Qt::QueuedConnection);
    }

    // Read from the run's side while the dialog's thread may be writing it, hence the atomic.
    bool cancelled() override { return cancelled_->load(); }

  private:
    ResultsExportDialog* dialog_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
    std::function<void(std::size_t, std::size_t, std::size_t)> progress_;
    std::function<void(QString)> message_;
};

/// "1 recording", "12 recordings": the untranslated build has no plural forms of its own.
QString counted(std::size_t count, const QString& one, const QString& many) {
    // `one` carries its own number and is returned unchanged; every other count, 0 included, is
    // put into `many`.
    return count == 1 ? one : many.arg(count);
}

QString pathText(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

}  // namespace

ResultsExportDialog::ResultsExportDialog(std::filesystem::path folder,
                                         std::filesystem::path outputFolder,
                                         SettingsStore& settings, std::int64_t sensitivity,
                                         std::filesystem::path modelsDirectory, QWidget* parent)
    : QDialog(parent),
      folder_(std::move(folder)),
      outputFolder_(std::move(outputFolder)),
      settings_(settings),
      sensitivity_(sensitivity),
      modelsDirectory_(std::move(modelsDirectory)),
      cancelled_(std::make_shared<std::atomic<bool>>(false)) {
    setWindowTitle(tr("Export results"));
    setMinimumWidth(460);
    auto* layout = new QVBoxLayout(this);
    heading_ = new QLabel(tr("Export of %1\ninto %2 (calls.csv, recordings.csv, parameters.tsv)")
                              .arg(pathText(folder_), pathText(outputFolder_)),
                          this);
    heading_->setWordWrap(true);
    layout->addWidget(heading_);
    progress_ = new QProgressBar(this);
    // Busy until the run knows how many recordings there are.
    progress_->setRange(0, 0);
    layout->addWidget(progress_);
    status_ = new QLabel(tr("Loading the models and reading the folder…"), this);
    status_->setWordWrap(true);
    layout->addWidget(status_);
    messages_ = new QLabel(this);
    messages_->setWordWrap(true);
    messages_->hide();
    layout->addWidget(messages_);
    notesButton_ = new QToolButton(this);
    notesButton_->setCheckable(true);
    notesButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    notesButton_->setArrowType(Qt::RightArrow);
    notesButton_->setAutoRaise(true);
    notesButton_->setToolTip(
        tr("Shows or hides what single recordings reported: why one could "
           "not be read, a filter that was skipped"));
    notesButton_->hide();
    layout->addWidget(notesButton_);
    notes_ = new QListWidget(this);
    notes_->setObjectName(QStringLiteral("exportNotes"));
    notes_->setMinimumHeight(80);
    notes_->setWordWrap(true);
    notes_->hide();
    layout->addWidget(notes_, 1);
    connect(notesButton_, &QToolButton::toggled, this, [this](bool open) {
        notesButton_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        notes_->setVisible(open);
        adjustSize();
    });
    auto* buttons = new QDialogButtonBox(this);
    button_ = buttons->addButton(QDialogButtonBox::Cancel);
    button_->setToolTip(tr("Stops the export; the results already in the output folder stay "
                           "as they were"));
    // One button serves both roles, so its meaning is decided at the click. Before start() it
    // closes the dialog too, as nothing is running.
    connect(button_, &QPushButton::clicked, this, [this] {
        if (isRunning())
            cancel();
        else
            accept();
    });
    layout->addWidget(buttons);
    // Connected before start() sets the future, so that the end of even a very short run is not
    // missed.
    connect(&watcher_, &QFutureWatcherBase::finished, this, &ResultsExportDialog::applyOutcome);
}

ResultsExportDialog::~ResultsExportDialog() {
    // The run refers to the settings and reports to this dialog: it ends first.
    cancelled_->store(true);
    // This blocks until the run has returned. Without it the worker could still use the settings
    // reference and the dialog pointer after both are gone.
    watcher_.waitForFinished();
}

void ResultsExportDialog::start() {
    // `started_` is never reset, so a dialog serves one run; another export needs a new dialog.
    if (started_)
        return;
    started_ = true;
    // A recording's lines belong with it in the dialog, not on standard output.
    keepThreadDiagnostics();
    auto sink = std::make_shared<DialogSink>(
        this, cancelled_,
        [this](std::size_t done, std::size_t total, std::size_t calls) {
            showProgress(done, total, calls);
        },
        [this](const QString& line) { addMessage(line); });
    // Queued to the dialog like the sink's reports; the dialog waits for the run before it goes.
    RecordingNote note = [this](const std::string& recording, const std::string& line) {
        // `this` is only passed along by the worker; addNote itself runs on the dialog's thread,
        // with its own copies of both strings.
        QMetaObject::invokeMethod(
            this,
            [this, recording = QString::fromStdString(recording),
             text = QString::fromStdString(line)] { addNote(recording, text); },
            Qt::QueuedConnection);
    };
    // hardware_concurrency() may return 0 when the number is unknown; one job is used then.
    const unsigned jobs = std::max(1U, std::thread::hardware_concurrency());
    // Paths and sensitivity are copied into the task, and the shared sink lives as long as the
    // task does. Only the settings are held by reference.
    watcher_.setFuture(QtConcurrent::run(
        [folder = folder_, out = outputFolder_, &settings = settings_, sensitivity = sensitivity_,
         models = modelsDirectory_, jobs, sink, note = std::move(note)] {
            return writeFolderResults(folder, out, settings, sensitivity, models, jobs, *sink,
                                      note);
        }));
}

bool ResultsExportDialog::isRunning() const {
    // The outcome is set in applyOutcome alone, so this stays true after a cancel, and until the
    // finished signal has been handled.
    return started_ && !outcome_;
}

void ResultsExportDialog::cancel() {
    if (!isRunning())
        return;
    // This only asks the run to stop. The button stays disabled until applyOutcome enables it
    // again as Close.
    cancelled_->store(true);
    button_->setEnabled(false);
    status_->setText(tr("Cancelling: the recordings under way are finished, nothing is "
                        "replaced…"));
}

void ResultsExportDialog::reject() {
    // Escape or the window's close button while the run goes on: the same as Cancel.
    if (isRunning()) {
        // The dialog stays open here, so the outcome can still be read; once the run has ended,
        // the same key closes it.
        cancel();
        return;
    }
    QDialog::reject();
}

void ResultsExportDialog::showProgress(std::size_t done, std::size_t total, std::size_t calls) {
    // Reports queued earlier can still arrive after a cancel or the end; they would overwrite the
    // newer status text.
    if (outcome_ || cancelled_->load())
        return;
    // The bar takes int, so the total is capped before the cast. A total of 0 gives the range 0 to
    // 0, which keeps the bar in its busy state.
    progress_->setRange(0, static_cast<int>(std::min<std::size_t>(total, 1'000'000'000)));
    progress_->setValue(static_cast<int>(std::min(done, total)));
    // With done 12, total 40 and calls 230 this reads "12 of 40 recordings, 230 calls so far".
    status_->setText(tr("%1 of %2, %3 so far")
                         .arg(done)
                         .arg(counted(total, tr("1 recording"), tr("%1 recordings")))
                         .arg(counted(calls, tr("1 call"), tr("%1 calls"))));
}

void ResultsExportDialog::addMessage(const QString& line) {
    messageLines_ << line;
    messages_->setText(messageLines_.join(QLatin1Char('\n')));
    messages_->show();
}

void ResultsExportDialog::addNote(const QString& recording, const QString& line) {
    // Passing the list as parent appends the row and gives the list its ownership. Both texts go
    // into one arg call, so a "%1" or "%2" within a file name is not replaced in turn.
    auto* row = new QListWidgetItem(tr("%1: %2").arg(recording, line), notes_);
    row->setToolTip(row->text());
    const int count = notes_->count();
    notesButton_->setText(count == 1 ? tr("1 note from a single recording")
                                     : tr("%1 notes from single recordings").arg(count));
    notesButton_->show();
}

void ResultsExportDialog::applyOutcome() {
    // The future has finished, so result() does not wait. From here isRunning() is false and late
    // progress reports are dropped.
    outcome_ = watcher_.result();
    const FolderResultsOutcome& outcome = *outcome_;
    // Ends the busy movement even when no total was ever reported; the bar is then either full (1)
    // or empty (0).
    progress_->setRange(0, 1);
    if (outcome.written) {
        progress_->setValue(1);
        QString text =
            tr("Results of %1 (%2) written to %3.")
                .arg(counted(outcome.recordings, tr("1 recording"), tr("%1 recordings")),
                     counted(outcome.calls, tr("1 call"), tr("%1 calls")),
                     pathText(outputFolder_));
        // Unreadable recordings do not make the export a failure: they add a second line to the
        // success text.
        if (outcome.failed > 0) {
            text += QLatin1Char('\n') +
                    tr("%1 could not be read: the status column of recordings.csv says why.")
                        .arg(counted(outcome.failed, tr("1 recording"), tr("%1 recordings")));
        }
        status_->setText(text);
    } else if (outcome.cancelled) {
        progress_->setValue(0);
        status_->setText(tr("Cancelled: nothing in %1 was replaced.").arg(pathText(outputFolder_)));
    } else {
        progress_->setValue(0);
        status_->setText(tr("Nothing was written: %1").arg(QString::fromStdString(outcome.error)));
    }
    button_->setText(tr("Close"));
    button_->setToolTip(QString());
    button_->setEnabled(true);
    // Emitted last, so that receivers find the outcome, the status text and the button in their
    // final state.
    emit exportFinished();
}

}  // namespace noctivox

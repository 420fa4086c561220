// A scripted walk through the window for looking at it: opens a folder, selects a recording,
// picks a call and a parameter, saves the drawing, and writes a screenshot of every state.
// Run it under a display (xvfb-run) or offscreen; it is not part of the test suite.
//
//   noctivox_ui_tour FOLDER OUTDIR [--recording NAME] [--call N] [--key KEY] [--models DIR]
//                    [--chooser] [--filter-alert] [--size WxH] [--vet] [--export]
//                    [--fake-audio]
// --chooser shoots the real folder chooser (then cancels it); --filter-alert switches on a
// low-pass above half the sample rate and shoots the alert that loading the recording shows.
// --vet searches a label by name in the vetting panel, saves it as unsure with a note, goes to
// the next recording with Ctrl+Down and accepts its result with Ctrl+Return: it writes FOLDER's
// noctivox-vetting.csv, so give it a copy.
// --fake-audio plays on a stand-in for a sound card, in real time, so that listening can be
// shot where there is none.
// --export exports the folder's results into OUTDIR/export and shoots the export dialog while
// it runs and when it is done.
#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>

#include "identification/ModelsDirectory.h"
#include "settings/MemorySettingsStore.h"
#include "ui/AudioOutput.h"
#include "ui/CallDetailSheet.h"
#include "ui/ContentView.h"
#include "ui/Dialogs.h"
#include "ui/ListeningBar.h"
#include "ui/ResultList.h"
#include "ui/ResultsExportDialog.h"
#include "ui/SingleRecordingView.h"
#include "ui/SpectrogramView.h"
#include "ui/ToggleSwitch.h"
#include "ui/VettingPanel.h"
#include "UiTestSupport.h"

namespace {

using namespace noctivox;

/// Answers the save panel with OUTDIR/<proposed name>.pdf and prints every error.
class TourDialogs : public Dialogs {
  public:
    explicit TourDialogs(QString outDir) : outDir_(std::move(outDir)) {}
    std::optional<std::filesystem::path> chooseFolder(QWidget* parent) override {
        if (exportFolder)
            return std::exchange(exportFolder, std::nullopt);
        return realChooser ? standardDialogs().chooseFolder(parent) : std::nullopt;
    }
    bool realChooser = false;
    /// The next chooser's answer, once.
    std::optional<std::filesystem::path> exportFolder;
    std::optional<QString> choosePdfLocation(QWidget*, const QString& title,
                                             const QString& proposedName) override {
        std::printf("save panel \"%s\" proposes \"%s\"\n", qPrintable(title),
                    qPrintable(proposedName));
        lastPdf = outDir_ + QLatin1Char('/') + proposedName + QStringLiteral(".pdf");
        return lastPdf;
    }
    void presentError(QWidget*, const QString& title, const QString& text) override {
        std::printf("error \"%s\": %s\n", qPrintable(title), qPrintable(text));
    }
    QString lastPdf;

  private:
    QString outDir_;
};

/// A stand-in for a sound card (--fake-audio): takes the buffer and "plays" it in real time,
/// so that the listening controls and the playing line can be shot on a machine without one.
class TourAudioOutput : public AudioOutput {
  public:
    std::optional<double> deviceRateHz() const override { return 48000.0; }
    QString unavailableReason() const override { return {}; }
    void play(std::vector<float> samples) override {
        seconds_ = static_cast<double>(samples.size()) / 48000.0;
        clock_.start();
        playing_ = true;
        end_.stop();
        end_.setSingleShot(true);
        end_.callOnTimeout(this, [this] { stop(); });
        end_.start(static_cast<int>(seconds_ * 1000.0));
        emit playingChanged(true);
    }
    void stop() override {
        end_.stop();
        if (playing_) {
            playing_ = false;
            emit playingChanged(false);
        }
    }
    bool isPlaying() const override { return playing_; }
    std::optional<double> playedSeconds() const override {
        if (!playing_)
            return std::nullopt;
        return std::min(seconds_, static_cast<double>(clock_.elapsed()) / 1000.0);
    }

  private:
    QElapsedTimer clock_;
    QTimer end_;
    double seconds_ = 0.0;
    bool playing_ = false;
};

// Runs a nested event loop for `ms` milliseconds, so that queued repaints, layouts and timers are
// handled before the next step. A plain sleep would block them.
void settle(int ms = 150) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}


/// The first recording row (not a folder) depth first.
QModelIndex firstRecording(QAbstractItemModel* model, const QModelIndex& parent) {
    for (int r = 0; r < model->rowCount(parent); ++r) {
        const QModelIndex index = model->index(r, 0, parent);
        // An empty folder has no children either, so the dot in the name decides: a childless
        // "night1" is passed over, "a.wav" is taken.
        if (model->rowCount(index) == 0 && index.data().toString().contains(QLatin1Char('.')))
            return index;
        if (const QModelIndex inner = firstRecording(model, index); inner.isValid())
            return inner;
    }
    return {};
}

/// Shoots the modal dialog that `open` runs, then closes it with `done` (cancel or its button).
template <typename Open>
void shootModal(const QString& outDir, const char* name, Open open) {
    // Armed before `open` runs, because a modal dialog blocks its caller in its own event loop,
    // and the timer then fires inside that loop. Only the pointer `name` is captured, so the text
    // must outlive the delay; string literals do.
    QTimer::singleShot(600, [outDir, name] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr) {
            std::printf("no modal dialog for %s\n", name);
            return;
        }
        const QString path =
            outDir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
        modal->grab().save(path);
        std::printf("shot %s (%s \"%s\")\n", qPrintable(path), modal->metaObject()->className(),
                    qPrintable(modal->windowTitle()));
        // Escape dismisses the dialog, which lets the blocked `open` call below return.
        QTest::keyClick(modal, Qt::Key_Escape);
    });
    open();
}

// Scrolls first because `visualRect` is in viewport coordinates and the click has to land on a
// visible part. The click goes to the viewport, the widget that receives an item view's mouse
// events. The pause adds about 50 ms to any time measured around this call.
void clickIndex(QAbstractItemView* view, const QModelIndex& index) {
    view->scrollTo(index);
    settle(50);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
}

void shoot(QWidget& window, const QString& outDir, const char* name) {
    // Lets pending repaints finish, so the picture shows the result of the preceding step.
    settle();
    const QString path = outDir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
    window.grab().save(path);
    std::printf("shot %s\n", qPrintable(path));
}

/// Plays the picked call slowed tenfold with Space, on the system's audio output, and waits
/// for the device to reach the buffer's end; without a device, says why.
void listen(ContentView& window, SingleRecordingView& view, const QString& outDir) {
    ListeningBar* bar = view.listening();
    if (bar == nullptr) {
        std::printf("no listening controls\n");
        return;
    }
    AudioOutput& output = window.audioOutput();
    if (!output.deviceRateHz()) {
        std::printf("listening disabled: %s\n", qPrintable(bar->playButton()->toolTip()));
        shoot(window, outDir, "4-listening");
        return;
    }
    bar->scopeChoice()->setCurrentIndex(static_cast<int>(ListeningBar::Scope::SelectedCall));
    double seconds = 0.0;
    QObject::connect(bar, &ListeningBar::started, [&](double s) { seconds = s; });
    QElapsedTimer clock;
    clock.start();
    // Space is the window's shortcut: it needs the window active (there may be no window
    // manager to make it so).
    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window))
        std::printf("the window is not active\n");
    std::printf("play %s, focus on %s\n", bar->playButton()->isEnabled() ? "enabled" : "disabled",
                QApplication::focusWidget() != nullptr
                    ? QApplication::focusWidget()->metaObject()->className()
                    : "nothing");
    QTest::keyClick(&window, Qt::Key_Space);
    while (!output.isPlaying() && clock.elapsed() < 5000) settle(10);
    const qint64 startedMs = clock.elapsed();
    // A third of the way in, the playing line in the spectrogram (shoot settles 150 ms more).
    settle(std::max(0, static_cast<int>(seconds * 1000.0 / 3.0) - 150));
    shoot(window, outDir, "4-listening");
    std::printf("listening at %.0f Hz: %s (started after %lld ms)\n", *output.deviceRateHz(),
                qPrintable(bar->statusLabel()->text()), static_cast<long long>(startedMs));
    while (output.isPlaying() && clock.elapsed() < startedMs + 1000 * (seconds + 5.0)) settle(10);
    std::printf("played %.2f s of sound in %lld ms%s\n", seconds,
                static_cast<long long>(clock.elapsed() - startedMs),
                output.isPlaying() ? ", still playing" : "");
}

}  // namespace

/// Every visible control of `window` a person can use that has no tooltip of its own nor of a
/// parent, with its text: what a person pointing at it learns nothing from.
void listUntipped(QWidget& window, const char* state) {
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        if (!widget->isVisible() ||
            !(qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget) ||
              qobject_cast<QAbstractSpinBox*>(widget) || qobject_cast<QLineEdit*>(widget)))
            continue;
        if (qobject_cast<QLineEdit*>(widget) && qobject_cast<QComboBox*>(widget->parentWidget()))
            continue;
        bool tipped = false;
        for (QWidget* w = widget; w != nullptr && w != &window; w = w->parentWidget())
            tipped = tipped || !w->toolTip().isEmpty();
        if (tipped)
            continue;
        QString text;
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            text = button->text();
        else if (auto* combo = qobject_cast<QComboBox*>(widget))
            text = combo->currentText();
        else if (auto* edit = qobject_cast<QLineEdit*>(widget))
            text = edit->placeholderText();
        std::printf("%s: no tooltip: %s \"%s\" (%s)\n", state, widget->metaObject()->className(),
                    qPrintable(text), qPrintable(widget->objectName()));
    }
}

/// The whole screen, with the pop-ups that lie over the window.
void shootScreen(const QString& outDir, const char* name) {
    settle();
    const QString path = outDir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
    QGuiApplication::primaryScreen()->grabWindow(0).save(path);
    std::printf("wrote %s\n", qPrintable(path));
}

/// The vetting panel in use: a label searched by its English name and saved as unsure with a
/// note, then the next recording accepted with the keys.
void vet(ContentView& window, const QString& outDir) {
    VettingPanel* panel = window.vettingPanel();
    window.activateWindow();
    QLineEdit* search = panel->labelChoice()->lineEdit();
    search->setFocus();
    QTest::keyClicks(search, QStringLiteral("daub"));
    settle(300);
    shootScreen(outDir, "7-vetting-search");
    QAbstractItemView* popup = panel->labelChoice()->completer()->popup();
    if (popup->isVisible() && popup->model()->rowCount() > 0) {
        popup->setCurrentIndex(popup->model()->index(0, 0));
        QTest::keyClick(popup, Qt::Key_Return);
    }
    panel->unsureBox()->setChecked(true);
    QTest::keyClicks(panel->noteEdit(), QStringLiteral("feeding buzz over the pond, 2 bats"));
    QTest::keyClick(panel->noteEdit(), Qt::Key_S, Qt::ControlModifier);
    shoot(window, outDir, "7-vetting-saved");
    QTest::keyClick(window.folderTree(), Qt::Key_Down, Qt::ControlModifier);
    // Its automatic result is there to accept once both generations have classified it.
    for (int i = 0; !panel->acceptButton()->isEnabled() && i < 2000; ++i) settle(10);
    std::printf("next: %s, accept %s\n",
                window.selection() ? window.selection()->url.filename().c_str() : "none",
                panel->acceptButton()->isEnabled() ? "enabled" : "disabled");
    // The keys reach the window's shortcuts through the widget with the focus.
    window.activateWindow();
    window.folderTree()->setFocus();
    settle();
    QTest::keyClick(window.folderTree(), Qt::Key_Return, Qt::ControlModifier);
    window.folderTree()->expandAll();
    shoot(window, outDir, "7-vetting-accepted");
    std::printf("vetting: %s\n", qPrintable(panel->statusLabel()->text()));
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QStringList args = QApplication::arguments();
    args.removeFirst();
    auto option = [&](const QString& name) -> std::optional<QString> {
        const int at = static_cast<int>(args.indexOf(name));
        if (at < 0 || at + 1 >= args.size())
            return std::nullopt;
        QString value = args[at + 1];
        args.remove(at, 2);
        return value;
    };
    const std::optional<QString> recording = option(QStringLiteral("--recording"));
    const int call = option(QStringLiteral("--call")).value_or(QStringLiteral("1")).toInt();
    const std::optional<QString> key = option(QStringLiteral("--key"));
    const std::optional<QString> models = option(QStringLiteral("--models"));
    // The window's size, as on a small screen ("1024x700").
    const std::optional<QString> size = option(QStringLiteral("--size"));
    const bool chooser = args.removeAll(QStringLiteral("--chooser")) > 0;
    const bool filterAlert = args.removeAll(QStringLiteral("--filter-alert")) > 0;
    const bool vetting = args.removeAll(QStringLiteral("--vet")) > 0;
    const bool exportResults = args.removeAll(QStringLiteral("--export")) > 0;
    const bool fakeAudio = args.removeAll(QStringLiteral("--fake-audio")) > 0;
    if (args.size() != 2) {
        std::fprintf(stderr,
                     "usage: noctivox_ui_tour FOLDER OUTDIR [--recording NAME] "
                     "[--call N] [--key KEY] [--models DIR]\n");
        return 2;
    }
    const QString outDir = args[1];
    std::filesystem::create_directories(outDir.toStdString());

    MemorySettingsStore settings;
    TourDialogs dialogs(outDir);
    const std::filesystem::path modelsDirectory =
        models ? std::filesystem::path(models->toStdString())
               : findModelsDirectory(std::nullopt, std::nullopt);
    TourAudioOutput tourAudio;  // before the window: it must outlive what plays on it
    ContentView window(settings, dialogs, modelsDirectory);
    if (fakeAudio)
        window.setAudioOutput(tourAudio);
    if (size) {
        const QStringList sides = size->split(QLatin1Char('x'));
        if (sides.size() == 2)
            window.resize(sides[0].toInt(), sides[1].toInt());
    }
    window.show();
    shoot(window, outDir, "1-start");
    if (chooser) {
        dialogs.realChooser = true;
        shootModal(outDir, "1-chooser", [&] { window.chooseFolder(); });
        dialogs.realChooser = false;
    }
    if (filterAlert) {
        settings.setValue("FilterFilesLowpassBeforeCallFinding", true);
        settings.setValue("FilterLowpassCutoff", 1000.0);
        settings.setValue("FilterLowpassQ", 0.7);
    }

    window.openFolder(args[0].toStdString());
    window.folderTree()->expandAll();
    shoot(window, outDir, "2-folder");
    if (exportResults) {
        dialogs.exportFolder = outDir.toStdString() + "/export";
        if (ResultsExportDialog* dialog = window.exportResults()) {
            // Shot a third of the way, or when it is done before that.
            QProgressBar* bar = dialog->progressBar();
            while (!dialog->outcome() && (bar->maximum() == 0 || 3 * bar->value() < bar->maximum()))
                settle(5);
            // Straight away, not after shoot's pause: the run goes on meanwhile.
            const QString progress = outDir + QStringLiteral("/2-export-progress.png");
            dialog->grab().save(progress);
            std::printf("shot %s\n", qPrintable(progress));
            while (!dialog->outcome()) settle(20);
            // With what single recordings reported opened beneath.
            if (dialog->notesButton()->isVisible())
                dialog->notesButton()->click();
            shoot(*dialog, outDir, "2-export-done");
            std::printf("export: %s\n", qPrintable(dialog->statusLabel()->text()));
            dialog->close();
        }
    }

    QAbstractItemModel* model = window.folderTree()->model();
    const QModelIndex row = recording ? test::findRow(*model, *recording)
                                      : firstRecording(model, QModelIndex());
    if (!row.isValid()) {
        std::fprintf(stderr, "no such recording\n");
        return 1;
    }
    // Time from the click to the window's return to its event loop, and the longest gap between
    // two ticks of a 10 ms timer while the recording is classified: what a person feels.
    QElapsedTimer clock;
    clock.start();
    if (filterAlert) {
        shootModal(outDir, "3-filter-alert", [&] { clickIndex(window.folderTree(), row); });
    } else {
        clickIndex(window.folderTree(), row);
    }
    const qint64 clickMs = clock.elapsed();
    SingleRecordingView* view = window.recordingView();
    if (view == nullptr) {
        shoot(window, outDir, "3-recording");
        std::printf("no recording view\n");
        return 0;
    }
    qint64 longestGap = 0;
    qint64 lastTick = clock.elapsed();
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, clock.elapsed() - lastTick);
        lastTick = clock.elapsed();
    });
    ticker.start(10);
    while (view->isClassifying() && clock.elapsed() < 120000) settle(10);
    ticker.stop();
    std::printf(
        "selecting took %lld ms; classified after %lld ms; longest event loop gap %lld "
        "ms\n",
        static_cast<long long>(clickMs), static_cast<long long>(clock.elapsed()),
        static_cast<long long>(longestGap));
    std::printf("summary: %s\n", qPrintable(view->fileResult()));
    if (view->loadingNotesButton()->isVisible())
        std::printf("%s:\n%s\n", qPrintable(view->loadingNotesButton()->text()),
                    qPrintable(view->loadingNotesButton()->toolTip()));
    std::printf("genus rows %d, species rows %d, species-only rows %d\n",
                view->genusList()->rowCount(), view->speciesList()->rowCount(),
                view->speciesOnlyList()->rowCount());
    shoot(window, outDir, "3-recording");
    view->plotTabs()->setCurrentWidget(view->spectrogram());
    shoot(window, outDir, "3-spectrogram");
    if (const auto& calls = view->loadedCalls();
        calls && calls->size() >= static_cast<std::size_t>(call)) {
        // Zoomed on the call of --call, its neighbourhood in time and 0–120 kHz.
        const FloatMap& data = (*calls)[static_cast<std::size_t>(call - 1)].callData;
        const auto start = data.find("Start");
        if (start != data.end()) {
            view->spectrogram()->setVisibleRange(start->second - 20.0, start->second + 30.0, 0.0,
                                                 120.0);
            settle(600);
            std::printf("zoomed spectrogram %s\n",
                        view->spectrogram()->showsDetail() ? "finer" : "from the overview");
            shoot(window, outDir, "3-spectrogram-zoom");
        }
    }

    if (view->genusList()->rowCount() >= call) {
        clock.restart();
        clickIndex(view->genusList(), view->genusList()->model()->index(call - 1, 0));
        std::printf("picking call %d took %lld ms\n", call,
                    static_cast<long long>(clock.elapsed()));
        shoot(window, outDir, "4-call");
        listUntipped(window, "call picked");
        listen(window, *view, outDir);
        if (CallDetailSheet* sheet = window.detailSheet()) {
            if (key) {
                QTreeWidget* list = sheet->parameterList();
                if (!test::findRow(*list->model(), *key).isValid())
                    sheet->allValuesSwitch()->click();
                const QModelIndex keyRow = test::findRow(*list->model(), *key);
                if (keyRow.isValid())
                    clickIndex(list, keyRow);
                shoot(window, outDir, "5-key");
            }
            QTest::mouseClick(sheet->saveImageButton(), Qt::LeftButton);
            settle();
            std::printf("saved %s\n", qPrintable(dialogs.lastPdf));
            sheet->allValuesSwitch()->click();
            shoot(window, outDir, "6-all-values");
        } else {
            std::printf("no detail sheet\n");
        }
    }
    if (vetting)
        vet(window, outDir);
    return 0;
}

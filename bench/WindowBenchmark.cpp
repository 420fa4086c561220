// The window, offscreen, as a person uses it on long recordings.
//
// SelectTenSecondRecording: a 10 s recording at 500 kHz with a call every 100 ms is selected in
// the folder tree; the time until the recording view's three tables are filled by both model
// generations and the spectrogram is on show (target: under 300 ms). Two such recordings are
// selected in turn, so that every selection is a new recording view.
//
// LongestInterfaceBlock/RATE: a 10-minute recording at 384 or 500 kHz (230 or 300 million
// samples, a pass of twenty calls every 30 s in light noise) is selected, loaded and classified, and then its
// spectrogram is zoomed in step by step to 20 ms and scrolled across 2 s at that zoom, zoomed
// out and in again at another place, as a person looking through it does. A 5 ms heartbeat
// timer runs on the interface thread throughout; longestBlockMs is the longest time from one
// beat to the next less the beat's own 5 ms (target: at most 50 ms), loadS the time until the
// tables were filled, tiles the spectrogram tiles the scrolling made, finerWhileScrolling the
// share of the scroll's steps after which the finer picture (not the overview) was on show,
// scrolledToMs where the scroll ended.
//
// The recordings are written once into bench-data/ in the build tree. The models are the source
// tree's (NOCTIVOX_BENCH_MODELS names another folder).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identification/ModelsDirectory.h"
#include "settings/MemorySettingsStore.h"
#include "tests/callfinder/TestSignals.h"
#include "ui/ContentView.h"
#include "ui/Dialogs.h"
#include "ui/ResultList.h"
#include "ui/SingleRecordingView.h"
#include "ui/SpectrogramTiles.h"
#include "ui/SpectrogramView.h"

namespace {

namespace fs = std::filesystem;
using namespace noctivox;

fs::path modelsFolder() {
    if (const char* text = std::getenv("NOCTIVOX_BENCH_MODELS"); text != nullptr && *text != 0)
        return text;
    return sourceModelsDirectory();
}

class NoDialogs : public Dialogs {
  public:
    std::optional<fs::path> chooseFolder(QWidget*) override { return std::nullopt; }
    std::optional<QString> choosePdfLocation(QWidget*, const QString&, const QString&) override {
        return std::nullopt;
    }
    void presentError(QWidget*, const QString&, const QString&) override {}
};

/// Writes `path` once as a 16-bit mono WAV file of `seconds` at `rate`, a stretch at a time:
/// `passEvery` seconds a pass of `callsPerPass` sweeps from 80 to 40 kHz, 100 ms apart.
void writeRecording(const fs::path& path, std::uint32_t rate, double seconds, double passEvery,
                    int callsPerPass) {
    if (fs::exists(path))
        return;
    fs::create_directories(path.parent_path());
    const auto total = static_cast<std::uint64_t>(seconds * rate);
    const fs::path partial = path.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary);
        const auto u32 = [&](std::uint32_t v) {
            for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
        };
        const auto u16 = [&](std::uint16_t v) {
            out.put(static_cast<char>(v & 0xFF));
            out.put(static_cast<char>(v >> 8));
        };
        const auto dataBytes = static_cast<std::uint32_t>(total * 2);
        out.write("RIFF", 4);
        u32(36 + dataBytes);
        out.write("WAVEfmt ", 8);
        u32(16);
        u16(1);
        u16(1);
        u32(rate);
        u32(rate * 2);
        u16(2);
        u16(16);
        out.write("data", 4);
        u32(dataBytes);
        // One pass period at a time: the same pass, with noise of its own seed.
        const auto period = static_cast<std::uint64_t>(passEvery * rate);
        std::vector<std::int16_t> words;
        for (std::uint64_t start = 0, seed = 1; start < total; start += period, ++seed) {
            const double ms = static_cast<double>(std::min(period, total - start)) * 1000.0 / rate;
            const std::vector<float> samples = test::renderCalls(
                rate, ms, test::callTrain(callsPerPass, 50.0, 100.0, 5.0, 80.0, 40.0), 0.003,
                seed);
            words.resize(samples.size());
            std::transform(samples.begin(), samples.end(), words.begin(), test::toPcm16);
            out.write(reinterpret_cast<const char*>(words.data()),
                      static_cast<std::streamsize>(words.size() * 2));
        }
    }
    fs::rename(partial, path);
}

/// Runs the event loop until `done` holds; false after `timeoutMs`.
bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

/// The event loop for `ms`.
void pump(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

bool tablesAndSpectrogramShown(ContentView& window) {
    SingleRecordingView* view = window.recordingView();
    return view != nullptr && !view->isClassifying() && view->genusList()->rowCount() > 0 &&
           view->spectrogram()->spectrogram() != nullptr;
}

std::shared_ptr<URLItem> recordingNamed(ContentView& window, const std::string& name) {
    for (const std::shared_ptr<URLItem>& item : window.folders())
        if (item->url.filename() == name)
            return item;
    return nullptr;
}

void SelectTenSecondRecording(benchmark::State& state) {
    const fs::path folder = fs::path(NOCTIVOX_BENCH_DATA_DIR) / "window-short";
    for (const char* name : {"a.wav", "b.wav"})
        writeRecording(folder / name, 500000, 10.0, 10.0, 100);
    MemorySettingsStore settings;
    NoDialogs dialogs;
    ContentView window(settings, dialogs, modelsFolder());
    window.resize(1600, 1000);
    window.show();
    window.openFolder(folder);
    const std::shared_ptr<URLItem> items[] = {recordingNamed(window, "a.wav"),
                                              recordingNamed(window, "b.wav")};
    if (!items[0] || !items[1]) {
        state.SkipWithError("the recordings are not in the tree");
        return;
    }
    // The models are parsed at the first selection; that is not what is measured.
    window.select(items[1]);
    if (!waitUntil([&] { return tablesAndSpectrogramShown(window); }, 60000)) {
        state.SkipWithError("the first recording never showed");
        return;
    }
    int turn = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        window.select(items[turn++ % 2]);
        if (!waitUntil([&] { return tablesAndSpectrogramShown(window); }, 60000)) {
            state.SkipWithError("the tables were never filled");
            return;
        }
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) * 1e-9);
    }
    state.counters["calls"] = window.recordingView()->genusList()->rowCount();
}
BENCHMARK(SelectTenSecondRecording)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void LongestInterfaceBlock(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const fs::path folder =
        fs::path(NOCTIVOX_BENCH_DATA_DIR) / ("window-long-" + std::to_string(rate));
    writeRecording(folder / "ten-minutes.wav", rate, 600.0, 30.0, 20);
    for (auto _ : state) {
        MemorySettingsStore settings;
        NoDialogs dialogs;
        ContentView window(settings, dialogs, modelsFolder());
        window.resize(1600, 1000);
        window.show();
        window.openFolder(folder);
        const std::shared_ptr<URLItem> item = recordingNamed(window, "ten-minutes.wav");
        if (!item) {
            state.SkipWithError("the recording is not in the tree");
            return;
        }
        // The heartbeat: the longest wait between two beats is the longest the interface
        // thread was kept from its events.
        QElapsedTimer clock;
        clock.start();
        qint64 lastBeat = 0;
        qint64 longest = 0;
        QTimer heartbeat;
        heartbeat.setInterval(5);
        heartbeat.setTimerType(Qt::PreciseTimer);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, now - lastBeat);
            lastBeat = now;
        });
        lastBeat = clock.nsecsElapsed();
        heartbeat.start();

        window.select(item);
        if (!waitUntil([&] { return tablesAndSpectrogramShown(window); }, 300000)) {
            state.SkipWithError("the tables were never filled");
            return;
        }
        const double loadS = static_cast<double>(clock.nsecsElapsed()) * 1e-9;
        SingleRecordingView* view = window.recordingView();
        view->plotTabs()->setCurrentWidget(view->spectrogram());
        SpectrogramView* spectrogram = view->spectrogram();
        pump(100);
        // Zoomed in on a pass, step by step, each step given time for its tiles.
        for (const double span : {60000.0, 5000.0, 1000.0, 200.0, 20.0}) {
            spectrogram->setVisibleRange(120000.0, 120000.0 + span, 0.0, rate / 2000.0);
            pump(300);
        }
        // Scrolled across two seconds at 20 ms a view, a quarter of the view a key press.
        int finer = 0;
        constexpr int kPresses = 400;
        for (int press = 0; press < kPresses; ++press) {
            QKeyEvent key(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
            QCoreApplication::sendEvent(spectrogram, &key);
            pump(20);
            finer += spectrogram->showsDetail() ? 1 : 0;
        }
        state.counters["scrolledToMs"] = spectrogram->visibleStartMs();
        // Out, and in again somewhere else; then back where it was (the cached tiles).
        spectrogram->showAll();
        pump(200);
        spectrogram->setVisibleRange(400000.0, 400050.0, 0.0, rate / 2000.0);
        pump(400);
        spectrogram->setVisibleRange(120000.0, 120020.0, 0.0, rate / 2000.0);
        pump(400);
        heartbeat.stop();
        const bool detail = spectrogram->showsDetail();
        const double longestMs = static_cast<double>(longest) * 1e-6 - 5.0;
        state.SetIterationTime(loadS);
        state.counters["longestBlockMs"] = longestMs;
        state.counters["loadS"] = loadS;
        state.counters["tiles"] = static_cast<double>(
            view->spectrogramTiles() ? view->spectrogramTiles()->tilesComputed() : 0);
        state.counters["finerShown"] = detail ? 1 : 0;
        state.counters["finerWhileScrolling"] = static_cast<double>(finer) / kPresses;
        state.counters["calls"] = view->genusList()->rowCount();
    }
}
BENCHMARK(LongestInterfaceBlock)
    ->Arg(384000)
    ->Arg(500000)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // Offscreen unless told otherwise: the benchmark needs no display.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

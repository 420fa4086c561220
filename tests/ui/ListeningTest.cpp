#include <gtest/gtest.h>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHelpEvent>
#include <QLabel>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QToolTip>
#include <QTreeView>

#include "RecordingFixtures.h"
#include "UiTestSupport.h"
#include "audio/BatSoundContainer.h"
#include "audio/FDSoundFileSpecs.h"
#include "settings/MemorySettingsStore.h"
#include "tests/callfinder/TestSignals.h"
#include "ui/AudioOutput.h"
#include "ui/ContentView.h"
#include "ui/ListeningBar.h"
#include "ui/RecordingResults.h"
#include "ui/ResultList.h"
#include "ui/SingleRecordingView.h"
#include "ui/SpectrogramView.h"

namespace noctivox {
namespace {

using noctivox::testing::TemporaryFolder;

/// An audio output that keeps what it is given; with no rate it has no device.
class FakeAudioOutput : public AudioOutput {
  public:
    explicit FakeAudioOutput(std::optional<double> rate) : rate_(rate) {}
    std::optional<double> deviceRateHz() const override { return rate_; }
    QString unavailableReason() const override {
        return rate_ ? QString() : QStringLiteral("No audio output device was found.");
    }
    void play(std::vector<float> samples) override {
        played.push_back(std::move(samples));
        playing_ = true;
        emit playingChanged(true);
    }
    void stop() override {
        if (playing_) {
            playing_ = false;
            emit playingChanged(false);
        }
    }
    bool isPlaying() const override { return playing_; }
    std::optional<double> playedSeconds() const override { return playing_ ? heard : std::nullopt; }
    /// A device is plugged in (or out).
    void setRate(std::optional<double> rate) {
        rate_ = rate;
        emit availabilityChanged();
    }
    /// The device reaches the end of the buffer.
    void finish() { stop(); }

    std::vector<std::vector<float>> played;
    /// What the device says it has played of the buffer, in seconds.
    std::optional<double> heard;

  private:
    std::optional<double> rate_;
    bool playing_ = false;
};

/// The frequency of a tonal buffer from its rising zero crossings, away from the fades.
double zeroCrossingHz(const std::vector<float>& samples, double rate) {
    double first = -1.0;
    double last = -1.0;
    int crossings = 0;
    for (std::size_t k = samples.size() / 10; k + 1 < samples.size() - samples.size() / 10; ++k) {
        if (samples[k] <= 0.0f && samples[k + 1] > 0.0f) {
            const double at = static_cast<double>(k) + samples[k] / (samples[k] - samples[k + 1]);
            if (first < 0.0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    return crossings < 2 ? 0.0 : (crossings - 1) * rate / (last - first);
}

/// A recording view of `recording` that plays on `output`, shown at 900 × 700.
struct PlayingView {
    PlayingView(const std::filesystem::path& recording, AudioOutput& output)
        : view(std::make_shared<URLItem>(recording, false), results, settings, CallSearch{},
               std::make_shared<ModelLibrary>(test::testModelsDirectory())) {
        view.setAudioOutput(output);
        view.resize(900, 700);
        view.show();
    }

    MemorySettingsStore settings;
    RecordingResults results;
    SingleRecordingView view;
};

std::vector<QWidget*> controls(const ListeningBar& bar) {
    return {bar.playButton(), bar.scopeChoice(), bar.modeChoice(), bar.heterodyneFrequency()};
}

// Without a device nothing can be used and every control, pointed at, says why; once a device
// comes the choices work, and the play button waits for something to play.
TEST(ListeningTest, WithoutADeviceTheControlsSayWhy) {
    FakeAudioOutput output(std::nullopt);
    ListeningBar bar(output);
    bar.resize(700, 40);
    bar.show();
    for (QWidget* control : controls(bar)) {
        EXPECT_FALSE(control->isEnabled());
        EXPECT_EQ(control->toolTip(), QStringLiteral("No audio output device was found."));
    }
    EXPECT_TRUE(bar.statusLabel()->text().contains(QStringLiteral("No audio output device")));
    // The tooltip shows on the disabled button, where a person points.
    QHelpEvent tip(QEvent::ToolTip, bar.playButton()->rect().center(),
                   bar.playButton()->mapToGlobal(bar.playButton()->rect().center()));
    QApplication::sendEvent(bar.playButton(), &tip);
    EXPECT_EQ(QToolTip::text(), QStringLiteral("No audio output device was found."));
    QToolTip::hideText();

    output.setRate(48000.0);
    EXPECT_TRUE(bar.scopeChoice()->isEnabled());
    EXPECT_TRUE(bar.modeChoice()->isEnabled());
    EXPECT_FALSE(bar.heterodyneFrequency()->isEnabled());  // slowed: no frequency to choose
    EXPECT_FALSE(bar.playButton()->isEnabled());           // nothing loaded
    EXPECT_TRUE(bar.statusLabel()->text().isEmpty());
    bar.modeChoice()->setCurrentIndex(1);
    EXPECT_TRUE(bar.heterodyneFrequency()->isEnabled());
    std::vector<float> samples(38400, 0.0f);
    bar.setRecording(ListeningBar::Recording{
        {}, std::make_shared<const std::vector<float>>(samples), 38400.0, 10, 100.0, {}});
    bar.setVisibleRange(10.0, 60.0);
    EXPECT_TRUE(bar.playButton()->isEnabled());
    // The oscillator stays below the real-time Nyquist frequency (192 kHz here).
    EXPECT_DOUBLE_EQ(bar.heterodyneFrequency()->maximum(), 192.0);
    bar.scopeChoice()->setCurrentIndex(static_cast<int>(ListeningBar::Scope::SelectedCall));
    EXPECT_FALSE(bar.playButton()->isEnabled());
    EXPECT_EQ(bar.playButton()->toolTip(), QStringLiteral("No call is selected"));

    output.setRate(std::nullopt);
    for (QWidget* control : controls(bar)) EXPECT_FALSE(control->isEnabled());
}

/// `realMs` of 30 kHz, then 40 kHz from 100 ms on (real time), as a file of `fileRate`
/// samples per second (below 192 kHz: slowed tenfold).
void writeTwoTones(const std::filesystem::path& file, double fileRate, double realMs) {
    const double factor = fileRate < 192000.0 ? 10.0 : 1.0;
    const auto perMs = static_cast<std::int64_t>(fileRate * factor / 1000.0);
    std::vector<float> samples(static_cast<std::size_t>(realMs) * static_cast<std::size_t>(perMs),
                               0.0f);
    test::addTone(samples, fileRate, 30000.0 / factor, 0.3, 0, 100 * perMs);
    test::addTone(samples, fileRate, 40000.0 / factor, 0.3, 100 * perMs,
                  static_cast<std::int64_t>(samples.size()) - 100 * perMs);
    test::writeWav16(file, static_cast<std::uint32_t>(fileRate), {samples});
}

// In the recording view Space plays the visible range, slowed tenfold or heterodyned, and
// stops it; ranges and rates are real time for a 384 kHz file and a time-expanded one alike.
TEST(ListeningTest, SpacePlaysTheVisibleRangeOfTheRecordingView) {
    for (const double fileRate : {384000.0, 38400.0}) {
        SCOPED_TRACE(fileRate);
        TemporaryFolder folder;
        const std::filesystem::path recording = folder.path() / "two-tones.wav";
        writeTwoTones(recording, fileRate, 300.0);
        MemorySettingsStore settings;
        RecordingResults results;
        FakeAudioOutput output(48000.0);
        SingleRecordingView view(std::make_shared<URLItem>(recording, false), results, settings,
                                 CallSearch{}, std::make_shared<ModelLibrary>(test::testModelsDirectory()));
        view.setAudioOutput(output);
        ListeningBar* bar = view.listening();
        ASSERT_NE(bar, nullptr);
        EXPECT_FALSE(bar->playButton()->isEnabled());  // still loading
        view.resize(900, 700);
        view.show();
        view.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
        ASSERT_TRUE(test::waitUntil([&] { return !view.isLoading(); }));
        ASSERT_TRUE(view.spectrogram()->spectrogram());

        view.spectrogram()->setVisibleRange(150.0, 250.0, 0.0, 100.0);
        ASSERT_TRUE(bar->playButton()->isEnabled());
        QTest::keyClick(&view, Qt::Key_Space);
        ASSERT_TRUE(test::waitUntil([&] { return output.played.size() == 1; }));
        EXPECT_TRUE(output.isPlaying());
        EXPECT_EQ(bar->playButton()->text(), QStringLiteral("Stop"));
        EXPECT_NEAR(static_cast<double>(output.played[0].size()), 48000.0, 10.0);  // 100 ms × 10
        EXPECT_NEAR(zeroCrossingHz(output.played[0], 48000.0), 4000.0, 20.0);
        EXPECT_TRUE(bar->statusLabel()->text().contains(QStringLiteral("150 to 250 ms")));
        QTest::keyClick(&view, Qt::Key_Space);
        EXPECT_FALSE(output.isPlaying());
        EXPECT_EQ(bar->playButton()->text(), QStringLiteral("Play"));
        // Stopped, the line says what a press would play, not what was played.
        EXPECT_EQ(bar->statusLabel()->text(),
                  QStringLiteral("Space plays 150 to 250 ms, slowed tenfold"));

        bar->modeChoice()->setCurrentIndex(1);
        bar->heterodyneFrequency()->setValue(38.0);
        view.spectrogram()->setVisibleRange(20.0, 80.0, 0.0, 100.0);
        QTest::keyClick(&view, Qt::Key_Space);
        ASSERT_TRUE(test::waitUntil([&] { return output.played.size() == 2; }));
        EXPECT_NEAR(static_cast<double>(output.played[1].size()), 2880.0, 10.0);  // 60 ms
        // 30 kHz against 38: 8 kHz.
        EXPECT_NEAR(zeroCrossingHz(output.played[1], 48000.0), 8000.0, 80.0);
        EXPECT_TRUE(bar->statusLabel()->text().endsWith(QStringLiteral(": 0.1 s")));
        output.finish();
        EXPECT_EQ(bar->playButton()->text(), QStringLiteral("Play"));
        // Ended, likewise; and the line follows the choices while nothing plays.
        EXPECT_EQ(bar->statusLabel()->text(),
                  QStringLiteral("Space plays 20 to 80 ms, heterodyne at 38 kHz"));
        bar->heterodyneFrequency()->setValue(41.0);
        EXPECT_EQ(bar->statusLabel()->text(),
                  QStringLiteral("Space plays 20 to 80 ms, heterodyne at 41 kHz"));

        bar->scopeChoice()->setCurrentIndex(static_cast<int>(ListeningBar::Scope::Recording));
        bar->playButton()->click();
        ASSERT_TRUE(test::waitUntil([&] { return output.played.size() == 3; }));
        EXPECT_NEAR(static_cast<double>(output.played[2].size()), 14400.0, 10.0);  // 300 ms
    }
}

// A recording too long to keep in memory is read from its file where it is played: the sound
// is the same as from the samples in memory, for a time-expanded WAV and a raw file alike.
TEST(ListeningTest, ALongRecordingIsReadFromItsFile) {
    TemporaryFolder folder;
    const std::filesystem::path wav = folder.path() / "two-tones.wav";
    writeTwoTones(wav, 38400.0, 300.0);
    const std::filesystem::path raw = folder.path() / "sweeps.raw";
    test::writeRaw(raw, test::renderCalls(500000.0, 300.0,
                                          test::callTrain(3, 40.0, 100.0, 4.0, 80.0, 40.0), 0.0));
    for (const std::filesystem::path& file : {wav, raw}) {
        SCOPED_TRACE(file.filename().string());
        const std::optional<audioHeader> header = FDSoundFileSpecs::readHeader(file);
        ASSERT_TRUE(header);
        MemorySettingsStore settings;
        const BatSoundContainer sound(file, settings);
        std::vector<std::vector<float>> played;
        for (const bool inMemory : {true, false}) {
            FakeAudioOutput output(48000.0);
            ListeningBar bar(output);
            ListeningBar::Recording recording;
            recording.location = file;
            if (inMemory)
                recording.samples = std::make_shared<const std::vector<float>>(sound.soundData());
            recording.fileRateHz = static_cast<double>(header->samplerate);
            recording.timeExpansion = header->timeExpansion;
            recording.durationMs = 300.0;
            recording.header = *header;
            bar.setRecording(recording);
            bar.setVisibleRange(135.0, 150.0);
            bar.modeChoice()->setCurrentIndex(1);
            bar.toggle();
            ASSERT_TRUE(test::waitUntil([&] { return output.played.size() == 1; }));
            played.push_back(output.played[0]);
        }
        EXPECT_NEAR(static_cast<double>(played[0].size()), 720.0, 4.0);  // 15 ms at 48 kHz
        EXPECT_EQ(played[0], played[1]);
    }
}

// The selected call is played with a margin either side; picking another call moves it.
TEST(ListeningTest, TheSelectedCallIsPlayedWithItsMargins) {
    TemporaryFolder folder;
    const std::filesystem::path recording = folder.path() / "sweeps.raw";
    test::writeRaw(
        recording,
        test::renderCalls(500000.0, 520.0, test::callTrain(5, 40.0, 100.0, 4.0, 80.0, 40.0), 0.0));
    FakeAudioOutput output(44100.0);
    PlayingView playing(recording, output);
    SingleRecordingView& view = playing.view;
    ASSERT_TRUE(test::waitUntil([&] { return !view.isClassifying(); }));
    ListeningBar* bar = view.listening();
    bar->scopeChoice()->setCurrentIndex(static_cast<int>(ListeningBar::Scope::SelectedCall));
    EXPECT_FALSE(bar->playButton()->isEnabled());
    ASSERT_EQ(view.genusList()->rowCount(), 5);
    view.genusList()->setCurrentIndex(view.genusList()->model()->index(2, 0));
    ASSERT_TRUE(bar->playButton()->isEnabled());
    const std::optional<ListeningRequest> third = bar->request();
    ASSERT_TRUE(third);
    // The third sweep: about 4 ms from 240 ms on, with 20 ms either side.
    EXPECT_NEAR(third->startMs, 240.0 - ListeningBar::kCallMarginMs, 1.5);
    EXPECT_NEAR(third->endMs - third->startMs, 4.0 + 2 * ListeningBar::kCallMarginMs, 2.0);
    bar->playButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return output.played.size() == 1; }));
    EXPECT_NEAR(static_cast<double>(output.played[0].size()),
                (third->endMs - third->startMs) * 10.0 * 44.1, 10.0);
    view.genusList()->setCurrentIndex(view.genusList()->model()->index(4, 0));
    EXPECT_NEAR(bar->request()->startMs, 440.0 - ListeningBar::kCallMarginMs, 1.5);
}

// Picking a call tunes the heterodyne to the call's peak frequency in whole kHz; a frequency
// set by hand holds while the same call stays picked (scrolling the spectrogram) and gives way
// when another call is picked.
TEST(ListeningTest, TheHeterodyneFollowsThePickedCall) {
    TemporaryFolder folder;
    const std::filesystem::path recording = folder.path() / "two-kinds.raw";
    std::vector<test::TrueCall> calls = test::callTrain(3, 40.0, 100.0, 5.0, 61.0, 53.0);
    for (const test::TrueCall& low : test::callTrain(2, 340.0, 100.0, 5.0, 33.0, 26.0))
        calls.push_back(low);
    test::writeRaw(recording, test::renderCalls(500000.0, 520.0, calls, 0.0));
    FakeAudioOutput output(48000.0);
    PlayingView playing(recording, output);
    SingleRecordingView& view = playing.view;
    ASSERT_TRUE(test::waitUntil([&] { return !view.isClassifying(); }));
    ASSERT_EQ(view.genusList()->rowCount(), 5);
    ASSERT_TRUE(view.loadedRows());
    ListeningBar* bar = view.listening();
    bar->modeChoice()->setCurrentIndex(1);
    const auto peak = [&](int call) {
        return (*view.loadedRows())[static_cast<std::size_t>(call)].at("FMod");
    };

    view.genusList()->setCurrentIndex(view.genusList()->model()->index(1, 0));
    EXPECT_GT(peak(1), 52.0);
    EXPECT_LT(peak(1), 62.0);
    EXPECT_DOUBLE_EQ(bar->heterodyneFrequency()->value(), std::round(peak(1)));
    bar->heterodyneFrequency()->setValue(45.0);
    view.spectrogram()->setVisibleRange(100.0, 300.0, 0.0, 100.0);
    EXPECT_DOUBLE_EQ(bar->heterodyneFrequency()->value(), 45.0);
    EXPECT_DOUBLE_EQ(bar->request()->heterodyneKHz, 45.0);

    view.genusList()->setCurrentIndex(view.genusList()->model()->index(4, 0));
    EXPECT_LT(peak(4), 34.0);
    EXPECT_DOUBLE_EQ(bar->heterodyneFrequency()->value(), std::round(peak(4)));
    EXPECT_DOUBLE_EQ(bar->request()->heterodyneKHz, std::round(peak(4)));
}

// While the sound plays, a line in the spectrogram follows where it has come to, through the
// visible range that is played; it goes when the sound ends.
TEST(ListeningTest, ALineInTheSpectrogramFollowsThePlaying) {
    TemporaryFolder folder;
    const std::filesystem::path recording = folder.path() / "two-tones.wav";
    writeTwoTones(recording, 384000.0, 300.0);
    FakeAudioOutput output(48000.0);
    PlayingView playing(recording, output);
    SingleRecordingView& view = playing.view;
    ASSERT_TRUE(test::waitUntil([&] { return !view.isLoading(); }));
    view.plotTabs()->setCurrentWidget(view.spectrogram());
    SpectrogramView* spectrogram = view.spectrogram();
    spectrogram->setVisibleRange(100.0, 300.0, 0.0, 100.0);
    ListeningBar* bar = view.listening();
    bar->scopeChoice()->setCurrentIndex(static_cast<int>(ListeningBar::Scope::VisibleRange));
    EXPECT_FALSE(spectrogram->playPosition());
    bar->toggle();
    ASSERT_TRUE(test::waitUntil([&] { return output.isPlaying(); }));
    // 200 ms slowed tenfold: 2 s of sound, a quarter of it heard.
    output.heard = 0.5;
    ASSERT_TRUE(test::waitUntil([&] { return spectrogram->playPosition().has_value(); }));
    EXPECT_NEAR(*spectrogram->playPosition(), 150.0, 0.5);
    const QImage shot = spectrogram->grab().toImage();
    const QRect plot = spectrogram->plotRect();
    const int x = static_cast<int>(std::lround(spectrogram->position(150.0, 0.0).x()));
    const auto isLine = [&](int column) {
        return QColor(shot.pixel(column, plot.center().y())) ==
               SpectrogramView::playPositionColour();
    };
    EXPECT_TRUE(isLine(x) || isLine(x - 1));
    EXPECT_FALSE(isLine(x + 40));
    output.heard = 1.5;
    ASSERT_TRUE(test::waitUntil(
        [&] { return spectrogram->playPosition() && *spectrogram->playPosition() > 200.0; }));
    EXPECT_NEAR(*spectrogram->playPosition(), 250.0, 0.5);
    output.finish();
    EXPECT_FALSE(spectrogram->playPosition());
}

// At 1024 × 700 the listening line beneath the controls is readable: the reason there is no
// device is shown whole, and a line too long for the column is cut with its whole text in the
// tooltip.
TEST(ListeningTest, TheListeningLineIsReadableOnASmallScreen) {
    TemporaryFolder folder;
    const std::filesystem::path survey = folder.path() / "survey";
    std::filesystem::create_directories(survey);
    writeTwoTones(survey / "a.wav", 384000.0, 200.0);
    MemorySettingsStore settings;
    test::FakeDialogs dialogs;
    FakeAudioOutput output(std::nullopt);
    ContentView window(settings, dialogs, test::testModelsDirectory());
    window.setAudioOutput(output);
    window.resize(1024, 700);
    window.show();
    window.openFolder(survey);
    window.folderTree()->selectionModel()->setCurrentIndex(
        window.folderTree()->model()->index(0, 0), QItemSelectionModel::ClearAndSelect);
    ASSERT_TRUE(test::waitUntil(
        [&] { return window.recordingView() && !window.recordingView()->isLoading(); }));
    QApplication::processEvents();
    ListeningBar* bar = window.recordingView()->listening();
    QLabel* line = bar->statusLabel();
    ASSERT_EQ(line->text(), QStringLiteral("No audio output device was found."));
    ASSERT_TRUE(line->isVisible());
    EXPECT_GE(line->width(), line->fontMetrics().horizontalAdvance(line->text()));
    EXPECT_LE(line->mapTo(&window, QPoint(line->width(), 0)).x(), window.width());

    const QString longLine = QStringLiteral("0 to 2000 ms, heterodyne at 45 kHz: 2.0 s") +
                             QString(QStringLiteral(" and more")).repeated(30);
    line->setText(longLine);
    QHelpEvent tip(QEvent::ToolTip, line->rect().center(),
                   line->mapToGlobal(line->rect().center()));
    QApplication::sendEvent(line, &tip);
    EXPECT_EQ(QToolTip::text(), longLine);
    QToolTip::hideText();
}

// The window's recording views play on the window's output; a recording view going stops
// what it played.
TEST(ListeningTest, TheWindowsRecordingViewsPlayOnItsOutput) {
    TemporaryFolder folder;
    const std::filesystem::path survey = folder.path() / "survey";
    std::filesystem::create_directories(survey);
    writeTwoTones(survey / "a.wav", 384000.0, 200.0);
    writeTwoTones(survey / "b.wav", 384000.0, 200.0);
    MemorySettingsStore settings;
    test::FakeDialogs dialogs;
    // Made before the window: it must outlive the recording views that play on it.
    FakeAudioOutput output(48000.0);
    ContentView window(settings, dialogs, test::testModelsDirectory());
    // The system's own output says why it cannot play, or has a rate.
    EXPECT_NE(window.audioOutput().deviceRateHz().has_value(),
              !window.audioOutput().unavailableReason().isEmpty());
    window.setAudioOutput(output);
    window.show();
    window.openFolder(survey);
    QAbstractItemModel* tree = window.folderTree()->model();
    ASSERT_EQ(tree->rowCount(), 2);
    const auto pick = [&](int row) {
        window.folderTree()->selectionModel()->setCurrentIndex(tree->index(row, 0),
                                                               QItemSelectionModel::ClearAndSelect);
    };
    pick(0);
    ASSERT_TRUE(test::waitUntil(
        [&] { return window.recordingView() && !window.recordingView()->isLoading(); }));
    ListeningBar* bar = window.recordingView()->listening();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisible());
    const std::shared_ptr<URLItem> selected = window.selection();
    // Space plays with the focus in the tree, where it would otherwise select.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    window.folderTree()->setFocus();
    QTest::keyClick(window.folderTree(), Qt::Key_Space);
    ASSERT_TRUE(test::waitUntil([&] { return output.isPlaying(); }));
    EXPECT_EQ(window.selection(), selected);
    pick(1);
    EXPECT_FALSE(output.isPlaying());
    EXPECT_TRUE(window.shortcutsText().contains(QStringLiteral("Space\tPlay or stop listening")));
}

}  // namespace
}  // namespace noctivox

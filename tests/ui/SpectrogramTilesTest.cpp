#include <gtest/gtest.h>
#include <unistd.h>

#include <QImage>
#include <QTabWidget>
#include <filesystem>
#include <fstream>
#include <span>
#include <vector>

#include "RecordingFixtures.h"
#include "UiTestSupport.h"
#include "audio/BatSoundContainer.h"
#include "audio/FDSoundFileSpecs.h"
#include "audio/SampleReader.h"
#include "audio/Spectrogram.h"
#include "settings/MemorySettingsStore.h"
#include "settings/SettingsKeys.h"
#include "tests/callfinder/TestSignals.h"
#include "ui/RecordingResults.h"
#include "ui/SingleRecordingView.h"
#include "ui/SpectrogramTiles.h"
#include "ui/SpectrogramView.h"

namespace noctivox {
namespace {

namespace fs = std::filesystem;
using noctivox::testing::TemporaryFolder;

/// 200 ms with a 40 kHz tone from 50 to 150 ms, in light noise.
std::vector<float> toneRecording(double rate) {
    std::vector<float> samples(static_cast<std::size_t>(0.2 * rate), 0.0f);
    test::addNoise(samples, 0.002, 7);
    test::addTone(samples, rate, 40000.0, 0.5, static_cast<std::int64_t>(0.05 * rate),
                  static_cast<std::int64_t>(0.1 * rate));
    return samples;
}

// The tiles of a short recording, read from its file a stretch at a time, give the very levels
// and pixels of the whole recording's spectrogram at the same hop: close frames read as one
// stretch and frames far apart read one by one, through both kinds of reader.
TEST(SpectrogramTiles, TilesEqualTheWholeRecordingsSpectrogram) {
    TemporaryFolder folder;
    const struct {
        const char* name;
        double rate;
    } recordings[] = {{"tone.raw", 500000.0}, {"tone.wav", 384000.0}};
    for (const auto& recording : recordings) {
        SCOPED_TRACE(recording.name);
        const fs::path path = folder.path() / recording.name;
        const std::vector<float> written = toneRecording(recording.rate);
        if (fs::path(recording.name).extension() == ".raw")
            test::writeRaw(path, written);
        else
            test::writeWav16(path, static_cast<std::uint32_t>(recording.rate), {written});
        const std::optional<audioHeader> header = FDSoundFileSpecs::readHeader(path);
        ASSERT_TRUE(header);
        MemorySettingsStore settings;
        const BatSoundContainer sound(path, settings);
        const std::span<const float> samples(sound.soundData().data(),
                                             static_cast<std::size_t>(sound.sampleCount()));

        // The reader gives the loader's samples, and zeros outside the recording.
        std::optional<SampleReader> reader = SampleReader::open(path, *header);
        ASSERT_TRUE(reader);
        std::vector<float> stretch(300);
        ASSERT_TRUE(reader->read(static_cast<std::int64_t>(samples.size()) - 100, stretch));
        for (std::size_t k = 0; k < stretch.size(); ++k) {
            const float expected = k < 100 ? samples[samples.size() - 100 + k] : 0.0f;
            ASSERT_EQ(stretch[k], expected) << k;
        }

        const int fftSize = spectrogramFftSize(recording.rate);
        SpectrogramTiles tiles(path, *header, recording.rate, fftSize);
        for (const std::int64_t hop : {tiles.finestHop(), tiles.finestHop() * 2,
                                       static_cast<std::int64_t>(fftSize) * 4}) {
            SCOPED_TRACE(hop);
            const Spectrogram whole =
                computeSpectrogram(samples, recording.rate, fftSize, 1 << 30, static_cast<int>(hop));
            ASSERT_EQ(whole.hop, hop);
            // A range in the middle: the tiles that cover it, from a tile's first frame on.
            const auto from = static_cast<std::int64_t>(samples.size() / 3);
            const auto [part, first] =
                tiles.covering(from, from + static_cast<std::int64_t>(samples.size() / 3), hop);
            ASSERT_TRUE(part);
            ASSERT_EQ(first % hop, 0);
            ASSERT_LE(first, from);
            const std::int64_t offset = first / hop;
            ASSERT_GT(part->frames, 0);
            ASSERT_LE(offset + part->frames, whole.frames);
            for (int frame = 0; frame < part->frames; ++frame) {
                for (int bin = 0; bin < whole.bins; ++bin)
                    ASSERT_EQ(part->level(frame, bin),
                              whole.level(static_cast<int>(offset) + frame, bin))
                        << frame << " " << bin;
            }
            // The whole recording from tiles: as many frames as the whole, not one past its end.
            const auto [all, start] = tiles.covering(0, static_cast<std::int64_t>(samples.size()), hop);
            ASSERT_TRUE(all);
            EXPECT_EQ(start, 0);
            EXPECT_EQ(all->frames, whole.frames);
            EXPECT_EQ(all->levelDb, whole.levelDb);

            // The same pixels on the whole's colour scale, and the tone bright where it is.
            const float loudest = *std::max_element(whole.levelDb.begin(), whole.levelDb.end());
            const QImage fromTiles =
                SpectrogramView::render(*all, SpectrogramView::kDefaultFloorDb, loudest);
            const QImage fromWhole = SpectrogramView::render(whole, SpectrogramView::kDefaultFloorDb);
            ASSERT_EQ(fromTiles, fromWhole);
            const int toneRow = whole.bins - 1 -
                                static_cast<int>(std::lround(40000.0 * fftSize / recording.rate));
            const int inTone = static_cast<int>(0.1 * recording.rate / static_cast<double>(hop));
            const int beforeTone = static_cast<int>(0.02 * recording.rate / static_cast<double>(hop));
            EXPECT_GT(qRed(fromTiles.pixel(inTone, toneRow)), 200);
            EXPECT_LT(qRed(fromTiles.pixel(beforeTone, toneRow)), 120);
        }
        // Scrolling back asks for tiles made before: they come from the cache.
        const std::size_t made = tiles.tilesComputed();
        tiles.covering(0, static_cast<std::int64_t>(samples.size()), tiles.finestHop());
        EXPECT_EQ(tiles.tilesComputed(), made);
    }
}

// A recording too long to keep its samples gets its finer spectrogram from tiles once zoomed
// in, finer again as it is zoomed in further: 25 million samples of silence (a sparse file,
// nothing written to the disk).
TEST(SpectrogramTiles, ALongRecordingZoomedInShowsTiles) {
    TemporaryFolder folder;
    const fs::path recording = folder.path() / "long-silence.raw";
    {
        std::ofstream(recording, std::ios::binary).put('\0');
    }
    ASSERT_EQ(::truncate(recording.c_str(), 2 * 25'000'000), 0);
    MemorySettingsStore settings;
    RecordingResults results;
    SingleRecordingView view(std::make_shared<URLItem>(recording, false), results, settings,
                             CallSearch{}, std::make_shared<ModelLibrary>(test::testModelsDirectory()));
    view.resize(900, 700);
    view.show();
    ASSERT_TRUE(test::waitUntil([&] { return !view.isLoading(); }, 60000));
    ASSERT_TRUE(view.spectrogramTiles());
    SpectrogramView* spectrogram = view.spectrogram();
    view.plotTabs()->setCurrentWidget(spectrogram);
    spectrogram->resize(800, 265);
    ASSERT_TRUE(spectrogram->spectrogram());
    EXPECT_FALSE(spectrogram->showsDetail());
    spectrogram->setVisibleRange(20000.0, 25000.0, 0.0, 250.0);
    ASSERT_TRUE(test::waitUntil([&] { return spectrogram->showsDetail(); }));
    const std::int64_t wideHop = spectrogram->detail()->hop;
    EXPECT_GT(view.spectrogramTiles()->tilesComputed(), 0u);
    // Zoomed in further, inside what the wider detail covers: finer tiles replace it.
    spectrogram->setVisibleRange(20000.0, 20050.0, 0.0, 250.0);
    ASSERT_TRUE(test::waitUntil([&] { return spectrogram->detail()->hop < wideHop; }));
    EXPECT_TRUE(spectrogram->showsDetail());
    // 50 ms over 750 columns want more frames than there are: the closest ones.
    EXPECT_EQ(spectrogram->detail()->hop, view.spectrogramTiles()->finestHop());
    EXPECT_LT(view.spectrogramTiles()->tilesComputed(), 20u) << "only the ranges on show";

    // With a filter before the call finder the overview shows the filtered samples; tiles read
    // from the file would show others, so there are none.
    MemorySettingsStore filtered;
    filtered.setValue(keys::kFilterHipass, true);
    filtered.setValue(keys::kFilterHipassCutoff, 10.0);
    filtered.setValue(keys::kFilterHipassQ, 0.7);
    SingleRecordingView filteredView(std::make_shared<URLItem>(recording, false), results,
                                     filtered, CallSearch{}, std::make_shared<ModelLibrary>(test::testModelsDirectory()));
    ASSERT_TRUE(test::waitUntil([&] { return !filteredView.isLoading(); }, 60000));
    EXPECT_TRUE(filteredView.spectrogram()->spectrogram());
    EXPECT_FALSE(filteredView.spectrogramTiles());
}

}  // namespace
}  // namespace noctivox

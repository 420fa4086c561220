/*
 * Turns ranges of a recording into spectrogram pieces computed from its file on demand. A caller
 * picks a hop with hopFor and passes it to covering, which fetches the tiles under the range
 * through tile and joins their levels into one spectrogram. The cache and its counter are shared
 * between threads under one mutex, which tile takes for itself, so covering calls it without
 * holding the lock.
 */
#include "ui/SpectrogramTiles.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "audio/SampleReader.h"

namespace noctivox {

SpectrogramTiles::SpectrogramTiles(std::filesystem::path location, audioHeader header,
                                   double sampleRate, int fftSize)
    : location_(std::move(location)),
      header_(std::move(header)),
      sampleRate_(sampleRate),
      fftSize_(fftSize) {}

// With a window of 512 the hop starts at 64; 1,000,000 samples over 1000 columns allow 2000
// frames, so it doubles to 512 (1953 frames).
std::int64_t SpectrogramTiles::hopFor(double spanSamples, int columns) const {
    std::int64_t hop = finestHop();
    const double most = 2.0 * std::max(1, columns);
    // The second condition ends the doubling once the hop reaches the recording's length, even if
    // the span still asks for more.
    while (spanSamples / static_cast<double>(hop) > most &&
           hop < std::max<std::int64_t>(1, header_.sampleCount))
        hop *= 2;
    return hop;
}

std::shared_ptr<const Spectrogram> SpectrogramTiles::tile(std::int64_t hop, std::int64_t index) {
    {
        const std::lock_guard lock(mutex_);
        for (auto it = cache_.begin(); it != cache_.end(); ++it) {
            if (it->hop == hop && it->index == index) {
                // Splicing relinks the node without copying, which keeps the list in order of use
                // for the eviction below.
                cache_.splice(cache_.begin(), cache_, it);
                return cache_.front().tile;
            }
        }
    }
    // Made outside the lock: other threads' tiles are made meanwhile. Two threads that want
    // the same tile at once both make it, which costs time but gives the same levels.
    std::optional<SampleReader> reader = SampleReader::open(location_, header_);
    if (!reader)
        return nullptr;
    const SampleRangeSource source = [&reader](std::int64_t first, std::span<float> out) {
        return reader->read(first, out);
    };
    auto made = std::make_shared<const Spectrogram>(computeSpectrogramFrames(
        source, index * kTileFrames * hop, hop, kTileFrames, fftSize_, sampleRate_));
    // Failures are not cached, so a later call tries the file again.
    if (made->frames == 0)
        return nullptr;
    const std::lock_guard lock(mutex_);
    ++computed_;
    cache_.push_front(Cached{hop, index, made});
    // An evicted tile lives on while a caller still holds its pointer.
    if (cache_.size() > kCachedTiles)
        cache_.pop_back();
    return made;
}

std::pair<std::shared_ptr<const Spectrogram>, std::int64_t> SpectrogramTiles::covering(
    std::int64_t from, std::int64_t to, std::int64_t hop) {
    const std::int64_t tileSamples = kTileFrames * hop;
    // The last frame that starts before `to`, and never past the recording's last frame.
    const std::int64_t lastStart =
        std::max<std::int64_t>(0, std::min(to, header_.sampleCount - fftSize_));
    const std::int64_t first = std::max<std::int64_t>(0, from) / tileSamples;
    const std::int64_t last = std::max(first, lastStart / tileSamples);
    std::vector<std::shared_ptr<const Spectrogram>> tiles;
    for (std::int64_t index = first; index <= last; ++index) {
        std::shared_ptr<const Spectrogram> piece = tile(hop, index);
        if (!piece)
            return {nullptr, 0};
        tiles.push_back(std::move(piece));
    }
    auto joined = std::make_shared<Spectrogram>();
    joined->fftSize = fftSize_;
    joined->bins = fftSize_ / 2 + 1;
    joined->hop = hop;
    joined->sampleRate = sampleRate_;
    // Frames past the recording's end would show silence that is not there.
    const std::int64_t framesInRecording =
        header_.sampleCount >= fftSize_ ? (header_.sampleCount - fftSize_) / hop + 1 : 0;
    // Counted from the first tile: 10,000 samples, window 512 and hop 64 give 149 frames, so a
    // single 256-frame tile is cut to 149. Zero or less means the range starts beyond the last
    // whole frame.
    const std::int64_t wanted = std::min<std::int64_t>(
        static_cast<std::int64_t>(tiles.size()) * kTileFrames, framesInRecording - first * kTileFrames);
    if (wanted <= 0)
        return {nullptr, 0};
    joined->frames = static_cast<int>(wanted);
    joined->levelDb.reserve(static_cast<std::size_t>(wanted) * static_cast<std::size_t>(joined->bins));
    for (const auto& piece : tiles) {
        const std::size_t room = static_cast<std::size_t>(wanted) * static_cast<std::size_t>(joined->bins) -
                                 joined->levelDb.size();
        const std::size_t take = std::min(room, piece->levelDb.size());
        joined->levelDb.insert(joined->levelDb.end(), piece->levelDb.begin(),
                               piece->levelDb.begin() + static_cast<std::ptrdiff_t>(take));
    }
    // Runs to the end of the last window: 148 · 64 + 512 = 9984 samples, 39 ms at 256 kHz.
    joined->durationMs =
        static_cast<double>((wanted - 1) * hop + fftSize_) * 1000.0 / sampleRate_;
    // The offset is the tile's start, usually before `from`, so callers must place times by it.
    return {std::move(joined), first * tileSamples};
}

// Locks because tile may be counting on another thread.
std::size_t SpectrogramTiles::tilesComputed() const {
    const std::lock_guard lock(mutex_);
    return computed_;
}

}  // namespace noctivox

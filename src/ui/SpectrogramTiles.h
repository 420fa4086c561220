#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "audio/AudioHeader.h"
#include "audio/Spectrogram.h"

namespace noctivox {

/// The spectrogram of a recording too long to keep its samples in memory, made on demand in
/// tiles of kTileFrames frames read from its file, and the last kCachedTiles of them kept for
/// scrolling back and forth. A tile's levels are exactly those of the same frames of the whole
/// recording's spectrogram (computeSpectrogram at the same hop). Thread-safe: any thread may
/// ask for tiles; each call reads the file through a reader of its own.
class SpectrogramTiles {
  public:
    static constexpr int kTileFrames = 256;
    static constexpr std::size_t kCachedTiles = 64;

    /// `sampleRate` is the real-time rate (the file's rate times its time expansion), which
    /// only labels the times.
    SpectrogramTiles(std::filesystem::path location, audioHeader header, double sampleRate,
                     int fftSize);

    int fftSize() const { return fftSize_; }
    double sampleRate() const { return sampleRate_; }
    std::int64_t sampleCount() const { return header_.sampleCount; }
    /// The closest frames lie: an eighth of a window apart.
    std::int64_t finestHop() const { return std::max(1, fftSize_ / 8); }
    /// The hop for `spanSamples` shown across `columns` pixels: the finest hop times a power of
    /// two that gives at most two frames a pixel. Powers of two keep the tiles of one zoom
    /// level shared by all the zooms near it.
    std::int64_t hopFor(double spanSamples, int columns) const;

    /// Tile `index` at `hop`: frames index · kTileFrames … at that hop. Null when the file
    /// cannot be read.
    std::shared_ptr<const Spectrogram> tile(std::int64_t hop, std::int64_t index);
    /// The tiles at `hop` that cover samples `from` … `to`, joined into one spectrogram whose
    /// times count from the first tile's first sample, given with it. Null when a tile cannot
    /// be made.
    std::pair<std::shared_ptr<const Spectrogram>, std::int64_t> covering(std::int64_t from,
                                                                         std::int64_t to,
                                                                         std::int64_t hop);
    /// Tiles made so far (cached or not): how much scrolling back cost.
    std::size_t tilesComputed() const;

  private:
    struct Cached {
        std::int64_t hop;
        std::int64_t index;
        std::shared_ptr<const Spectrogram> tile;
    };

    std::filesystem::path location_;
    audioHeader header_;
    double sampleRate_;
    int fftSize_;
    mutable std::mutex mutex_;
    /// Most recently used first.
    std::list<Cached> cache_;
    std::size_t computed_ = 0;
};

}  // namespace noctivox

#pragma once

#include <span>

namespace noctivox {

/// What a `BatCallFinder` needs from its owner: the samples of the loaded recording.
///
/// The call finding driver implements it and hands itself to the finder it sets up; the finder
/// does not own the delegate and must not outlive it or the container behind it.
class CallFinderDelegate {
  public:
    virtual ~CallFinderDelegate() = default;

    /// Every sample of the recording as full-scale fractions, channels one after another
    /// (channel c of a recording with N samples per channel at indices c·N … c·N + N − 1).
    /// Empty when nothing is loaded. Stays valid and unchanged while the search runs.
    virtual std::span<const float> soundData() const = 0;

    /// The largest of every BatSoundContainer::kPeakChunk samples of soundData() in order (the
    /// last chunk may be shorter), when the owner has them (see BatSoundContainer::chunkPeaks);
    /// empty otherwise. The search then passes over quiet stretches without reading them.
    virtual std::span<const float> chunkPeaks() const { return {}; }
};

}  // namespace noctivox

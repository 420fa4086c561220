#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/AudioHeader.h"
#include "audio/FilterAlert.h"
#include "settings/SettingsKeys.h"
#include "settings/SettingsStore.h"

namespace noctivox {

/// A loaded recording: its header, every sample of every channel as 32-bit floats, and the
/// pre-detection filters that ran over them. Held by std::shared_ptr; built once per search and
/// not changed afterwards except by the filters. Not thread-safe.
///
/// Layout of soundData(): channels one after another, not interleaved. With N = sampleCount(),
/// channel c occupies indices c·N … c·N + N − 1. Values are full-scale fractions (v ÷ 32768 for a
/// 16-bit value v).
class BatSoundContainer {
  public:
    static constexpr std::string_view kFilterLowpass = keys::kFilterLowpass;
    static constexpr std::string_view kFilterLowpassType = keys::kFilterLowpassType;
    static constexpr std::string_view kFilterLowpassCutoff = keys::kFilterLowpassCutoff;
    static constexpr std::string_view kFilterLowpassQ = keys::kFilterLowpassQ;
    static constexpr std::string_view kFilterHipass = keys::kFilterHipass;
    static constexpr std::string_view kFilterHipassCutoff = keys::kFilterHipassCutoff;
    static constexpr std::string_view kFilterHipassQ = keys::kFilterHipassQ;

    /// Filter outputs smaller in magnitude than this are stored as exactly 0.
    static constexpr double denormal = 1e-6;

    /// The texts of the filter alerts.
    static constexpr std::string_view kFilterTooHighMessage = "Filter frequency too high";
    static constexpr std::string_view kFilterTooHighInformative =
        "The filter must be setup with a frequency below half the samplerate.";
    static constexpr std::string_view kFilterIncompleteMessage = "Filter settings incomplete";
    static constexpr std::string_view kFilterIncompleteInformative =
        "The filter needs a corner frequency and a quality factor above 0.";

    /// The filter settings, read once at construction (absent values read as false, 0, 0.0).
    struct FilterSettings {
        bool lowpass = false;           ///< "FilterFilesLowpassBeforeCallFinding"
        std::int64_t lowpassType = 0;   ///< "FilterLowpassType": 1 is the 12-pole low-pass
        double lowpassCutoffKHz = 0.0;  ///< "FilterLowpassCutoff", in the file's (slowed) kHz
        double lowpassQ = 0.0;          ///< "FilterLowpassQ"
        bool hipass = false;            ///< "FilterFilesHipassBeforeCallFinding"
        double hipassCutoffKHz = 0.0;   ///< "FilterHipassCutoff"
        double hipassQ = 0.0;           ///< "FilterHipassQ"

        static FilterSettings read(const SettingsStore& settings);
    };

    /// Reads the header and every sample of the recording at `location`, then runs the filters
    /// the settings ask for. `alert` (nullptr: diagnosticFilterAlert()) is told about skipped
    /// filters; it must outlive the container if the filters are run again later.
    /// Throws AudioError::FileFormat on every refusal: no header, an unknown kind, an encoding
    /// other than 8-, 16- or 24-bit integers, a read error, or not enough memory for the samples.
    BatSoundContainer(const std::filesystem::path& location, const SettingsStore& settings,
                      FilterAlert* alert = nullptr);

    /// Keeps a large sample buffer for the next container of the same thread (see the .cpp).
    ~BatSoundContainer();

    BatSoundContainer(const BatSoundContainer&) = delete;
    BatSoundContainer& operator=(const BatSoundContainer&) = delete;

    /// All samples, channel after channel (channelCount() × sampleCount() values).
    const std::vector<float>& soundData() const { return soundData_; }

    /// Samples per entry of chunkPeaks().
    static constexpr std::int64_t kPeakChunk = 64;
    /// For a mono recording as read from its file, entry i is the largest of soundData()'s
    /// samples 64·i … 64·i + 63 (the last chunk may be shorter), so that a search can pass over
    /// quiet stretches without reading their samples. Empty for recordings of more channels,
    /// once a filter has changed the samples, and when the file ended before its header said.
    std::span<const float> chunkPeaks() const { return chunkPeaks_; }
    /// The header the probe read.
    const std::optional<audioHeader>& header() const { return header_; }
    /// Samples per channel held in soundData().
    std::int64_t sampleCount() const { return sampleCount_; }
    /// Channels held in soundData().
    std::int64_t channelCount() const { return channelCount_; }
    /// The filter settings read at construction.
    const FilterSettings& filterSettings() const { return filters_; }

    /// Runs the low-pass (which runs the high-pass after it when that is enabled), or else the
    /// high-pass alone, as the settings say.
    void applyConfiguredFilters();
    /// The 12-pole low-pass ("FilterLowpassType" 1) or the second-order low-pass, then the
    /// high-pass if enabled.
    void applyLowPass();
    /// Second-order high-pass.
    void applyHighPass();
    /// 12-pole Butterworth low-pass: six cascaded second-order sections.
    void applyButterworthLowPass();
    /// One second-order section with the given coefficients (a0 = 1), in place, in 64-bit
    /// arithmetic, over every channel with fresh state.
    void applyBiquad(double b0, double b1, double b2, double a1, double a2);

  private:
    void load(const std::filesystem::path& location);
    void readDirect16(const std::filesystem::path& location, std::int64_t startByte,
                      std::int64_t channels, std::int64_t frames);
    void readThroughLibsndfile(const std::filesystem::path& location);
    /// Adds the chunk peaks of the mono samples `words`, which start at sample `first`.
    void notePeaks(const std::int16_t* words, std::int64_t first, std::int64_t count);
    /// Makes room for `channels` × `frames` samples: reserved and empty, or (multi-channel)
    /// zeros; with `inPlace`, a reused buffer large enough may instead keep its old samples at
    /// the new size for the reader to overwrite every one. Mono: room for the chunk peaks too.
    void allocate(std::int64_t channels, std::int64_t frames, bool inPlace = false);
    /// True (after telling the user) when a filter with these values must be skipped.
    bool rejectFilter(double cutoffKHz, std::optional<double> q);

    FilterSettings filters_;
    FilterAlert* alert_;
    std::vector<float> soundData_;
    std::vector<float> chunkPeaks_;
    std::optional<audioHeader> header_;
    std::int64_t sampleCount_ = 0;
    std::int64_t channelCount_ = 0;
};

}  // namespace noctivox

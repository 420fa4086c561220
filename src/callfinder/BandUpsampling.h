#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "callfinder/BandSearch.h"
#include "callfinder/CallFinderParameters.h"
#include "measurements/CallMeasurements.h"

namespace noctivox {

/// Fewest samples a period at a band's upper edge that the finder's zero-crossing periods
/// follow well. Below it a constant-frequency call's periods take only two or three values,
/// the contour steps between them and the call breaks into pieces or is lost: a lesser
/// horseshoe bat at 105 kHz has 2.4 samples a period at 250 kHz. At 384 kHz (2.95 at the top
/// band's 130 kHz) and 500 kHz (3.85) the calls are measured whole, and a copy at twice those
/// rates, past the rates the finder's windows were made for, finds no more of them.
inline constexpr double kLeastSamplesPerPeriod = 2.5;

/// True when `band` is searched at twice the rate `samplesPerMs`: it is a band of
/// constant-frequency calls (SearchBand::shortestSweepMs above 0: the horseshoe bats' band)
/// and leaves fewer than kLeastSamplesPerPeriod samples a period at its upper edge. The
/// bands of sweeps are left at the recording's rate: their calls are found in the other
/// searches as well, and at twice the rate the middle band took rain and insects for calls
/// (bench/SensitivityEvaluation.cpp at 192 and 250 kHz).
bool needsTwiceTheRate(const SearchBand& band, std::int64_t samplesPerMs);

/// True when `call`, found in `band` searched at twice the rate, is shorter than the band's
/// SearchBand::shortestSweepMs, whatever its frequencies do. At twice the rate the band's
/// constant-frequency calls are followed whole, and what is left that short is a click or
/// a tonal pulse of a non-bat sound, which the recording's own rate did not follow either.
bool isShortPieceAtTwiceTheRate(const CallMeasurements& call, const SearchBand& band);

/// Half the length of the interpolation filter: taps on each side of an interpolated sample.
inline constexpr std::size_t kInterpolationTaps = 24;

/// Band-limited interpolation to twice the rate, in place: the first `length` samples of
/// `samples` (which holds at least 2 × `length`) become 2 × `length` samples, sample 2i the
/// former sample i and sample 2i + 1 the value half-way between, from a symmetric windowed-sinc
/// filter (kInterpolationTaps on each side, Kaiser window): no phase shift, so calls stay where
/// they were in time; it passes up to 0.45 of the former rate within 0.1 dB and holds the
/// mirror images above 0.55 of it 60 dB down. Samples beyond either end count as 0.
/// Arithmetic in 32-bit floats, in a fixed order: the same bits on every processor.
void upsampleTwiceInPlace(std::span<float> samples, std::size_t length);

/// The parameters of a search at twice the rate of `parameters`: rate, samples per ms (exactly
/// doubled, so that a band copy of a 250 kHz or a 256 kHz recording is searched at 500 or 512)
/// and ms per sample. The lengths the parameters hold in samples stay as they are, as at any
/// rate: the copy is searched as a recording made at that rate would be. "Auto" takes the
/// least distance between calls (`mincalldist`) at the rate searched, so it is doubled with
/// the rate (rescaleTimeLengths) and lasts as long in the copy as in the recording: the
/// merge then spaces the copy's calls as those of every other search.
CallFinderParameters atTwiceTheRate(const CallFinderParameters& parameters);

/// A call measured at twice the recording's rate as measured at the recording's own rate: its
/// positions and lengths in samples ("Startsample", "Sizesample") halved. Its times in ms and
/// frequencies in kHz stay as the finer copy gave them.
void toRecordingRate(CallMeasurements& call);

}  // namespace noctivox

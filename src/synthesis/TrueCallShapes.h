#pragma once

#include <optional>
#include <string>
#include <vector>

#include "synthesis/CallContour.h"
#include "synthesis/RecordingSynthesizer.h"
#include "synthesis/SpeciesTable.h"
#include "synthesis/SynthesisPlan.h"

namespace noctivox::synthesis {

/// One true call of a synthetic recording together with the frequency course it was rendered
/// with: what a call file written from the ground truth needs beyond the truth table's
/// start, end and peak frequency.
struct TrueCallShape {
    TrueCall call;             ///< the truth row, as in `SynthesizedRecording::calls`
    double toneStartMs = 0.0;  ///< start of the rendered tone, real time from the recording start
    CallContour contour;       ///< its frequency course over the whole tone

    /// The call's frequency (kHz) at `timeMs`, real time from the start of the recording
    /// (clamped to the tone).
    double frequencyAtKHz(double timeMs) const;
};

/// The shapes of the calls of `recording`, made by synthesizeRecording from `options` and
/// `table`, in the order of `recording.calls`. The calls are planned again from the same seed
/// and checked against the recording's truth, so a result is always the recording's own calls;
/// nothing (with `error` set) for a disturbance recording, which has no bat calls, or when the
/// plan does not reproduce the truth.
std::optional<std::vector<TrueCallShape>> trueCallShapes(
    const SynthesisOptions& options, const SynthesizedRecording& recording, std::string& error,
    const SpeciesTable& table = SpeciesTable::builtIn());

}  // namespace noctivox::synthesis

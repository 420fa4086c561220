#pragma once

#include <string>
#include <vector>

#include "synthesis/CallContour.h"

namespace noctivox::synthesis {

/// One row of the ground-truth table: a bat call or a disturbance element, in real time
/// (ms from the start of the recording) and real frequencies (kHz), whatever the recording's
/// time expansion.
struct TrueCall {
    double startMs = 0.0;
    double durationMs = 0.0;
    double startKHz = 0.0;
    double endKHz = 0.0;
    double peakKHz = 0.0;
    std::string label;       ///< leaf label ("pipistrellus", "Stoerung")
    std::string source;      ///< species or disturbance kind
    std::string callType;    ///< call type of the table row ("plip", "type 2", "gust")
    double amplitude = 0.0;  ///< full-scale amplitude at the element's maximum
};

/// What a planner produces: tonal elements still to be rendered (calls, echoes, syllables) and
/// the truth rows. Elements that are not tonal are rendered by their planner directly.
struct SynthesisPlan {
    std::vector<Tone> tones;
    std::vector<TrueCall> truth;
};

}  // namespace noctivox::synthesis

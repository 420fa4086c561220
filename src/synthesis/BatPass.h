#pragma once

#include <string_view>
#include <vector>

#include "synthesis/FieldRecording.h"
#include "synthesis/RandomSource.h"
#include "synthesis/SpeciesTable.h"
#include "synthesis/SynthesisPlan.h"

namespace noctivox::synthesis {

/// Plans the calls of one bat of one species flying past the microphone for
/// `durationSeconds`: the individual's own typical values drawn once from the table's ranges,
/// small call-to-call variation around them, the rhythm and alternation of its call types, a
/// level that rises and falls over the pass, and one or two echoes depending on the
/// situation. `rows` are the table rows of the species and situation (at least one);
/// `sampleRateHz` is the real-time rate. Appends calls and echoes to `plan.tones` and one
/// truth row per call to `plan.truth`.
///
/// Without `field` the levels are relative (the caller scales the loudest call to an SNR):
/// up to 15 dB quieter away from the pass's closest point, a harmonic at most 0.45 of the main
/// component. With `field` every call is received as the physics give it (receiveCall: the
/// bat's distance and angle at that moment, spreading, absorption, beam, microphone), in
/// full-scale amplitude, and the harmonic may be as strong as the fundamental or stronger
/// (long-eared bats).
void planBatPass(const std::vector<const CallTypeRow*>& rows, Situation situation,
                 std::string_view label, double durationSeconds, double sampleRateHz,
                 RandomSource& random, SynthesisPlan& plan,
                 const FieldConditions* field = nullptr);

}  // namespace noctivox::synthesis

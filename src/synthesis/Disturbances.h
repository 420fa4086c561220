#pragma once

#include <string>
#include <vector>

#include "synthesis/RandomSource.h"
#include "synthesis/SpeciesTable.h"
#include "synthesis/SynthesisPlan.h"

namespace noctivox::synthesis {

/// Plans and renders non-bat ultrasound for the label "Stoerung": one kind of disturbance
/// drawn by the rows' shares, and with some chance a second one. `kinds` are the table rows
/// labelled "Stoerung". Tonal elements (the conehead buzz, electronic tones, ranging bursts)
/// go to `plan.tones`; impulsive and noisy ones (stridulation, clicks, raindrops, wind,
/// rustling) are added to `buffer` (real-time samples at `sampleRateHz`) at once. Every element
/// gets a truth row labelled "Stoerung". Returns the kinds used, in the order drawn.
std::vector<std::string> synthesizeDisturbances(const std::vector<const CallTypeRow*>& kinds,
                                                double durationSeconds, double sampleRateHz,
                                                RandomSource& random, std::vector<float>& buffer,
                                                SynthesisPlan& plan);

}  // namespace noctivox::synthesis

#pragma once

#include <string_view>

namespace noctivox {

/// What a label of the model hierarchy stands for, for readers who know the bats but not the
/// models' codes: "pipistrellus" → "Pipistrellus pipistrellus", "bart" → "Myotis
/// mystacinus/brandtii", "Stoerung" → "disturbance"; a group label → its genus, or the group's
/// name where it spans several genera ("Nyctaloid"). Empty for "Spec", the no-result label and
/// any label the hierarchy does not have.
std::string_view scientificName(std::string_view label);

/// The genus/group label of the first stage a label falls under: "pipistrellus" →
/// "Pipistrellus", "bart" and "medium" → "Myotis", "Nycmi" and "noctula" → "Nyctaloid"; a
/// genus/group label is its own. Empty for labels the hierarchy does not have.
std::string_view genusLabelOf(std::string_view label);

}  // namespace noctivox

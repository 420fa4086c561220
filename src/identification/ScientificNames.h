#pragma once

#include <string>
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

/// The hierarchy label a reference library's label stands for, or empty when it is none the
/// hierarchy knows. Accepted: a label of the hierarchy as the models write it ("pipistrellus",
/// "Myotis", "bart"; case matters here, as "myotis" is the species and "Myotis" the genus), a
/// scientific name ("Pipistrellus pipistrellus", "Myotis brandtii" → "bart"), a six-letter code
/// of genus and species in any case ("Pippip", "MYONAT", "Eptser"), a genus with or without
/// "sp."/"spp."/"spec." ("Myotis sp." → "Myotis", "Nyctalus sp." → "Nyctalus"), the group
/// "Nyctaloid", and words for what is no bat ("Stoerung", "Störung", "noise", "insects" →
/// "Stoerung"). Spaces, underscores and case do not matter beyond the exact labels.
std::string_view hierarchyLabelForName(std::string_view name);

/// True for the labels that end a branch of both generations' hierarchies: the species, the
/// genera without species models and "Stoerung". The group labels ("Myotis", "Nyctaloid",
/// "Nyctalus", "medium", ...) are no leaves: rows with them train only the models above the
/// species.
bool isLeafLabel(std::string_view label);

}  // namespace noctivox

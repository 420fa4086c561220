#pragma once

#include <string_view>
#include <vector>

namespace noctivox {

/// A label the models of either generation can give, with the names a bat worker knows it by.
struct HierarchyLabel {
    /// As the models write it ("pipistrellus", "Myotis", "bart").
    std::string_view label;
    /// scientificName(label): "Pipistrellus pipistrellus", "Myotis mystacinus/brandtii".
    std::string_view scientificName;
    /// The English name: "Common pipistrelle", "Whiskered or Brandt's bat", "mouse-eared bats".
    std::string_view commonName;
};

/// Every label of both generations' hierarchies once, the genus/group labels first (in the
/// genus/group model's order), then the finer ones by scientific name.
const std::vector<HierarchyLabel>& hierarchyLabels();

/// The English name of a hierarchy label; empty for a label the hierarchy does not have.
std::string_view commonName(std::string_view label);

/// True when every word of `query` (split at spaces, compared without regard to ASCII case)
/// is part of the label, its scientific name or its common name: "pip" finds the
/// pipistrelles, "myotis bra" Brandt's bat, "noctule" the noctules. An empty query matches.
bool labelMatches(const HierarchyLabel& label, std::string_view query);

}  // namespace noctivox

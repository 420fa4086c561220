#pragma once

#include <string_view>
#include <vector>

namespace noctivox::synthesis {

/// A label the generator accepts: the labels of the classifier models, written exactly as the
/// models give them. A leaf label has its own call models in the call table; a group label
/// stands for several leaves, of which each recording gets one (chosen by the seed).
struct SynthesisLabel {
    std::string_view name;
    bool isGroup = false;
    std::vector<std::string_view> leaves;  ///< for a leaf: the label itself
    std::string_view description;
};

/// Every accepted label: the leaves first (in the order of the model hierarchy), then the
/// groups.
const std::vector<SynthesisLabel>& synthesisLabels();

/// The label named exactly `name` (case matters: "Myotis" is the genus, "myotis" the
/// greater mouse-eared bat), or null.
const SynthesisLabel* findSynthesisLabel(std::string_view name);

}  // namespace noctivox::synthesis

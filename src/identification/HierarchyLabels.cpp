/*
 * Builds the single list of labels the classifiers can give, each with its scientific and English
 * name, and tests its entries against a search text. The list is put together on first use from
 * the label lists in kPipelineModels, with the English names looked up in a constant table. Later
 * calls get the same list, and the search reads nothing but the entry handed to it.
 */
#include "identification/HierarchyLabels.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "identification/ClassifierModels.h"
#include "identification/ScientificNames.h"

namespace noctivox {

namespace {

// Labels are compared exactly, and case carries meaning: "Myotis" is the group, "myotis" one
// species in it, and both have an entry.
struct CommonName {
    std::string_view label;
    std::string_view name;
};

// The English names; a group label gets the plural of what it holds.
constexpr CommonName kCommonNames[] = {
    {"Barbastella", "Barbastelle"},
    {"Hypsugo", "Savi's pipistrelle"},
    {"Miniopterus", "Common bent-winged bat"},
    {"Myotis", "mouse-eared bats"},
    {"Nyctaloid", "noctules, serotines and parti-coloured bat"},
    {"Pipistrellus", "pipistrelles"},
    {"Plecotus", "long-eared bats"},
    {"Rhinolophus", "horseshoe bats"},
    {"Stoerung", "noise, insects, no bat"},
    {"Tadarida", "European free-tailed bat"},
    {"Nycmi", "Leisler's bat, serotine or parti-coloured bat"},
    {"nilssonii", "Northern bat"},
    {"noctula", "Common noctule"},
    {"Vespertilio", "Parti-coloured bat"},
    {"leisleri", "Leisler's bat"},
    {"serotinus", "Serotine"},
    {"Eptesicus", "serotines"},
    {"Nyctalus", "noctules"},
    {"bechsteinii", "Bechstein's bat"},
    {"dasycneme", "Pond bat"},
    {"emarginatus", "Geoffroy's bat"},
    {"medium", "medium-sized mouse-eared bats"},
    {"myotis", "Greater mouse-eared bat"},
    {"nattereri", "Natterer's bat"},
    {"alcathoe", "Alcathoe bat"},
    {"bart", "Whiskered or Brandt's bat"},
    {"daubentonii", "Daubenton's bat"},
    {"kuhli", "Kuhl's pipistrelle"},
    {"nathusii", "Nathusius' pipistrelle"},
    {"pipistrellus", "Common pipistrelle"},
    {"pygmaeus", "Soprano pipistrelle"},
};

// std::tolower is undefined for negative values other than EOF, so each byte passes through
// unsigned char first.
std::string lowered(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

}  // namespace

// Scans the table for an exact match. The view points at a string literal, so it stays valid for
// the whole process.
std::string_view commonName(std::string_view label) {
    for (const CommonName& entry : kCommonNames) {
        if (entry.label == label)
            return entry.name;
    }
    return {};
}

const std::vector<HierarchyLabel>& hierarchyLabels() {
    // A function-local static is initialised once even when several threads arrive together, so
    // the returned reference can be kept.
    static const std::vector<HierarchyLabel> labels = [] {
        std::vector<HierarchyLabel> genera;
        std::vector<HierarchyLabel> finer;
        // Looks in both lists, so a label that several models share is entered once, in the place
        // where the first of them put it.
        const auto known = [&](std::string_view label) {
            const auto same = [label](const HierarchyLabel& entry) { return entry.label == label; };
            return std::any_of(genera.begin(), genera.end(), same) ||
                   std::any_of(finer.begin(), finer.end(), same);
        };
        // The models' own label lists are the hierarchy: a label added to a model is offered
        // here without a second list to keep.
        for (const PipelineModel& model : kPipelineModels) {
            const bool group = std::find(std::begin(kGenusModels), std::end(kGenusModels),
                                         model.name) != std::end(kGenusModels);
            for (const std::string_view label : model.labels) {
                if (known(label))
                    continue;
                (group ? genera : finer)
                    .push_back({label, scientificName(label), commonName(label)});
            }
        }
        // Being stable, the sort leaves labels with equal scientific names in the order of the
        // models.
        std::stable_sort(finer.begin(), finer.end(),
                         [](const HierarchyLabel& a, const HierarchyLabel& b) {
                             return a.scientificName < b.scientificName;
                         });
        // Joined only after the sort, so the genus labels keep their model order at the front.
        genera.insert(genera.end(), finer.begin(), finer.end());
        return genera;
    }();
    return labels;
}

// Each word may match anywhere in any of the names, in any order: "bat pond" finds "dasycneme"
// through "Pond bat".
bool labelMatches(const HierarchyLabel& label, std::string_view query) {
    // The line breaks stop a word from matching across the end of one name and the start of the
    // next.
    const std::string haystack = lowered(label.label) + '\n' + lowered(label.scientificName) +
                                 '\n' + lowered(label.commonName);
    const std::string words = lowered(query);
    std::size_t start = 0;
    while (start < words.size()) {
        std::size_t end = words.find(' ', start);
        if (end == std::string::npos)
            end = words.size();
        // Neighbouring spaces give an empty word, which is skipped. In "pip  kuhl" with two
        // spaces, the words tried are 0 to 3 and 5 to 9.
        if (end > start && haystack.find(words.substr(start, end - start)) == std::string::npos)
            return false;
        // After the last word this is one past the size, which ends the loop too.
        start = end + 1;
    }
    return true;
}

}  // namespace noctivox

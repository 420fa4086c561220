/*
 * Holds the fixed catalogue of accepted labels and finds an entry by its exact name. The catalogue
 * is built on the first call and not changed afterwards, so references and pointers to its entries
 * stay valid for the rest of the run.
 */
#include "synthesis/SynthesisLabels.h"

namespace noctivox::synthesis {

// A leaf lists itself as its only member, so a caller can choose from `leaves` without asking
// whether the label is a group: "noctula" offers one name, "Nyctalus" two. Leaf names have to
// match the label column of the call table letter for letter, because rows are found by comparing
// them.
const std::vector<SynthesisLabel>& synthesisLabels() {
    // Groups overlap: "serotinus" belongs to Nyctaloid, Nycmi and Eptesicus, so a leaf does not
    // determine one group. Group members and descriptions are written out by hand, and a new leaf
    // has to be added to both wherever it belongs.
    static const std::vector<SynthesisLabel> labels = {
        {"noctula", false, {"noctula"}, "Nyctalus noctula"},
        {"leisleri", false, {"leisleri"}, "Nyctalus leisleri"},
        {"serotinus", false, {"serotinus"}, "Eptesicus serotinus"},
        {"nilssonii", false, {"nilssonii"}, "Eptesicus nilssonii"},
        {"Vespertilio", false, {"Vespertilio"}, "Vespertilio murinus"},
        {"myotis", false, {"myotis"}, "Myotis myotis"},
        {"nattereri", false, {"nattereri"}, "Myotis nattereri"},
        {"bechsteinii", false, {"bechsteinii"}, "Myotis bechsteinii"},
        {"emarginatus", false, {"emarginatus"}, "Myotis emarginatus"},
        {"dasycneme", false, {"dasycneme"}, "Myotis dasycneme"},
        {"daubentonii", false, {"daubentonii"}, "Myotis daubentonii"},
        {"bart", false, {"bart"}, "Myotis mystacinus / M. brandtii"},
        {"alcathoe", false, {"alcathoe"}, "Myotis alcathoe"},
        {"pipistrellus", false, {"pipistrellus"}, "Pipistrellus pipistrellus"},
        {"pygmaeus", false, {"pygmaeus"}, "Pipistrellus pygmaeus"},
        {"nathusii", false, {"nathusii"}, "Pipistrellus nathusii"},
        {"kuhli", false, {"kuhli"}, "Pipistrellus kuhlii"},
        {"Barbastella", false, {"Barbastella"}, "Barbastella barbastellus"},
        {"Rhinolophus",
         false,
         {"Rhinolophus"},
         "Rhinolophus ferrumequinum or R. hipposideros (one per recording, by seed)"},
        {"Plecotus",
         false,
         {"Plecotus"},
         "Plecotus auritus or P. austriacus (one per recording, by seed)"},
        {"Miniopterus", false, {"Miniopterus"}, "Miniopterus schreibersii"},
        {"Hypsugo", false, {"Hypsugo"}, "Hypsugo savii"},
        {"Tadarida", false, {"Tadarida"}, "Tadarida teniotis"},
        {"Stoerung",
         false,
         {"Stoerung"},
         "non-bat ultrasound: bush-crickets, rain, electronics, wind, rustling"},
        {"Nyctaloid",
         true,
         {"noctula", "leisleri", "serotinus", "nilssonii", "Vespertilio"},
         "one of noctula, leisleri, serotinus, nilssonii, Vespertilio"},
        {"Nycmi",
         true,
         {"leisleri", "serotinus", "Vespertilio"},
         "one of leisleri, serotinus, Vespertilio"},
        {"Nyctalus", true, {"noctula", "leisleri"}, "one of noctula, leisleri"},
        {"Eptesicus", true, {"serotinus", "nilssonii"}, "one of serotinus, nilssonii"},
        {"Myotis",
         true,
         {"myotis", "nattereri", "bechsteinii", "emarginatus", "dasycneme", "daubentonii", "bart",
          "alcathoe"},
         "one of the eight Myotis labels"},
        {"medium", true, {"daubentonii", "bart", "alcathoe"}, "one of daubentonii, bart, alcathoe"},
        {"Pipistrellus",
         true,
         {"pipistrellus", "pygmaeus", "nathusii", "kuhli"},
         "one of pipistrellus, pygmaeus, nathusii, kuhli"},
    };
    return labels;
}

// Searches from the front and tests case, so "Myotis" passes over the leaf "myotis" and reaches
// the group with eight leaves. The entry belongs to the catalogue and must not be deleted by the
// caller.
const SynthesisLabel* findSynthesisLabel(std::string_view name) {
    for (const SynthesisLabel& label : synthesisLabels()) {
        if (label.name == name)
            return &label;
    }
    return nullptr;
}

}  // namespace noctivox::synthesis

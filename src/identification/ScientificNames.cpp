#include "identification/ScientificNames.h"

namespace noctivox {

namespace {

struct LabelName {
    std::string_view label;
    std::string_view scientificName;
    std::string_view genusLabel;
};

// Every label the pipelines of both generations give, with the genus/group stage it lies under.
constexpr LabelName kLabelNames[] = {
    {"Barbastella", "Barbastella", "Barbastella"},
    {"Hypsugo", "Hypsugo", "Hypsugo"},
    {"Miniopterus", "Miniopterus", "Miniopterus"},
    {"Myotis", "Myotis", "Myotis"},
    {"Nyctaloid", "Nyctaloid", "Nyctaloid"},
    {"Pipistrellus", "Pipistrellus", "Pipistrellus"},
    {"Plecotus", "Plecotus", "Plecotus"},
    {"Rhinolophus", "Rhinolophus", "Rhinolophus"},
    {"Stoerung", "disturbance", "Stoerung"},
    {"Tadarida", "Tadarida", "Tadarida"},
    // Nyctaloid, classic: Nycmi (the medium-sized Nyctaloids) and the rest.
    {"Nycmi", "Nyctaloid", "Nyctaloid"},
    {"nilssonii", "Eptesicus nilssonii", "Nyctaloid"},
    {"noctula", "Nyctalus noctula", "Nyctaloid"},
    {"Vespertilio", "Vespertilio murinus", "Nyctaloid"},
    {"leisleri", "Nyctalus leisleri", "Nyctaloid"},
    {"serotinus", "Eptesicus serotinus", "Nyctaloid"},
    // Nyctaloid, 2024: by genus.
    {"Eptesicus", "Eptesicus", "Nyctaloid"},
    {"Nyctalus", "Nyctalus", "Nyctaloid"},
    // Myotis, and its medium-sized ones.
    {"bechsteinii", "Myotis bechsteinii", "Myotis"},
    {"dasycneme", "Myotis dasycneme", "Myotis"},
    {"emarginatus", "Myotis emarginatus", "Myotis"},
    {"medium", "Myotis", "Myotis"},
    {"myotis", "Myotis myotis", "Myotis"},
    {"nattereri", "Myotis nattereri", "Myotis"},
    {"alcathoe", "Myotis alcathoe", "Myotis"},
    {"bart", "Myotis mystacinus/brandtii", "Myotis"},
    {"daubentonii", "Myotis daubentonii", "Myotis"},
    // Pipistrellus.
    {"kuhli", "Pipistrellus kuhlii", "Pipistrellus"},
    {"nathusii", "Pipistrellus nathusii", "Pipistrellus"},
    {"pipistrellus", "Pipistrellus pipistrellus", "Pipistrellus"},
    {"pygmaeus", "Pipistrellus pygmaeus", "Pipistrellus"},
};

const LabelName* find(std::string_view label) {
    // Case matters: "Myotis" is the genus, "myotis" the greater mouse-eared bat.
    for (const LabelName& entry : kLabelNames) {
        if (entry.label == label)
            return &entry;
    }
    return nullptr;
}

}  // namespace

std::string_view scientificName(std::string_view label) {
    const LabelName* entry = find(label);
    return entry != nullptr ? entry->scientificName : std::string_view();
}

std::string_view genusLabelOf(std::string_view label) {
    const LabelName* entry = find(label);
    return entry != nullptr ? entry->genusLabel : std::string_view();
}

}  // namespace noctivox

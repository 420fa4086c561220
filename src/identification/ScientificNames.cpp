#include "identification/ScientificNames.h"

#include <cctype>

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

// The leaves: what the generator labels recordings with and what both hierarchies end in.
constexpr std::string_view kLeaves[] = {
    "noctula",      "leisleri",     "serotinus",   "nilssonii",   "Vespertilio", "myotis",
    "nattereri",    "bechsteinii",  "emarginatus", "dasycneme",   "daubentonii", "bart",
    "alcathoe",     "pipistrellus", "pygmaeus",    "nathusii",    "kuhli",       "Barbastella",
    "Rhinolophus",  "Plecotus",     "Miniopterus", "Hypsugo",     "Tadarida",    "Stoerung",
};

// The species of the hierarchy by their scientific names, with the label each stands for.
// Several species share a label where the models do not tell them apart (the horseshoe and
// long-eared bats, the whiskered and Brandt's bats); a species the models know only by its
// genus (Nyctalus lasiopterus) stands for the genus. The six-letter codes come from these.
struct SpeciesName {
    std::string_view genus;
    std::string_view species;
    std::string_view label;
};
constexpr SpeciesName kSpeciesNames[] = {
    {"nyctalus", "noctula", "noctula"},
    {"nyctalus", "leisleri", "leisleri"},
    {"nyctalus", "lasiopterus", "Nyctalus"},
    {"eptesicus", "serotinus", "serotinus"},
    {"eptesicus", "nilssonii", "nilssonii"},
    {"vespertilio", "murinus", "Vespertilio"},
    {"myotis", "myotis", "myotis"},
    {"myotis", "nattereri", "nattereri"},
    {"myotis", "bechsteinii", "bechsteinii"},
    {"myotis", "emarginatus", "emarginatus"},
    {"myotis", "dasycneme", "dasycneme"},
    {"myotis", "daubentonii", "daubentonii"},
    {"myotis", "mystacinus", "bart"},
    {"myotis", "brandtii", "bart"},
    {"myotis", "alcathoe", "alcathoe"},
    {"pipistrellus", "pipistrellus", "pipistrellus"},
    {"pipistrellus", "pygmaeus", "pygmaeus"},
    {"pipistrellus", "nathusii", "nathusii"},
    {"pipistrellus", "kuhlii", "kuhli"},
    {"barbastella", "barbastellus", "Barbastella"},
    {"rhinolophus", "ferrumequinum", "Rhinolophus"},
    {"rhinolophus", "hipposideros", "Rhinolophus"},
    {"rhinolophus", "euryale", "Rhinolophus"},
    {"rhinolophus", "blasii", "Rhinolophus"},
    {"rhinolophus", "mehelyi", "Rhinolophus"},
    {"plecotus", "auritus", "Plecotus"},
    {"plecotus", "austriacus", "Plecotus"},
    {"plecotus", "macrobullaris", "Plecotus"},
    {"miniopterus", "schreibersii", "Miniopterus"},
    {"hypsugo", "savii", "Hypsugo"},
    {"tadarida", "teniotis", "Tadarida"},
};

// Other names, written as the normalised text (lower case, single spaces, "sp." taken off).
struct OtherName {
    std::string_view name;
    std::string_view label;
};
constexpr OtherName kOtherNames[] = {
    // Genera and groups: without species, they train the genus/group models only.
    {"myotis", "Myotis"},
    {"pipistrellus", "Pipistrellus"},
    {"nyctalus", "Nyctalus"},
    {"eptesicus", "Eptesicus"},
    {"nyctaloid", "Nyctaloid"},
    {"nyctaloids", "Nyctaloid"},
    {"nyctaloide", "Nyctaloid"},
    {"barbastella", "Barbastella"},
    {"vespertilio", "Vespertilio"},
    {"rhinolophus", "Rhinolophus"},
    {"plecotus", "Plecotus"},
    {"miniopterus", "Miniopterus"},
    {"hypsugo", "Hypsugo"},
    {"tadarida", "Tadarida"},
    {"myotis mystacinus/brandtii", "bart"},
    {"myotis brandtii/mystacinus", "bart"},
    // What is no bat.
    {"stoerung", "Stoerung"},
    {"st\xc3\xb6rung", "Stoerung"},
    {"disturbance", "Stoerung"},
    {"noise", "Stoerung"},
    {"insect", "Stoerung"},
    {"insects", "Stoerung"},
    {"insekt", "Stoerung"},
    {"insekten", "Stoerung"},
    {"rain", "Stoerung"},
    {"regen", "Stoerung"},
};

// Lower case (ASCII letters; the bytes of other UTF-8 letters as they are), single spaces for
// runs of spaces, underscores and tabs, no surrounding space, and a trailing "sp.", "spp." or
// "spec." taken off.
std::string normalised(std::string_view name) {
    std::string text;
    for (const char c : name) {
        const bool blank = c == ' ' || c == '_' || c == '\t';
        if (blank) {
            if (!text.empty() && text.back() != ' ')
                text += ' ';
            continue;
        }
        text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!text.empty() && text.back() == ' ')
        text.pop_back();
    for (const std::string_view suffix : {" sp.", " sp", " spp.", " spp", " spec.", " spec"}) {
        if (text.size() > suffix.size() && text.ends_with(suffix)) {
            text.resize(text.size() - suffix.size());
            break;
        }
    }
    return text;
}

}  // namespace

std::string_view hierarchyLabelForName(std::string_view name) {
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\r'))
        name.remove_suffix(1);
    if (name.empty())
        return {};
    if (const LabelName* entry = find(name); entry != nullptr)
        return entry->label;
    const std::string text = normalised(name);
    for (const SpeciesName& species : kSpeciesNames) {
        if (text.size() == species.genus.size() + 1 + species.species.size() &&
            text.starts_with(species.genus) && text[species.genus.size()] == ' ' &&
            text.ends_with(species.species))
            return species.label;
        // "Pippip", "PIPPIP", "Pip pip": three letters of the genus and three of the species.
        const std::string code =
            std::string(species.genus.substr(0, 3)) + std::string(species.species.substr(0, 3));
        if (text == code || text == code.substr(0, 3) + " " + code.substr(3))
            return species.label;
    }
    for (const OtherName& other : kOtherNames) {
        if (text == other.name)
            return other.label;
    }
    return {};
}

bool isLeafLabel(std::string_view label) {
    for (const std::string_view leaf : kLeaves) {
        if (leaf == label)
            return true;
    }
    return false;
}

std::string_view scientificName(std::string_view label) {
    const LabelName* entry = find(label);
    return entry != nullptr ? entry->scientificName : std::string_view();
}

std::string_view genusLabelOf(std::string_view label) {
    const LabelName* entry = find(label);
    return entry != nullptr ? entry->genusLabel : std::string_view();
}

}  // namespace noctivox

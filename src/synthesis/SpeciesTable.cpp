/*
 * Turns the tab-separated call table into checked rows and answers which rows a label, a species
 * and a situation can draw on. Parsing goes line by line: the header maps column names to
 * positions, then each later line has its words and numbers converted and the finished row is
 * tested for plausibility. The first problem ends the parse with a message and no table. The
 * built-in table takes the same path once, on first use. Row queries hand out pointers into the
 * table's own storage, so they hold only while that table lives unchanged.
 */
#include "synthesis/SpeciesTable.h"

#include <array>
#include <cassert>
#include <charconv>
#include <map>
#include <utility>

#include "measurements/TabFields.h"

namespace noctivox::synthesis {

// A const object at namespace scope has internal linkage by default; `extern` is what lets this
// name refer to a definition in another source file.
extern const char* const kBuiltInSpeciesTable;

namespace {

std::optional<double> parseNumber(std::string_view text) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty())
        return std::nullopt;
    return value;
}

// Compares exactly, including case, so "fm" does not find "FM". The array length N is deduced,
// which lets one function serve all the name tables below.
template <typename Enum, std::size_t N>
std::optional<Enum> lookup(const std::array<std::pair<std::string_view, Enum>, N>& names,
                           std::string_view text) {
    for (const auto& [name, value] : names) {
        if (name == text)
            return value;
    }
    return std::nullopt;
}

// Read in both directions: by the parser from word to value, and by situationName from value to
// word.
constexpr std::array<std::pair<std::string_view, Situation>, 4> kSituations = {{
    {"open", Situation::Open},
    {"edge", Situation::Edge},
    {"clutter", Situation::Clutter},
    {"any", Situation::Any},
}};

// A shape without an entry here cannot be used in a table, since parse refuses words it does not
// find. The array length has to equal the number of entries: a surplus element would get an empty
// name, and an empty cell would then match it.
constexpr std::array<std::pair<std::string_view, CallShape>, 12> kShapes = {{
    {"FM", CallShape::FM},
    {"FM-QCF", CallShape::FMQCF},
    {"CF-FM", CallShape::CFFM},
    {"FM-QCF-FM", CallShape::FMQCFFM},
    {"echeme", CallShape::Echeme},
    {"buzz", CallShape::Buzz},
    {"clicks", CallShape::Clicks},
    {"raindrops", CallShape::Raindrops},
    {"ranging", CallShape::Ranging},
    {"tone", CallShape::Tone},
    {"wind", CallShape::Wind},
    {"rustle", CallShape::Rustle},
}};

constexpr std::array<std::pair<std::string_view, CallSequence>, 3> kSequences = {{
    {"single", CallSequence::Single},
    {"alternate", CallSequence::Alternate},
    {"mixed", CallSequence::Mixed},
}};

constexpr std::array<std::pair<std::string_view, CallRhythm>, 5> kRhythms = {{
    {"regular", CallRhythm::Regular},
    {"skipping", CallRhythm::Skipping},
    {"irregular", CallRhythm::Irregular},
    {"paired", CallRhythm::Paired},
    {"grouped", CallRhythm::Grouped},
}};

// Decides whether checkRow applies the head, tail and curve rules. A shape not named here is
// treated as a disturbance and skips them.
bool isBatShape(CallShape shape) {
    return shape == CallShape::FM || shape == CallShape::FMQCF || shape == CallShape::CFFM ||
           shape == CallShape::FMQCFFM;
}

// The columns a header must contain, in any order. Each name that parse asks for through its
// `cell` helper has to be listed, because the helper uses the search result without testing it.
constexpr std::array<std::string_view, 30> kColumns = {
    "label",       "species",    "situation",  "call",      "share",     "sequence",
    "shape",       "fstart_min", "fstart_max", "fend_min",  "fend_max",  "fpeak_min",
    "fpeak_max",   "dur_min",    "dur_max",    "ipi_min",   "ipi_max",   "head_min",
    "head_max",    "tail_min",   "tail_max",   "curve_min", "curve_max", "harmonic",
    "harmonic_db", "level_db",   "rhythm",     "estimated", "sources",   "notes"};

/// Checks what the generator relies on, so that a broken table is refused instead of producing
/// calls that run backwards or never end.
std::optional<std::string> checkRow(const CallTypeRow& row) {
    // The names are the column prefixes, so a message can point to the cell at fault, such as
    // "dur_min is above dur_max".
    const std::array<std::pair<std::string_view, const ParameterRange*>, 8> ranges = {{
        {"fstart", &row.startKHz},
        {"fend", &row.endKHz},
        {"fpeak", &row.peakKHz},
        {"dur", &row.durationMs},
        {"ipi", &row.intervalMs},
        {"head", &row.headShare},
        {"tail", &row.tailShare},
        {"curve", &row.curve},
    }};
    // Once this loop has passed, 0 <= min <= max holds for the eight ranges. The tests further
    // down rely on it and look at one end only: a positive min, for example, implies a positive
    // max.
    for (const auto& [name, range] : ranges) {
        if (range->min > range->max)
            return std::string(name) + "_min is above " + std::string(name) + "_max";
        if (range->min < 0.0)
            return std::string(name) + " is negative";
    }
    // A share of 1 is accepted and 0 is refused. Rows are judged one at a time, so the sum over a
    // species' call types plays no part.
    if (!(row.share > 0.0 && row.share <= 1.0))
        return "share must lie in (0, 1]";
    if (row.durationMs.min <= 0.0)
        return "dur must be positive";
    if (row.intervalMs.min <= 0.0)
        return "ipi must be positive";
    if (row.startKHz.min <= 0.0 || row.endKHz.min <= 0.0 || row.peakKHz.min <= 0.0) {
        return "frequencies must be positive";
    }
    // Disturbances use the same columns for their own elements, so the following rules on call
    // parts would not fit them.
    if (isBatShape(row.shape)) {
        // rowsFor returns rows marked `Any` for every situation, so a bat call marked that way
        // would turn up in open, edge and clutter alike.
        if (row.situation == Situation::Any)
            return "a bat call needs a situation";
        if (row.curve.min < 1.0)
            return "curve must be at least 1 (smooth knee)";
        if (row.headShare.max > 1.0)
            return "head share above 1";
        // The test above limits the maximum to 1, so a minimum of 1 pins the whole range to
        // exactly 1.
        if (row.shape == CallShape::FM && row.headShare.min != 1.0)
            return "an FM call is all head";
        if ((row.shape == CallShape::FMQCF || row.shape == CallShape::FMQCFFM ||
             row.shape == CallShape::CFFM) &&
            (row.headShare.min <= 0.0 || row.headShare.max >= 0.9)) {
            return "head share must lie in (0, 0.9)";
        }
        const bool hasTail = row.shape == CallShape::CFFM || row.shape == CallShape::FMQCFFM;
        // Takes the worst case of both ranges: maxima of 0.3 and 0.4 add up to 0.7 and leave at
        // least 0.3 of the call for the middle, while 0.5 and 0.4 add up to 0.9 and are refused.
        if (hasTail && (row.tailShare.min <= 0.0 || row.headShare.max + row.tailShare.max > 0.8)) {
            return "tail share must be positive and leave a middle part";
        }
        // Testing the maximum is enough, since the minimum lies between 0 and it.
        if (!hasTail && row.tailShare.max != 0.0)
            return "this shape has no tail";
    }
    // Zero passes because it stands for no harmonic. The two decibel values have no test, as
    // negative levels are normal there.
    if (row.harmonicFactor < 0.0)
        return "harmonic must not be negative";
    return std::nullopt;
}

}  // namespace

// The returned view refers to a string literal and stays valid for the whole run.
std::string_view situationName(Situation situation) {
    for (const auto& [name, value] : kSituations) {
        if (value == situation)
            return name;
    }
    return "any";
}

// Accepts "any" as well, so a caller that needs a real flight situation has to exclude it.
std::optional<Situation> situationFromName(std::string_view name) {
    return lookup(kSituations, name);
}

// A single bad row rejects the whole table; rows read before it are dropped. On success `error` is
// left as it was.
std::optional<SpeciesTable> SpeciesTable::parse(std::string_view text, std::string& error) {
    SpeciesTable table;
    // The keys are views into `text`, which is fine because the map does not outlive this call.
    // Columns with unknown names are stored but never asked for.
    std::map<std::string_view, std::size_t, std::less<>> columnIndex;
    std::size_t lineNumber = 0;
    std::size_t begin = 0;
    bool haveHeader = false;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        // A last line without a line break still counts: `end` becomes the text size, `begin`
        // moves one past it and the loop ends.
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(begin, end - begin);
        begin = end + 1;
        // Counted before blank lines are skipped, so the number in a message matches the line in
        // the file.
        ++lineNumber;
        // With Windows line ends the last header cell would otherwise read "notes\r" and be
        // reported as missing.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        const std::vector<std::string_view> cells = splitTabFields(line);
        if (!haveHeader) {
            for (std::size_t i = 0; i < cells.size(); ++i) columnIndex[cells[i]] = i;
            for (std::string_view column : kColumns) {
                if (columnIndex.find(column) == columnIndex.end()) {
                    error = "line 1: missing column \"" + std::string(column) + "\"";
                    return std::nullopt;
                }
            }
            haveHeader = true;
            continue;
        }
        const std::string where = "line " + std::to_string(lineNumber) + ": ";
        // A row may have fewer cells than the header; the absent ones read as empty. That is
        // harmless for "notes", but a numeric column then fails as not a number.
        auto cell = [&](std::string_view column) -> std::string_view {
            const std::size_t i = columnIndex.find(column)->second;
            return i < cells.size() ? cells[i] : std::string_view();
        };
        bool ok = true;
        // Keeps the message of the first bad number only and returns 0 as a placeholder, so the
        // row can be read to its end before `ok` is tested.
        auto number = [&](std::string_view column) -> double {
            const auto value = parseNumber(cell(column));
            if (!value && ok) {
                error = where + "column \"" + std::string(column) + "\" is not a number";
                ok = false;
            }
            return value.value_or(0.0);
        };
        auto range = [&](std::string_view prefix) {
            const std::string name(prefix);
            return ParameterRange{number(name + "_min"), number(name + "_max")};
        };

        CallTypeRow row;
        row.label = std::string(cell("label"));
        row.species = std::string(cell("species"));
        row.call = std::string(cell("call"));
        if (row.label.empty() || row.species.empty()) {
            error = where + "label and species must not be empty";
            return std::nullopt;
        }
        const auto situation = lookup(kSituations, cell("situation"));
        const auto shape = lookup(kShapes, cell("shape"));
        const auto sequence = lookup(kSequences, cell("sequence"));
        const auto rhythm = lookup(kRhythms, cell("rhythm"));
        if (!situation || !shape || !sequence || !rhythm) {
            error = where + "unknown situation, shape, sequence or rhythm";
            return std::nullopt;
        }
        row.situation = *situation;
        row.shape = *shape;
        row.sequence = *sequence;
        row.rhythm = *rhythm;
        row.share = number("share");
        row.startKHz = range("fstart");
        row.endKHz = range("fend");
        row.peakKHz = range("fpeak");
        row.durationMs = range("dur");
        row.intervalMs = range("ipi");
        row.headShare = range("head");
        row.tailShare = range("tail");
        row.curve = range("curve");
        row.harmonicFactor = number("harmonic");
        row.harmonicDb = number("harmonic_db");
        row.levelDb = number("level_db");
        row.estimated = std::string(cell("estimated"));
        row.sources = std::string(cell("sources"));
        row.notes = std::string(cell("notes"));
        // Has to come before checkRow. An unreadable "dur_min" leaves 0 in the row, and the check
        // would replace the true message with "dur must be positive".
        if (!ok)
            return std::nullopt;
        if (const auto problem = checkRow(row)) {
            error = where + *problem;
            return std::nullopt;
        }
        table.rows_.push_back(std::move(row));
    }
    // Reached without a header only if the text is empty or has nothing but blank lines. A header
    // with no rows under it gives a valid table without rows.
    if (!haveHeader) {
        error = "the table is empty";
        return std::nullopt;
    }
    return table;
}

const SpeciesTable& SpeciesTable::builtIn() {
    // The static is initialised once, even if several threads call at the same time. Where asserts
    // are disabled, a failed parse yields the empty table instead.
    static const SpeciesTable table = [] {
        std::string error;
        auto parsed = parse(kBuiltInSpeciesTable, error);
        assert(parsed && "the built-in call table must parse");
        return parsed ? std::move(*parsed) : SpeciesTable();
    }();
    return table;
}

// The order of first appearance matters: trueCallShapes picks from this list by a random index, so
// reordering the species of a label changes which one a seed selects.
std::vector<std::string> SpeciesTable::speciesOf(std::string_view label) const {
    std::vector<std::string> species;
    for (const CallTypeRow& row : rows_) {
        if (row.label != label)
            continue;
        bool known = false;
        for (const std::string& name : species) known = known || name == row.species;
        if (!known)
            species.push_back(row.species);
    }
    return species;
}

// An unknown label or species gives an empty list. Asking for `Any` itself returns only the rows
// marked `Any`.
std::vector<const CallTypeRow*> SpeciesTable::rowsFor(std::string_view label,
                                                      std::string_view species,
                                                      Situation situation) const {
    std::vector<const CallTypeRow*> result;
    for (const CallTypeRow& row : rows_) {
        if (row.label == label && row.species == species &&
            (row.situation == situation || row.situation == Situation::Any)) {
            result.push_back(&row);
        }
    }
    return result;
}

}  // namespace noctivox::synthesis

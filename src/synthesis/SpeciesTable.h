#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace noctivox::synthesis {

/// Flight situation of a synthetic bat: open space, edge space (along vegetation) or clutter.
/// `Any` marks table rows that do not depend on it (the disturbances).
enum class Situation { Open, Edge, Clutter, Any };

/// How the generator draws a call's frequency course and what the row's numbers mean.
/// Bat calls: `FM` a steep sweep from start to end; `FMQCF` an FM part ending in a knee and a
/// quasi-constant part (a pure QCF call is the same with a very short FM part); `CFFM` a short
/// rise into a long constant frequency and a terminal FM drop; `FMQCFFM` FM, a quasi-constant
/// middle and a terminal FM drop. The others are disturbances (see `DisturbanceSynthesizer`).
enum class CallShape {
    FM,
    FMQCF,
    CFFM,
    FMQCFFM,
    Echeme,
    Buzz,
    Clicks,
    Raindrops,
    Ranging,
    Tone,
    Wind,
    Rustle
};

/// How several call types of one species and situation follow each other.
enum class CallSequence { Single, Alternate, Mixed };

/// Timing of the calls: `Regular` small jitter; `Skipping` regular with left-out pulses;
/// `Irregular` large jitter; `Paired` short and long intervals alternate; `Grouped` calls in
/// groups separated by longer pauses.
enum class CallRhythm { Regular, Skipping, Irregular, Paired, Grouped };

/// A closed range of one parameter.
struct ParameterRange {
    double min = 0.0;
    double max = 0.0;
    /// The value at the fraction z (0 = min, 1 = max).
    double at(double z) const { return min + (max - min) * z; }
};

/// One row of the call table: one call type of one species in one situation.
/// Frequencies in kHz, durations and intervals in ms. For the disturbances the columns keep
/// their names but describe the disturbance's element (a syllable, a click, a burst).
struct CallTypeRow {
    std::string label;    ///< the leaf label ("pipistrellus", "Rhinolophus", "Stoerung")
    std::string species;  ///< scientific name, or the kind of disturbance
    Situation situation = Situation::Edge;
    std::string call;    ///< name of the call type ("plip", "type 1", "search")
    double share = 1.0;  ///< fraction of the calls of this type (weight of a disturbance kind)
    CallSequence sequence = CallSequence::Single;
    CallShape shape = CallShape::FM;
    ParameterRange startKHz;
    ParameterRange endKHz;
    ParameterRange peakKHz;
    ParameterRange durationMs;
    ParameterRange intervalMs;  ///< start-to-start interval (ipi)
    ParameterRange headShare;   ///< fraction of the call taken by the initial FM part
    ParameterRange tailShare;   ///< fraction taken by a terminal FM part
    ParameterRange curve;       ///< exponent of the FM parts (higher: steeper start, rounder knee)
    double harmonicFactor = 2.0;  ///< frequency multiple of the weaker harmonic; 0 for none
    double harmonicDb = -20.0;    ///< its level relative to the main component
    /// Level relative to the other call types of the species (or the other disturbance kinds):
    /// only differences within a recording count, since its loudest element sets the SNR.
    double levelDb = 0.0;
    CallRhythm rhythm = CallRhythm::Regular;
    std::string estimated;  ///< parameter groups chosen for this project where sources are silent
    std::string sources;
    std::string notes;
};

/// The call table: published call parameters per species and situation, with the gaps filled
/// (models/species.tsv, compiled into the library). Read-only after construction.
///
/// The file is tab-separated with a header line; columns are found by name. "label",
/// "species", "situation" (open, edge, clutter; any for disturbances), "call", "share",
/// "sequence" (single, alternate, mixed), "shape" (FM, FM-QCF, CF-FM, FM-QCF-FM, or a
/// disturbance kind), the ranges "fstart", "fend", "fpeak" (kHz), "dur", "ipi" (ms) as
/// NAME_min and NAME_max, the modelling ranges "head", "tail", "curve", then "harmonic",
/// "harmonic_db", "level_db", "rhythm", "estimated" (which of fstart, fend, fpeak, dur, ipi were
/// chosen for this project because the sources give none; "-" for none), "sources" (the
/// literature, cited in every row) and "notes". The modelling columns (head to level_db and
/// rhythm) are choices of this generator, not literature values.
class SpeciesTable {
  public:
    /// Parses the tab-separated table (header line with the column names, then one row per
    /// line). Returns nothing and sets `error` (with the line number) on a malformed table.
    static std::optional<SpeciesTable> parse(std::string_view text, std::string& error);
    /// The table shipped with the program. Empty only if the built-in text is broken, which the
    /// tests rule out.
    static const SpeciesTable& builtIn();

    const std::vector<CallTypeRow>& rows() const { return rows_; }
    /// The distinct species (or disturbance kinds) of a leaf label, in table order.
    std::vector<std::string> speciesOf(std::string_view label) const;
    /// The rows of one species of a label for a situation (rows marked `Any` always match).
    std::vector<const CallTypeRow*> rowsFor(std::string_view label, std::string_view species,
                                            Situation situation) const;

  private:
    std::vector<CallTypeRow> rows_;
};

/// "open", "edge", "clutter" (and "any") as text and back.
std::string_view situationName(Situation situation);
std::optional<Situation> situationFromName(std::string_view name);

}  // namespace noctivox::synthesis

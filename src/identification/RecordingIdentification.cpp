/*
 * Runs the classic or the 2024 classification pipeline over a recording's parameter rows and
 * gathers what it leaves behind into plain result structs. The public constructors turn their
 * input into prepared rows and delegate to the private one, which builds the chosen pipeline;
 * `run` then classifies and collects through one template that serves both pipeline types. The two
 * free functions at the end do this for one generation after the other on the same rows, settings
 * and models.
 */
#include "identification/RecordingIdentification.h"

#include <utility>
#include <variant>

#include "identification/CoreMLIdentifier.h"
#include "identification/CoreMLIdentifier2024.h"
#include "identification/IdentificationRow.h"

namespace noctivox {

// The variant holds one of the two pipelines. The header only declares this type, so code that
// creates or destroys it has to stand below this definition.
struct GenerationIdentifier::Pipeline {
    std::variant<CoreMLIdentifier, CoreMLIdentifier2024> generation;
};

namespace {

// Serves either pipeline through the members both offer. The order matters: `classify` comes first
// because the rows and the result tree read afterwards are its output, and the labels are copied
// out of the rows before the rows are freed.
template <typename Identifier>
GenerationIdentification collect(Identifier& pipeline, std::size_t callCount) {
    GenerationIdentification result;
    result.summary = pipeline.classify(true);
    result.discrimination.reserve(pipeline.noctivox2Data.size());
    for (const IdentificationRow& row : pipeline.noctivox2Data) result.discrimination.push_back(row);
    // The rows are read: they go before the tables are made, since the pipeline is run once.
    std::vector<IdentificationRow>().swap(pipeline.noctivox2Data);
    result.tables = recordingTables(pipeline.overallResults, callCount);
    result.modelErrors = pipeline.modelErrors();
    // An empty tree with a failed load: the genus/group model is the one that failed, since the
    // species models only run below its nodes.
    result.genusModelFailed =
        pipeline.overallResults.itemResults.empty() && !result.modelErrors.empty();
    return result;
}

}  // namespace

std::string_view toString(RowSource source) {
    switch (source) {
        case RowSource::ParameterFile:
            return "parameter file";
        case RowSource::CallFile:
            return "call file";
        case RowSource::CallFinder:
            return "call finder";
    }
    // Reached only by a value outside the enumerators; without it such a value would run off the
    // end of the function, which is undefined behaviour.
    return "call finder";
}

GenerationIdentifier::GenerationIdentifier(ModelGeneration generation,
                                           const std::vector<ParameterRow>& rows,
                                           const SettingsStore& settings,
                                           std::shared_ptr<const ModelSet> models)
    : GenerationIdentifier(generation, PreparedRows(identificationRows(rows)), settings,
                           std::move(models)) {}

GenerationIdentifier::GenerationIdentifier(ModelGeneration generation,
                                           const ParameterRowStore& rows,
                                           const SettingsStore& settings,
                                           std::shared_ptr<const ModelSet> models)
    : GenerationIdentifier(generation, identificationRows(rows), settings, std::move(models)) {}

// `callCount_` is taken in the initializer list, before the body moves `rows` into a pipeline.
GenerationIdentifier::GenerationIdentifier(ModelGeneration generation, PreparedRows rows,
                                           const SettingsStore& settings,
                                           std::shared_ptr<const ModelSet> models)
    : callCount_(rows.rows.size()) {
    // Without rows `pipeline_` stays null, which `run` answers with an empty identification, and
    // `models` is not used.
    if (rows.rows.empty())
        return;
    if (generation == ModelGeneration::Classic) {
        // The index builds the pipeline in place inside the variant, so it has to match the order
        // of the alternatives: 0 is CoreMLIdentifier, 1 is CoreMLIdentifier2024.
        pipeline_.reset(new Pipeline{std::variant<CoreMLIdentifier, CoreMLIdentifier2024>(
            std::in_place_index<0>, std::move(rows), settings, std::move(models))});
    } else {
        pipeline_.reset(new Pipeline{std::variant<CoreMLIdentifier, CoreMLIdentifier2024>(
            std::in_place_index<1>, std::move(rows), settings, std::move(models))});
    }
}

// Defaulted here and not in the header because deleting through the unique_ptr needs the complete
// `Pipeline`.
GenerationIdentifier::~GenerationIdentifier() = default;
GenerationIdentifier::GenerationIdentifier(GenerationIdentifier&&) noexcept = default;
GenerationIdentifier& GenerationIdentifier::operator=(GenerationIdentifier&&) noexcept = default;

GenerationIdentification GenerationIdentifier::run() {
    // Also true of an object that has been moved from.
    if (!pipeline_)
        return {};
    // `collect` empties the pipeline's rows, which is why `run` is meant for a single call.
    return std::visit([this](auto& pipeline) { return collect(pipeline, callCount_); },
                      pipeline_->generation);
}

RecordingIdentification identifyRecording(const std::vector<ParameterRow>& rows,
                                          const SettingsStore& settings,
                                          const std::shared_ptr<const ModelSet>& models) {
    RecordingIdentification result;
    result.callCount = rows.size();
    // Each pipeline is let go at the end of its statement, before the next copies the rows.
    result.classic =
        GenerationIdentifier(ModelGeneration::Classic, rows, settings, models).run();
    result.modern =
        GenerationIdentifier(ModelGeneration::Generation2024, rows, settings, models).run();
    return result;
}

RecordingIdentification identifyStoredRows(const ParameterRowStore& rows,
                                           const SettingsStore& settings,
                                           const std::shared_ptr<const ModelSet>& models) {
    RecordingIdentification result;
    result.callCount = rows.size();
    // Passing `models` copies the shared pointer, so the caller's stays valid for the second
    // generation. The temporary identifier, with its rows, is gone at the semicolon.
    result.classic = GenerationIdentifier(ModelGeneration::Classic, rows, settings, models).run();
    result.modern =
        GenerationIdentifier(ModelGeneration::Generation2024, rows, settings, models).run();
    return result;
}

}  // namespace noctivox

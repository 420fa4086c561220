// The classifier model loader on arbitrary file content: the model file check and its JSON
// reader, XGBoost reading what passed, the loader's own checks of features, objective, labels
// and outputs, then one prediction. Every load reads its file afresh.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "identification/ClassifierModel.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    noctivox::fuzz::silenceDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace noctivox;
    fuzz::writeScratchFile("GeneraWithBad.json", data, size);
    std::string error;
    const std::optional<ClassifierModel> model =
        ClassifierModel::load(fuzz::scratchFolder(), "GeneraWithBad", kGroupOutputs, &error);
    if (!model)
        return 0;

    FeatureVector features;
    features.fill(0.0);
    features[0] = std::numeric_limits<double>::quiet_NaN();
    features[1] = 50.0;
    const std::optional<ModelPrediction> prediction = model->predict(features);
    if (!prediction) {
        std::fprintf(stderr, "ModelLoaderFuzzer: a loaded model does not predict\n");
        std::abort();
    }
    if (prediction->classProbabilities().size() != model->labels().size() ||
        !prediction->probability(prediction->label())) {
        std::fprintf(stderr, "ModelLoaderFuzzer: the prediction does not match the labels\n");
        std::abort();
    }
    return 0;
}

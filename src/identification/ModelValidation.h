#pragma once

#include <cstddef>
#include <string>

#include "identification/ModelDocument.h"

namespace noctivox::modelfile {

/// Whether `document` is a model XGBoost may be trusted with (see checkedModel in
/// ModelFileCheck.h); the reason in `problem` when not.
bool checkModel(const Document& document, std::size_t featureCount, std::string& problem);

}  // namespace noctivox::modelfile

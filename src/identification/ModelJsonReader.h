#pragma once

#include <string>
#include <string_view>

#include "identification/ModelDocument.h"

namespace noctivox::modelfile {

/// Reads the JSON text of a model file into `document`, refusing what the two JSON readers
/// (this one and XGBoost's) might read differently: values nested too deep, keys repeated in
/// one object, whole numbers beyond 64 bits and numbers beyond the range of 32-bit floats.
/// False, with the reason in `problem`, for such a text and for one that is not JSON.
/// `text` must be shorter than 4 GiB (the document's positions are 32-bit).
bool readModelDocument(std::string_view text, Document& document, std::string& problem);

}  // namespace noctivox::modelfile

#pragma once

#include <string>

#include "identification/ModelDocument.h"

namespace noctivox::modelfile {

/// `document` in the binary form XGBoost reads besides JSON (UBJSON as XGBoost itself writes
/// it), with room reserved for `expectedSize` bytes.
std::string binaryModel(const Document& document, std::size_t expectedSize);

}  // namespace noctivox::modelfile

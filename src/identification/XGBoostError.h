#pragma once

#include <string>

namespace noctivox {

/// The first line of XGBoost's message for the call that failed last on this thread (the rest
/// is a call stack); "not enough memory" for an allocation that failed inside it.
std::string xgboostError();

}  // namespace noctivox

#include "identification/XGBoostError.h"

#include <xgboost/c_api.h>

namespace noctivox {

std::string xgboostError() {
    std::string text = XGBGetLastError();
    const auto newline = text.find('\n');
    if (newline != std::string::npos)
        text.erase(newline);
    // What XGBoost passes on of an allocation that failed inside it.
    if (text == "std::bad_alloc")
        return "not enough memory";
    return text;
}

}  // namespace noctivox

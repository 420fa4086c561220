#include "callfinder/CallFinderSensitivity.h"

namespace noctivox {

double thresholdForSensitivity(std::int64_t sensitivity) {
    switch (sensitivity) {
        case 0:
            return 0.0625;
        case 2:
            return 0.00390625;
        default:
            return 0.015625;
    }
}

}  // namespace noctivox

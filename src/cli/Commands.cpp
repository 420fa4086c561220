#include "cli/Commands.h"

namespace noctivox::cli {

const std::vector<Command>& commands() {
    static const std::vector<Command> all = {
    };
    return all;
}

}  // namespace noctivox::cli

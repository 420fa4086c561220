#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "settings/Diagnostics.h"

namespace noctivox::cli {

/// While it lives, the pipelines' remarks on summary rows they could not place (one for every
/// group below its limit: thousands in a run over held-out material) are left out of the
/// diagnostic lines, which go to `err`; afterwards every line goes to `err` again.
class QuietPipelines {
  public:
    explicit QuietPipelines(std::FILE* err) : err_(err) {
        setDiagnosticSink([err](std::string_view line) {
            if (line.rfind("We should add spec", 0) != 0)
                fmt::print(err, "{}\n", line);
        });
    }
    ~QuietPipelines() {
        setDiagnosticSink([err = err_](std::string_view line) { fmt::print(err, "{}\n", line); });
    }
    QuietPipelines(const QuietPipelines&) = delete;
    QuietPipelines& operator=(const QuietPipelines&) = delete;

  private:
    std::FILE* err_;
};

}  // namespace noctivox::cli

#pragma once

#include <string_view>

namespace noctivox {

/// Tells the user that a configured filter was skipped. The desktop application shows a modal
/// message box with one button; loading continues once it is dismissed.
class FilterAlert {
  public:
    virtual ~FilterAlert() = default;
    /// `message` is the short text ("Filter frequency too high"), `informative` the explanation.
    virtual void show(std::string_view message, std::string_view informative) = 0;
};

/// Where no user is present (command-line tool, tests): both texts as diagnostic lines.
class DiagnosticFilterAlert : public FilterAlert {
  public:
    void show(std::string_view message, std::string_view informative) override;
};

/// The shared DiagnosticFilterAlert, used when a container is given no alert.
FilterAlert& diagnosticFilterAlert();

}  // namespace noctivox

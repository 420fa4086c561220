#pragma once

#include <memory>
#include <optional>
#include <string>

#include "catalogue/URLItem.h"
#include "settings/SettingsStore.h"

namespace noctivox::cli {

/// One recording asked through the catalogue, as the user interface asks it, for one command:
/// the node, and a call search that notes whether the recording failed to load, so that an
/// absent answer can be told apart from a recording without calls.
class RecordingQuery {
  public:
    /// `settings` must outlive the query.
    RecordingQuery(const std::string& file, const SettingsStore& settings);

    URLItem& node() { return *node_; }
    /// The call finding driver, noting a failed load.
    const CallSearch& search() const { return search_; }

    /// Why the catalogue's answer was absent, in words for an error message; nothing when the
    /// call finder simply found no call (which is no error).
    std::optional<std::string> problem() const;

  private:
    std::string file_;
    std::shared_ptr<URLItem> node_;
    std::shared_ptr<bool> loadFailed_;
    CallSearch search_;
};

}  // namespace noctivox::cli

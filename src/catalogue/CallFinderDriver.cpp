#include <memory>

#include "callfinder/BatCallFinderManager.h"
#include "catalogue/URLItem.h"
#include "settings/Diagnostics.h"

namespace noctivox {

CallSearch callFinderDriver(const SettingsStore& settings, FilterAlert* alert) {
    return [&settings, alert](const std::filesystem::path& recording, DetectionLevel level,
                              double smooth) {
        // One driver per search: it keeps its container after the search, which the node does
        // not need; only the returned list is cached.
        const auto manager = std::make_shared<BatCallFinderManager>(settings, alert);
        CallSearchResult result = manager->findCalls(recording, level, smooth);
        for (const std::string& line : result.diagnostics) diagnosticLine(line);
        return result;
    };
}

}  // namespace noctivox

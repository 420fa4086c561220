#include <memory>

#include "callfinder/BatCallFinderManager.h"
#include "catalogue/URLItem.h"

namespace noctivox {

void reportSearchThreshold(const BatCallFinderManager& manager, SearchLevel& level) {
    if (const std::optional<double> used = manager.searchThreshold()) {
        level.threshold = *used;
        level.bands = describeSearchBands(manager.searchBands());
    }
}

CallSearch callFinderDriver(const SettingsStore& settings, FilterAlert* alert) {
    return [&settings, alert](const std::filesystem::path& recording, SearchLevel& level,
                              double smooth) {
        // One driver per search: it keeps its container after the search, which the node does
        // not need; only the returned list is cached.
        const auto manager = std::make_shared<BatCallFinderManager>(settings, alert);
        auto calls = manager->findCalls(recording, level.threshold, smooth);
        reportSearchThreshold(*manager, level);
        return calls;
    };
}

}  // namespace noctivox

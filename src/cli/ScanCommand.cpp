/*
 * Lists a folder of recordings as an indented tree. The folder is checked and scanned before the
 * first line is printed, so a failed scan leaves the output empty. The printing then walks down
 * the nodes recursively, parents before their children.
 */
#include <fmt/format.h>

#include <filesystem>
#include <span>
#include <string>

#include "catalogue/URLItem.h"
#include "cli/CliArguments.h"
#include "cli/Commands.h"

namespace noctivox::cli {

namespace {

// One line per node, as the sidebar shows it: two spaces per level, a slash after folders, the
// "csv" companion of a recording noted after its name.
void printTree(std::FILE* out, const URLItemList& items, int depth) {
    for (const std::shared_ptr<URLItem>& item : items) {
        // The indent is made first and the name appended to it: depth 2 gives four spaces.
        std::string line(static_cast<std::size_t>(depth) * 2, ' ');
        line += item->url.filename().string();
        if (item->isFolder)
            line += '/';
        if (item->urlForID)
            line += fmt::format("  (csv: {})", item->urlForID->filename().string());
        fmt::print(out, "{}\n", line);
        // An absent list ends the descent at this node. An empty one recurses but prints nothing.
        if (const std::optional<URLItemList> children = sortedRecordings(*item)) {
            printTree(out, *children, depth + 1);
        }
    }
}

}  // namespace

int runScan(CommandContext& context) {
    std::string error;
    const auto parsed = parseArguments(context.args, std::span<const OptionSpec>{}, error);
    if (!parsed) {
        fmt::print(context.err, "noctivox-cli scan: {}\n", error);
        return 1;
    }
    if (parsed->positional.size() != 1) {
        fmt::print(context.err, "Usage: noctivox-cli scan FOLDER\n");
        return 1;
    }
    const std::filesystem::path folder = parsed->positional.front();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        // The second lookup merely picks the wording, telling a file given by mistake from a path
        // that does not exist.
        fmt::print(context.err, "noctivox-cli scan: {}: {}\n", folder.string(),
                   std::filesystem::exists(folder, ec) ? "is not a folder" : "no such folder");
        return 1;
    }
    URLItemList items;
    // The list is filled through the reference, and the return value tells whether that worked. An
    // empty folder is no error unless the scan itself fails.
    if (!scanFolder(folder, items)) {
        fmt::print(context.err, "noctivox-cli scan: {}: the folder cannot be listed\n",
                   folder.string());
        return 1;
    }
    printTree(context.out, items, 0);
    return 0;
}

}  // namespace noctivox::cli

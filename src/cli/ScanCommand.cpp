#include <fmt/format.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "catalogue/URLItem.h"
#include "cli/CliArguments.h"
#include "cli/Commands.h"

namespace noctivox::cli {

namespace {

// A name as one unambiguous piece of a tree line: a line feed in a name would start a line of
// its own, and leading spaces would read as a deeper level. Backslash escapes (the backslash
// itself doubled) keep every other name as it is.
std::string escapedName(std::string_view name) {
    std::string text;
    text.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        switch (c) {
            case '\\':
                text += "\\\\";
                break;
            case '\n':
                text += "\\n";
                break;
            case '\r':
                text += "\\r";
                break;
            case '\t':
                text += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F || (c == ' ' && i == 0)) {
                    text += fmt::format("\\x{:02x}", c);
                } else {
                    text.push_back(static_cast<char>(c));
                }
        }
    }
    return text;
}

// One line per node, as the sidebar shows it: two spaces per level, a slash after folders, the
// "csv" companion of a recording noted after its name.
void printTree(std::FILE* out, const URLItemList& items, int depth) {
    for (const std::shared_ptr<URLItem>& item : items) {
        std::string line(static_cast<std::size_t>(depth) * 2, ' ');
        line += escapedName(item->url.filename().native());
        if (item->isFolder)
            line += '/';
        if (item->urlForID)
            line += fmt::format("  (csv: {})", escapedName(item->urlForID->filename().native()));
        fmt::print(out, "{}\n", line);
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

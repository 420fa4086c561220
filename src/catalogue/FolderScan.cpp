#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "catalogue/URLItem.h"
#include "settings/Diagnostics.h"

namespace noctivox {

namespace {

namespace fs = std::filesystem;

// Identifies a folder whatever path leads to it, so that a link back to a folder being scanned
// is recognised however it is spelled.
struct FolderIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderIdentity&) const = default;
};

std::optional<FolderIdentity> folderIdentity(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return std::nullopt;
    return FolderIdentity{info.st_dev, info.st_ino};
}

// Recorders write "WAV" as often as "wav": the extension is compared without regard to case,
// as the reader does.
bool isRecordingName(const fs::path& entry) {
    std::string extension = entry.extension().string();
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return extension == ".raw" || extension == ".wav";
}

bool isHidden(const fs::path& entry) {
    const std::string name = entry.filename().string();
    return !name.empty() && name.front() == '.';
}

// The visible entries of `folder` in name order, or absent (after the diagnostic line, with the
// reason in `error`) when the folder cannot be listed completely.
std::optional<std::vector<fs::path>> listFolder(const fs::path& folder, std::string& error) {
    std::error_code ec;
    std::vector<fs::path> entries;
    fs::directory_iterator it(folder, ec);
    const fs::directory_iterator end;
    while (!ec && it != end) {
        if (!isHidden(it->path()))
            entries.push_back(it->path());
        it.increment(ec);
    }
    if (ec) {
        error = ec.message();
        diagnosticLine("Error listing folder " + folder.string() + ": " + error);
        return std::nullopt;
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return fileNameLess(a, b); });
    return entries;
}

// Appends the nodes of `folder` to `items`. `ancestors` holds the folders on the path from the
// top of the scan down to and including `folder`.
// `listingError` receives the reason when `folder` cannot be listed.
bool scanInto(const fs::path& folder, std::vector<FolderIdentity>& ancestors,
              const std::function<void(std::shared_ptr<URLItem>)>& append,
              std::optional<std::string>* listingError = nullptr) {
    std::string error;
    const std::optional<std::vector<fs::path>> entries = listFolder(folder, error);
    if (!entries) {
        if (listingError != nullptr)
            *listingError = error;
        return false;
    }
    for (const fs::path& entry : *entries) {
        std::error_code ec;
        // The extension decides before the kind of entry: a folder named "x.raw" is taken for
        // a recording and not scanned.
        if (isRecordingName(entry)) {
            fs::path companion = entry;
            companion.replace_extension(".csv");
            std::optional<fs::path> urlForID;
            if (fs::exists(companion, ec))
                urlForID = companion;
            append(std::make_shared<URLItem>(entry, false, 0, urlForID));
            continue;
        }
        // fs::is_directory follows symbolic links, so a linked folder counts as a folder.
        if (!fs::is_directory(entry, ec))
            continue;
        auto node = std::make_shared<URLItem>(entry, true, 0);
        append(node);
        const std::optional<FolderIdentity> identity = folderIdentity(entry);
        if (identity &&
            std::find(ancestors.begin(), ancestors.end(), *identity) != ancestors.end()) {
            diagnosticLine("Not scanning " + entry.string() +
                           ": it leads back to a folder being scanned");
            continue;
        }
        if (identity)
            ancestors.push_back(*identity);
        URLItem& child = *node;
        scanInto(
            entry, ancestors,
            [&child](std::shared_ptr<URLItem> item) {
                if (!child.recordings)
                    child.recordings.emplace();
                child.recordings->push_back(std::move(item));
            },
            &child.listingError);
        if (identity)
            ancestors.pop_back();
    }
    return true;
}

}  // namespace

bool fileNameLess(const fs::path& a, const fs::path& b) {
    // std::string compares its characters as unsigned values, and the order of UTF-8 bytes is
    // the order of the code points they encode.
    return a.filename().native() < b.filename().native();
}

bool scanFolder(const fs::path& folder, URLItemList& items) {
    std::vector<FolderIdentity> ancestors;
    if (const std::optional<FolderIdentity> identity = folderIdentity(folder)) {
        ancestors.push_back(*identity);
    }
    return scanInto(folder, ancestors,
                    [&items](std::shared_ptr<URLItem> item) { items.push_back(std::move(item)); });
}

bool scanRecordings(URLItem& folder) {
    std::vector<FolderIdentity> ancestors;
    if (const std::optional<FolderIdentity> identity = folderIdentity(folder.url)) {
        ancestors.push_back(*identity);
    }
    return scanInto(
        folder.url, ancestors,
        [&folder](std::shared_ptr<URLItem> item) {
            if (!folder.recordings)
                folder.recordings.emplace();
            folder.recordings->push_back(std::move(item));
        },
        &folder.listingError);
}

std::optional<URLItemList> sortedRecordings(const URLItem& node) {
    if (!node.recordings)
        return std::nullopt;
    URLItemList sorted = *node.recordings;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const std::shared_ptr<URLItem>& a, const std::shared_ptr<URLItem>& b) {
                         return fileNameLess(a->url, b->url);
                     });
    return sorted;
}

}  // namespace noctivox

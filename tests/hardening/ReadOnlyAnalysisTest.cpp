// Analysing a folder must leave it exactly as it was: the tool reads recordings, call files and
// parameter files and writes only its own output elsewhere. Two witnesses: inotify, which sees
// every file opened for writing, created, changed or removed while the tool runs (even a
// temporary file removed again), and a snapshot of every entry's bytes, permissions and
// modification time before and after.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "HardeningSupport.h"
#include "TestModels.h"

namespace noctivox::hardening {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds kRunBound{600000};

/// What a folder entry looks like from outside; the folder's own entries count too.
struct EntryState {
    fs::file_type type = fs::file_type::none;
    fs::perms permissions = fs::perms::none;
    std::int64_t modifiedNs = 0;
    std::string content;  ///< a file's bytes, a link's target

    bool operator==(const EntryState&) const = default;
};

std::int64_t modificationNs(const fs::path& entry) {
    struct stat status {};
    if (::lstat(entry.c_str(), &status) != 0)
        throw std::runtime_error("cannot stat " + entry.string());
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
           status.st_mtim.tv_nsec;
}

std::map<std::string, EntryState> snapshot(const fs::path& folder) {
    std::map<std::string, EntryState> entries;
    const auto add = [&](const fs::path& entry) {
        const fs::file_status status = fs::symlink_status(entry);
        EntryState state;
        state.type = status.type();
        state.permissions = status.permissions();
        state.modifiedNs = modificationNs(entry);
        if (state.type == fs::file_type::regular)
            state.content = readFile(entry);
        if (state.type == fs::file_type::symlink)
            state.content = fs::read_symlink(entry).string();
        entries[fs::relative(entry, folder).string()] = std::move(state);
    };
    add(folder);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
        add(entry.path());
    return entries;
}

/// Watches every folder under (and including) `folder` for any change to it or its entries.
class ChangeWatch {
  public:
    explicit ChangeWatch(const fs::path& folder) : descriptor_(::inotify_init1(IN_NONBLOCK)) {
        if (descriptor_ < 0)
            throw std::runtime_error(std::string("inotify_init1: ") + std::strerror(errno));
        watch(folder);
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_directory() && !entry.is_symlink())
                watch(entry.path());
        }
    }
    ~ChangeWatch() { ::close(descriptor_); }
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    /// One line per event since the watch began ("04-plecotus.raw: closed after writing").
    std::vector<std::string> events() {
        std::vector<std::string> found;
        alignas(inotify_event) char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(descriptor_, buffer, sizeof buffer);
            if (got <= 0)
                break;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const fs::path where = folders_[event->wd] / (event->len > 0 ? event->name : "");
                found.push_back(where.string() + ": " + describe(event->mask));
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return found;
    }

  private:
    static constexpr std::uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE |
                                              IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM |
                                              IN_MOVED_TO | IN_MOVE_SELF;

    void watch(const fs::path& folder) {
        const int watch = ::inotify_add_watch(descriptor_, folder.c_str(), kChanges);
        if (watch < 0)
            throw std::runtime_error("inotify_add_watch " + folder.string() + ": " +
                                     std::strerror(errno));
        folders_[watch] = folder;
    }

    static std::string describe(std::uint32_t mask) {
        std::string text;
        const auto note = [&](std::uint32_t bit, const char* what) {
            if ((mask & bit) != 0)
                text += (text.empty() ? "" : ", ") + std::string(what);
        };
        note(IN_MODIFY, "written");
        note(IN_ATTRIB, "attributes changed");
        note(IN_CLOSE_WRITE, "closed after opening for writing");
        note(IN_CREATE, "created");
        note(IN_DELETE, "removed");
        note(IN_DELETE_SELF, "folder removed");
        note(IN_MOVED_FROM, "moved away");
        note(IN_MOVED_TO, "moved in");
        note(IN_MOVE_SELF, "folder moved");
        note(IN_Q_OVERFLOW, "too many events");
        return text;
    }

    int descriptor_;
    std::map<int, fs::path> folders_;
};

// The example night (recordings of both kinds, a call file, a parameter file, a csv companion,
// truth tables, notes) plus a recording cut off inside its header and a link to a recording, all
// analysed in one run.
TEST(ReadOnlyAnalysis, AnAnalysedFolderIsLeftByteForByteAsItWas) {
    testing::TemporaryFolder scratch;
    const fs::path night = scratch.path() / "night";
    const ProcessResult examples =
        runProcess({cliPath().string(), "examples", "--out", night.string()}, kRunBound);
    ASSERT_TRUE(examples.exitedWith(0)) << examples.describe() << "\n" << examples.errorText;
    const std::string wav = readFile(night / "village/09-serotinus.wav");
    writeFile(night / "village/damaged.wav", wav.substr(0, 30));
    fs::create_symlink(night / "pond/08-noctula.raw", night / "linked.raw");

    // Modification times far in the past: a file written again, even with the same bytes,
    // shows a new one.
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 10);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(night)) {
        if (entry.is_regular_file() && !entry.is_symlink())
            fs::last_write_time(entry.path(), past);
    }
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(night)) {
        if (entry.is_directory() && !entry.is_symlink())
            fs::last_write_time(entry.path(), past);
    }
    fs::last_write_time(night, past);
    const std::map<std::string, EntryState> before = snapshot(night);

    ChangeWatch watch(night);
    const fs::path out = scratch.path() / "out";
    const ProcessResult result =
        runProcess({cliPath().string(), "analyze", night.string(), "--out", out.string(), "--jobs",
                    "4", "--models", testModelsFolder().string()},
                   kRunBound);
    const std::vector<std::string> events = watch.events();

    // 2: the damaged recording could not be read.
    ASSERT_TRUE(result.exitedWith(2)) << result.describe() << "\n" << result.errorText;
    EXPECT_TRUE(events.empty()) << "while the tool ran:\n" << ::testing::PrintToString(events);
    const std::map<std::string, EntryState> after = snapshot(night);
    for (const auto& [name, state] : before) {
        const auto found = after.find(name);
        if (found == after.end()) {
            ADD_FAILURE() << name << " is gone";
        } else {
            EXPECT_TRUE(found->second.content == state.content) << name << ": other bytes";
            EXPECT_EQ(found->second.modifiedNs, state.modifiedNs) << name << ": modified";
            EXPECT_EQ(found->second.permissions, state.permissions) << name;
            EXPECT_EQ(found->second.type, state.type) << name;
        }
    }
    for (const auto& [name, state] : after) {
        if (before.find(name) == before.end())
            ADD_FAILURE() << name << " is new";
    }
    // The run really read the folder: 14 recordings and the link, one row each.
    EXPECT_EQ(lines(readFile(out / "recordings.csv")).size(), 16u);
}

}  // namespace
}  // namespace noctivox::hardening

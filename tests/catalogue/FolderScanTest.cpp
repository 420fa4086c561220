/*
 * Builds small folder trees on disk, scans them with scanFolder or scanRecordings and compares the
 * URLItem nodes with the expected order, nesting and companion files. The helpers names and
 * outline turn one level or a whole tree into plain strings, so most expectations read as
 * listings. Tests that touch the disk make their own TemporaryFolder and share no state. A
 * DiagnosticCapture has to exist before the scan whose messages it counts.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <unordered_set>

#include "CatalogueTestSupport.h"
#include "catalogue/URLItem.h"

namespace noctivox {
namespace {

namespace fs = std::filesystem;
using test::DiagnosticCapture;
using test::TemporaryFolder;

// Takes one level only and keeps the list's order, so a wrong order in the scan shows up in the
// comparison.
std::vector<std::string> names(const URLItemList& items) {
    std::vector<std::string> result;
    for (const auto& item : items) result.push_back(item->url.filename().string());
    return result;
}

// One line per node, two spaces per level, folders with a trailing slash: the tree at a glance.
void outline(const URLItemList& items, int depth, std::string& out) {
    for (const auto& item : items) {
        // A node at depth 2 is indented by four spaces.
        out += std::string(depth * 2, ' ') + item->url.filename().string() +
               (item->isFolder ? "/" : "") + "\n";
        // A node without a list gives no value here, which ends the recursion at recordings and at
        // empty folders alike.
        if (auto children = sortedRecordings(*item))
            outline(*children, depth + 1, out);
    }
}

std::string outline(const URLItemList& items) {
    std::string out;
    outline(items, 0, out);
    return out;
}

TEST(FolderScan, ListsRecordingsInCodePointOrderAndSkipsEverythingElse) {
    TemporaryFolder folder;
    // Eight of these sixteen names are recordings. Only the last extension counts, so B.raw.txt is
    // out, and f.WAVE is out because its extension is longer than wav.
    for (const char* name :
         {"b.wav", "A.raw", "c.WAV", "d.Wav", "E.RAW", "notes.txt", "a.raw", "A.fdCalls",
          "A.noctivox2", "A.csv", "B.raw.txt", "f.WAVE", "\xC3\xA9t\xC3\xA9.wav", "z.wav",
          ".hidden.wav", ".HIDDEN.WAV"}) {
        folder.write(name, "x");
    }
    // A hidden folder is left out whole: neither the folder nor the recording in it may become a
    // node.
    folder.write(".hiddenFolder/x.raw", "x");
    URLItemList items;
    ASSERT_TRUE(scanFolder(folder.path(), items));
    // Upper case before lower case, the accented name (U+00E9) after every ASCII name; the
    // extension counts whatever its case.
    EXPECT_EQ(names(items),
              (std::vector<std::string>{"A.raw", "E.RAW", "a.raw", "b.wav", "c.WAV", "d.Wav",
                                        "z.wav", "\xC3\xA9t\xC3\xA9.wav"}));
    for (const auto& item : items) {
        EXPECT_FALSE(item->isFolder);
        EXPECT_EQ(item->numberOfCalls, 0);
        EXPECT_FALSE(item->recordings.has_value());
        // The location is the scanned path plus the name, in the form the caller passed it.
        EXPECT_EQ(item->url.parent_path(), folder.path());
    }
}

TEST(FolderScan, NotesTheCsvCompanionOnlyWhenItExists) {
    TemporaryFolder folder;
    folder.write("x.raw", "x");
    folder.write("x.csv", "id");
    folder.write("y.wav", "x");
    folder.write("Z.WAV", "x");
    folder.write("Z.csv", "id");
    URLItemList items;
    ASSERT_TRUE(scanFolder(folder.path(), items));
    // Z comes before x and y in code point order, so the indexes below are Z.WAV, x.raw and y.wav.
    // The two csv files are no nodes of their own.
    ASSERT_EQ(items.size(), 3u);
    ASSERT_TRUE(items[0]->urlForID.has_value());
    EXPECT_EQ(*items[0]->urlForID, folder.path() / "Z.csv");
    // No Z.fdCalls was written: the location is derived from the recording's name and says nothing
    // about whether the file exists.
    EXPECT_EQ(items[0]->callFileLocation(), folder.path() / "Z.fdCalls");
    ASSERT_TRUE(items[1]->urlForID.has_value());
    EXPECT_EQ(*items[1]->urlForID, folder.path() / "x.csv");
    EXPECT_FALSE(items[2]->urlForID.has_value());
}

TEST(FolderScan, ScansSubFoldersDepthFirstInNameOrder) {
    TemporaryFolder folder;
    folder.write("b/d/deep.raw", "x");
    folder.write("b/c.wav", "x");
    folder.write("b/a.raw", "x");
    folder.write("a.wav", "x");
    folder.folder("empty");
    folder.write("onlyNotes/readme.txt", "x");
    folder.write("onlyNotes/.hidden.raw", "x");
    folder.folder("dir.raw");  // taken for a recording: the extension test comes first
    folder.write("dir.raw/inside.wav", "x");

    URLItemList items;
    ASSERT_TRUE(scanFolder(folder.path(), items));
    // The indexes used below follow the top level of this tree: 0 is a.wav, 1 is b, 2 is dir.raw,
    // 3 is empty and 4 is onlyNotes. The recording inside dir.raw must not appear.
    EXPECT_EQ(outline(items),
              "a.wav\n"
              "b/\n"
              "  a.raw\n"
              "  c.wav\n"
              "  d/\n"
              "    deep.raw\n"
              "dir.raw\n"
              "empty/\n"
              "onlyNotes/\n");
    // Empty folders, and folders holding only skipped files, have no list at all.
    EXPECT_FALSE(items[3]->recordings.has_value());
    EXPECT_FALSE(items[4]->recordings.has_value());
    EXPECT_FALSE(items[2]->isFolder);
    // The scan order is already the name order; sortedRecordings keeps it.
    EXPECT_EQ(names(*items[1]->recordings), names(*sortedRecordings(*items[1])));
}

TEST(FolderScan, ScanRecordingsAppendsToAFolderNodeAndSortedRecordingsSorts) {
    TemporaryFolder folder;
    folder.write("sub/b.raw", "x");
    folder.write("sub/a.raw", "x");
    URLItem node(folder.path() / "sub", true);
    // A folder node made by hand has no list, which is different from an empty one, until
    // scanRecordings fills it.
    EXPECT_FALSE(sortedRecordings(node).has_value());
    ASSERT_TRUE(scanRecordings(node));
    EXPECT_EQ(names(*node.recordings), (std::vector<std::string>{"a.raw", "b.raw"}));

    // None of these three files exists on disk, so the sorting can rest on the locations alone.
    URLItem handMade(folder.path(), true, 0, std::nullopt,
                     URLItemList{std::make_shared<URLItem>(folder.path() / "b.wav", false),
                                 std::make_shared<URLItem>(folder.path() / "B.wav", false),
                                 std::make_shared<URLItem>(folder.path() / "a.wav", false)});
    EXPECT_EQ(names(*sortedRecordings(handMade)),
              (std::vector<std::string>{"B.wav", "a.wav", "b.wav"}));
    // The node's own list keeps its order b, B, a: sortedRecordings works on a copy.
    EXPECT_EQ(names(*handMade.recordings), (std::vector<std::string>{"b.wav", "B.wav", "a.wav"}));
}

TEST(FolderScan, NodesAreEqualAndHashAlikeByLocation) {
    const auto a = std::make_shared<URLItem>("/data/night1/x.raw", false);
    // Differs from the first node only in its csv companion, which must count neither for equality
    // nor for the hash.
    const auto b = std::make_shared<URLItem>("/data/night1/x.raw", false, 0, "/data/night1/x.csv");
    const auto c = std::make_shared<URLItem>("/data/night1/y.raw", false);
    EXPECT_NE(a.get(), b.get());
    EXPECT_TRUE(*a == *b);
    EXPECT_FALSE(*a == *c);
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_EQ(std::hash<URLItem>{}(*a), std::hash<URLItem>{}(*b));

    // The two functors look through the pointers. With the default ones for shared_ptr the
    // addresses would be compared and the set would hold three nodes.
    std::unordered_set<std::shared_ptr<URLItem>, URLItemHash, URLItemEqual> set{a, b, c};
    EXPECT_EQ(set.size(), 2u);
    // A freshly made node finds the stored one, since only the location matters.
    EXPECT_TRUE(set.count(std::make_shared<URLItem>("/data/night1/y.raw", false)));
}

TEST(FolderScan, FollowsSymbolicLinksWithoutLoopingForever) {
    TemporaryFolder folder;
    // The link targets lie beside the scanned folder, not in it, so real.raw can be reached only
    // through a link.
    const fs::path elsewhere = folder.write("elsewhere/real.raw", "x").parent_path();
    folder.write("top/own.wav", "x");
    const fs::path top = folder.path() / "top";
    fs::create_symlink(folder.path() / "elsewhere/real.raw", top / "linked.raw");
    fs::create_symlink(elsewhere, top / "linkedFolder");
    fs::create_symlink(top, top / "loop");                            // back to the top
    fs::create_symlink(folder.path() / "missing", top / "dangling");  // points nowhere
    folder.folder("top/sub");
    fs::create_symlink(top / "sub", top / "sub/self");  // back to its own folder

    DiagnosticCapture diagnostics;
    URLItemList items;
    // The scan starts at top and not at the temporary folder, so elsewhere is no node by itself.
    ASSERT_TRUE(scanFolder(top, items));
    EXPECT_EQ(outline(items),
              "linked.raw\n"
              "linkedFolder/\n"
              "  real.raw\n"
              "loop/\n"
              "own.wav\n"
              "sub/\n"
              "  self/\n");
    // Index 2 is loop: it stays in the tree as a folder but gets no list. The dangling link has no
    // node at all.
    EXPECT_FALSE(items[2]->recordings.has_value());
    EXPECT_EQ(diagnostics.lines.size(), 2u);
}

// Scans a folder whose middle sub-folder cannot be listed; true when the other two are scanned
// and one diagnostic line names the unreadable one.
bool unreadableFolderIsSkipped(const fs::path& root) {
    DiagnosticCapture diagnostics;
    URLItemList items;
    // The size is checked before the three indexes below are used.
    if (!scanFolder(root, items) || items.size() != 3)
        return false;
    // The caller must have made the folders a, b and c under root: name order then puts the
    // unreadable b at index 1.
    return items[0]->recordings && !items[1]->recordings && items[2]->recordings &&
           diagnostics.lines.size() == 1 &&
           diagnostics.lines[0].find((root / "b").string()) != std::string::npos;
}

TEST(FolderScan, AnUnreadableFolderStaysEmptyAndTheScanGoesOn) {
    TemporaryFolder folder;
    folder.write("a/x.raw", "x");
    folder.write("b/secret.raw", "x");
    folder.write("c/y.raw", "x");
    // The empty name stands for the temporary folder itself. mkdtemp makes it accessible to its
    // owner alone, so another user could not even reach a and c without this.
    for (const char* name : {"", "a", "c"}) {
        fs::permissions(folder.path() / name, fs::perms::owner_all | fs::perms::group_read |
                                                  fs::perms::group_exec | fs::perms::others_read |
                                                  fs::perms::others_exec);
    }
    fs::permissions(folder.path() / "b", fs::perms::none);
    if (::geteuid() != 0) {
        EXPECT_TRUE(unreadableFolderIsSkipped(folder.path()));
        return;
    }
    // Permissions do not restrict the superuser: scan as "nobody" in a child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The group goes first, because a process that has given up the superuser's id may no longer
    // change its group. Exit code 0 means the helper returned true, 1 that it returned false and 2
    // that the ids could not be changed.
    EXPECT_EXIT(
        {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                std::_Exit(2);
            std::_Exit(unreadableFolderIsSkipped(folder.path()) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(FolderScan, AFolderThatCannotBeListedAddsNothing) {
    TemporaryFolder folder;
    DiagnosticCapture diagnostics;
    URLItemList items;
    EXPECT_FALSE(scanFolder(folder.path() / "vanished", items));
    EXPECT_TRUE(items.empty());
    ASSERT_EQ(diagnostics.lines.size(), 1u);
    EXPECT_NE(diagnostics.lines[0].find("vanished"), std::string::npos);

    // The node claims to be a folder while its location is a plain file. The scan fails and leaves
    // the list unset instead of making it empty.
    URLItem node(folder.write("plain.txt", "x"), true);
    EXPECT_FALSE(scanRecordings(node));
    EXPECT_FALSE(node.recordings.has_value());
}

}  // namespace
}  // namespace noctivox

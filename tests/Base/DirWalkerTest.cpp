/*
 * Builds small folder trees on disk, walks them and checks the counters and the reported entries,
 * partly against the find tool. The callback gets an entry with its path and depth and returns
 * whether to go on; the counters are read from the walker afterwards. Other tests cover links,
 * which are counted but not entered, and tree deletion, which must spare a link's target. The last
 * test redirects the application data folder, a process-wide change it undoes before it ends.
 */
#include "Base/File/VDirWalker.h"

#include "Base/Container/VVariantList.h"
#include "Base/Path/VPath.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// File f<i> in folder d<f> has i * 10 + f bytes, so d0/f0 is empty. Below the top level a folder
// gets 2 folders of 2 files whatever the arguments were: (root, 3, 4, 3) makes 3 + 6 + 12 = 21
// folders and 12 + 12 + 24 = 48 files. A failed ASSERT leaves just the current call, not the
// calling test.
void MakeTree(const std::string& root, int folders, int filesPerFolder, int depth) {
    for (int f = 0; f < folders; ++f) {
        std::string dir = root + "/d" + std::to_string(f);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        for (int i = 0; i < filesPerFolder; ++i)
            ASSERT_TRUE(
                vtest::WriteFile(dir + "/f" + std::to_string(i), std::string(size_t(i * 10 + f), 'x')));
        if (depth > 1) MakeTree(dir, 2, 2, depth - 1);
    }
}

struct Seen {
    std::vector<std::string> paths;
    std::vector<int> depths;
};

// Returns true so that the walk goes on. The user pointer handed to Walk must be a Seen.
bool Record(const VDirEntry& e, void* user) {
    auto* s = static_cast<Seen*>(user);
    s->paths.push_back(e.path);
    s->depths.push_back(e.depth);
    return true;
}

TEST(DirWalker, CountsAndEntriesAgreeWithFind) {
    VTEST_REQUIRE_TOOL("find");
    vtest::TempDir dir;
    MakeTree(dir.Path(), 3, 4, 3);
    ASSERT_TRUE(vtest::WriteFile(dir.File(".hidden"), "h"));
    VDirWalker walker;
    Seen seen;
    ASSERT_TRUE(walker.Walk(dir.Path().c_str(), Record, &seen));
    auto lines = [](const vtest::ToolResult& r) {
        // A multiset keeps repeats, so an entry reported twice shows up, and equal file sizes are
        // all added to the total.
        std::multiset<std::string> out;
        std::istringstream in(std::string(r.out.begin(), r.out.end()));
        for (std::string l; std::getline(in, l);) out.insert(l);
        return out;
    };
    auto files = lines(vtest::RunTool({"find", dir.Path(), "-mindepth", "1", "-type", "f"}));
    auto folders = lines(vtest::RunTool({"find", dir.Path(), "-mindepth", "1", "-type", "d"}));
    auto sizes = vtest::RunTool({"find", dir.Path(), "-mindepth", "1", "-type", "f", "-printf", "%s\n"});
    int64_t total = 0;
    for (const std::string& s : lines(sizes)) total += std::stoll(s);
    EXPECT_EQ(walker.files, int64_t(files.size()));
    EXPECT_EQ(walker.dirs, int64_t(folders.size()));
    EXPECT_EQ(walker.bytes, total);
    std::multiset<std::string> all(files);
    all.insert(folders.begin(), folders.end());
    EXPECT_EQ(std::multiset<std::string>(seen.paths.begin(), seen.paths.end()), all);
    EXPECT_EQ(walker.errors, 0);

    // Depth-first: every entry's parent folder was reported before it.
    std::set<std::string> reported;
    for (const std::string& p : seen.paths) {
        const std::string parent = p.substr(0, p.rfind('/'));
        EXPECT_TRUE(parent == dir.Path() || reported.count(parent)) << p;
        reported.insert(p);
    }

    VDirWalker shallow;
    shallow.SetMaxDepth(1);
    shallow.SetSkipHidden(true);
    Seen top;
    ASSERT_TRUE(shallow.Walk(dir.Path().c_str(), Record, &top));
    // d0, d1 and d2 remain: .hidden is skipped and the other entries lie deeper than 1.
    EXPECT_EQ(top.paths.size(), 3u);
    for (int d : top.depths) EXPECT_EQ(d, 1);
}

TEST(DirWalker, EmptyMissingAndStopped) {
    vtest::TempDir dir;
    VDirWalker walker;
    EXPECT_TRUE(walker.Walk(dir.Path().c_str(), nullptr, nullptr));
    EXPECT_EQ(walker.files + walker.dirs + walker.errors, 0);
    EXPECT_FALSE(walker.Walk(dir.File("missing").c_str(), nullptr, nullptr));
    EXPECT_EQ(walker.errors, 1);
    EXPECT_FALSE(walker.Walk("", nullptr, nullptr));
    MakeTree(dir.Path(), 2, 3, 1);
    int calls = 0;
    // The callback answers false on its third call, which ends the walk and makes Walk return
    // false. The entry that stopped it is still counted: 3 of the 8 in the tree.
    EXPECT_FALSE(walker.Walk(
        dir.Path().c_str(), [](const VDirEntry&, void* user) { return ++*static_cast<int*>(user) < 3; },
        &calls));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(walker.files + walker.dirs, 3);
}

TEST(DirWalker, LinksAreReportedNotEntered) {
    vtest::TempDir dir, outside;
    ASSERT_TRUE(vtest::WriteFile(outside.File("keep"), "precious"));
    ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside.Path().c_str(), dir.File("sub/link").c_str()), 0);
    ASSERT_EQ(symlink(outside.File("keep").c_str(), dir.File("filelink").c_str()), 0);
    VDirWalker walker;
    Seen seen;
    ASSERT_TRUE(walker.Walk(dir.Path().c_str(), Record, &seen));
    // The link to a folder is counted here and among dirs; the link to a file counts as a file and
    // not here.
    EXPECT_EQ(walker.linksNotFollowed, 1);
    EXPECT_EQ(walker.dirs, 2);  // sub and the link to a folder
    EXPECT_EQ(walker.files, 1);
    VVariantList* list = VVariantList::Create(4);
    ASSERT_NE(list, nullptr);
    VDirWalker collect;
    collect.SetMaxDepth(1);
    ASSERT_TRUE(collect.Walk(dir.File("sub").c_str(), VCollectTreeEntry, list));
    ASSERT_EQ(VVariantList::Count(list), 1);
    // The collected text is a type mark and the entry's name; the link is marked L although it
    // leads to a folder.
    EXPECT_STREQ(VVariantList::GetString(list, 0).Data(), "L:link");
    VVariantList::Release(list);

    VRemoveTree(VString(dir.Path().c_str()));
    EXPECT_NE(access(dir.Path().c_str(), F_OK), 0);
    vtest::Bytes kept;
    ASSERT_TRUE(vtest::ReadFile(outside.File("keep"), kept));
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "precious");
}

TEST(DirWalker, LinkPlantedDuringDeleteIsNotFollowed) {
    // A folder swapped for a link while the tree is being deleted: the link goes, its target stays.
    vtest::TempDir outside;
    ASSERT_TRUE(vtest::WriteFile(outside.File("keep"), "precious"));
    for (int round = 0; round < 10; ++round) {
        vtest::TempDir dir;
        MakeTree(dir.Path(), 6, 30, 2);
        std::thread swapper([&] {
            for (int i = 0; i < 6; ++i) {
                const std::string victim = dir.File("d" + std::to_string(i));
                const std::string aside = victim + ".aside";
                // rename fails if the delete has already taken the folder, and then no link is
                // planted. A planted link takes a name that the delete may already have seen as a
                // real folder.
                if (rename(victim.c_str(), aside.c_str()) == 0)
                    (void)symlink(outside.Path().c_str(), victim.c_str());
            }
        });
        VRemoveTree(VString(dir.Path().c_str()));
        swapper.join();
        // A folder renamed aside behind the first pass can survive it; with the swapper joined,
        // this pass runs undisturbed.
        VRemoveTree(VString(dir.Path().c_str()));
        vtest::Bytes kept;
        ASSERT_TRUE(vtest::ReadFile(outside.File("keep"), kept)) << "round " << round;
    }
}

TEST(SelfTestData, EnterAndLeave) {
    const std::string before = VGetAppDataDir().Data();
    VString root = VSelfTestEnterAppData("my app!");
    ASSERT_FALSE(root.IsEmpty());
    const std::string leaf = VPathFileName(root).Data();
    // The space and the exclamation mark each become an underscore, hence the double one before
    // selftest; the process id and 8 more characters follow.
    const std::string prefix = "my_app__selftest_" + std::to_string(getpid()) + "_";
    ASSERT_EQ(leaf.substr(0, prefix.size()), prefix);
    EXPECT_EQ(leaf.size(), prefix.size() + 8);
    EXPECT_EQ(std::string(VGetAppDataDir().Data()), root.Data());
    EXPECT_EQ(std::string(VGetLocalAppDataDir().Data()), root.Data());
    // Entering again while inside returns the current root and ignores the new name.
    EXPECT_EQ(std::string(VSelfTestEnterAppData("other").Data()), root.Data());
    struct stat st;
    ASSERT_EQ(lstat(root.Data(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(vtest::WriteFile(std::string(root.Data()) + "/x.json", "{}"));
    EXPECT_TRUE(VSelfTestLeaveAppData());
    EXPECT_NE(access(root.Data(), F_OK), 0);
    EXPECT_EQ(std::string(VGetAppDataDir().Data()), before);
    // Leaving when not inside counts as success.
    EXPECT_TRUE(VSelfTestLeaveAppData());
    VString plain = VSelfTestEnterAppData(nullptr);
    // A null name falls back to app; app_selftest_ is 13 characters long.
    EXPECT_EQ(std::string(VPathFileName(plain).Data()).substr(0, 13), "app_selftest_");
    EXPECT_TRUE(VSelfTestLeaveAppData());
}

}  // namespace

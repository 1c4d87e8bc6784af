#include "Base/Memory/VMemory.h"
#include "Base/Platform/VSysFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string ReadAll(const std::string& path) {
    vtest::Bytes b;
    if (!vtest::ReadFile(path, b)) return "<missing>";
    return std::string(b.begin(), b.end());
}

// A temporary tree: a file, a folder, a link to each and a dangling link.
class StatTree : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vtest::WriteFile(dir.File("file"), std::string("12345")));
        ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0755), 0);
        ASSERT_EQ(symlink("file", dir.File("link-to-file").c_str()), 0);
        ASSERT_EQ(symlink("folder", dir.File("link-to-folder").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", dir.File("dangling").c_str()), 0);
        ASSERT_TRUE(vtest::WriteFile(dir.File(".hidden"), std::string("x")));
    }
    vtest::TempDir dir;
};

struct StatRow {
    const char* name;
    bool statOk;
    uint8_t statDir, statFile;
    bool lstatOk;
    uint8_t lstatDir, lstatFile, lstatLink;
    bool isLink;
};

TEST_F(StatTree, StatAndLStatTable) {
    const StatRow rows[] = {
        // name              stat  dir file  lstat dir file link  IsLink
        {"file", true, 0, 1, true, 0, 1, 0, false},
        {"folder", true, 1, 0, true, 1, 0, 0, false},
        {"folder/", true, 1, 0, true, 1, 0, 0, false},
        {"link-to-file", true, 0, 1, true, 0, 0, 1, true},
        {"link-to-folder", true, 1, 0, true, 0, 0, 1, true},
        {"link-to-folder//", true, 1, 0, true, 0, 0, 1, true},  // the link, not its target
        {"file/", false, 0, 0, false, 0, 0, 0, false},
        {"/", true, 1, 0, true, 1, 0, 0, false},
        {"dangling", false, 0, 0, true, 0, 0, 1, true},
        {"missing", false, 0, 0, false, 0, 0, 0, false},
    };
    for (const StatRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = row.name[0] == '/' ? std::string(row.name) : dir.File(row.name);
        VFileInfo info;
        std::memset(&info, 0xAB, sizeof info);
        EXPECT_EQ(VSysStat(path.c_str(), &info), row.statOk);
        EXPECT_EQ(info.is_dir, row.statDir);
        EXPECT_EQ(info.is_file, row.statFile);
        EXPECT_EQ(info.is_link, 0);
        if (!row.statOk) {
            EXPECT_EQ(info.size, 0);  // zeroed first
        }
        std::memset(&info, 0xAB, sizeof info);
        EXPECT_EQ(VSysLStat(path.c_str(), &info), row.lstatOk);
        EXPECT_EQ(info.is_dir, row.lstatDir);
        EXPECT_EQ(info.is_file, row.lstatFile);
        EXPECT_EQ(info.is_link, row.lstatLink);
        EXPECT_EQ(VSysIsLinkW(path.c_str()), row.isLink);
    }
}

TEST_F(StatTree, SizesTimesAndHidden) {
    struct stat st;
    ASSERT_EQ(stat(dir.File("file").c_str(), &st), 0);
    VFileInfo info;
    ASSERT_TRUE(VSysStat(dir.File("file").c_str(), &info));
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(info.modified, int64_t(st.st_mtime));
    EXPECT_EQ(info.accessed, int64_t(st.st_atime));
    EXPECT_GT(info.created, 0);
    EXPECT_LE(info.created, info.modified + 1);
    EXPECT_EQ(info.is_hidden, 0);
    ASSERT_TRUE(VSysStat(dir.File(".hidden").c_str(), &info));
    EXPECT_EQ(info.is_hidden, 1);
    ASSERT_TRUE(VSysStat((dir.Path() + "/.").c_str(), &info));
    EXPECT_EQ(info.is_hidden, 0);

    // A file dated before 1970 reads as time 0.
    timespec old[2] = {{-1000, 0}, {-1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.File("file").c_str(), old, 0), 0);
    ASSERT_TRUE(VSysStat(dir.File("file").c_str(), &info));
    EXPECT_EQ(info.modified, 0);
    EXPECT_EQ(info.accessed, 0);
}

TEST(SysFile, FifoIsNeitherFileNorFolder) {
    vtest::TempDir dir;
    ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
    VFileInfo info;
    ASSERT_TRUE(VSysStat(dir.File("pipe").c_str(), &info));
    EXPECT_EQ(info.is_file, 0);
    EXPECT_EQ(info.is_dir, 0);
}

TEST(SysFile, NullArguments) {
    VFileInfo info;
    EXPECT_FALSE(VSysStat(nullptr, &info));
    EXPECT_FALSE(VSysLStat(nullptr, &info));
    EXPECT_FALSE(VSysStat("/", nullptr));
    EXPECT_EQ(VSysOpen(nullptr, kVSysOpenRead), -1);
    EXPECT_FALSE(VSysDeleteFile(nullptr));
    EXPECT_FALSE(VSysRmdir(nullptr));
    EXPECT_FALSE(VSysMkdir(nullptr));
    EXPECT_FALSE(VSysRename(nullptr, "/tmp/x"));
    EXPECT_FALSE(VSysRename("/tmp/x", nullptr));
    EXPECT_FALSE(VSysIsLinkW(nullptr));
    EXPECT_FALSE(VSysIsLinkW(""));
    EXPECT_FALSE(VSysFlush(0));
    EXPECT_FALSE(VSysFlush(-1));
    VSysCloseHandle(0);
    VSysCloseHandle(-1);
    EXPECT_EQ(VSysStdout(), 1);
    EXPECT_EQ(VSysStderr(), 2);
}

// Each row opens an existing file "old" (or a missing one), writes "NEW" at the file position
// and checks the result.
struct OpenRow {
    const char* what;
    uint32_t flags;
    bool existing;
    bool opens;
    const char* after;  // file contents after writing "NEW" (null: the write must fail)
};

TEST(SysFile, OpenFlagTable) {
    const OpenRow rows[] = {
        {"read only", kVSysOpenRead, true, true, nullptr},
        {"read of a missing file", kVSysOpenRead, false, false, nullptr},
        {"write overwrites at start", kVSysOpenWrite, true, true, "NEWcontent"},
        {"read-write", kVSysOpenReadWrite, true, true, "NEWcontent"},
        {"append", kVSysOpenAppend, true, true, "oldcontentNEW"},
        {"append with read", kVSysOpenAppend | kVSysOpenRead, true, true, "oldcontentNEW"},
        {"append + truncate + write writes at start", kVSysOpenAppend | kVSysOpenTruncate | kVSysOpenWrite,
         true, true, "NEW"},
        {"truncate existing", kVSysOpenWrite | kVSysOpenTruncate, true, true, "NEW"},
        {"truncate missing", kVSysOpenWrite | kVSysOpenTruncate, false, false, nullptr},
        {"create missing", kVSysOpenWrite | kVSysOpenCreate, false, true, "NEW"},
        {"open-always keeps contents", kVSysOpenWrite | kVSysOpenCreate, true, true, "NEWcontent"},
        {"create-always", kVSysOpenWrite | kVSysOpenCreate | kVSysOpenTruncate, true, true, "NEW"},
        {"create-new on existing", kVSysOpenWrite | kVSysOpenCreate | kVSysOpenExclusive, true, false,
         nullptr},
        {"create-new on missing", kVSysOpenWrite | kVSysOpenCreate | kVSysOpenExclusive, false, true, "NEW"},
    };
    for (const OpenRow& row : rows) {
        SCOPED_TRACE(row.what);
        vtest::TempDir dir;
        const std::string path = dir.File("f");
        if (row.existing) {
            ASSERT_TRUE(vtest::WriteFile(path, std::string("oldcontent")));
        }
        const VSysHandle h = VSysOpen(path.c_str(), row.flags);
        EXPECT_EQ(h != -1, row.opens);
        if (h == -1) continue;
        EXPECT_NE(h, 0);
        EXPECT_TRUE(fcntl(h, F_GETFD) & FD_CLOEXEC);
        const int32_t wrote = VSysWrite(h, "NEW", 3);
        if (row.after) {
            EXPECT_EQ(wrote, 3);
            EXPECT_TRUE(VSysFlush(h));
        } else {
            EXPECT_EQ(wrote, -1);
        }
        VSysCloseHandle(h);
        EXPECT_EQ(ReadAll(path), row.after ? row.after : "oldcontent");
    }
}

TEST(SysFile, WriteAndWriteAt) {
    vtest::TempDir dir;
    const std::string path = dir.File("f");
    const VSysHandle h = VSysOpen(path.c_str(), kVSysOpenReadWrite | kVSysOpenCreate);
    ASSERT_NE(h, -1);
    EXPECT_EQ(VSysWrite(h, nullptr, 5), 0);
    EXPECT_EQ(VSysWrite(h, "x", 0), 0);
    EXPECT_EQ(VSysWrite(h, "x", -1), -1);
    EXPECT_EQ(VSysWrite(-1, "x", 1), -1);
    EXPECT_EQ(VSysWrite(0, "x", 1), -1);
    EXPECT_EQ(VSysWrite(h, "hello", 5), 5);
    EXPECT_EQ(VSysWriteAt(h, "J", 1, 0), 1);
    EXPECT_EQ(VSysWriteAt(h, "!", 1, 7), 1);  // past the end: a hole of zeros
    EXPECT_EQ(VSysWriteAt(h, "x", 0, 0), 0);
    EXPECT_EQ(VSysWriteAt(h, nullptr, 0, 0), 0);
    EXPECT_EQ(VSysWriteAt(h, nullptr, 1, 0), -1);
    EXPECT_EQ(VSysWriteAt(h, "x", -1, 0), -1);
    EXPECT_EQ(VSysWriteAt(h, "x", 1, -1), -1);
    EXPECT_EQ(VSysWriteAt(-1, "x", 1, 0), -1);
    // The positioned write does not move the file position.
    EXPECT_EQ(VSysWrite(h, "?", 1), 1);
    VSysCloseHandle(h);
    EXPECT_EQ(ReadAll(path), std::string("Jello?\0!", 8));
    EXPECT_EQ(VSysWrite(h, "x", 1), -1);  // closed
}

TEST(SysFile, WriteToAPipeWithoutReaderFails) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    // With SIGPIPE at its default action the process would end here.
    EXPECT_EQ(VSysWrite(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);  // nothing left over for the thread
    close(fds[1]);
}

TEST(SysFile, NeverHandsOutDescriptorZero) {
    vtest::TempDir dir;
    const std::string path = dir.File("f");
    ASSERT_TRUE(vtest::WriteFile(path, std::string("abc")));
    const int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    close(0);
    const VSysHandle h = VSysOpen(path.c_str(), kVSysOpenRead);
    const int stillClosed = fcntl(0, F_GETFD);
    dup2(savedStdin, 0);
    close(savedStdin);
    ASSERT_NE(h, -1);
    EXPECT_NE(h, 0);
    EXPECT_EQ(stillClosed, -1);
    char c = 0;
    EXPECT_EQ(read(h, &c, 1), 1);
    EXPECT_EQ(c, 'a');
    VSysCloseHandle(h);
}

TEST(SysFile, DirectoriesDeleteAndRename) {
    vtest::TempDir dir;
    const std::string sub = dir.File("sub");
    EXPECT_TRUE(VSysMkdir(sub.c_str()));
    EXPECT_FALSE(VSysMkdir(sub.c_str()));              // already there
    EXPECT_FALSE(VSysMkdir(dir.File("a/b").c_str()));  // one level only
    const std::string inner = sub + "/file";
    ASSERT_TRUE(vtest::WriteFile(inner, std::string("one")));
    EXPECT_FALSE(VSysRmdir(sub.c_str()));  // not empty
    const std::string other = dir.File("other");
    ASSERT_TRUE(vtest::WriteFile(other, std::string("two")));
    EXPECT_TRUE(VSysRename(other.c_str(), inner.c_str()));  // replaces the target
    EXPECT_EQ(ReadAll(inner), "two");
    EXPECT_FALSE(VSysRename(other.c_str(), inner.c_str()));  // source gone
    EXPECT_TRUE(VSysDeleteFile(inner.c_str()));
    EXPECT_FALSE(VSysDeleteFile(inner.c_str()));
    EXPECT_FALSE(VSysDeleteFile(sub.c_str()));  // a folder is not a file
    EXPECT_TRUE(VSysRmdir(sub.c_str()));
    EXPECT_FALSE(VSysRmdir(sub.c_str()));

    // A private folder for the data files.
    EXPECT_TRUE(VSysMkdir(sub.c_str(), 0700));
    struct stat st;
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(SysFile, FullPathIsLexical) {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string here = cwd;
    std::string parent = here.substr(0, here.rfind('/'));
    if (parent.empty()) parent = "/";
    const struct {
        const char* in;
        std::string out;
    } rows[] = {
        {"/", "/"},
        {"/a/b/c", "/a/b/c"},
        {"/a//b/./c/", "/a/b/c"},
        {"/a/b/../c", "/a/c"},
        {"/../../x", "/x"},
        {"/a/..", "/"},
        {"/a/b/..", "/a"},
        {"/a\\b/c", "/a\\b/c"},  // a backslash is an ordinary name character
        {"rel/x", here == "/" ? "/rel/x" : here + "/rel/x"},
        {".", here},
        {"..", parent},
        {"no/such/../thing", here == "/" ? "/no/thing" : here + "/no/thing"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        char* full = VToFullPathW(row.in);
        ASSERT_NE(full, nullptr);
        EXPECT_EQ(std::string(full), row.out);
        VFree(full);
    }
    EXPECT_EQ(VToFullPathW(nullptr), nullptr);
    EXPECT_EQ(VToFullPathW(""), nullptr);
}

}  // namespace

/*
 * Checks path handling as pure text work and then the folders taken from the running system.
 * Normalizing, splitting, joining and the safety check run from tables of inputs and expected
 * results, with Windows and POSIX forms side by side. The folder tests change state that the whole
 * process shares, the app data override and an environment variable, so each puts it back before
 * it ends.
 */
#include "Base/Path/VPath.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using vtest::Str;

TEST(Path, Normalize) {
    // A drive without a slash is relative to that drive and stays so, hence "C:" becomes "C:.". A
    // ".." cannot climb above a root or a UNC share, but is kept at the front of a relative path.
    // Paths starting with "\\\\?\\" keep their backslashes.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\\b\\..\\c\\", "a/c/"},
        {"../x/../../y", "../../y"},
        {"/../a", "/a"},
        {"C:", "C:."},
        {"C:..\\x", "C:../x"},
        {"C:\\a\\..\\b", "C:/b"},
        {"C:\\..", "C:/"},
        {"c:/x/./y/", "c:/x/y/"},
        {"//server/share/../x", "//server/share/x"},
        {"\\\\server\\share\\..\\..", "//server/share"},
        {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\b"},
        {"\\\\?\\UNC\\srv\\share\\..\\..\\f", "\\\\?\\UNC\\srv\\share\\f"},
        {"\\\\?\\Volume\\..\\a", "\\\\?\\Volume\\a"},
        {".", "."},
        {"a/..", "."},
        {"./", "./"},
        {"/", "/"},
        {"///a//b", "/a/b"},  // three separators: not UNC, a plain root
        {"a//b///c", "a/b/c"},
        {"", ""},
        {"x", "x"},
    };
    for (const Case& c : cases) EXPECT_EQ(Str(VPathNormalize(c.in)), c.out) << c.in;
    // Long paths take the heap road and give the same answer as short ones.
    std::string longPath;
    // Each round adds a folder that the following ".." cancels, so only the seg parts may remain.
    for (int i = 0; i < 100; ++i) longPath += "dir/../seg" + std::to_string(i) + "\\";
    std::string expect;
    for (int i = 0; i < 100; ++i) expect += "seg" + std::to_string(i) + "/";
    EXPECT_EQ(Str(VPathNormalize(longPath.c_str())), expect);
}

TEST(Path, SplitAndJoin) {
    // The split is at the last separator of either kind and nothing is rewritten, so dir followed
    // by file gives the path back. A leading dot starts no extension, and dots in folder names do
    // not count.
    struct Case {
        const char* path;
        const char* file;
        const char* dir;
        const char* ext;
        const char* stem;
    } cases[] = {
        {"archive.tar.gz", "archive.tar.gz", "", ".gz", "archive.tar"},
        {"dir/.profile", ".profile", "dir/", "", ".profile"},
        {"name.", "name.", "", ".", "name"},
        {"a.b/c", "c", "a.b/", "", "c"},
        {"C:\\docs\\report.PDF", "report.PDF", "C:\\docs\\", ".PDF", "report"},
        {"/x/y/", "", "/x/y/", "", ""},
        {"", "", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Str(VPathFileName(c.path)), c.file) << c.path;
        EXPECT_EQ(Str(VPathDirName(c.path)), c.dir) << c.path;
        EXPECT_EQ(Str(VPathExtension(c.path)), c.ext) << c.path;
        EXPECT_EQ(Str(VPathStem(c.path)), c.stem) << c.path;
    }
    // An absolute name replaces the base. A bare "C:" does not count as absolute and is appended.
    struct Join {
        const char* base;
        const char* name;
        const char* out;
    } joins[] = {
        {"C:\\data", "x.json", "C:\\data/x.json"},
        {"base", "D:\\y", "D:\\y"},
        {"base", "C:", "base/C:"},
        {"base/", "f", "base/f"},
        {"base", "", "base"},
        {"", "f", "f"},
        {"/a", "/etc/passwd", "/etc/passwd"},
    };
    for (const Join& j : joins) EXPECT_EQ(Str(VPathJoin(j.base, j.name)), j.out) << j.base << " + " << j.name;
}

TEST(Path, SafeRelative) {
    // The path may not rise above its start at any point: "a/b/../../.." ends one level too high,
    // while "a/.." in the safe list ends exactly at the start. Device names are refused in any
    // case and with an extension, but only the real ones, so com10 and lpt0 pass.
    const char* unsafe[] = {"../a",    "a/../../b", "/etc", "\\etc",       "C:x",        "con.txt",
                            "dir/aux", "dir/name.", "a\tb", "trail ",      "x/COM1.log", "lpt9",
                            "a:b",     "q?",        "",     "a/b/../../.."};
    for (const char* p : unsafe) EXPECT_FALSE(VIsSafeRelativePath(p)) << p;
    const char* safe[] = {"docs/readme.txt", "./a", "a/..", "com10", "console", "a\\b\\c.txt", "lpt0"};
    for (const char* p : safe) EXPECT_TRUE(VIsSafeRelativePath(p)) << p;
    // The length is that of the whole component; blanks and the extension after NUL do not hide
    // the name.
    EXPECT_TRUE(VIsReservedDeviceName("NUL  .txt", 9));
    EXPECT_TRUE(VIsReservedDeviceName("Aux", 3));
    EXPECT_FALSE(VIsReservedDeviceName("aux", 0));
    // The last argument decides whether ".." components are accepted.
    EXPECT_FALSE(VCheckPathComponents("a/../b", 6, false));
    EXPECT_TRUE(VCheckPathComponents("a/../b", 6, true));
}

TEST(Path, DataFoldersAndOverride) {
    std::string before = Str(VGetAppDataDir());
    // 1023 characters is the longest override taken. The longer one is refused and leaves the
    // earlier one in force, which the local folder then shows too.
    ASSERT_TRUE(VSetAppDataDirOverride(std::string(1023, 'a').c_str()));
    EXPECT_EQ(VGetAppDataDir().Length(), 1023);
    EXPECT_FALSE(VSetAppDataDirOverride(std::string(1024, 'b').c_str()));
    EXPECT_EQ(Str(VGetLocalAppDataDir()), std::string(1023, 'a'));
    // Null removes the override, so the folder from the start of the test must come back.
    ASSERT_TRUE(VSetAppDataDirOverride(nullptr));
    EXPECT_EQ(Str(VGetAppDataDir()), before);
    EXPECT_EQ(before.back(), '/');
    std::string exeDir = Str(VGetExeDir());
    ASSERT_FALSE(exeDir.empty());
    EXPECT_EQ(exeDir.back(), '/');
    EXPECT_EQ(exeDir.front(), '/');
    std::string tmp = Str(VGetTempDir());
    EXPECT_EQ(tmp.back(), '/');
}

TEST(Path, XdgFoldersFollowTheEnvironment) {
    // VGetEnv keeps every value it has seen, so changing the variable here is safe.
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(Str(VGetLocalAppDataDir()), "/srv/data/");
    // A relative value is ignored and the default below .local/share is used.
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    std::string home = Str(VGetLocalAppDataDir());
    EXPECT_NE(home.find(".local/share/"), std::string::npos);
    // Unset and empty are different states, so a variable that was not there is removed again.
    if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
}

}  // namespace

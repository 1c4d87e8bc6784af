#include "Base/Memory/VMemory.h"
#include "Base/Platform/VSysFileLock.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether another open file description could take the lock right now.
bool OthersCanLock(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool got = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return got;
}

TEST(SysFileLock, ExcludesOthersUntilReleased) {
    vtest::TempDir dir;
    const std::string path = dir.File("queue.lock");
    const VSysHandle held = VSysLockFileExclusive(path.c_str());
    ASSERT_NE(held, -1);
    ASSERT_NE(held, 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(OthersCanLock(path));
    VSysUnlockFile(held);
    EXPECT_TRUE(OthersCanLock(path));
    // Taking it again works; the file is reused.
    const VSysHandle again = VSysLockFileExclusive(path.c_str());
    EXPECT_NE(again, -1);
    VSysUnlockFile(again);
    VSysUnlockFile(-1);
    VSysUnlockFile(0);
}

TEST(SysFileLock, TryLockAnswersBusyWithoutWaiting) {
    vtest::TempDir dir;
    const std::string path = dir.File("folder.lock");
    bool busy = true;
    const VSysHandle held = VSysTryLockFileExclusive(path.c_str(), &busy);
    ASSERT_NE(held, -1);
    EXPECT_FALSE(busy);
    EXPECT_EQ(VSysTryLockFileExclusive(path.c_str(), &busy), -1);
    EXPECT_TRUE(busy);
    VSysUnlockFile(held);
    const VSysHandle again = VSysTryLockFileExclusive(path.c_str(), nullptr);
    EXPECT_NE(again, -1);
    VSysUnlockFile(again);
    EXPECT_EQ(VSysTryLockFileExclusive(dir.File("missing/x.lock").c_str(), &busy), -1);
    EXPECT_FALSE(busy);
}

TEST(SysFileLock, RefusesLinksAndBadPaths) {
    vtest::TempDir dir;
    ASSERT_EQ(symlink(dir.File("target").c_str(), dir.File("link").c_str()), 0);
    EXPECT_EQ(VSysLockFileExclusive(dir.File("link").c_str()), -1);
    EXPECT_NE(access(dir.File("target").c_str(), F_OK), 0);  // nothing created through the link
    EXPECT_EQ(VSysLockFileExclusive(dir.File("missing/x.lock").c_str()), -1);
    EXPECT_EQ(VSysLockFileExclusive(nullptr), -1);
    EXPECT_EQ(VSysLockFileExclusive(""), -1);
}

TEST(SysFileLock, RealPathResolvesLinks) {
    vtest::TempDir dir;
    ASSERT_EQ(mkdir(dir.File("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.File("real").c_str(), dir.File("alias").c_str()), 0);
    char* resolvedDir = VSysRealPath(dir.Path().c_str());
    ASSERT_NE(resolvedDir, nullptr);
    char* resolved = VSysRealPath((dir.Path() + "/alias/../alias/.").c_str());
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(std::string(resolved), std::string(resolvedDir) + "/real");
    VFree(resolved);
    VFree(resolvedDir);
    EXPECT_EQ(VSysRealPath(dir.File("missing").c_str()), nullptr);
    EXPECT_EQ(VSysRealPath(nullptr), nullptr);
    EXPECT_EQ(VSysRealPath(""), nullptr);
}

}  // namespace

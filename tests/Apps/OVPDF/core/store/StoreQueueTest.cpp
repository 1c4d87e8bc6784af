// The open-request queue between two processes, and the path tests.
#include "StoreFixture.h"

#include "Base/Platform/VFileIo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using storetest::Str;

using vtest::V;

TEST(StorePathSafety, TextualRules) {
    struct Case {
        std::string path;
        bool unsafe;
    };
    const std::string longLocal = "/" + std::string(4095, 'a');
    const Case cases[] = {
        {"\\\\server\\share\\a.pdf", true},
        {"//server/a.pdf", true},
        {"\\\\?\\C:\\a.pdf", true},
        {"see https://example.com/a.pdf", true},
        {"FILE:///c:/a.pdf", true},
        {"file:a", true},
        {"C:/docs/con.txt", true},
        {"C:/docs/LPT1", true},
        {"C:\\docs\\com9", true},
        {"C:/docs/Nul.tar.gz", true},
        {"/docs/ aux .txt", true},
        {"C:/docs/a\tb.pdf", true},
        {"/tmp/a\x01"
         "b.pdf",
         true},
        {"/tmp/a\nb.pdf", true},
        {"    ", true},
        {"", true},
        {longLocal + "a", true},
        {"C:/docs/com0.pdf", false},
        {"C:/docs/COM10.pdf", false},
        {"C:/con/a.pdf", false},
        {"C:/docs/console.txt", false},
        {longLocal, false},
        {"  /home/u/a.pdf  ", false},
        {"relative/dir/a.pdf", false},
        {"/dev/null", false},  // textually plain: the file-system tests below refuse it
        {"/home/u/\xe6\x96\x87\xe6\xa1\xa3.pdf", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PDFStore::IsUnsafeRemoteOrDevicePath(V(c.path)), c.unsafe) << c.path.substr(0, 60);
}

// What the file system holds decides too: only regular files open, and a save never replaces a
// device, FIFO, folder or link, nor writes under /dev, /proc or /sys.
TEST(StorePathSafety, FileSystemRules) {
    vtest::TempDir dir;
    const std::string file = dir.File("doc.pdf");
    ASSERT_TRUE(vtest::WriteFile(file, std::string("%PDF-1.4")));
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", dir.File("zero-link").c_str()), 0);
    ASSERT_EQ(symlink(file.c_str(), dir.File("doc-link.pdf").c_str()), 0);
    ASSERT_EQ(symlink("/dev", dir.File("dev-link").c_str()), 0);
    ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0700), 0);
    struct Case {
        std::string path;
        bool openable, saveTarget;
    };
    const Case cases[] = {
        {file, true, true},
        {dir.File("new.pdf"), false, true},
        {dir.Path() + "\\folder\\new.pdf", false, true},
        {dir.File("doc-link.pdf"), true, false},
        {"/dev/null", false, false},
        {"/dev/zero", false, false},
        {dir.File("fifo"), false, false},
        {dir.File("zero-link"), false, false},
        {dir.File("folder"), false, false},
        {dir.File("dev-link/new.pdf"), false, false},
        {dir.File("missing/new.pdf"), false, false},
        {"/proc/self/status", false, false},
        {"/sys/kernel/new.pdf", false, false},
        {"/dev/shm/new.pdf", false, false},
        {"//server/share/doc.pdf", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PDFStore::IsOpenableRegularFile(V(c.path)), c.openable) << c.path;
        EXPECT_EQ(PDFStore::IsSafeSaveTarget(V(c.path)), c.saveTarget) << c.path;
    }
}

class StoreQueue : public storetest::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        Start();
    }
    std::string Pop() {
        VString path("stale");
        if (!PDFStore::PopQueuedOpenPath(path)) {
            EXPECT_TRUE(path.IsEmpty());
            return "<none>";
        }
        return Str(path);
    }
};

TEST_F(StoreQueue, FirstInFirstOut) {
    EXPECT_EQ(Pop(), "<none>");  // no queue file yet
    const std::string a = MakeFile("a.pdf"), b = MakeFile("b b.pdf");
    ASSERT_TRUE(PDFStore::QueueOpenPath(V(a)));
    ASSERT_TRUE(PDFStore::QueueOpenPath(V(home.Path() + "/./x/..\\b b.pdf")));
    EXPECT_EQ(Read("ipc_open_queue.txt"), a + "\n" + b + "\n");
    EXPECT_EQ(storetest::ModeOf(DataFile("ipc_open_queue.txt")), 0600u);
    EXPECT_EQ(storetest::ModeOf(DataFile("ipc_open_queue.lock")), 0600u);
    EXPECT_EQ(Pop(), a);
    EXPECT_EQ(Pop(), b);
    EXPECT_EQ(Read("ipc_open_queue.txt"), "");
    EXPECT_EQ(Pop(), "<none>");
    // A name that ends in a blank comes back as it went in.
    const std::string blank = MakeFile("report.pdf ");
    ASSERT_TRUE(PDFStore::QueueOpenPath(V(blank)));
    EXPECT_EQ(Pop(), blank);
    // Missing and unsafe paths are never queued.
    for (const std::string& bad : {home.File("missing.pdf"), std::string("//srv/a.pdf"), std::string(""),
                                   std::string("/dev/../dev/null/x"), home.File("con.pdf")})
        EXPECT_FALSE(PDFStore::QueueOpenPath(V(bad))) << bad;
    EXPECT_EQ(Read("ipc_open_queue.txt"), "");
}

// A request that cannot be taken off the queue (its rewrite failed) is not handed out, so the
// next poll does not open it a second time; it comes out once the file can be rewritten.
TEST_F(StoreQueue, FailedRewriteHandsOutNothing) {
    const std::string a = MakeFile("a.pdf");
    ASSERT_TRUE(PDFStore::QueueOpenPath(V(a)));
    VFileIoFailForTesting(kVFileIoOpRename, EIO, 0, 1);
    EXPECT_EQ(Pop(), "<none>");
    VFileIoResetFaultsForTesting();
    EXPECT_EQ(Read("ipc_open_queue.txt"), a + "\n");
    EXPECT_EQ(Pop(), a);
    EXPECT_EQ(Pop(), "<none>");
}

TEST_F(StoreQueue, LinesWrittenByOthers) {
    struct Case {
        const char* text;
        std::vector<std::string> pops;
        const char* left;
    };
    const Case cases[] = {
        {"/a/one.pdf", {"/a/one.pdf"}, ""},
        {"/a/one.pdf\r\n/a/two.pdf\r\n", {"/a/one.pdf", "/a/two.pdf"}, ""},
        // Names come back byte for byte: a blank at either end is part of the name.
        {"\n \n  /a/one.pdf  \n\n/a/two.pdf", {"  /a/one.pdf  "}, "\n/a/two.pdf"},
        {"/a/report.pdf \n", {"/a/report.pdf "}, ""},
        {" \r\n\t", {}, " \r\n\t"},  // nothing to take: the file stays as it was
    };
    for (const Case& c : cases) {
        Write("ipc_open_queue.txt", c.text);
        for (const std::string& want : c.pops) EXPECT_EQ(Pop(), want) << c.text;
        if (c.pops.empty()) {
            EXPECT_EQ(Pop(), "<none>");
        }
        EXPECT_EQ(Read("ipc_open_queue.txt"), c.left) << c.text;
    }
    // An append after a last line without its line feed starts a new line.
    Write("ipc_open_queue.txt", "/a/one.pdf");
    const std::string b = MakeFile("b.pdf");
    ASSERT_TRUE(PDFStore::QueueOpenPath(V(b)));
    EXPECT_EQ(Read("ipc_open_queue.txt"), "/a/one.pdf\n" + b + "\n");
}

// Two processes (a second start appending while the running instance pops) each queue and pop
// thousands of requests at once: every request comes out exactly once.
TEST_F(StoreQueue, TwoProcessesLoseAndDuplicateNothing) {
    constexpr int kPerProcess = 1500;
    // Every change is an atomic rewrite with two flushes to the device; on a memory file system
    // (when there is one) the test spends its time on the locking rather than on the disk.
    storetest::ScratchFolder fast;
    PDFStore::Shutdown();
    PDFStore::Init(VString(fast.Path().c_str()));
    ASSERT_EQ(mkdir(home.File("docs").c_str(), 0700), 0);
    std::vector<std::string> all;
    for (int i = 0; i < 2 * kPerProcess; ++i) {
        all.push_back(home.File("docs/request-" + std::to_string(i) + ".pdf"));
        ASSERT_TRUE(vtest::WriteFile(all.back(), std::string("x")));
    }
    // Each process queues its own half, popping after every second request; popped paths go
    // to a list file per process.
    auto run = [&](int half, const std::string& listFile) -> bool {
        std::string popped;
        bool ok = true;
        for (int i = 0; i < kPerProcess; ++i) {
            ok = PDFStore::QueueOpenPath(V(all[size_t(half * kPerProcess + i)])) && ok;
            VString path;
            if (i % 2 == 1 && PDFStore::PopQueuedOpenPath(path)) popped += Str(path) + "\n";
        }
        return vtest::WriteFile(listFile, popped) && ok;
    };
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) _exit(run(1, home.File("child.txt")) ? 0 : 1);
    const bool parentOk = run(0, home.File("parent.txt"));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(parentOk);
    std::vector<std::string> got;
    for (const char* list : {"child.txt", "parent.txt"}) {
        vtest::Bytes bytes;
        ASSERT_TRUE(vtest::ReadFile(home.File(list), bytes) || bytes.empty());
        std::string text(bytes.begin(), bytes.end());
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            got.push_back(text.substr(at, end - at));
    }
    for (std::string left; (left = Pop()) != "<none>";) got.push_back(left);
    std::sort(got.begin(), got.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "a request came out twice";
    EXPECT_EQ(got.size(), all.size());
    EXPECT_TRUE(got == all) << "a request was lost";
}

}  // namespace

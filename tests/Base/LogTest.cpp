/*
 * Checks the logger's text, routing and threading by pointing its two console streams at pipes and
 * reading back what arrives. A test logs through VLogWrite, drains a pipe and compares the lines;
 * the file tests also read the log files from a temporary folder. The logger's console, file,
 * rotation limit and async writer are shared by the whole process, so the fixture puts them back
 * after each test. Other tests cover terminals, failing memory and log calls made from inside the
 * logger.
 */
#include "Base/Log/VLog.h"
#include "Base/Memory/VMemory.h"
#include "Base/Thread/VThread.h"
#include "support/TestSupport.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cctype>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Captures the logger's console streams in two pipes for the length of a test.
class LogFixture : public ::testing::Test {
protected:
    // The logger gets the write ends and the test keeps the read ends. They do not block because
    // the write ends stay open: a blocking read on an empty pipe would wait forever instead of
    // telling Drain that there is no more text.
    void SetUp() override {
        ASSERT_EQ(pipe2(out_, O_NONBLOCK | O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err_, O_NONBLOCK | O_CLOEXEC), 0);
        VLog::SetConsoleForTesting(out_[1], err_[1]);
    }
    void TearDown() override {
        // The order matters. The async writer stops while its outputs are still open, and the
        // logger lets go of the pipes before they are closed; otherwise a later line could go to a
        // descriptor number that has been closed or reused.
        VLog::StopAsync();
        VLog::CloseFile();
        VLog::SetRotationBytesForTesting(0);
        VLog::SetConsoleForTesting(-1, -1);
        for (int fd : {out_[0], out_[1], err_[0], err_[1]}) close(fd);
    }
    // Reads until read() returns 0 or -1, the latter being the normal end on an empty non-blocking
    // pipe. The text is consumed, so a second call returns only what was logged since the first.
    static std::string Drain(int fd) {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
        return text;
    }
    std::string Out() { return Drain(out_[0]); }
    std::string Err() { return Drain(err_[0]); }
    // getline removes the newline and adds no empty entry after the last one: "a\nb\n" gives two
    // lines.
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    int out_[2] = {-1, -1};
    int err_[2] = {-1, -1};
};

using Log = LogFixture;

std::string Id() { return std::to_string(VThread::CurrentId()); }

TEST_F(Log, LineCarriesTimeThreadLevelTagMessageAndSource) {
    // Read the same clock the logger reads: time() follows the coarse clock, which can still
    // show the previous second for a few milliseconds after the precise one has moved on.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::time_t before = ts.tv_sec;
    VLogWrite(kVLogInfo, "Shell", "/src/app/Main.cpp", 17, "opened %s in %d ms", "a.pdf", 42);
    clock_gettime(CLOCK_REALTIME, &ts);
    std::time_t after = ts.tv_sec;
    const std::string out = Out();
    ASSERT_GE(out.size(), 13u) << out;
    // "[hh:mm:ss.mmm" and then the fixed parts.
    const std::string stamp = out.substr(1, 12);
    // The indexes left out, 2, 5 and 8, are the separators, which the next check covers.
    for (int i : {0, 1, 3, 4, 6, 7, 9, 10, 11}) EXPECT_TRUE(isdigit(stamp[i])) << out;
    EXPECT_TRUE(out[0] == '[' && stamp[2] == ':' && stamp[5] == ':' && stamp[8] == '.') << out;
    // 13 is the opening bracket plus the 12 characters of the stamp. Of the source path only the
    // file name is printed.
    EXPECT_EQ(out.substr(13), "][T:" + Id() + "][I][Shell] opened a.pdf in 42 ms (Main.cpp:17)\n");
    // The time of day is local time, taken between the two readings.
    const int seconds = std::stoi(stamp.substr(0, 2)) * 3600 + std::stoi(stamp.substr(3, 2)) * 60 +
                        std::stoi(stamp.substr(6, 2));
    std::tm lb{}, la{};
    localtime_r(&before, &lb);
    localtime_r(&after, &la);
    const int from = lb.tm_hour * 3600 + lb.tm_min * 60 + lb.tm_sec;
    const int to = la.tm_hour * 3600 + la.tm_min * 60 + la.tm_sec;
    // The second condition covers a run across midnight, where the first reading may be 86399 and
    // the second 0, so no simple range holds.
    EXPECT_TRUE((from <= seconds && seconds <= to) || to < from) << out;
    EXPECT_EQ(Err(), "");
}

TEST_F(Log, LevelsPickTheStreamAndBelowInfoIsDropped) {
    struct Case {
        int32_t level;
        const char* expect;  // "" when dropped
        bool toErr;
    } cases[] = {
        {-1, "", false},   {0, "", false},   {1, "", false},   {2, "[I]", false},
        {3, "[W]", false}, {4, "[E]", true}, {5, "[F]", true}, {6, "", false},
    };
    for (const Case& c : cases) {
        VLogWrite(c.level, "X", "f.cpp", 1, "level %d", c.level);
        const std::string out = Out(), err = Err();
        // One stream should hold the line and the other must stay empty. For dropped levels both
        // are expected to be empty, so the choice of stream does not matter there.
        const std::string& hit = c.toErr ? err : out;
        const std::string& miss = c.toErr ? out : err;
        if (*c.expect) {
            EXPECT_NE(hit.find(c.expect), std::string::npos) << c.level << ": " << hit;
            EXPECT_NE(hit.find("] level " + std::to_string(c.level) + " (f.cpp:1)\n"), std::string::npos)
                << hit;
        } else {
            EXPECT_EQ(hit, "") << c.level;
        }
        EXPECT_EQ(miss, "") << c.level;
    }
}

// Null and empty tags both leave out the tag brackets. The file is cut after its last slash or
// backslash, so "dir/" leaves no name at all, just like a null file. INT32_MIN is included because
// its positive value does not fit in an int32_t, which breaks number formatting that simply
// negates.
TEST_F(Log, TagFileAndLineVariants) {
    struct Case {
        const char* tag;
        const char* file;
        int32_t line;
        const char* tail;  // what follows the thread id
    } cases[] = {
        {nullptr, "a/b/c.cpp", 3, "][W] m (c.cpp:3)\n"},
        {"", "C:\\src\\win\\d.cpp", 4, "][W] m (d.cpp:4)\n"},
        {"T", nullptr, 5, "][W][T] m (:5)\n"},
        {"T", "e.cpp", -12, "][W][T] m (e.cpp:-12)\n"},
        {"T", "e.cpp", INT32_MIN, "][W][T] m (e.cpp:-2147483648)\n"},
        {"T", "dir/", 0, "][W][T] m (:0)\n"},
    };
    for (const Case& c : cases) {
        VLogWrite(kVLogWarning, c.tag, c.file, c.line, "m");
        const std::string out = Out();
        // Only the end of the line is compared, since the time stamp in front of it changes from
        // run to run.
        const std::string expect = "][T:" + Id() + c.tail;
        ASSERT_GE(out.size(), expect.size());
        EXPECT_EQ(out.substr(out.size() - expect.size()), expect);
        EXPECT_EQ(out.substr(0, 1), "[");
    }
}

TEST_F(Log, LongMessagesAreCutToOneLineEndingInANewline) {
    const std::string big(5000, 'x');
    VLogWrite(kVLogInfo, "Big", "big.cpp", 9, "%s<end>", big.c_str());
    const std::string out = Out();
    // The 5000 characters do not fit, so the line stops at 2047 bytes with its only newline at
    // index 2046. The cut takes the "<end>" mark and the source suffix with it.
    ASSERT_EQ(out.size(), 2047u);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\n'), 2046u);
    EXPECT_EQ(out.find("big.cpp"), std::string::npos);

    char buffer[8];
    // FormatLine returns the characters written without the terminator. A null buffer or a
    // capacity of 0 gives 0, a capacity of 1 has room for the terminator alone, 2 holds just the
    // newline, and 8 gives 7 characters that still end in a newline.
    EXPECT_EQ(VLog::FormatLine(nullptr, 10, 2, "t", "f", 1, "m"), 0);
    EXPECT_EQ(VLog::FormatLine(buffer, 0, 2, "t", "f", 1, "m"), 0);
    EXPECT_EQ(VLog::FormatLine(buffer, 1, 2, "t", "f", 1, "m"), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(VLog::FormatLine(buffer, 2, 2, "t", "f", 1, "m"), 1);
    EXPECT_STREQ(buffer, "\n");
    EXPECT_EQ(VLog::FormatLine(buffer, sizeof buffer, 9, "t", "f", 1, "m"), 7);
    EXPECT_EQ(std::string(buffer).back(), '\n');
    char full[128];
    const int32_t n = VLog::FormatLine(full, sizeof full, 9, nullptr, "f", 1, "m");
    // Level 9 is printed as [?] here, while VLogWrite drops a level above the known ones, as the
    // level test shows for 6.
    EXPECT_EQ(std::string(full, size_t(n)).substr(13), "][T:" + Id() + "][?] m (f:1)\n");
}

TEST_F(Log, ColoursOnlyOnATerminal) {
    VLogWrite(kVLogError, "C", "c.cpp", 1, "plain");
    EXPECT_EQ(Err().find('\x1b'), std::string::npos);

    int master = -1, slave = -1;
    // A pseudo-terminal gives the logger a descriptor that counts as a terminal, unlike the
    // fixture's pipes.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    VLog::SetConsoleForTesting(slave, slave);
    VLogWrite(kVLogError, "C", "c.cpp", 1, "red");
    VLogWrite(kVLogInfo, "C", "c.cpp", 2, "white");
    VLog::SetConsoleForTesting(out_[1], err_[1]);
    // The slave is still open while the master is drained, so a blocking read would hang once the
    // text ran out.
    fcntl(master, F_SETFL, O_NONBLOCK);
    const std::string tty = Drain(master);
    close(master);
    close(slave);
    // The terminal turns "\n" into "\r\n"; each line is coloured and reset before its newline.
    EXPECT_NE(tty.find("\x1b[91m["), std::string::npos) << tty;
    EXPECT_NE(tty.find("(c.cpp:1)\x1b[0m\r\n"), std::string::npos) << tty;
    EXPECT_NE(tty.find("\x1b[37m["), std::string::npos) << tty;
    EXPECT_NE(tty.find("(c.cpp:2)\x1b[0m\r\n"), std::string::npos) << tty;
}

// An allocator that logs from inside the logger's own allocation.
class LoggingAllocator final : public VAllocator {
public:
    // The inner allocator does the real work, so the logger still gets its memory while the calls
    // are being watched.
    explicit LoggingAllocator(VAllocator* inner) : inner_(inner) {}
    // Releases nothing, because the test keeps this object on its stack.
    VAllocator* Destroy(uint32_t) override { return this; }
    void* Alloc(uint64_t size) override {
        ++calls;
        // Logged as an error while the outer line is info. If the nested call got through it would
        // show up alone on the error stream.
        VLogWrite(kVLogError, "Inner", "alloc.cpp", 1, "nested");
        return inner_->Alloc(size);
    }
    void* Calloc(int32_t count, uint64_t size) override { return inner_->Calloc(count, size); }
    void* Realloc(void* block, uint64_t size) override { return inner_->Realloc(block, size); }
    void Free(void* block) override { inner_->Free(block); }
    int calls = 0;

private:
    VAllocator* inner_;
};

TEST_F(Log, NestedLogCallsAreDroppedAndErrnoIsKept) {
    // The spy replaces the allocator of the slot this thread uses. The previous one goes back
    // right after the log call, since the spy dies with the test and later allocations must not
    // reach it.
    const uint32_t slot = VGetThreadAllocator();
    LoggingAllocator spy(VRuntimeSlotAllocator(slot));
    VAllocator* previous = VRuntimeReplaceSlotAllocatorForTesting(slot, &spy);
    const std::string big(1500, 'y');  // beyond the stack buffer: the message is allocated
    VLogWrite(kVLogInfo, "Outer", "o.cpp", 1, "%s", big.c_str());
    VRuntimeReplaceSlotAllocatorForTesting(slot, previous);
    // Proves that the long message really took the allocating path; without that the checks below
    // would pass without testing anything.
    EXPECT_GE(spy.calls, 1);
    EXPECT_EQ(Lines(Out()).size(), 1u);
    EXPECT_EQ(Err(), "");

    // A console that cannot be written to changes nothing for the caller.
    VLog::SetConsoleForTesting(987654, 987654);
    // Seeded with a value that a write to a bad descriptor does not produce (that gives EBADF), so
    // finding EACCES afterwards means the logger put errno back.
    errno = EACCES;
    VLogWrite(kVLogError, "E", "e.cpp", 1, "lost");
    EXPECT_EQ(errno, EACCES);
    errno = 0;
}

TEST_F(Log, ShortMessagesNeedNoMemoryAndLongOnesAreDroppedWithout) {
    {
        // With a budget of 0 every allocation through the library fails. The 400-character message
        // still gets out because it needs none, while the 1500-character one is dropped whole
        // rather than cut, which leaves two lines.
        vtest::VScopedAllocFailure noMemory(0);
        VLogWrite(kVLogInfo, "M", "m.cpp", 1, "short %s", "message");
        VLogWrite(kVLogInfo, "M", "m.cpp", 2, "%s", std::string(400, 'z').c_str());
        VLogWrite(kVLogInfo, "M", "m.cpp", 3, "%s", std::string(1500, 'z').c_str());
    }
    const std::vector<std::string> lines = Lines(Out());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("] short message (m.cpp:1)"), std::string::npos);
    EXPECT_NE(lines[1].find("(m.cpp:2)"), std::string::npos);
}

TEST_F(Log, FileOutputRotatesIntoNumberedFiles) {
    vtest::TempDir dir;
    const std::string path = dir.File("app.log");
    ASSERT_TRUE(VLog::OpenFile(path.c_str()));
    // A line takes more than 40 bytes, so 40 of them make over 1600 bytes, more than four files of
    // 400 can hold, and the fifth file comes into use.
    VLog::SetRotationBytesForTesting(400);
    for (int i = 0; i < 40; ++i) VLogWrite(kVLogInfo, "R", "r.cpp", i, "line %02d", i);
    VLog::CloseFile();
    VLogWrite(kVLogInfo, "R", "r.cpp", 99, "after close");

    // Newest lines are in app.log, then .1 ... .4; nothing beyond .4 is kept.
    std::vector<int> seen;
    // Goes from the oldest file to the newest, so the numbers collected in seen should rise by one
    // across file borders as well.
    for (const char* suffix : {".4", ".3", ".2", ".1", ""}) {
        vtest::Bytes content;
        ASSERT_TRUE(vtest::ReadFile(path + suffix, content)) << suffix;
        // A file may pass the limit by part of a line, hence the extra 100 bytes.
        EXPECT_LT(content.size(), 400u + 100u) << suffix;
        for (const std::string& line : Lines(std::string(content.begin(), content.end()))) {
            const size_t at = line.find("] line ");
            ASSERT_NE(at, std::string::npos) << line;
            // "] line " is 7 characters long, and %02d guarantees two digits after it.
            seen.push_back(std::stoi(line.substr(at + 7, 2)));
        }
    }
    vtest::Bytes none;
    EXPECT_FALSE(vtest::ReadFile(path + ".5", none));
    ASSERT_FALSE(seen.empty());
    // The first number is left open because rotation may have discarded the oldest lines. What
    // must not happen is a gap or a repeat among those that remain.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
    EXPECT_EQ(seen.back(), 39);
    // 40 numbered lines plus the one written after the file was closed.
    EXPECT_EQ(Lines(Out()).size(), 41u);  // the console kept every line
    EXPECT_FALSE(VLog::OpenFile((dir.Path() + "/no/such/dir/x.log").c_str()));
}

TEST_F(Log, AsyncWriterKeepsOrderAndDirectLinesNeverOvertake) {
    vtest::TempDir dir;
    const std::string path = dir.File("async.log");
    ASSERT_TRUE(VLog::OpenFile(path.c_str()));
    ASSERT_TRUE(VLog::StartAsync(4));
    // A second start is refused while the writer is running.
    EXPECT_FALSE(VLog::StartAsync(4));
    // Nothing reads the pipes until the threads have ended, and the pipes do not block, so the 180
    // info lines have to fit into the pipe's own buffer.
    constexpr int kThreads = 3, kLines = 60;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) VLogWrite(kVLogInfo, "A", "a.cpp", i, "t%d #%02d", t, i);
            VLogWrite(kVLogError, "A", "a.cpp", 0, "t%d done", t);
        });
    }
    for (auto& th : threads) th.join();
    // Stopping comes before draining, because until then some lines may still be queued and
    // missing from the pipe.
    VLog::StopAsync();
    const std::vector<std::string> out = Lines(Out());
    const std::vector<std::string> err = Lines(Err());
    EXPECT_EQ(out.size(), size_t(kThreads * kLines));
    EXPECT_EQ(err.size(), size_t(kThreads));
    // Holds the number expected next from each thread. Threads may interleave in any way, but
    // within one thread the numbers have to run 0, 1, 2 and so on.
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : out) {
        const size_t at = line.find("] t");
        ASSERT_NE(at, std::string::npos);
        // In "] t1 #07" the thread digit is 3 characters after the bracket and the line number
        // starts at 6.
        const int t = line[at + 3] - '0';
        EXPECT_EQ(std::stoi(line.substr(at + 6, 2)), next[t]++) << line;
    }
    // In the file, where both streams meet, each thread's error line follows all its queued lines.
    VLog::CloseFile();
    vtest::Bytes content;
    ASSERT_TRUE(vtest::ReadFile(path, content));
    const std::vector<std::string> file = Lines(std::string(content.begin(), content.end()));
    // 60 info lines and one error line from each of 3 threads, 183 in all.
    ASSERT_EQ(file.size(), size_t(kThreads * (kLines + 1)));
    std::vector<int> count(kThreads, 0);
    for (const std::string& line : file) {
        const size_t at = line.find("] t");
        ASSERT_NE(at, std::string::npos);
        const int t = line[at + 3] - '0';
        // By the time a thread's error line appears, all 60 of its info lines must have been
        // counted. An error line that skipped ahead of the queue would find a smaller count.
        if (line.find(" done ") != std::string::npos) EXPECT_EQ(count[t], kLines) << line;
        else ++count[t];
    }
    // Lines still work once the writer is gone.
    VLogWrite(kVLogInfo, "A", "a.cpp", 1, "direct");
    EXPECT_EQ(Lines(Out()).size(), 1u);
}

// Nothing was started or opened, so each of these calls has no work to do. Shutdown can be
// repeated, and a line logged after it still reaches the console.
TEST_F(Log, StopCloseAndShutdownAreHarmlessWhenNothingRuns) {
    VLog::StopAsync();
    VLog::CloseFile();
    VLog::Shutdown();
    VLog::Shutdown();
    VLogWrite(kVLogInfo, "S", "s.cpp", 1, "after shutdown");
    EXPECT_EQ(Lines(Out()).size(), 1u);
}

}  // namespace

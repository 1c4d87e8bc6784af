// Crash safety of VAtomicWriteFile: a child process replaces one file in a loop and is killed
// with SIGKILL at random moments. After every kill the file must hold one complete version,
// the last one finished or the one being written, and the next write must go through whatever
// temporaries the dead child left.
#include "Base/File/VAtomicWriteFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using vtest::Bytes;

// Version v: a 4-byte version number and "VERS", then pseudo-random words seeded by v; sizes
// from a few bytes to about 1.2 MiB so that kills land in every phase, multi-chunk writes too.
Bytes VersionBytes(uint32_t v) {
    const size_t size = 8 + (size_t(v) * 2654435761u) % 1250000;
    Bytes b(size);
    uint64_t x = uint64_t(v) * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 8; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(b.data() + i, &x, std::min<size_t>(8, size - i));
    }
    std::memcpy(b.data(), &v, 4);
    std::memcpy(b.data() + 4, "VERS", 4);
    return b;
}

// The version a file holds, or -1 when it is not exactly one complete version.
int64_t VersionOf(const Bytes& content) {
    if (content.size() < 8 || std::memcmp(content.data() + 4, "VERS", 4) != 0) return -1;
    uint32_t v;
    std::memcpy(&v, content.data(), 4);
    return VersionBytes(v) == content ? int64_t(v) : -1;
}

bool IsTemporaryOf(const std::string& entry, const std::string& target) {
    const std::string prefix = target + ".tmp-";
    if (entry.size() != prefix.size() + 32 || entry.compare(0, prefix.size(), prefix) != 0) return false;
    return entry.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

// Messages from the child: version | kDone after a write returned true, the bare version when
// a write starts.
constexpr uint32_t kDone = 0x80000000u;

[[noreturn]] void ChildLoop(const std::string& target, uint32_t first, int reportFd) {
    for (uint32_t v = first;; ++v) {
        const Bytes data = VersionBytes(v);
        if (write(reportFd, &v, 4) != 4) _exit(2);
        if (!VAtomicWriteFile(target.c_str(), data.data(), uint32_t(data.size()), false)) _exit(3);
        const uint32_t done = v | kDone;
        if (write(reportFd, &done, 4) != 4) _exit(2);
    }
}

TEST(AtomicWriteCrash, SigkillAtRandomMomentsLeavesOldOrNewContent) {
    vtest::TempDir dir;
    const std::string target = dir.File("state.json");
    const Bytes initial = VersionBytes(0);
    ASSERT_TRUE(VAtomicWriteFile(target.c_str(), initial.data(), uint32_t(initial.size()), false));

    std::mt19937 rng(20261214);
    uint32_t lastDone = 0;
    uint32_t next = 1;
    int killedMidWrite = 0;
    constexpr int kRounds = 16;
    for (int round = 0; round < kRounds; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            ChildLoop(target, next, fds[1]);
        }
        close(fds[1]);

        // Let the child start a random number of writes, then kill it a random moment later.
        const int startsBeforeKill = 1 + int(rng() % 3);
        uint32_t lastStarted = lastDone;
        int starts = 0;
        uint32_t message;
        while (starts < startsBeforeKill && read(fds[0], &message, 4) == 4) {
            if (message & kDone) {
                lastDone = message & ~kDone;
            } else {
                lastStarted = message;
                ++starts;
            }
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 6000);
        while (std::chrono::steady_clock::now() < until) {
        }
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
        while (read(fds[0], &message, 4) == 4) {
            if (message & kDone) lastDone = message & ~kDone;
            else lastStarted = message;
        }
        close(fds[0]);

        Bytes content;
        ASSERT_TRUE(vtest::ReadFile(target, content));
        const int64_t version = VersionOf(content);
        ASSERT_TRUE(version == int64_t(lastDone) || version == int64_t(lastStarted))
            << "round " << round << ": file holds " << version << ", last finished " << lastDone
            << ", last started " << lastStarted;
        if (lastStarted != lastDone) ++killedMidWrite;
        lastDone = uint32_t(version);
        next = lastStarted + 1;
    }

    // Whatever the dead children left behind, the next write goes through and only random-named
    // temporaries remain beside the target.
    const Bytes final = VersionBytes(next);
    ASSERT_TRUE(VAtomicWriteFile(target.c_str(), final.data(), uint32_t(final.size()), false));
    Bytes content;
    ASSERT_TRUE(vtest::ReadFile(target, content));
    EXPECT_EQ(VersionOf(content), int64_t(next));
    DIR* d = opendir(dir.Path().c_str());
    ASSERT_NE(d, nullptr);
    int leftovers = 0;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == "state.json") continue;
        EXPECT_TRUE(IsTemporaryOf(name, "state.json")) << name;
        ++leftovers;
    }
    closedir(d);
    EXPECT_GT(killedMidWrite, 0) << "no kill landed inside a write; the test proved little";
    RecordProperty("killed_mid_write", killedMidWrite);
    RecordProperty("temporaries_left", leftovers);
}

}  // namespace

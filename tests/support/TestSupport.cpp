/*
 * Gives tests their file access, scratch directories, external tools, page inspection and
 * repeatable random data. Failures are reported through return values, such as false, an empty
 * path or -1, so callers have to check them. The largest part, RunTool, spawns a program with
 * three pipes and serves them all from one poll loop until both outputs have ended and the input
 * is finished, then collects the exit status.
 */
#include "support/TestSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vtest {

static bool IsDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string SharedPath(const std::string& sub) {
    std::string path = std::string(VELMOR_SHARED_DIR) + (sub.empty() ? "" : "/" + sub);
    struct stat st;
    // A missing path gives an empty string, which a caller can use to detect absent shared data.
    // FixturePath makes no such check.
    return stat(path.c_str(), &st) == 0 ? path : std::string();
}

std::string FixturePath(const std::string& name) {
    return std::string(VELMOR_SOURCE_DIR) + "/tests/fixtures/" + name;
}

bool ReadFile(const std::string& path, Bytes& out) {
    out.clear();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    // fread returns 0 both at the end of the file and on an error, and only ferror tells them
    // apart. After an error, out keeps the bytes read so far.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool WriteFile(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    // fclose comes first so that it runs even after a short write. It also flushes buffered data,
    // so its own failure means the file is incomplete.
    return std::fclose(f) == 0 && ok;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base && IsDir(base) ? base : "/tmp") + "/velmor-test-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
    // If it fails, path_ stays empty and the destructor removes nothing.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
}

static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

TempDir::~TempDir() {
    // FTW_DEPTH visits the contents before their directory, as remove only deletes empty
    // directories. FTW_PHYS keeps the walk from following symbolic links out of the tree.
    if (!path_.empty()) nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool HaveTool(const std::string& name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

ToolResult RunTool(const std::vector<std::string>& argv, const Bytes& input) {
    ToolResult result;
    if (argv.empty()) return result;
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps the tool from inheriting the parent's pipe ends; holding the write end
    // of its own stdin, it would never see end of input. The dup2 copies made for 0, 1 and 2 stay
    // open.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(inPipe[0]);
    // The parent must give up its copies of the write ends, or the reads below would never reach
    // end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }
    // Feed stdin and drain both outputs together so that no pipe fills up and stalls the tool.
    size_t written = 0;
    int inFd = inPipe[1];
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    } else {
        // POLLOUT promises only some room. A blocking write of a large input could wait for the
        // tool to read while the tool waits for its output to be drained.
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    bool outOpen = true, errOpen = true;
    char buf[65536];
    while (outOpen || errOpen || inFd >= 0) {
        pollfd fds[3];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (outOpen) {
            fds[n] = {outPipe[0], POLLIN, 0};
            outIdx = n++;
        }
        if (errOpen) {
            fds[n] = {errPipe[0], POLLIN, 0};
            errIdx = n++;
        }
        if (inFd >= 0) {
            fds[n] = {inFd, POLLOUT, 0};
            inIdx = n++;
        }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Any event counts, not just POLLIN: when the tool closes its end, poll may report only a
        // hangup, and the read then returns 0 and retires the pipe.
        if (outIdx >= 0 && fds[outIdx].revents) {
            ssize_t got = read(outPipe[0], buf, sizeof buf);
            if (got > 0) result.out.insert(result.out.end(), buf, buf + got);
            else if (got == 0 || errno != EINTR) outOpen = false;
        }
        if (errIdx >= 0 && fds[errIdx].revents) {
            ssize_t got = read(errPipe[0], buf, sizeof buf);
            if (got > 0) result.err.append(buf, size_t(got));
            else if (got == 0 || errno != EINTR) errOpen = false;
        }
        if (inIdx >= 0 && fds[inIdx].revents) {
            ssize_t put = write(inFd, input.data() + written, input.size() - written);
            if (put > 0) written += size_t(put);
            // Closing the pipe after the last byte is what gives the tool its end of input. A full
            // pipe or an interrupted write is simply tried again on the next round.
            if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A tool ended by a signal has no exit status and is reported as -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

int PageMapped(const void* address) {
    const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const uint64_t page = uint64_t(reinterpret_cast<uintptr_t>(address)) / uint64_t(sysconf(_SC_PAGESIZE));
    uint64_t entry = 0;
    // The file holds one 8-byte entry per page, indexed by page number: with 4096-byte pages,
    // address 0x7000 is page 7 and its entry starts at offset 56.
    const bool read = pread(fd, &entry, sizeof entry, off_t(page * sizeof entry)) == ssize_t(sizeof entry);
    close(fd);
    // Bit 63: present in memory; bit 62: swapped out.
    return read ? int((entry >> 62) != 0) : -1;
}

Bytes RandomBytes(size_t n, uint64_t seed) {
    Bytes out(n);
    // The same seed always gives the same bytes. Adding 1 makes seed 0 start from state 1, as the
    // shifts and xors below would turn a zero state into zeros forever; the first byte for seed 0
    // is 0x40.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = uint8_t(x >> 24);
    }
    return out;
}

}  // namespace vtest

// Shared pieces of the benchmarks that compare us with a reference program run as a child process:
// reading a whole file, running a program to completion with its peak memory, our own peak
// memory, and where the large reference documents are installed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace benchsupport {

// r-doc-pdf's full reference manual (about 3,800 pages of text, tables and fonts).
inline const char* const kRefManual = "/usr/share/R/doc/manual/fullrefman.pdf";
// texlive-pictures-doc's graphics manual (about 1,300 pages, vector-heavy).
inline const char* const kPgfManual = "/usr/share/doc/texlive-doc/generic/pgf/pgfmanual.pdf";

// The whole file, or an empty vector when it cannot be read.
inline std::vector<uint8_t> ReadAll(const char* path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = fopen(path, "rb")) {
        uint8_t chunk[65536];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
        fclose(f);
    }
    return bytes;
}

// Runs a program (looked up on PATH, no shell) to completion; true when it exits with 0. Its
// standard output goes to stdoutPath (created or truncated; /dev/null by default, so that it cannot
// mix with the benchmark's table) and, with quietErrors, its standard error to /dev/null. When
// peak is given, it receives the larger of its value and the child's peak resident memory in KiB.
inline bool RunChild(std::vector<std::string> args, long* peak, const char* stdoutPath = "/dev/null",
                     bool quietErrors = false) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    (void)posix_spawn_file_actions_addopen(&actions, 1, stdoutPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (quietErrors) (void)posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) return false;
    if (peak != nullptr && usage.ru_maxrss > *peak) *peak = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// This process's peak resident memory so far, in MiB (a process-wide high-water mark: run a case
// in a process of its own, through --benchmark_filter, for a figure of its own).
inline double SelfPeakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

}  // namespace benchsupport

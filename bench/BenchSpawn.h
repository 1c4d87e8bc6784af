// Running a reference program as a child process from a benchmark, with its peak memory.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace benchspawn {

// Runs a program (looked up in PATH) to completion; true when it exits with 0. The child's peak
// resident size (KiB) raises *peak when peak is not null.
inline bool Run(std::vector<std::string> args, long* peak) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) return false;
    if (peak != nullptr && usage.ru_maxrss > *peak) *peak = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace benchspawn

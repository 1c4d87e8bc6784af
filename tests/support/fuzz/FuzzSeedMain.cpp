// Runs a libFuzzer entry point over every file of a seed folder, so that the committed seeds
// are checked in the ordinary (gcc, sanitizer) test build without clang's fuzzing runtime.
// Every target is built in; the first argument names the one to run.
#include "support/fuzz/FuzzSeedTargets.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

static bool ReadAll(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

static const FuzzSeedTarget* FindTarget(const char* name) {
    for (size_t i = 0; i < kFuzzSeedTargetCount; ++i) {
        if (std::strcmp(kFuzzSeedTargets[i].name, name) == 0) return &kFuzzSeedTargets[i];
    }
    return nullptr;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <target> <seed folder>\n", argv[0]);
        return 2;
    }
    const FuzzSeedTarget* target = FindTarget(argv[1]);
    if (!target) {
        std::fprintf(stderr, "no fuzz target %s; the targets are:", argv[1]);
        for (size_t i = 0; i < kFuzzSeedTargetCount; ++i)
            std::fprintf(stderr, " %s", kFuzzSeedTargets[i].name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    const char* folder = argv[2];
    DIR* dir = opendir(folder);
    if (!dir) {
        // Every target commits seeds; a missing folder means they were lost, not that all is well.
        std::fprintf(stderr, "seed folder %s is missing\n", folder);
        return 1;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(dir);
    int ran = 0;
    for (const std::string& name : names) {
        std::vector<uint8_t> bytes;
        if (!ReadAll(std::string(folder) + "/" + name, bytes)) {
            std::fprintf(stderr, "cannot read seed %s/%s\n", folder, name.c_str());
            return 1;
        }
        target->run(bytes.empty() ? nullptr : bytes.data(), bytes.size());
        ++ran;
    }
    // An empty input is always worth one run.
    target->run(nullptr, 0);
    std::printf("ran %d seed inputs through %s\n", ran, target->name);
    if (ran == 0) {
        std::fprintf(stderr, "seed folder %s holds no seeds\n", folder);
        return 1;
    }
    return 0;
}

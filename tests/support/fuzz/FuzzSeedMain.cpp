// Runs a libFuzzer entry point over every file of a seed folder, so that the committed seeds
// are checked in the ordinary (gcc, sanitizer) test build without clang's fuzzing runtime.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static bool ReadAll(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    DIR* dir = opendir(argv[1]);
    if (!dir) {
        // Every target commits seeds; a missing folder means they were lost, not that all is well.
        std::fprintf(stderr, "seed folder %s is missing\n", argv[1]);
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
        if (!ReadAll(std::string(argv[1]) + "/" + name, bytes)) {
            std::fprintf(stderr, "cannot read seed %s/%s\n", argv[1], name.c_str());
            return 1;
        }
        LLVMFuzzerTestOneInput(bytes.empty() ? nullptr : bytes.data(), bytes.size());
        ++ran;
    }
    // An empty input is always worth one run.
    LLVMFuzzerTestOneInput(nullptr, 0);
    std::printf("ran %d seed inputs\n", ran);
    if (ran == 0) {
        std::fprintf(stderr, "seed folder %s holds no seeds\n", argv[1]);
        return 1;
    }
    return 0;
}

// Small helpers shared by the test executables: fixtures and public corpora, temporary folders,
// and running a reference tool to compare our output with its output.
#pragma once

#include <gtest/gtest.h>

#include "Base/Buffer/VByteBuffer.h"
#include "Base/String/VString.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vtest {

using Bytes = std::vector<uint8_t>;

// <repo>/../shared/<sub>, or "" when that folder is not there.
std::string SharedPath(const std::string& sub);
// <repo>/tests/fixtures/<name>.
std::string FixturePath(const std::string& name);

// Skips the current test with a message when a folder of the shared corpora is missing.
#define VTEST_REQUIRE_SHARED(var, sub)                                                                       \
    std::string var = ::vtest::SharedPath(sub);                                                              \
    if (var.empty()) GTEST_SKIP() << "shared folder " << (sub) << " is absent; skipping"

// Skips the current test when a reference tool is not installed.
#define VTEST_REQUIRE_TOOL(name)                                                                             \
    if (!::vtest::HaveTool(name)) GTEST_SKIP() << "reference tool " << (name) << " is not installed"

// The framework's string and buffer types as the standard ones the assertions compare, and back;
// every byte is kept, embedded zeros too.
inline std::string Str(const VString& s) { return std::string(s.Data(), size_t(s.Length())); }
inline std::string Str(const VByteBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.Data()), b.Size());
}
inline VString V(const std::string& s) { return VString(s.data(), int32_t(s.size())); }
inline Bytes ToBytes(const VByteBuffer& b) { return Bytes(b.Data(), b.Data() + b.Size()); }

// Byte packing for hand-built files.
inline void PutLe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline void AppendLe32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void AppendBe32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
inline bool AllZero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

bool ReadFile(const std::string& path, Bytes& out);
bool WriteFile(const std::string& path, const void* data, size_t size);
inline bool WriteFile(const std::string& path, const Bytes& data) {
    return WriteFile(path, data.data(), data.size());
}
inline bool WriteFile(const std::string& path, const std::string& data) {
    return WriteFile(path, data.data(), data.size());
}

// The bytes of <repo>/tests/fixtures/image/<name>; a failed expectation when it cannot be read.
inline Bytes ImageFixture(const std::string& name) {
    Bytes b;
    EXPECT_TRUE(ReadFile(FixturePath("image/" + name), b)) << name;
    return b;
}

// A private temporary folder (mode 0700) removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct ToolResult {
    int exitCode = -1;  // the tool's exit status; -1 when it could not be started or was killed
    Bytes out;          // standard output
    std::string err;    // standard error
};

// Runs argv[0] (looked up in PATH) with the given standard input; no shell is involved.
ToolResult RunTool(const std::vector<std::string>& argv, const Bytes& input = {});
bool HaveTool(const std::string& name);
// A tool's standard output as text.
inline std::string OutText(const ToolResult& r) { return std::string(r.out.begin(), r.out.end()); }

// Whether the page holding address is mapped in this process's page tables (/proc/self/pagemap:
// a file's page counts in the resident size once mapped); -1 when pagemap cannot be read.
int PageMapped(const void* address);

// Deterministic pseudo-random bytes for generated inputs (xorshift; same seed, same bytes).
Bytes RandomBytes(size_t n, uint64_t seed);

}  // namespace vtest

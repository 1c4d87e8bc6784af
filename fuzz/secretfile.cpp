// Sealed secret files over arbitrary bytes. The first byte picks the path:
//   0..127   the bytes as a sealed file: reading must fail (nothing unsealed without the key's tag)
//            and leave the caller's text alone;
//   128..255 the rest as a secret: seal it, unseal it back unchanged, then change one byte or cut
//            the blob (chosen from the input) and check the result no longer unseals.
// The master key lives in a private temporary folder made for the run.
#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VDirWalker.h"
#include "Base/Path/VPath.h"
#include "Crypto/VSecretFile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string g_folder;

void RemoveFolder() {
    if (!g_folder.empty()) VRemoveTree(VString(g_folder.c_str()));
}

bool SetUp() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-secret-XXXXXX";
    if (!mkdtemp(pattern.data())) return false;
    g_folder = pattern;
    std::atexit(RemoveFolder);
    return VSetAppDataDirOverride(g_folder.c_str());
}

bool WriteRaw(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

void ReadForeignBytes(const uint8_t* data, size_t size) {
    VByteBuffer plain;
    if (VDpapiUnprotect(data, int32_t(size), plain)) std::abort();
    const std::string path = g_folder + "/input.sec";
    if (!WriteRaw(path, data, size)) std::abort();
    VString text("unchanged");
    if (VSecretFile::Read(path.c_str(), text)) std::abort();
    if (std::strcmp(text.Data(), "unchanged") != 0) std::abort();
}

void SealAndTamper(const uint8_t* data, size_t size) {
    if (size < 3) return;
    const uint16_t position = uint16_t(data[0] | (data[1] << 8));
    const uint8_t flip = data[2] ? data[2] : 1;
    data += 3;
    size -= 3;
    VByteBuffer blob;
    if (!VDpapiProtect(data, int32_t(size), "fuzz", blob)) {
        if (size != 0) std::abort();
        return;
    }
    VByteBuffer plain;
    if (!VDpapiUnprotect(blob.Data(), int32_t(blob.Size()), plain)) std::abort();
    if (plain.Size() != size || std::memcmp(plain.Data(), data, size) != 0) std::abort();

    VByteBuffer changed = VByteBuffer::FromBytes(blob.Data(), blob.Size());
    if (changed.Size() != blob.Size()) std::abort();
    const uint32_t at = position % blob.Size();
    changed.MutableData()[at] ^= flip;
    VByteBuffer none;
    if (VDpapiUnprotect(changed.Data(), int32_t(changed.Size()), none)) std::abort();
    // Every cut of the blob is refused too.
    if (VDpapiUnprotect(blob.Data(), int32_t(at), none)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = SetUp();
    if (!ready) std::abort();
    if (size > size_t(VSecretFile::kMaxFile) + 16) return 0;
    if (size == 0) {
        ReadForeignBytes(nullptr, 0);
        return 0;
    }
    if (data[0] < 128) {
        ReadForeignBytes(data + 1, size - 1);
    } else {
        SealAndTamper(data + 1, size - 1);
    }
    return 0;
}

// Whole-file text reads and atomic writes for the JSON settings files.
#include "Data/Serialize/VJson.h"

#include "Base/File/VAtomicWriteFile.h"
#include "Base/File/VFile.h"

#include <cstring>

VString VReadTextFile(const VString& path, uint32_t limit) {
    VFile file;
    if (path.IsEmpty() || !file.OpenRead(path.Data())) return VString();
    const int64_t size = file.Size();
    if (size <= 0 || uint64_t(size) > limit || size > 0x7ffffffe) return VString();
    int32_t got = 0;
    VByteBuffer bytes = file.Read(int32_t(size), &got);
    if (got != int32_t(size) || bytes.Size() != uint32_t(size)) return VString();
    // The text ends at the first NUL byte of the file.
    const void* nul = std::memchr(bytes.Data(), 0, bytes.Size());
    const int32_t length = nul ? int32_t(static_cast<const uint8_t*>(nul) - bytes.Data()) : int32_t(size);
    return VString(reinterpret_cast<const char*>(bytes.Data()), length);
}

bool VAtomicWriteBuffer(const VString& path, const VByteBuffer& bytes) {
    if (path.IsEmpty()) return false;
    return VAtomicWriteFile(path.Data(), bytes.Data(), bytes.Size(), false);
}

bool VAtomicWriteString(const VString& path, const VString& text) {
    if (path.IsEmpty()) return false;
    return VAtomicWriteFile(path.Data(), text.Data(), uint32_t(text.Length()), false);
}

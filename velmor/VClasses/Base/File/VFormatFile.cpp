#include "Base/File/VFormatFile.h"

#include "Base/File/VFile.h"
#include "Base/Platform/VSysFile.h"

namespace {

constexpr uint64_t kMaxInput = uint64_t(1) << 31;

}  // namespace

VFormatFile* VFormatFile::Destroy(uint32_t flags) {
    if (flags & 1) {
        delete this;
    } else {
        this->~VFormatFile();
    }
    return this;
}

void VFormatFile::ClearError() {
    errorCode_ = kErrorNone;
    errorMessage_.Reset();
}

void VFormatFile::SetError(int32_t code, const char* message) {
    errorCode_ = code;
    if (message) errorMessage_.AssignCStr(message);
    else errorMessage_.Reset();
}

bool VFormatFile::LoadFile(const char* path) {
    ClearError();
    loaded_ = 0;
    if (!path || !*path) {
        SetError(kErrorInvalidArgument, "invalid file path");
        return false;
    }
    VByteBuffer bytes = VReadFileBytes(path);
    if (bytes.IsEmpty()) {
        SetError(kErrorInputMissing, "file not found or empty");
        return false;
    }
    if (bytes.Size() >= kMaxInput) {
        SetError(kErrorLimit, "file too large");
        return false;
    }
    return Parse(bytes.Data(), int32_t(bytes.Size()));
}

bool VFormatFile::LoadBuffer(const VByteBuffer& buffer) {
    ClearError();
    loaded_ = 0;
    if (buffer.IsEmpty()) {
        SetError(kErrorInputMissing, "buffer is empty");
        return false;
    }
    if (buffer.Size() >= kMaxInput) {
        SetError(kErrorLimit, "buffer too large");
        return false;
    }
    return Parse(buffer.Data(), int32_t(buffer.Size()));
}

bool VFormatFile::Probe(const VByteBuffer& buffer) {
    if (buffer.IsEmpty() || buffer.Size() >= kMaxInput) return false;
    return ProbeBytes(buffer.Data(), int32_t(buffer.Size()));
}

bool VFormatFile::SaveFile(const char* path) {
    if (!path || !*path) return false;
    // A save replaces a regular file or creates one; it never replaces a folder, a device or
    // a link (the link would be replaced by a file and its target left as it was).
    VFileInfo info;
    if (VSysLStat(path, &info) && !info.is_file) return false;
    VByteBuffer bytes = Serialize();
    if (bytes.IsEmpty() || bytes.Size() >= kMaxInput) return false;
    const uint32_t size = bytes.Size();
    VString temporary(path);
    temporary.AppendCStr(".tmp");
    if (temporary.Length() != VString(path).Length() + 4) return false;
    VFile file;
    if (!file.OpenWrite(temporary.Data(), kVFileCreateAlways)) return false;
    int32_t written = 0;
    bool ok = file.Write(bytes, &written) && written == int32_t(size) && file.Flush();
    file.Close();
    ok = ok && VSysRename(temporary.Data(), path);
    if (!ok) (void)VSysDeleteFile(temporary.Data());
    return ok;
}

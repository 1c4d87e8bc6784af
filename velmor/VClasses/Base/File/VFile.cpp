#include "Base/File/VFile.h"

#include "Base/Platform/VSysFile.h"
#include "Base/Platform/VSysMappedBytes.h"

#include <climits>

void VFile::Close() {
    if (handle_ != -1) VFileIoClose(handle_);
    handle_ = -1;
}

void VFile::Attach(int64_t handle) {
    if (handle == handle_) return;
    Close();
    handle_ = handle;
}

int64_t VFile::Detach() {
    const int64_t handle = handle_;
    handle_ = -1;
    return handle;
}

bool VFile::OpenRead(const char* path) {
    Close();
    if (!path || !*path) return false;
    handle_ = VFileIoOpenRead(path);
    return handle_ != -1;
}

bool VFile::OpenWrite(const char* path, VFileDisposition disposition) {
    Close();
    if (!path || !*path) return false;
    handle_ = VFileIoOpenWrite(path, disposition);
    return handle_ != -1;
}

VByteBuffer VFile::Read(int32_t n, int32_t* count) {
    VByteBuffer out;
    if (handle_ == -1) {
        if (count) *count = -1;
        return out;
    }
    if (n <= 0) {
        if (count) *count = 0;
        return out;
    }
    if (!out.Allocate(uint32_t(n))) {
        if (count) *count = -1;
        return out;
    }
    int32_t have = 0;
    bool failed = false;
    while (have < n) {
        const int32_t got = VFileIoRead(handle_, out.MutableData() + have, n - have);
        if (got < 0) {
            failed = true;
            break;
        }
        if (got == 0) break;
        have += got;
    }
    if (have == 0) {
        out.Reset();
        if (count) *count = failed ? -1 : 0;
        return out;
    }
    // A short read keeps what arrived; shrinking an exclusive block cannot fail in a way that
    // loses it (a failed shrink leaves the block larger but the size right).
    if (have < n && !out.Resize(uint32_t(have))) out.Truncate(uint32_t(have));
    if (count) *count = have;
    return out;
}

bool VFile::Write(VByteBuffer buffer, int32_t* count) {
    if (handle_ == -1) {
        if (count) *count = -1;
        return false;
    }
    const uint8_t* data = buffer.Data();
    const uint32_t size = buffer.Size();
    if (size == 0) {
        const bool ok = VFileIoWrite(handle_, data, 0) == 0;
        if (count) *count = ok ? 0 : -1;
        return ok;
    }
    uint32_t done = 0;
    bool firstFailed = false;
    while (done < size) {
        const uint32_t left = size - done;
        const int32_t chunk = left > uint32_t(INT32_MAX) ? INT32_MAX : int32_t(left);
        const int32_t put = VFileIoWrite(handle_, data + done, chunk);
        if (put < 0) {
            firstFailed = done == 0;
            break;
        }
        if (put == 0) break;
        done += uint32_t(put);
    }
    if (count) *count = firstFailed ? -1 : int32_t(done);
    return done == size;
}

int64_t VFile::Size() const {
    if (handle_ == -1) return 0;
    const int64_t size = VFileIoSize(handle_);
    return size < 0 ? 0 : size;
}

bool VFile::SeekEnd() { return handle_ != -1 && VFileIoSeekEnd(handle_); }

bool VFile::Flush() { return handle_ != -1 && VFileIoSync(handle_); }

namespace {

// size bytes from the file's position into a new buffer; empty unless all of them came.
VByteBuffer ReadExactly(const VFile& file, int64_t size) {
    VByteBuffer out;
    if (!out.Allocate(uint32_t(size))) return out;
    int64_t have = 0;
    while (have < size) {
        const int32_t got = VFileIoRead(file.Handle(), out.MutableData() + have, int32_t(size - have));
        if (got <= 0) break;
        have += got;
    }
    if (have < size) out.Reset();
    return out;
}

}  // namespace

VByteBuffer VReadFileBytes(const char* path) {
    VFile file;
    if (!file.OpenRead(path)) return VByteBuffer();
    const int64_t size = file.Size();
    if (size <= 0 || size >= (int64_t(1) << 31)) return VByteBuffer();
    return ReadExactly(file, size);
}

VByteBuffer VFileBytesToKeep(const VFile& file, int64_t size) {
    if (!file.IsOpen() || size <= 0 || size > int64_t(VByteBuffer::kMaxSize)) return VByteBuffer();
    if (size >= kVFileMapFromBytes) {
        VByteBuffer view = VSysMapFileBytes(int(file.Handle()), size);
        if (!view.IsEmpty()) return view;
    }
    return ReadExactly(file, size);
}

bool VMoveFileReplace(const char* from, const char* to) {
    if (!from || !to) return false;
    return VFileIoRename(from, to);
}

bool VDeleteFile(const char* path) { return path && *path && VSysDeleteFile(path); }

bool VRemoveDir(const char* path) { return path && *path && VSysRmdir(path); }

bool VPathExists(const char* path) {
    VFileInfo info;
    return path && *path && VSysStat(path, &info);
}

bool VIsDirectory(const char* path) {
    VFileInfo info;
    return path && *path && VSysStat(path, &info) && info.is_dir;
}

bool VMakeDir(const char* path) {
    if (!path || !*path) return false;
    return VSysMkdir(path) || VIsDirectory(path);
}

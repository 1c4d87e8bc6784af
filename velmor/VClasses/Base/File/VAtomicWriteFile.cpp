#include "Base/File/VAtomicWriteFile.h"

#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VFile.h"
#include "Base/Memory/VMemory.h"
#include "Base/Platform/VFileIo.h"
#include "Base/Platform/VSysClock.h"
#include "Base/Platform/VSysDir.h"
#include "Base/Platform/VSysRandom.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kChunk = 1048576;
constexpr int kNameAttempts = 4;
constexpr int kAsideCandidates = 9;

std::atomic<VRandomSource> g_random{nullptr};

bool DrawRandom(void* buffer, int32_t n) {
    VRandomSource source = g_random.load(std::memory_order_relaxed);
    return source ? source(buffer, n) : VRandomBytes(buffer, n);
}

// A path plus a suffix, in one VMalloc block (null when it cannot be had).
class PathText {
public:
    PathText(const char* base, size_t baseLength, size_t room) {
        text_ = static_cast<char*>(VMalloc(baseLength + room + 1));
        if (!text_) return;
        std::memcpy(text_, base, baseLength);
        text_[baseLength] = '\0';
        baseLength_ = baseLength;
        room_ = room;
    }
    ~PathText() { VFree(text_); }
    PathText(const PathText&) = delete;
    PathText& operator=(const PathText&) = delete;

    bool Valid() const { return text_ != nullptr; }
    const char* Get() const { return text_; }
    // Replaces whatever follows the base with the suffix (cut to the room reserved).
    void SetSuffix(const char* suffix) {
        const size_t n = std::min(std::strlen(suffix), room_);
        std::memcpy(text_ + baseLength_, suffix, n);
        text_[baseLength_ + n] = '\0';
    }

private:
    char* text_ = nullptr;
    size_t baseLength_ = 0;
    size_t room_ = 0;
};

// The longest suffix a companion name gets: ".tmp-" or ".old-" and 32 hexadecimal digits.
constexpr size_t kLongestSuffix = 37;
constexpr size_t kMaxNameBytes = 255;  // one path component (NAME_MAX)

// How much of path a companion name keeps before its suffix: all of it, unless the last component
// and the suffix would pass NAME_MAX; then that component is cut (at a UTF-8 character boundary)
// so that a file whose own name is long can still be written beside itself.
size_t CompanionBaseLength(const char* path, size_t length) {
    size_t nameStart = length;
    while (nameStart > 0 && path[nameStart - 1] != '/') --nameStart;
    const size_t nameLength = length - nameStart;
    if (nameLength + kLongestSuffix <= kMaxNameBytes) return length;
    size_t keep = kMaxNameBytes - kLongestSuffix;
    while (keep > 0 && (uint8_t(path[nameStart + keep]) & 0xC0) == 0x80) --keep;
    return nameStart + keep;
}

// marker + 32 lowercase hex digits of 16 fresh random bytes; false when randomness fails.
bool RandomSuffix(const char* marker, char out[48]) {
    uint8_t bytes[16];
    if (!DrawRandom(bytes, sizeof bytes)) return false;
    static const char kHex[] = "0123456789abcdef";
    const size_t m = std::strlen(marker);
    std::memcpy(out, marker, m);
    for (int i = 0; i < 16; ++i) {
        out[m + 2 * i] = kHex[bytes[i] >> 4];
        out[m + 2 * i + 1] = kHex[bytes[i] & 15];
    }
    out[m + 32] = '\0';
    return true;
}

bool WriteAll(VFile& file, const uint8_t* data, uint32_t length) {
    for (uint32_t offset = 0; offset < length;) {
        const uint32_t n = std::min(kChunk, length - offset);
        VByteBuffer chunk = VByteBuffer::FromBytes(data + offset, n);
        if (chunk.Size() != n) return false;
        int32_t written = -1;
        if (!file.Write(static_cast<VByteBuffer&&>(chunk), &written) || written != int32_t(n)) return false;
        offset += n;
    }
    return true;
}

// The final rename failed: move the old file aside, put the new one in place, and drop the old
// one; when that fails too, move the old one back.
bool ReplaceKeepingAside(const char* path, size_t pathLength, const char* temporary) {
    PathText aside(path, CompanionBaseLength(path, pathLength), 48);
    if (!aside.Valid()) return false;
    bool found = false;
    // Existing files of these names belong to someone else (an earlier aside that could not be
    // removed, or the user's own): they are skipped, never deleted.
    for (int j = 0; j < kAsideCandidates && !found; ++j) {
        char suffix[24];
        if (j == 0) std::snprintf(suffix, sizeof suffix, ".old");
        else std::snprintf(suffix, sizeof suffix, ".old.%d", j);
        aside.SetSuffix(suffix);
        found = VFileIoProbe(aside.Get(), nullptr) == kVFileMissing;
    }
    if (!found) {
        char suffix[48];
        if (!RandomSuffix(".old-", suffix)) return false;
        aside.SetSuffix(suffix);
    }
    const bool moved = VFileIoRename(path, aside.Get());
    if (VFileIoRename(temporary, path)) {
        if (moved) (void)VFileIoUnlink(aside.Get());
        return true;
    }
    if (moved) (void)VFileIoRename(aside.Get(), path);
    return false;
}

// What the folder walk of RemoveStaleTemporaries needs: the folder (with its '/'), the companion
// name before ".tmp-", and the time this write began.
struct StaleSearch {
    const char* folder;
    size_t folderLength;
    const char* stem;
    size_t stemLength;
    int64_t startedAt;
};

// "<stem>.tmp-" and 32 lowercase hexadecimal digits: the only names this writer gives its
// temporaries. Checked on the name alone, so the rest of a large folder is never stat'ed.
bool IsTemporaryName(const char* name, void* user) {
    const StaleSearch& search = *static_cast<const StaleSearch*>(user);
    const size_t length = std::strlen(name);
    if (length != search.stemLength + 5 + 32 || std::memcmp(name, search.stem, search.stemLength) != 0 ||
        std::memcmp(name + search.stemLength, ".tmp-", 5) != 0)
        return false;
    for (size_t i = search.stemLength + 5; i < length; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool RemoveIfStaleTemporary(const VSysDirItem& item, void* user) {
    const StaleSearch& search = *static_cast<const StaleSearch*>(user);
    if (item.isDir || item.isLink || item.modified >= search.startedAt) return true;
    const size_t length = std::strlen(item.name);
    PathText full(search.folder, search.folderLength, length);
    if (!full.Valid()) return true;
    full.SetSuffix(item.name);
    (void)VFileIoUnlink(full.Get());
    return true;
}

// A write killed between creating its temporary and the rename leaves "<name>.tmp-<hex>" beside
// the file for good. Once a later write of the same file has succeeded, those companions are
// removed: regular files of exactly that form last changed before this write began, so the
// temporary of a write still running elsewhere (changed since) is left alone.
void RemoveStaleTemporaries(const char* path, size_t baseLength, int64_t startedAt) {
    size_t stemStart = baseLength;
    while (stemStart > 0 && path[stemStart - 1] != '/') --stemStart;
    if (stemStart == baseLength) return;
    // A bare name lives in the working folder.
    PathText folder(stemStart > 0 ? path : "./", stemStart > 0 ? stemStart : 2, 0);
    if (!folder.Valid()) return;
    StaleSearch search{folder.Get(), stemStart > 0 ? stemStart : 2, path + stemStart, baseLength - stemStart,
                       startedAt};
    (void)VSysListDirMatching(folder.Get(), IsTemporaryName, RemoveIfStaleTemporary, &search);
}

}  // namespace

void VAtomicWriteSetRandomSourceForTesting(VRandomSource source) {
    g_random.store(source, std::memory_order_relaxed);
}

namespace {

struct BufferSource {
    const uint8_t* data;
    uint32_t length;
};

bool WriteBufferSource(void* context, VFile& file) {
    const auto* source = static_cast<const BufferSource*>(context);
    return WriteAll(file, source->data, source->length);
}

}  // namespace

bool VAtomicWriteFile(const char* path, const void* data, uint32_t length, bool keepAside,
                      uint32_t newFileMode) {
    if (!path || !*path || (!data && length != 0)) return false;
    BufferSource source{static_cast<const uint8_t*>(data), length};
    return VAtomicWriteStream(path, WriteBufferSource, &source, keepAside, newFileMode);
}

bool VAtomicWriteStream(const char* path, VAtomicContentWriter write, void* context, bool keepAside,
                        uint32_t newFileMode, VAtomicNewFileSync newFileSync) {
    if (!path || !*path || write == nullptr) return false;
    const int64_t startedAt = VSysUnixTime();
    uint32_t targetMode = 0;
    const VFileKind target = VFileIoProbe(path, &targetMode);
    if (target == kVFileOther) return false;

    const size_t pathLength = std::strlen(path);
    PathText temporary(path, CompanionBaseLength(path, pathLength), 48);
    if (!temporary.Valid()) return false;
    VFile file;
    bool opened = false;
    for (int attempt = 0; attempt < kNameAttempts && !opened; ++attempt) {
        char suffix[48];
        if (!RandomSuffix(".tmp-", suffix)) return false;
        temporary.SetSuffix(suffix);
        opened = file.OpenWrite(temporary.Get(), kVFileCreateNew);
    }
    if (!opened) return false;

    auto fail = [&]() {
        file.Close();
        (void)VFileIoUnlink(temporary.Get());
        return false;
    };
    // The replacement must not be readable by more people than the file it replaces; the bits
    // are set before any data is written.
    if (target == kVFileRegular && !VFileIoSetMode(file.Handle(), targetMode)) return fail();
    if (target == kVFileMissing && newFileMode != 0 && !VFileIoSetMode(file.Handle(), newFileMode))
        return fail();
    if (!write(context, file)) return fail();
    // Flushing before the rename is what keeps a replaced file whole across a crash (the rename
    // may reach the disk before the data). A new file has no old contents to lose: when the
    // caller can make it again, the flush (milliseconds per file, most of a small tool run) is
    // skipped. The target is looked at again here, so a file that appeared meanwhile is flushed
    // before it is replaced; one made in the instant between this look and the rename is not.
    const bool flush = newFileSync == VAtomicNewFileSync::kFlush || target != kVFileMissing ||
                       VFileIoProbe(path, nullptr) != kVFileMissing;
    if (flush && !file.Flush()) return fail();
    file.Close();

    bool replaced = VFileIoRename(temporary.Get(), path);
    if (!replaced && keepAside && VFileIoProbe(path, nullptr) != kVFileMissing)
        replaced = ReplaceKeepingAside(path, pathLength, temporary.Get());
    if (!replaced) {
        (void)VFileIoUnlink(temporary.Get());
        return false;
    }
    // The data is safe; flushing the folder makes the new name survive a power cut. A failure
    // here cannot be undone and the replacement is already visible, so it is not reported.
    if (flush) (void)VFileIoSyncParentDir(path);
    RemoveStaleTemporaries(path, CompanionBaseLength(path, pathLength), startedAt);
    return true;
}

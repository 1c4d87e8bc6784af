/*
 * Answers requests for a picture's pixels from a small fixed table, decoding on a miss. Pictures
 * without undecoded bytes bypass the table and its lock. For others, a hit refreshes the entry's
 * use stamp; a miss decodes, then evicts until both the byte room and the entry limit allow the
 * new entry.
 */
#include "File/Document/VPdfFile/VPdfPixelCache.h"

#include <algorithm>

namespace {
// A JPEG is at most this many pixels wide or high: larger drawing sizes ask for the same pixels.
constexpr int32_t kLargestJpegSide = 65535;
}  // namespace

bool VPdfPixelCache::Pixels(const VPdfImage& image, int64_t room, VByteBuffer& pixels, int32_t* width,
                            int32_t* height) {
    return Pixels(image, room, kLargestJpegSide, kLargestJpegSide, pixels, width, height);
}

bool VPdfPixelCache::Pixels(const VPdfImage& image, int64_t room, int32_t drawnWidth, int32_t drawnHeight,
                            VByteBuffer& pixels, int32_t* width, int32_t* height) {
    const VPdfSharedBytes& coded = VPdfImageUndecoded(image);
    if (coded.IsEmpty()) return VPdfImagePixels(image, pixels, width, height);
    // Clamped before the lookup because sizes are compared exactly: 0 becomes 1, and 70000 becomes
    // 65535 and matches an entry made for 65535.
    drawnWidth = std::clamp(drawnWidth, 1, kLargestJpegSide);
    drawnHeight = std::clamp(drawnHeight, 1, kLargestJpegSide);
    VLockGuard guard(lock_);
    for (int32_t i = 0; i < count_; ++i) {
        Entry& entry = entries_[i];
        if (entry.jpeg.Data() != coded.Data() || entry.jpeg.Size() != coded.Size()) continue;
        if (!entry.whole && (entry.drawnWidth != drawnWidth || entry.drawnHeight != drawnHeight)) continue;
        entry.lastUse = ++clock_;
        pixels = entry.pixels;
        *width = entry.width;
        *height = entry.height;
        return true;
    }
    // Decoded under the lock: two drawings of one picture decode it once.
    bool whole = false;
    if (!VPdfImagePixels(image, drawnWidth, drawnHeight, pixels, width, height, &whole)) return false;
    const int64_t size = int64_t(pixels.Size());
    // Too large even for an empty cache: the caller still gets its pixels, and existing entries
    // stay.
    if (size > room) return true;
    // The whole picture makes its smaller entries needless.
    for (int32_t i = count_ - 1; whole && i >= 0; --i)
        if (entries_[i].jpeg.Data() == coded.Data() && entries_[i].jpeg.Size() == coded.Size()) Evict(i);
    // With room 100, 80 bytes held and 30 new, entries go until at most 70 remain. Since size fits
    // in room, an emptied table always suffices.
    while (count_ > 0 && (bytes_ + size > room || count_ == VPdfLimits::kPixelCacheEntries)) {
        int32_t oldest = 0;
        for (int32_t i = 1; i < count_; ++i)
            if (entries_[i].lastUse < entries_[oldest].lastUse) oldest = i;
        Evict(oldest);
    }
    Entry& entry = entries_[count_++];
    entry.jpeg = coded;
    entry.pixels = pixels;
    entry.width = *width;
    entry.height = *height;
    entry.drawnWidth = drawnWidth;
    entry.drawnHeight = drawnHeight;
    entry.whole = whole;
    entry.lastUse = ++clock_;
    bytes_ += size;
    return true;
}

// The caller holds the lock and passes an index below count_. The last entry fills the gap, so
// table order says nothing about age, and loops that evict while scanning must run downwards.
void VPdfPixelCache::Evict(int32_t i) {
    bytes_ -= int64_t(entries_[i].pixels.Size());
    --count_;
    if (i != count_) entries_[i] = entries_[count_];
    // Resetting the vacated slot drops its share of the coded bytes.
    entries_[count_] = Entry();
}

void VPdfPixelCache::Clear() {
    VLockGuard guard(lock_);
    while (count_ > 0) Evict(count_ - 1);
}

int64_t VPdfPixelCache::Bytes() {
    VLockGuard guard(lock_);
    return bytes_;
}

int32_t VPdfPixelCache::Count() {
    VLockGuard guard(lock_);
    return count_;
}

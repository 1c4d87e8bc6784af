// VPdfPixelCache: the decoded pixels of pictures that a document keeps as JPEG or JPEG 2000 bytes
// only. Such a picture is decoded when it is drawn; its pixels are remembered for the next drawing while they
// fit in the room the document's image budget leaves (VPdfImageBudget), the least recently used
// going first when they do not.
//
// A picture drawn smaller than its pixel size is decoded to the pixels that drawing reads only
// (VPdfImagePixels with a drawn size); such an entry serves drawings of that same size, an entry
// of the whole picture serves every size, and each costs its own bytes.
//
// An entry stands for the picture while the picture holds the very bytes it was decoded from:
// the entry shares those bytes, so their address cannot be reused while it is kept.
// Threads: every call takes the cache's lock, so that drawings on several threads may share it.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Thread/VMutex.h"
#include "File/Document/VPdfFile/VPdfLimits.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"

#include <cstdint>

class VPdfPixelCache {
public:
    VPdfPixelCache() = default;
    VPdfPixelCache(const VPdfPixelCache&) = delete;
    VPdfPixelCache& operator=(const VPdfPixelCache&) = delete;

    // The image's whole RGBA pixels as VPdfImagePixels gives them, through the cache for a picture
    // kept as JPEG bytes: remembered when their bytes fit in room (evicting older entries as needed).
    [[nodiscard]] bool Pixels(const VPdfImage& image, int64_t room, VByteBuffer& pixels, int32_t* width,
                              int32_t* height);
    // The same for a drawing of the image at drawnWidth x drawnHeight pixels: the pixels such a
    // drawing reads (see VPdfImagePixels), or the whole picture when an entry holds it.
    [[nodiscard]] bool Pixels(const VPdfImage& image, int64_t room, int32_t drawnWidth, int32_t drawnHeight,
                              VByteBuffer& pixels, int32_t* width, int32_t* height);
    // Forgets every entry.
    void Clear();
    // Pixel bytes remembered now, and the number of entries.
    [[nodiscard]] int64_t Bytes();
    [[nodiscard]] int32_t Count();

private:
    struct Entry {
        VPdfSharedBytes jpeg;  // the coded bytes decoded (shared: their address stays theirs)
        VByteBuffer pixels;
        int32_t width = 0;
        int32_t height = 0;
        int32_t drawnWidth = 0;  // the drawing size asked for, held to a JPEG's largest side
        int32_t drawnHeight = 0;
        bool whole = false;  // the whole picture, which serves any drawing size
        uint64_t lastUse = 0;
    };
    void Evict(int32_t i);

    VMutex lock_;
    Entry entries_[VPdfLimits::kPixelCacheEntries];
    int32_t count_ = 0;
    int64_t bytes_ = 0;
    uint64_t clock_ = 0;
};

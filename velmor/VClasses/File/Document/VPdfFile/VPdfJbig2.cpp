// JBIG2 through jbig2dec; see VPdfJbig2.h.
#include "File/Document/VPdfFile/VPdfJbig2.h"

#include "File/Document/VPdfFile/VPdfLimits.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <jbig2.h>
}

namespace {

// The library's allocations, counted against the limit: a page header can ask for any size, and
// the library allocates it before any check of ours could run. Each block carries its size.
struct CountingAllocator {
    Jbig2Allocator base;  // first, so the library's pointer is ours
    int64_t limit = 0;    // bytes the library may hold at once
    int64_t used = 0;     // bytes it holds now
    // Set when a request would pass the limit and never cleared afterwards, so VPdfJbig2Decode can
    // tell a refusal for memory from damaged data. A malloc or realloc that fails by itself leaves
    // it false.
    bool refused = false;
};

constexpr size_t kHeader = 16;  // keeps the blocks' alignment

// The size is compared alone first, before the cast to int64_t, so a huge size_t cannot turn
// negative and slip under the limit. With limit 100 and used 90, a request of 10 passes and one of
// 11 is refused. The 16 header bytes are not counted.
void* Allocate(Jbig2Allocator* allocator, size_t size) {
    auto* a = reinterpret_cast<CountingAllocator*>(allocator);
    if (size > size_t(a->limit) || a->used + int64_t(size) > a->limit) {
        a->refused = true;
        return nullptr;
    }
    auto* block = static_cast<uint8_t*>(malloc(size + kHeader));
    if (block == nullptr) return nullptr;
    memcpy(block, &size, sizeof size);
    a->used += int64_t(size);
    return block + kHeader;
}

void Free(Jbig2Allocator* allocator, void* p) {
    if (p == nullptr) return;
    auto* a = reinterpret_cast<CountingAllocator*>(allocator);
    uint8_t* block = static_cast<uint8_t*>(p) - kHeader;
    size_t size = 0;
    memcpy(&size, block, sizeof size);
    a->used -= int64_t(size);
    free(block);
}

// The old size is taken off before the test, since the new block replaces the old one: with limit
// 100 and used 80, a block of 30 may grow to 50. On failure the old block stays valid and counted,
// as with realloc.
void* Reallocate(Jbig2Allocator* allocator, void* p, size_t size) {
    if (p == nullptr) return Allocate(allocator, size);
    auto* a = reinterpret_cast<CountingAllocator*>(allocator);
    uint8_t* block = static_cast<uint8_t*>(p) - kHeader;
    size_t old = 0;
    memcpy(&old, block, sizeof old);
    if (size > size_t(a->limit) || a->used - int64_t(old) + int64_t(size) > a->limit) {
        a->refused = true;
        return nullptr;
    }
    auto* grown = static_cast<uint8_t*>(realloc(block, size + kHeader));
    if (grown == nullptr) return nullptr;
    // realloc carried the old size over in the header; Free subtracts what stands here, so it must
    // be the new size.
    memcpy(grown, &size, sizeof size);
    a->used += int64_t(size) - int64_t(old);
    return grown + kHeader;
}

// One instance serves both contexts, so a fatal error in the globals also ends the decoding.
struct Errors {
    bool fatal = false;
};

void OnError(void* data, const char*, Jbig2Severity severity, uint32_t) {
    if (severity == JBIG2_SEVERITY_FATAL) static_cast<Errors*>(data)->fatal = true;
}

}  // namespace

// The globals go through a context of their own, which becomes the shared one that the page's
// context refers to. The finished page is then copied out, so nothing in out points into library
// memory.
bool VPdfJbig2Decode(const uint8_t* data, int32_t length, const uint8_t* globals, int32_t globalsLength,
                     int64_t limit, VPdfBilevelPicture* out, bool* overLimit) {
    *out = VPdfBilevelPicture();
    if (overLimit != nullptr) *overLimit = false;
    if (data == nullptr || length <= 0 || limit <= 0) return false;
    // Both contexts keep a pointer to this local, so they must be freed before the function
    // returns.
    CountingAllocator allocator;
    allocator.base = {Allocate, Free, Reallocate};
    // The library's own tables and segment copies come on top of the page.
    allocator.limit = limit + int64_t(length) * 4 + (int64_t(globalsLength) * 4) + (8 << 20);
    Errors errors;
    Jbig2GlobalCtx* shared = nullptr;
    if (globals != nullptr && globalsLength > 0) {
        Jbig2Ctx* g = jbig2_ctx_new(&allocator.base, JBIG2_OPTIONS_EMBEDDED, nullptr, OnError, &errors);
        if (g == nullptr) return false;
        if (jbig2_data_in(g, globals, size_t(globalsLength)) < 0 || errors.fatal) {
            jbig2_ctx_free(g);
            return false;
        }
        // The global context takes the context over.
        shared = jbig2_make_global_ctx(g);
        if (shared == nullptr) return false;
    }
    Jbig2Ctx* ctx = jbig2_ctx_new(&allocator.base, JBIG2_OPTIONS_EMBEDDED, shared, OnError, &errors);
    bool ok = false;
    bool tooLarge = false;
    if (ctx != nullptr) {
        const int fed = jbig2_data_in(ctx, data, size_t(length));
        Jbig2Image* page = fed >= 0 && !errors.fatal ? jbig2_page_out(ctx) : nullptr;
        // Data without an end-of-page segment (common in PDF) still holds a page.
        if (page == nullptr && fed >= 0 && !errors.fatal && jbig2_complete_page(ctx) >= 0)
            page = jbig2_page_out(ctx);
        if (page != nullptr && (page->width > uint32_t(VPdfLimits::kMaxImageSide) ||
                                page->height > uint32_t(VPdfLimits::kMaxImageSide)))
            tooLarge = true;
        if (page != nullptr && !errors.fatal && page->width >= 1 && page->height >= 1 && !tooLarge) {
            // Whole bytes that hold a row: a width of 10 gives (10 + 7) / 8 = 2.
            const int64_t rowBytes = (int64_t(page->width) + 7) / 8;
            const int64_t size = rowBytes * page->height;
            tooLarge = size > limit;
            // The library's stride may be wider than rowBytes; the copy below steps by each and
            // drops the padding.
            if (!tooLarge && page->stride >= rowBytes && out->rows.Allocate(uint32_t(size))) {
                uint8_t* o = out->rows.MutableData();
                for (uint32_t y = 0; y < page->height; ++y) {
                    const uint8_t* row = page->data + size_t(y) * page->stride;
                    // Turns the library's 1 for black into 0. The unused low bits of a row's last
                    // byte are flipped too.
                    for (int64_t x = 0; x < rowBytes; ++x) o[y * rowBytes + x] = uint8_t(~row[x]);
                }
                out->width = int32_t(page->width);
                out->height = int32_t(page->height);
                ok = true;
            }
        }
        // The page goes back to its context before that is freed, and the shared globals go last
        // because the context refers to them.
        if (page != nullptr) jbig2_release_page(ctx, page);
        jbig2_ctx_free(ctx);
    }
    if (shared != nullptr) jbig2_global_ctx_free(shared);
    if (!ok) *out = VPdfBilevelPicture();
    // Reported on failure only: a refused allocation that the library got over does not count.
    if (!ok && overLimit != nullptr) *overLimit = allocator.refused || tooLarge;
    return ok;
}

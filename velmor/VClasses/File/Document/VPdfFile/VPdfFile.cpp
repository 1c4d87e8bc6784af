/*
 * Loads, saves, swaps and empties an in-memory PDF document, handing parsing and writing to the
 * loader and writer functions. A page-first load leaves its unread part in deferred, and the
 * Ensure methods import from it under pageImportLock. Clear and Swap take the same lock around
 * that pointer. Clear also frees the two raw owning pointers, fontData and deferred, so a new
 * member that holds document state must be handled in both Clear and Swap.
 */
#include "File/Document/VPdfFile/VPdfFile.h"

#include "File/Document/VPdfFile/VPdfFonts.h"

#include "Base/Container/VVariantMap.h"
#include "File/Document/VPdfFile/VPdfLoader.h"
#include "File/Document/VPdfFile/VPdfWriter.h"

#include <cstring>
#include <utility>

VPdfFile::~VPdfFile() { Clear(); }

bool VPdfFile::Parse(const uint8_t* data, int32_t length) { return LoadFromBuffer(data, length, ""); }

bool VPdfFile::LoadFromBuffer(const uint8_t* data, int32_t length, const char* password) {
    return VPdfLoadDocument(*this, data, length, password);
}

bool VPdfFile::LoadFromBuffer(const VByteBuffer& file, const char* password) {
    return VPdfLoadDocument(*this, file, password);
}

bool VPdfFile::LoadPageFirst(const VByteBuffer& file, const char* password, int32_t pageIndex) {
    return VPdfLoadDocumentPageFirst(*this, file, password, pageIndex);
}

bool VPdfFile::EnsurePage(int32_t i) {
    VLockGuard guard(pageImportLock);
    // Tested under the lock, since another thread may be importing. With nothing pending, the
    // answer is only whether index i exists.
    if (deferred == nullptr) return pages.At(i) != nullptr;
    return VPdfImportPendingPages(*this, i, i);
}

bool VPdfFile::EnsureAllPages() {
    VLockGuard guard(pageImportLock);
    if (deferred == nullptr) return true;
    // The range is inclusive: with 5 pages it runs from 0 to 4.
    return VPdfImportPendingPages(*this, 0, pages.Count() - 1);
}

bool VPdfFile::EnsureOutline() {
    VLockGuard guard(pageImportLock);
    return VPdfImportPendingOutline(*this);
}

bool VPdfFile::HasPendingOutline() const { return VPdfOutlinePending(*this); }

bool VPdfFile::LoadWithoutPictures(const uint8_t* data, int32_t length, const char* password) {
    return VPdfLoadDocument(*this, data, length, password, false);
}

VByteBuffer VPdfFile::Serialize() { return IsIncomplete() ? VByteBuffer() : VPdfWriteDocument(*this); }

// The search gives an offset, so 0 is a hit and only a negative result means no header.
bool VPdfFile::IsPdfData(const uint8_t* data, int32_t length) { return VPdfFindHeader(data, length) >= 0; }

VVariantMap* VPdfFile::HeaderFields() {
    VVariantMap* map = new VVariantMap();
    if (!map) return nullptr;
    // The chain stops at the first store that fails, leaving stored false, so a partly filled map
    // is never returned.
    const bool stored = map->BucketCount() > 0 && map->SetUInt32(1, uint32_t(pages.Count())) &&
                        map->SetString(2, info.version) && map->SetString(3, info.title) &&
                        map->SetString(4, info.author) && map->SetString(5, info.subject) &&
                        map->SetString(6, info.keywords) && map->SetString(7, info.creator) &&
                        map->SetString(8, info.producer) && map->SetBool(9, info.encrypted) &&
                        map->SetBool(10, info.unlocked) && map->SetUInt32(11, uint32_t(outline.Count())) &&
                        map->SetUInt32(12, uint32_t(fonts.Count()));
    if (!stored) {
        VVariantMap::Release(map);
        return nullptr;
    }
    return map;
}

void VPdfFile::KeepFonts(VPdfFontCache& cache) {
    // Created on first use; if that allocation fails, the fonts are not taken and the caller is
    // not told.
    if (fontData == nullptr) fontData = VNew<VPdfFontCache>();
    if (fontData != nullptr) fontData->TakeFrom(cache);
}

// Also the destructor's whole work. importThreads is left alone because it is a setting, not
// document state.
void VPdfFile::Clear() {
    {
        VLockGuard guard(pageImportLock);
        VPdfDropDeferredImport(deferred);
        deferred = nullptr;
    }
    VDelete(fontData);
    fontData = nullptr;
    pages.Clear();
    outline.Clear();
    fonts.Clear();
    formFields.Clear();
    info = VPdfDocumentInfo();
    encryption.Clear();
    loadedBytes.Reset();
    loadedXrefOffset = 0;
    highestObjectNumber = 0;
    // These repeat the member initialisers in the class, so a cleared document numbers its objects
    // like a new one.
    catalogObjectNumber = 1;
    pageTreeObjectNumber = 2;
    infoObjectNumber = 3;
    embedAllText = false;
    imageBudget = VPdfImageBudget();
    pixelCache.Clear();
    loadedState.Clear();
}

void VPdfFile::Swap(VPdfFile& other) {
    // Without this test, both guards below would lock the same mutex.
    if (&other == this) return;
    std::swap(info, other.info);
    pages.Swap(other.pages);
    outline.Swap(other.outline);
    fonts.Swap(other.fonts);
    std::swap(fontData, other.fontData);
    formFields.Swap(other.formFields);
    encryption.Swap(other.encryption);
    loadedBytes.Swap(other.loadedBytes);
    std::swap(loadedXrefOffset, other.loadedXrefOffset);
    std::swap(highestObjectNumber, other.highestObjectNumber);
    std::swap(catalogObjectNumber, other.catalogObjectNumber);
    std::swap(pageTreeObjectNumber, other.pageTreeObjectNumber);
    std::swap(infoObjectNumber, other.infoObjectNumber);
    std::swap(embedAllText, other.embedAllText);
    std::swap(imageBudget, other.imageBudget);
    {
        VLockGuard mine(pageImportLock);
        VLockGuard theirs(other.pageImportLock);
        std::swap(deferred, other.deferred);
    }
    // The caches are emptied, not exchanged, so neither document keeps pixels remembered for its
    // former pages.
    pixelCache.Clear();
    other.pixelCache.Clear();
    loadedState.Swap(other.loadedState);
    // Saved first, because the next line overwrites this document's flag.
    const bool loaded = IsLoaded();
    SetLoaded(other.IsLoaded());
    other.SetLoaded(loaded);
}

/*
 * Keeps the items met during a box walk in an array in first-seen order, with a hash index beside
 * it that maps an id to its array position. FindOrAddItem fills both and FindItem reads through
 * them. The two must change together, so a failed index rebuild empties both. Property lookups
 * either follow one item's associations or scan the whole table.
 */
#include "File/Image/VAvifParseState.h"

namespace {

// Fibonacci hashing spreads consecutive ids (the usual numbering) over the table.
uint32_t HashId(uint32_t id) { return id * 0x9E3779B1u; }

}  // namespace

void VAvifParseState::Reset() {
    hasPrimary = 0;
    primaryId = 0;
    idat = mdat = nullptr;
    idatLength = mdatLength = 0;
    propertyCount = 0;
    for (VAvifProperty& p : properties) p = VAvifProperty{};
    hasAlpha = 0;
    alphaId = 0;
    premultiplied = 0;
    overCap = 0;
    primaryTiles.fromId = secondaryTiles.fromId = 0;
    primaryTiles.toIds.Free();
    secondaryTiles.toIds.Free();
    items_.Free();
    index_.Free();
}

// The mask works only for a non-empty power-of-two table, which is why FindItem tests for an empty
// index first. Probing ends because at least half the slots stay empty.
uint32_t VAvifParseState::Slot(uint32_t id) const {
    const uint32_t mask = uint32_t(index_.Count()) - 1;
    uint32_t slot = HashId(id) & mask;
    while (index_[int32_t(slot)] != 0 && items_[index_[int32_t(slot)] - 1].id != id) slot = (slot + 1) & mask;
    return slot;
}

bool VAvifParseState::GrowIndex() {
    const int32_t size = index_.Count() == 0 ? 64 : index_.Count() * 2;
    index_.Free();
    if (!index_.Resize(size)) return false;
    // A slot depends on the table size, so each item is entered again after the resize.
    for (int32_t i = 0; i < items_.Count(); ++i) index_[int32_t(Slot(items_[i].id))] = i + 1;
    return true;
}

VAvifItem* VAvifParseState::FindItem(uint32_t id) {
    if (index_.IsEmpty()) return nullptr;
    const int32_t at = index_[int32_t(Slot(id))];
    return at == 0 ? nullptr : &items_[at - 1];
}

const VAvifItem* VAvifParseState::FindItem(uint32_t id) const {
    return const_cast<VAvifParseState*>(this)->FindItem(id);
}

VAvifItem* VAvifParseState::FindOrAddItem(uint32_t id) {
    if (VAvifItem* found = FindItem(id)) return found;
    if (items_.Count() >= kAvifMaxItems || overCap) {
        overCap = 1;
        return nullptr;
    }
    // Counts the coming item too: with 64 slots the 33rd item gives 66 > 64, so the table doubles
    // to 128 first.
    if ((int64_t(items_.Count()) + 1) * 2 > index_.Count() && !GrowIndex()) {
        overCap = 1;
        index_.Free();
        items_.Free();
        return nullptr;
    }
    VAvifItem* item = items_.Emplace();
    if (!item) {
        overCap = 1;
        return nullptr;
    }
    *item = VAvifItem{};
    item->id = id;
    index_[int32_t(Slot(id))] = items_.Count();
    return item;
}

const VAvifProperty* VAvifParseState::ItemProperty(const VAvifItem* item, uint8_t kind) const {
    if (!item) return nullptr;
    for (int32_t i = 0; i < item->associationCount; ++i) {
        const uint16_t index = item->associations[i];
        // Index 0 names no property, and one past propertyCount is skipped.
        if (index >= 1 && index <= propertyCount && properties[index].kind == kind) return &properties[index];
    }
    return nullptr;
}

const VAvifProperty* VAvifParseState::FirstProperty(uint8_t kind) const {
    for (int32_t i = 1; i <= propertyCount; ++i)
        if (properties[i].kind == kind) return &properties[i];
    return nullptr;
}

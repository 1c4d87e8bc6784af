#include "File/Image/VAvifParseState.h"

VAvifItem* VAvifParseState::FindItem(uint32_t id) {
    for (int32_t i = 0; i < itemCount; ++i)
        if (items[i].id == id) return &items[i];
    return nullptr;
}

VAvifItem* VAvifParseState::FindOrAddItem(uint32_t id) {
    if (VAvifItem* found = FindItem(id)) return found;
    if (itemCount >= kAvifMaxItems) return nullptr;
    VAvifItem* item = &items[itemCount++];
    *item = VAvifItem{};
    item->id = id;
    return item;
}

const VAvifProperty* VAvifParseState::ItemProperty(const VAvifItem* item, uint8_t kind) const {
    if (!item) return nullptr;
    for (int32_t i = 0; i < item->associationCount; ++i) {
        const uint16_t index = item->associations[i];
        if (index >= 1 && index <= propertyCount && properties[index].kind == kind) return &properties[index];
    }
    return nullptr;
}

const VAvifProperty* VAvifParseState::FirstProperty(uint8_t kind) const {
    for (int32_t i = 1; i <= propertyCount; ++i)
        if (properties[i].kind == kind) return &properties[i];
    return nullptr;
}

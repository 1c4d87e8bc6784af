// What one walk of an AVIF box tree finds: the primary item, the item table with locations and
// property associations, the property table, the alpha reference and the grid tile lists. One
// fixed-size block with bounded tables, zeroed before each parse; full tables drop further
// entries. Every pointer points into the caller's file bytes.
#pragma once

#include "Base/Container/VGrowArray.h"

#include <cstdint>

inline constexpr int32_t kAvifMaxProperties = 128;
// Room for a grid of 256 x 256 tiles, an alpha grid as large, and the items around them.
inline constexpr int32_t kAvifMaxItems = 2 * 65536 + 256;
inline constexpr int32_t kAvifMaxExtents = 16;
inline constexpr int32_t kAvifMaxAssociations = 16;
// A grid holds at most 256 rows of 256 columns (ISO/IEC 23008-12, the image grid derivation).
inline constexpr int32_t kAvifMaxTiles = 65536;

enum VAvifPropertyKind : uint8_t {
    kAvifPropertyOther = 0,
    kAvifPropertyIspe = 1,
    kAvifPropertyPixi = 2,
    kAvifPropertyAv1C = 3,
    kAvifPropertyAuxC = 4,
    kAvifPropertyNclx = 5,
    kAvifPropertyIcc = 6,
    kAvifPropertyClap = 7,
    kAvifPropertyIrot = 8,
    kAvifPropertyImir = 9,
};

struct VAvifProperty {
    uint8_t kind;
    uint32_t width, height;  // ispe
    uint8_t bitDepth;        // pixi, av1C
    uint8_t monochrome;
    uint8_t isAlpha;                                                        // auxC
    uint16_t colourPrimaries, transferCharacteristics, matrixCoefficients;  // nclx
    uint8_t fullRange;
    uint8_t rotation;                           // irot, quarter turns anticlockwise
    uint8_t mirrorAxis;                         // imir
    uint32_t widthN, widthD, heightN, heightD;  // clap
    int32_t horizOffN;
    uint32_t horizOffD;
    int32_t vertOffN;
    uint32_t vertOffD;
    const uint8_t* payload;  // av1C configuration OBUs, or the ICC profile
    uint32_t payloadLength;
};

struct VAvifExtent {
    uint64_t offset, length;
};

struct VAvifItem {
    uint32_t id;
    char type[4];
    uint8_t hasLocation;
    uint8_t constructionMethod;  // 0 file offset, 1 idat
    uint64_t baseOffset;
    int32_t extentCount;
    VAvifExtent extents[kAvifMaxExtents];
    int32_t associationCount;
    uint16_t associations[kAvifMaxAssociations];  // 1-based property indices
};

struct VAvifTileList {
    uint32_t fromId = 0;
    VGrowArray<uint32_t> toIds;  // in grid order; "dimg" boxes of one item add up

    int32_t Count() const { return toIds.Count(); }
};

struct VAvifParseState {
    uint8_t hasPrimary = 0;
    uint32_t primaryId = 0;
    const uint8_t* idat = nullptr;
    uint32_t idatLength = 0;
    const uint8_t* mdat = nullptr;
    uint32_t mdatLength = 0;
    int32_t propertyCount = 0;
    VAvifProperty properties[kAvifMaxProperties + 1] = {};  // index 0 unused
    uint8_t hasAlpha = 0;
    uint32_t alphaId = 0;
    uint8_t premultiplied = 0;
    // Set when the file lists more items than kAvifMaxItems, or a table could not grow.
    uint8_t overCap = 0;
    VAvifTileList primaryTiles;
    VAvifTileList secondaryTiles;

    // Back to the empty state, keeping no table.
    void Reset();
    int32_t ItemCount() const { return items_.Count(); }
    VAvifItem& Item(int32_t i) { return items_[i]; }
    // The record of id; null when absent.
    [[nodiscard]] VAvifItem* FindItem(uint32_t id);
    [[nodiscard]] const VAvifItem* FindItem(uint32_t id) const;
    // The record of id, added when absent; null (and overCap set) when absent and no room is left.
    [[nodiscard]] VAvifItem* FindOrAddItem(uint32_t id);
    // The first property of kind among the item's associations; null when there is none.
    [[nodiscard]] const VAvifProperty* ItemProperty(const VAvifItem* item, uint8_t kind) const;
    // The first property of kind in the table; null when there is none.
    [[nodiscard]] const VAvifProperty* FirstProperty(uint8_t kind) const;

private:
    // The slot of id in index_ (its item, or the empty slot where it would go).
    uint32_t Slot(uint32_t id) const;
    [[nodiscard]] bool GrowIndex();

    VGrowArray<VAvifItem> items_;
    // Open addressing with linear probing: item position + 1, 0 for an empty slot; a power of
    // two in size, at most half full.
    VGrowArray<int32_t> index_;
};

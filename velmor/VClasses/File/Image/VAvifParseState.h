// What one walk of an AVIF box tree finds: the primary item, the item table with locations and
// property associations, the property table, the alpha reference and the grid tile lists. One
// fixed-size block with bounded tables, zeroed before each parse; full tables drop further
// entries. Every pointer points into the caller's file bytes.
#pragma once

#include <cstdint>

inline constexpr int32_t kAvifMaxProperties = 128;
inline constexpr int32_t kAvifMaxItems = 256;
inline constexpr int32_t kAvifMaxExtents = 16;
inline constexpr int32_t kAvifMaxAssociations = 16;
inline constexpr int32_t kAvifMaxTiles = 256;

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
    uint32_t fromId;
    int32_t count;
    uint32_t toIds[kAvifMaxTiles];
};

struct VAvifParseState {
    uint8_t hasPrimary;
    uint32_t primaryId;
    const uint8_t* idat;
    uint32_t idatLength;
    const uint8_t* mdat;
    uint32_t mdatLength;
    int32_t propertyCount;
    VAvifProperty properties[kAvifMaxProperties + 1];  // index 0 unused
    int32_t itemCount;
    VAvifItem items[kAvifMaxItems];
    uint8_t hasAlpha;
    uint32_t alphaId;
    uint8_t premultiplied;
    VAvifTileList primaryTiles;
    VAvifTileList secondaryTiles;

    // The record of id; null when absent.
    [[nodiscard]] VAvifItem* FindItem(uint32_t id);
    // The record of id, added when absent; null when absent and the table is full.
    [[nodiscard]] VAvifItem* FindOrAddItem(uint32_t id);
    // The first property of kind among the item's associations; null when there is none.
    [[nodiscard]] const VAvifProperty* ItemProperty(const VAvifItem* item, uint8_t kind) const;
    // The first property of kind in the table; null when there is none.
    [[nodiscard]] const VAvifProperty* FirstProperty(uint8_t kind) const;
};

// VVariantList: a reference-counted list of VVariant cells (the tree delete collects names in
// one). The creator holds the first reference; Release drops one and frees the list, giving back
// every cell's reference, when none is left. Not locked: one thread at a time.
#pragma once

#include "Base/Container/VArray.h"
#include "Base/Container/VVariant.h"
#include "Base/Memory/VMemory.h"

class VString;

class VVariantList {
public:
    VELMOR_HEAP_OPERATORS

    static constexpr int32_t kMaxCells = 0x3FFFFFF;

    // A list with one reference and room for n cells (0 taken as 1); null for n outside
    // 0..kMaxCells or without memory.
    static VVariantList* Create(int32_t n);
    // Appends a string cell (null payload for the shared empty string, else one new reference on
    // its block). The caller's string is released in every case; false when the cell could not
    // be appended (nothing is then kept).
    static bool AppendString(VVariantList* list, VString text);
    // Shares the text of cell i when it is a string cell; an empty string otherwise.
    static VString GetString(const VVariantList* list, int32_t i);
    static int32_t Count(const VVariantList* list);
    // Cell i, or a none cell when i is out of range.
    static VVariant At(const VVariantList* list, int32_t i);
    // Another reference, for a second owner (a cell of type 14 holds one).
    static void Retain(VVariantList* list);
    // Drops one reference; at 0 or below releases every cell and frees the list.
    static void Release(VVariantList* list);

private:
    VVariantList() = default;
    ~VVariantList() = default;

    int32_t refCount_ = 1;  // owners
    VArray cells_;          // VVariant cells
};

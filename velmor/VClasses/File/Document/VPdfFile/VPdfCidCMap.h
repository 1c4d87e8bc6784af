// The CMap of a composite font other than Identity-H/V (ISO 32000-1 §9.7.5): which CID each
// character code selects. A predefined CMap is named by /Encoding and read from the CMap files the
// system installs for the character collections (Debian's poppler-data, /usr/share/poppler/cMap
// /<Registry>-<Ordering>/<name>); an embedded one is the /Encoding stream itself. Either may build
// on another through usecmap (or the stream's /UseCMap), whose mappings count where its own give
// none (§9.7.5.3).
//
// Codes of one and two bytes are read: the UCS-2 and UTF-16 CMaps of every collection and the
// Identity-like CMaps of office programs have two-byte codes; the EUC and Shift-JIS ones mix one-
// and two-byte codes, which shown strings are split into by the code space ranges (§9.7.6.2,
// CodeLength; `mixed`). Past the loader a code is its bytes' value, so a one-byte code 0x41 and a
// two-byte code 0x0041 would read alike; no code space holds both, as a one-byte code cannot start
// a two-byte one. Four-byte ranges of a UTF-16 CMap (characters past U+FFFF) are left out. /WMode 1
// is kept as `vertical`.
//
// Budgets: kMaxFileBytes of CMap text, kMaxRanges mappings in one CMap, kMaxDepth CMaps under
// each other through usecmap; past them the CMap is refused (past the depth, the rest is left out).
#pragma once

#include "Base/Container/VGrowArray.h"
#include "Base/String/VString.h"

#include <cstdint>

class VPdfParser;
class VPdfObject;

namespace VPdfCidCMapBudget {
inline constexpr int32_t kMaxFileBytes = 4 << 20;
inline constexpr int32_t kMaxRanges = 65536;
inline constexpr int32_t kMaxDepth = 4;
}  // namespace VPdfCidCMapBudget

// Character code -> CID for one- and two-byte codes.
class VPdfCidCMap {
public:
    struct Range {
        uint32_t first = 0;
        uint32_t last = 0;
        uint32_t cid = 0;  // the CID of first; the range's later codes follow it
    };
    bool present = false;   // a CMap was read: codes go through Cid
    bool vertical = false;  // /WMode 1
    bool mixed = false;     // the code space holds one-byte codes: strings are split by CodeLength
    VString name;           // the CMap's own name (/CMapName or the /Encoding name)

    // The CID code selects: the first CMap of the chain (the font's own first) that maps it; 0 (the
    // missing glyph) when none does.
    uint32_t Cid(uint32_t code) const;
    // How many bytes (1 or 2) the code at bytes takes, left bytes remaining (> 0).
    int32_t CodeLength(const uint8_t* bytes, int32_t left) const;
    // Reads the font's /Encoding (a CMap name or stream) with the collection's /Ordering for
    // finding predefined ones; false (nothing kept) when it is not a CMap of two-byte codes.
    [[nodiscard]] bool Read(VPdfParser& parser, const VPdfObject* encoding, const VString& ordering);
    // Reads CMap text (as a file or stream holds it) at depth of the usecmap chain; bases named by
    // usecmap are read as predefined ones of ordering. False when refused.
    [[nodiscard]] bool ReadText(const uint8_t* data, int32_t length, const VString& ordering, int32_t depth);
    // The path of a predefined CMap, empty when the name could not be one (only letters, digits,
    // '-', '_' and '.', not starting with '.') or no file of that name is installed.
    static VString PredefinedPath(const VString& name, const VString& ordering);
    // The path of the system's file for the collection Adobe-<ordering> in folder of the CMap
    // files' tree ("cidToUnicode"), empty when the ordering could not name one or none is installed.
    static VString CollectionFile(const char* folder, const VString& ordering);

private:
    // One CMap of the chain, its ranges sorted by first.
    struct Level {
        VGrowArray<Range> ranges;
    };
    // The code space: byte length and the range's bounds.
    struct Space {
        int32_t bytes = 0;
        uint32_t low = 0;
        uint32_t high = 0;
    };
    static constexpr int32_t kMaxSpaces = 64;
    VGrowArray<Space> spaces_;
    int32_t spacesLevel_ = -1;  // the level whose code space is kept
    Level levels_[VPdfCidCMapBudget::kMaxDepth];
    int32_t levelCount_ = 0;
    bool ReadNamed(const VString& name, const VString& ordering, int32_t depth);
};

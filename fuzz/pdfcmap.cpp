// Fuzzes ToUnicode CMap reading, the TrueType cmap reader and shown-string decoding with the maps
// they build: the input is read as a CMap and as a font program, then decoded through each map;
// every decoded text must be well-formed UTF-8. The input is also read as a composite font's CMap
// (codes to CIDs, its usecmap bases from the installed CMap files), codes are looked up in it and
// the input is split into codes by its code space.
#include "File/Document/VPdfFile/VPdfCMap.h"
#include "File/Document/VPdfFile/VPdfCidCMap.h"
#include "File/Document/VPdfFile/VPdfFonts.h"
#include "File/Document/VPdfFile/VPdfObject.h"

#include <cstdint>
#include <cstdlib>

namespace {

void CheckUtf8(const VString& text) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text.Data());
    const int32_t n = text.Length();
    for (int32_t i = 0; i < n;) {
        int32_t length = 1;
        if (p[i] >= 0xF0) length = 4;
        else if (p[i] >= 0xE0) length = 3;
        else if (p[i] >= 0xC0) length = 2;
        else if (p[i] >= 0x80) abort();
        if (i + length > n) abort();
        for (int32_t k = 1; k < length; ++k)
            if ((p[i + k] & 0xC0) != 0x80) abort();
        i += length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 18)) return 0;
    const int32_t n = int32_t(size);
    VPdfFontData cmap;
    VPdfParseToUnicodeCMap(data, n, cmap.codeMap, &cmap.twoByte);
    VPdfFontData truetype;
    truetype.twoByte = (data[0] & 1) != 0;
    VPdfLoadTrueTypeCmap(data, n, truetype.codeMap);
    const int32_t sample = n < 256 ? n : 256;
    for (const VPdfFontData* font : {&cmap, &truetype}) {
        VPdfPageFont entry;
        entry.data = font;
        CheckUtf8(VPdfDecodeShownString(data, sample, &entry));
    }
    CheckUtf8(VPdfTextStringToUtf8(data, n));
    VPdfFontData composite;
    VPdfCidCMap& cids = composite.cidCMap;
    if (cids.ReadText(data, n, VString("Japan1"), 0)) {
        volatile uint32_t sink = 0;
        for (int32_t i = 0; i + 1 < sample; i += 2)
            sink = sink + cids.Cid(uint32_t(data[i]) << 8 | data[i + 1]);
        (void)sink;
        // The input split into codes by the CMap's code space: two bytes a code of one or two, every
        // byte used once (0: no memory).
        VGrowArray<uint8_t> codes;
        const int32_t widened = VPdfWidenCodes(composite, data, sample, codes);
        if (widened != 0 && (widened % 2 != 0 || widened < sample || widened > 2 * sample)) abort();
    }
    return 0;
}

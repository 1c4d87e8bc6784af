// Character-code maps read from font data: ToUnicode CMaps (ISO 32000-1 §9.10.3) and the cmap
// table of TrueType programs (glyph id -> Unicode, reversed from the table's Unicode -> glyph id).
// Every read is bounded by the data's length; malformed data adds what was read before the fault.
#pragma once

#include "File/Document/VPdfFile/VPdfFonts.h"

#include <cstdint>

// Adds the mappings of a ToUnicode CMap (ISO 32000-1 §9.10.3: bfchar and bfrange blocks) to map;
// sets *twoByte when a source code has more than one byte.
void VPdfParseToUnicodeCMap(const uint8_t* data, int32_t length, VPdfCodeMap& map, bool* twoByte);
// Adds glyph id -> Unicode ranges from a TrueType program's cmap table (formats 4, 6, 12).
void VPdfLoadTrueTypeCmap(const uint8_t* program, int32_t length, VPdfCodeMap& map);

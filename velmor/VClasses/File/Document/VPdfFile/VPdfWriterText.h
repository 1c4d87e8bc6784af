// How the writers show a text run with their three fonts: /F1, the standard Helvetica with
// WinAnsiEncoding, /F2, the Type0 font over the predefined CMap UniGB-UTF16-H, and /F3, the
// standard Symbol font in its built-in encoding for the mathematical signs the other two lack. A
// character goes to the first font that has it; one that none has goes to /F2, kept for extraction.
// A writer with a set of embedded subsets (VPdfFontSubset.h) sends what /F2 would show, and what
// no font has, to the first installed face that has it instead (/FE<slot>).
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

class VPdfEmbeddedFontSet;

// The WinAnsiEncoding byte of a code point, 0 when the encoding has none. Code points below 0x7F
// are their own byte; the duplicate codes of the table (0x7F and the unused 0x8x/0x9x slots,
// which read as bullets) are never chosen.
uint8_t VPdfWinAnsiByte(uint32_t codePoint);
// Whether the /F2 font (Adobe-GB1 through UniGB-UTF16-H) has a glyph for a code point outside
// WinAnsiEncoding: CJK ideographs, kana, bopomofo, CJK and full-width punctuation, Greek and
// Cyrillic letters, pinyin vowels, and the symbol blocks of GB 2312 and GBK.
bool VPdfCjkFontHas(uint32_t codePoint);
// The code of a character in the /F3 font (the standard Symbol font's built-in encoding), 0 when
// it has none. Its ToUnicode map reads each code back as this character. The font's pieces of
// tall brackets, braces and radicals, whose characters are the private-use U+F8E5..U+F8FE (as
// TeX's maths fonts map them), are shown through spare codes from kVPdfSymbolPieceCode on, named
// in the font's /Differences, since their own codes stand for the standard bracket pieces.
uint8_t VPdfSymbolFontByte(uint32_t codePoint);
constexpr uint8_t kVPdfSymbolPieceCode = 0x80;
constexpr int32_t kVPdfSymbolPieceCount = 26;
// The character a /F3 code reads back as (0: none), its advance in thousandths of an em, and the
// glyph name /Differences gives a spare code (null for the built-in codes).
uint32_t VPdfSymbolFontUnicode(uint8_t code);
int32_t VPdfSymbolFontWidth(uint8_t code);
const char* VPdfSymbolPieceName(uint8_t code);
// The text-showing operators of one run at the given size, "/F1 12.00 Tf (...) Tj" and, where
// the font changes, "/F2 12.00 Tf <...> Tj" or "/F3 12.00 Tf (...) Tj", each followed by a space:
// the pieces follow one another through the fonts' own advances. The Latin ligatures
// U+FB00..U+FB06 are written as their letters; any other character no font has is written as
// its own unit in /F2, which shows the missing glyph but whose ToUnicode map reads it back as that
// character; U+FFFD where readers would not take the unit whole (beyond U+FFFF, and units whose
// high byte starts no mapping of the CMap: Hebrew, Arabic, Indic scripts, Hangul, private use).
// Empty when memory runs out or the text is empty.
// With fonts, a character /F2 would show, or one no font has, is shown in the embedded subset
// of the first installed face that has it, as "/FE<slot> 12.00 Tf <codes> Tj " (its glyph then
// enters that subset); /F1 and /F3 text is unchanged, unless the set shows all text: then every
// character a face has is shown from its subset.
VString VPdfShowTextOperators(const VString& utf8, float fontSize, VPdfEmbeddedFontSet* fonts = nullptr);
// The advance of what VPdfShowTextOperators writes for the text at that size, without scaling:
// Helvetica's widths for the /F1 characters, one em for each /F2 character, Symbol's widths for the
// /F3 characters, the faces' own for embedded ones. 0 for empty text.
float VPdfShownTextWidth(const VString& utf8, float fontSize, VPdfEmbeddedFontSet* fonts = nullptr);
// Sets used[slot] for each subset of fonts that VPdfShowTextOperators would show part of the
// text in, adding nothing to the subsets; standard (when given) gets [0], [1], [2] set for /F1,
// /F2 and /F3 the same way.
void VPdfNoteEmbeddedFonts(const VString& utf8, VPdfEmbeddedFontSet& fonts, bool* used,
                           bool* standard = nullptr);

// The Latin fonts of the standard 14 and the common fonts that share their metrics (Arial with
// Helvetica, Times New Roman with Times, Courier New with Courier): which one a base font name
// stands for, and the advance widths of their characters.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

// The index into VPdfStandardWidths of a base font name, a subset prefix "ABCDEF+" allowed; -1
// for any other font.
int32_t VPdfStandardFontIndex(const VString& baseFont);
// The advance of a character in the font of that index, in ems; -1 when the font is not one of
// them or has no width for the character (one outside WinAnsiEncoding).
float VPdfStandardCharWidth(int32_t font, uint32_t codePoint);
// The advance of UTF-8 text (up to its first NUL) at a font size, with the letter spacing after
// every character, the word spacing after every space and the horizontal scale in percent, as
// VPdfEstimateTextWidth sums them; characters without a width of their own count as that
// estimate does. 0 for empty text.
float VPdfStandardTextWidth(int32_t font, const char* text, float fontSize, float letterSpacing,
                            float wordSpacing, float horizontalScale);

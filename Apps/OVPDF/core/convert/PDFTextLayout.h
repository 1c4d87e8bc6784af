// PDFTextLayout: lays a body of UTF-8 text out as A4 pages of a new page-model document. It is the
// last step of every text-like import (plain text, Markdown, and the e-book converters that first
// reduce their books to text). It knows a small part of Markdown (headings "#" to "######" and
// deeper, fenced code blocks) and two page-break markers (a line holding exactly one form feed, or
// exactly "---PAGE---"), and it measures text with a fixed per-character estimate in place of font
// metrics.
//
// Text that starts with a UTF-16 byte-order mark (as Windows editors save "Unicode" text) is
// decoded from UTF-16 first (DecodeUtf16Text). Input that is not well-formed UTF-8 is repaired:
// every maximal ill-formed subpart becomes U+FFFD (Unicode 15.0 section 3.9), so the pages always
// hold valid UTF-8; well-formed text is laid out byte for byte as given.
//
// Failure: the layout reports nothing. Limits end it silently (a page or item that cannot be
// stored ends the walk), and what was laid out keeps its footers. A long source line is wrapped
// 32 pieces at a time and goes on over as many lines and pages as it needs. The caller judges success by the
// document's page count being above zero.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

class VPdfFile;

// CreateNew on pdf (title, author), the information record (Subject "Converted from <label>",
// Creator "Orvane PDF Multi-Format Engine (<label>)"), then the pages and their footers.
void LayoutTextAsPdf(const VString& title, const VString& author, const VString& formatLabel,
                     const VString& text, VPdfFile& pdf);

// Estimated width in points: fontSize x 0.54 per byte below 0x80; fontSize x 0.96 per character
// started by any other byte, which spans 2 bytes (110xxxxx), 3 bytes (1110xxxx) or else 4 bytes.
float EstimateTextWidth(const char* text, int32_t length, float fontSize);
inline float EstimateTextWidth(const VString& text, float fontSize) {
    return EstimateTextWidth(text.Data(), text.Length(), fontSize);
}

// Cuts text by character (the lead-byte rule of EstimateTextWidth, cut to the end of the text)
// into consecutive pieces whose estimated widths stay within maxWidth; a single character wider
// than maxWidth is a piece of its own. An empty text gives one empty piece. When the array is
// full the rest of the text is dropped. *count is the number of pieces stored (0 for a capacity
// of 0 or less).
void WrapTextToWidth(const VString& text, float fontSize, float maxWidth, VString* pieces, int32_t capacity,
                     int32_t* count);

// text that begins with the UTF-16 byte-order mark FF FE (little-endian) or FE FF (big-endian) as
// UTF-8, without the mark, up to its first NUL unit (unpaired surrogates become U+FFFD, an odd last
// byte is dropped); any other text as it is.
VString DecodeUtf16Text(const VString& text);

// text with every maximal ill-formed UTF-8 subpart replaced by U+FFFD; a copy of text when it is
// already well-formed (NUL bytes are kept).
VString RepairUtf8(const VString& text);

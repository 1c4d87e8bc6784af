// PDFFb2Converter: FictionBook (".fb2", or ".fb2z": the book packed in a ZIP) to a page-model
// document. The XML is searched as text, not parsed: the book title comes from the first
// <book-title>, the author from the first <first-name> and <last-name>, and the first body is
// reduced to plain text (HtmlToPlainText) and laid out (LayoutTextAsPdf, format label "FB2").
//
// Character encoding: a book declaring windows-1251, windows-1252, ISO-8859-1, KOI8-R, GB18030 or
// GBK in its XML declaration is decoded to UTF-8 first; in any other book each ill-formed UTF-8
// sequence becomes U+FFFD.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

class VPdfFile;

// True when the layout produced at least one page. title is the caller's default (the file name
// without its extension); pdf must be freshly constructed.
bool ConvertFb2ToPdf(const uint8_t* data, int64_t length, const VString& title, VPdfFile& pdf);

// The book's bytes as UTF-8 following its declared encoding (see above); stops at the first NUL.
// A book too long to decode whole is cut to fit, and *cut (when given) set.
VString DecodeFb2Text(const char* bytes, int64_t length, bool* cut = nullptr);

// Single-byte text to UTF-8: bytes below 0x80 are ASCII, the others index high (the 128 code points
// of bytes 0x80 to 0xFF, see PDFFb2Encodings.h), or are ISO-8859-1 when high is null. The output
// grows at most threefold, so length must stay within VString::kMaxLength / 3.
VString DecodeSingleByteText(const char* bytes, int64_t length, const uint16_t* high);

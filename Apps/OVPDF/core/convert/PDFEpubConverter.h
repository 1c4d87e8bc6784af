// PDFEpubConverter: EPUB books (a ZIP container of XHTML chapters) to a page-model document. The
// package document (the first ".opf" entry) gives the title, the creator, the manifest and the
// spine; it is searched as text, not parsed as XML. The spine's chapters, in reading order, are
// reduced to plain text (HtmlToPlainText), joined by "---PAGE---" lines and laid out
// (LayoutTextAsPdf, format label "EPUB"). Without a package document, or when its spine yields no
// text, every HTML entry is taken in archive order instead.
//
// Sizes and counts are bounded by PDFConvertLimits (entries, the whole book, the manifest, the
// spine, the chapters and the text); reaching a limit ends the collection and what was gathered is
// laid out. Entry names and manifest ids are reached through sorted hash tables, so the work grows
// with the archive and the package document, never with their product.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

class VPdfFile;

// True when the layout produced at least one page. title is the caller's default (the file name
// without its extension); pdf must be freshly constructed.
bool ConvertEpubToPdf(const uint8_t* data, int64_t length, const VString& title, VPdfFile& pdf);

// The path part of an href: cut at the first "#", then at the first "?"; "%" and two hex digits
// become that byte (any other "%" stays), and backslashes become "/".
VString DecodeUrlPath(const VString& href);

// The value of name="..." (else name='...') in the text of one start tag, raw (no entity decoding);
// the first occurrence of the name counts whatever stands before it. Empty when absent.
VString GetXmlAttributeValue(const VString& tag, const char* name);

// ASCII case-insensitive suffix test; false for a null or empty suffix or a shorter text.
bool EndsWithNoCase(const VString& text, const char* suffix);

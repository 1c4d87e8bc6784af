// PDFMobiConverter: MOBI and PalmDOC e-books (".mobi", ".prc", ".azw": a Palm database of
// "BOOKMOBI" or "TEXtREAd" records) to a page-model document. Only the text is used: the text
// records (uncompressed or PalmDOC-compressed) are joined, reduced to plain text (HtmlToPlainText)
// and laid out (LayoutTextAsPdf, format label "MOBI"); the title is the database name. Images,
// indexes and the other metadata are ignored, and trailing entries of text records are kept.
//
// Character encoding: a MOBI header declaring code page 1252 has its text and name decoded to
// UTF-8; in any other book each ill-formed UTF-8 sequence becomes U+FFFD (in the layout).
//
// Every offset and size taken from the file is checked against the data: a record outside the file
// or outside 1 byte to 1 MiB is skipped, records are read while the text is below 8 MiB, and a
// PalmDOC back reference outside the output so far is ignored (PDFConvertLimits).
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/String/VString.h"

#include <cstdint>

class VPdfFile;

// True when the layout produced at least one page. title is the caller's default (the file name
// without its extension); pdf must be freshly constructed.
bool ConvertMobiToPdf(const uint8_t* data, int64_t length, const VString& title, VPdfFile& pdf);

// One PalmDOC (LZ77) record decompressed: at most 65,536 bytes, 65,537 when the last step is a
// space pair. Empty for no input or when the output cannot be allocated.
VByteBuffer DecompressPalmDoc(const uint8_t* data, int32_t length);

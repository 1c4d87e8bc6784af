// PDFXpsConverter: XPS and OpenXPS documents (a ZIP package of fixed-page XML parts) to a
// page-model document: one page per ".fpage" part in archive order, carrying only the text of the
// page's top-level Glyphs elements at their origins. Paths, images, fonts, colours, transforms and
// nested canvases are not carried over, and the document sequence and document parts are not read.
//
// XPS lengths are 1/96 inch and become points (x 0.75). Every declared part size is checked before
// extraction, and the parts extracted from one package are bounded in total.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

class VPdfFile;

// One fixed-page part (declared compressed and uncompressed sizes, and the extracted bytes).
inline constexpr uint64_t kXpsMaxPartBytes = uint64_t(64) << 20;
// All extracted parts of one package together.
inline constexpr uint64_t kXpsMaxTotalBytes = uint64_t(512) << 20;
// Pages of one document.
inline constexpr int32_t kXpsMaxPages = 4096;

// Fills pdf (freshly constructed) from the package; title is the file name without its extension.
// True when the document has at least one page.
bool ConvertXpsToPdf(const uint8_t* data, int64_t length, const VString& title, VPdfFile& pdf);

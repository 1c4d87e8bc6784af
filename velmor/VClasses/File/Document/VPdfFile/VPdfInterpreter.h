// The content-stream interpreter (ISO 32000-1 §8, §9.4): VPdfParser::InterpretContentStream turns
// the content of one page into page-model records: every painted path, every shown string (a text
// run with an estimated width) and every image XObject becomes one record appended to the page.
//
// Kept state: the transformation matrix, fill and stroke colours, line width (saved by q/Q up to
// VPdfLimits::kMaxSavedStates deep), the text matrices, font, size, spacings and render mode.
// Not applied: clipping, dash patterns, shadings, patterns, transparency groups, marked content
// other than /ActualText (which the runs it covers read as, VPdfTextRun::actualText), form /BBox.
// Inline images (BI .. ID .. EI) become image records like image XObjects; those in
// CCITT, JBIG2 or JPEG 2000 data add none. Text in render mode 3 (invisible, as OCR layers are) is kept with
// alpha 0. Form XObjects are followed to VPdfLimits::kMaxFormDepth levels below the page, each from the
// initial state under the caller's matrix times the form's /Matrix, with the page's fonts.
//
// Page coordinates: origin top-left, y down. A user-space point (x, y) maps to
// X = x·a + y·c + e, Y = H − (x·b + y·d + f) with the CTM (a .. f) and the page height H.
#pragma once

#include "File/Document/VPdfFile/VPdfFonts.h"
#include "File/Document/VPdfFile/VPdfXref.h"

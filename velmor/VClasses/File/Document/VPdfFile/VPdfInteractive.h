// Import of the interactive parts of a PDF file into the page model: page annotations (markup
// annotations, links and widgets; ISO 32000-1 §12.5), link actions and explicit destinations
// (§12.3.2, §12.6.4.7), the outline (§12.3.3) and the AcroForm field tree (§12.7.3). The import
// itself is done by members of the load context (VPdfParser::ImportAnnotations, ResolveLinkAction,
// ImportOutline, ImportAcroForm in VPdfInteractive.cpp); this header holds what they share.
//
// Only what the model can hold is read: appearance streams, popups, quadrilaterals, ink paths,
// border styles, named destinations, remote and launch actions and field options are not.
// Tolerance: malformed or missing entries are skipped one at a time; nothing aborts a load.
// Bounds: VPdfLimits (action hops, outline visits and levels, field levels) and the model's
// limits on links and annotations per page.
#pragma once

#include "Base/String/VString.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"

#include <cstdint>

class VPdfObject;
class VPdfParser;

// A PDF rectangle [x1 y1 x2 y2] (put in order) in page coordinates for a page of the given height
// whose box has its lower-left corner at origin: x = min x - origin x, y = height + origin y - max y.
// False, with out untouched, unless value is an array of at least four items (non-numbers count 0)
// whose width and height are both positive.
[[nodiscard]] bool VPdfReadPageRect(VPdfParser& parser, const VPdfObject* value, float pageHeight,
                                    float originX, float originY, VPdfRect& out);

// A value as text: a name's text, a string's plain bytes as a text string (decrypted), otherwise
// empty. References are fetched.
VString VPdfTextValue(VPdfParser& parser, const VPdfObject* value);

// A field's value as text: its /V, else its /DV (a number as written, a name or string as text).
VString VPdfFieldValueText(VPdfParser& parser, const VPdfObject& field);

// The lines of a choice field's /Opt (ISO 32000-1 §12.7.4.4): each item a text, or a pair
// [export value, shown text] of which the export value is kept.
VString VPdfChoiceOptions(VPdfParser& parser, const VPdfObject& field);

// The normal appearance of a variable-text form field (ISO 32000-1 §12.7.3.3): the content of
// the form XObject a widget shows for a text or choice field's value, laid out as the field's
// default appearance string (/DA) and quadding (/Q) ask, so that every reader draws the value
// the file holds without generating appearances of its own.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

class VPdfEmbeddedFontSet;
class VPdfObject;

// What the appearance of one widget is made from.
struct VPdfFieldLook {
    float width = 0;  // the widget's /Rect, points
    float height = 0;
    VString fontResource = "Helv";  // the font's name in the appearance's /Resources /Font
    float fontSize = 0;             // the /DA size; 0 chooses one that fits the box
    VString colorOperator = "0 g";  // the /DA's colour operator with its operands
    int32_t quadding = 0;           // /Q: 0 left, 1 centred, 2 right
    int32_t flags = 0;              // /Ff of the field
    bool choice = false;            // a /Ch field (a list box unless /Ff has the combo bit)
    VString options;                // a list box's options, one per line
    int32_t topIndex = 0;           // a list box's first option shown (/TI)
    VString background;             // /MK /BG as a fill colour operator ("1 g"), empty when none
    VString border;                 // /MK /BC as a stroke colour operator ("0 G"), empty when none
    // The font's advances, per 1,000 em, of the bytes from firstChar on; null for Helvetica's.
    const float* widths = nullptr;
    int32_t firstChar = 0;
    int32_t widthCount = 0;
    // When set, each line is shown in embedded subsets of these faces, in the font resources
    // "FE<slot>" the caller adds to the appearance's resources, and measured with their widths;
    // a line no installed face can show falls back to the WinAnsi bytes.
    VPdfEmbeddedFontSet* embedded = nullptr;
    // The font is a composite over UniGB-UTF16-H (the page model's CJK font): a line outside
    // WinAnsiEncoding is shown as its UTF-16BE units, one em each. For appearances made in
    // memory, where no font program can be embedded.
    bool utf16 = false;
};

// Whether the text has a character that WinAnsiEncoding lacks (ligatures count as their letters).
bool VPdfOutsideWinAnsi(const VString& utf8);

// The /DA string's font resource name, size and colour operator read into look (the last Tf and
// the last g, rg or k win, as in a content stream). Keys the string does not set stay.
void VPdfReadDefaultAppearance(const VString& da, VPdfFieldLook& look);

// The first option a list box shows so that the chosen one is in view: look.topIndex when it
// already is (or nothing is chosen), else the one that puts the chosen option on the last row.
int32_t VPdfListTopIndex(const VPdfFieldLook& look, const VString& value);

// The content stream of the appearance showing value (UTF-8); the text is WinAnsiEncoding bytes
// ('?' for a character the encoding lacks) unless look.embedded shows it. Empty when memory runs
// out.
VString VPdfFieldAppearanceContent(const VPdfFieldLook& look, const VString& value);

// A /MK colour array (ISO 32000-1 Table 189) as a colour operator: fill ("g", "rg", "k") or
// stroke ("G", "RG", "K"); empty for no colour or an empty array (transparent).
VString VPdfMkColorOperator(const VPdfObject* array, bool stroke);

// Whether a /DR font, given its resolved /Subtype, /Encoding and /BaseFont, shows the bytes of
// VPdfFieldAppearanceContent: a simple font reading WinAnsiEncoding (or a standard-14 name without
// /Encoding) and not a subset (a subset lacks the glyphs of characters it was not made for).
bool VPdfFieldFontFits(const VPdfObject* subtype, const VPdfObject* encoding, const VPdfObject* base);

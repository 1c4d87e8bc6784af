// The SVG renderer: one page of the page model as a self-contained SVG document that the reader's
// page inserts as markup. Background, vector paths, images as data URIs, text (glyph outlines from
// an embedded TrueType program when there is one, always also a selectable text element) and the
// markup annotations as overlays carrying their ids. Links are not drawn. The same page, rotation
// and theme always give the same bytes.
//
// Safety: the output is inserted into a live page, so nothing taken from the file may become
// markup. Every text and name from the document goes through VPdfAppendXmlEscaped, which also
// keeps the output well-formed XML 1.0 (no C0 controls but the tab, no ill-formed UTF-8, no
// U+FFFE or U+FFFF).
// Tolerance: a page index out of range gives empty text; an image that cannot be encoded is left
// out; a character the embedded font cannot supply is left out of the glyph path.
#pragma once

#include "Base/String/VString.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"

#include <cstdint>

class VPdfFile;

// The SVG text of page pageIndex turned by extraRotation degrees on top of the page's own rotation,
// in theme (a VPdfTheme; other values draw as normal). Empty when the index is out of range.
// Images' Base64 forms are kept in their records for later calls (VPdfImageDataCache), within the
// document's budget; the output does not depend on what is kept. screen: the page is for the
// reader's view, so a JPEG 2000 picture kept as its bytes is embedded with the pixels that view
// shows at most (VPdfSvgPictureScale with deviceScale) rather than whole; each picture keeps its box.
VString VPdfRenderPageSvg(VPdfFile& document, int32_t pageIndex, int32_t extraRotation, int32_t theme,
                          bool screen = false, float deviceScale = 2);

// The CSS pixels across the reader's widest usual view of a page: it lays a page out at most 1180
// CSS pixels wide (fit to width); a screen draws each CSS pixel with deviceScale x deviceScale.
inline constexpr float kVPdfSvgWidestView = 1180.0f;
// The device scales a view is drawn for: a scale below 1 (or not a number) still gets one pixel per
// CSS pixel, and none gets more than 8 (no screen is that dense).
inline constexpr float kVPdfSvgLeastDeviceScale = 1;
inline constexpr float kVPdfSvgGreatestDeviceScale = 8;
// Pixels per point that view gives a page's pictures on a screen of deviceScale: kVPdfSvgWidestView
// times the scale (held to 1 .. 8) over the page's narrower side (either may be shown across, the
// page turned or not); 0 for a page without a usable size.
float VPdfSvgPictureScale(const VPdfPage& page, float deviceScale = 2);

// A colour word drawn in a theme: "#RRGGBB" (upper-case hexadecimal). Night inverts into a dark
// range; sepia and green tint, and give a white background their paper colour.
VString VPdfThemeColorCss(uint32_t color, int32_t theme, bool isBackground);

// Text made safe inside an XML attribute value or element: & < > " ' become entity references;
// bytes below 0x20 other than the tab are dropped (line feeds and carriage returns too); well-formed
// UTF-8 is copied, except that U+FFFE and U+FFFF, which XML 1.0 does not allow, become U+FFFD, as
// does each maximal ill-formed subpart of anything else (Unicode 15.0 §3.9).
VString VPdfXmlEscape(const VString& text);
// The same, appended to out.
void VPdfAppendXmlEscaped(VString& out, const char* text, int32_t length);

// "%.2f" of a float, appended: the same bytes as the printf core, with a fast path for the
// magnitudes page coordinates have.
void VPdfAppendFixed2(VString& out, float value);

// The appearance streams of a loaded page's annotations and widgets (ISO 32000-1 §12.5.5): each
// annotation's normal appearance, every state of a button's, is read into a VPdfAppearance of the
// page, which the renderers draw over the content in place of the annotation's model. Hidden and
// NoView annotations (§12.5.3) and pop-ups are left out.
#pragma once

#include "File/Document/VPdfFile/VPdfPageModel.h"
#include "File/Document/VPdfFile/VPdfXref.h"

// Reads the appearances of the annotations in page dictionary's /Annots into page.appearances.
// Items marked 1 in plainLinks (ImportAnnotations fills it) are links without an appearance: they
// are passed over.
void VPdfImportAppearances(VPdfParser& parser, const VPdfObject& pageDictionary, VPdfPage& page,
                           const VGrowArray<uint8_t>* plainLinks = nullptr);

// Shows the state of each appearance of the field numbered fieldNumber that value selects (a
// button's on-state name; any other value shows "Off"). For a text or choice field the shown
// appearance's text is replaced by value, laid out in the widget's box. False when no appearance
// belongs to the field.
bool VPdfShowFieldValue(VPdfPage& page, int32_t fieldNumber, const char* fieldType, const VString& value);

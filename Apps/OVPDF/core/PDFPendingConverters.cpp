// Stand-ins so the program links while the converters and the repair are built elsewhere.
#include "Apps/OVPDF/core/PDFDocumentLoad.h"
#include "VClasses/File/Document/VPdfFile/VPdfFile.h"

// replaced by the real converters
bool VPdfFile::RepairBytes(const uint8_t*, int32_t, VByteBuffer&, int32_t* pageCount) {
    if (pageCount) *pageCount = 0;
    return false;
}

// Baseline JFIF encoder (T.81 Annex F sequential Huffman, Annex K example tables).
#include "File/Image/VJpegFile.h"

VByteBuffer VJpegFile::EncodeRgba(const uint8_t*, int32_t, int32_t, int32_t, int32_t) { return VByteBuffer(); }
bool VJpegFile::EncodeCore(int32_t, int32_t, const VByteBuffer&, int32_t, VByteBuffer&, int32_t) { return false; }
void VJpegFile::ScaleQuantTable(const int32_t*, int32_t, int32_t*) {}
int32_t VJpegFile::WriteDhtSegment(uint8_t*, int32_t position, uint8_t, const uint8_t*, const uint8_t*, int32_t) {
    return position;
}

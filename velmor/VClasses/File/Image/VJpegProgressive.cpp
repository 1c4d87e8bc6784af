// Progressive Huffman decoding (T.81 Annex G) of SOF2 frames with 8-bit samples.
#include "File/Image/VJpegDecoder.h"
#include "File/Image/VJpegFile.h"
#include "File/Image/VJpegTables.h"
#include "File/Image/VJpegTransform.h"

bool VJpegFile::DecodeProgressive(VByteBuffer& out) {
    (void)out;
    return false;
}

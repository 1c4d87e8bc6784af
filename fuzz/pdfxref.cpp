// Fuzzes cross-reference reading and object access: the whole reading of a file (startxref, the
// section chain, the whole-file scan), then every object of the table fetched, written as text and,
// for streams, decoded. Decoded sizes are capped low so that one input stays fast.
#include "File/Document/VPdfFile/VPdfXref.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (4u << 20)) return 0;
    VPdfParser parser(data, int32_t(size));
    parser.SetDecodeLimits(1 << 20, 1 << 20, 8 << 20);
    parser.ReadCrossReference();
    for (int32_t i = 0; i < parser.XrefCount(); ++i) {
        const int32_t number = parser.XrefEntryAt(i)->objectNumber;
        const VPdfObject* value = parser.GetObject(number, 1);
        if (value == nullptr) continue;
        (void)value->Serialize();
        if (value->IsStream()) (void)parser.LoadStreamData(*value);
        if (value->IsString()) (void)parser.GetTextString(*value);
    }
    (void)parser.GetTextString(parser.trailer);
    return 0;
}

// Fuzzes the HTTP/2 header decoder: the input is a run of header blocks of one connection, each a
// two-byte big-endian length and its bytes, decoded in order on one table. Whatever a block
// yields must pass the field rules, and coding the fields again and decoding them on fresh tables
// must give them back.
#include "Async/VHpack.h"

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

constexpr int32_t kFuzzFieldCapacity = 64;

void CheckRoundTrip(const VHpackField* fields, int32_t count) {
    VHpackTable encoder;
    std::vector<uint8_t> buffer(1 << 16);
    int32_t position = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (!VHpackEncodeField(encoder, fields[i].name, fields[i].value, !fields[i].sensitive, (i & 1) != 0,
                               buffer.data(), int32_t(buffer.size()), position)) {
            buffer.resize(buffer.size() * 4);
            if (buffer.size() > (size_t(1) << 26)) std::abort();
            --i;
        }
    }
    VHpackTable decoder;
    VHpackField again[kFuzzFieldCapacity];
    int32_t n = 0;
    if (!VHpackDecodeBlock(decoder, buffer.data(), position, again, kFuzzFieldCapacity, &n) || n != count)
        std::abort();
    for (int32_t i = 0; i < count; ++i) {
        if (!VString::Equals(again[i].name, fields[i].name) ||
            !VString::Equals(again[i].value, fields[i].value))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    VHpackTable table;
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t length = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
        at += 2;
        VHpackField fields[kFuzzFieldCapacity];
        int32_t count = -1;
        const bool ok =
            VHpackDecodeBlock(table, data + at, int32_t(length), fields, kFuzzFieldCapacity, &count);
        at += length;
        if (!ok) {
            if (count != 0) std::abort();
            break;  // the connection would end here
        }
        if (count < 0 || count > kFuzzFieldCapacity || table.Size() > table.MaxSize()) std::abort();
        VHpackBlockState state;
        for (int32_t i = 0; i < count; ++i) {
            if (!VHpackCheckField(fields[i].name, fields[i].value, state)) std::abort();
        }
        CheckRoundTrip(fields, count);
    }
    return 0;
}

// Fuzzes the PDF value parser, serialiser, text-string conversion and the stream decoders. Values
// are read one after another from the input; each one's text, read back and written again, must
// then stay the same (the first writing may still round numbers or drop values it cannot hold),
// and passing over each must end where reading it ends.
#include "File/Document/VPdfFile/VPdfFilters.h"
#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfObject.h"

#include <cstdint>
#include <cstdlib>

namespace {

VString Reserialize(const VString& text) {
    VPdfLexer lexer{reinterpret_cast<const uint8_t*>(text.Data()), text.Length(), 0};
    return VPdfObject::Parse(lexer, 0, 0, 0).Serialize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    const int32_t n = int32_t(size);
    VPdfLexer lexer{data, n, 0};
    for (int32_t values = 0; values < 4096 && !lexer.AtEnd(); ++values) {
        const int32_t before = lexer.position;
        const VPdfObject value = VPdfObject::Parse(lexer, 0, 1, 0);
        if (lexer.position < before || lexer.position > n) abort();
        // Passing over a value ends where reading it ends (dictionary scans rely on it).
        VPdfLexer skipped{data, n, before};
        VPdfObject::SkipValue(skipped, 0);
        if (!value.memoryShort && skipped.position != lexer.position) abort();
        // An object header read without tokens reads as the tokens do.
        int32_t number = 0;
        int32_t generation = 0;
        const int32_t header = VPdfPlainObjectHeader(data, n, before, &number, &generation);
        if (header >= 0) {
            VPdfLexer tokens{data, n, before};
            const VPdfTokenSpan a = tokens.NextTokenSpan();
            const VPdfTokenSpan b = tokens.NextTokenSpan();
            if (!tokens.NextTokenSpan().Equals("obj") || tokens.position != header ||
                VPdfParseIntBytes(a.bytes, a.length) != number ||
                VPdfParseIntBytes(b.bytes, b.length) != generation)
                abort();
        }
        const VString first = value.Serialize();
        if (!first.IsEmpty()) {
            const VString second = Reserialize(first);
            if (second.IsEmpty() || !VString::Equals(second, Reserialize(second))) abort();
        }
        const VPdfObject copy(value);
        if (!VString::Equals(copy.Serialize(), first)) abort();
        if (lexer.position == before) ++lexer.position;
    }
    VPdfLexer tokens{data, n, 0};
    while (!tokens.NextToken().IsEmpty()) {
    }
    (void)VPdfTextStringToUtf8(data, n);
    (void)VPdfAsciiHexDecode(data, n);
    (void)VPdfAscii85Decode(data, n);
    (void)VPdfRunLengthDecode(data, n);
    if (size > 4) {
        (void)VPdfApplyPredictor(data + 4, n - 4, data[0] % 16, data[1] % 64, data[2] % 8 + 1, data[3] % 17);
    }
    return 0;
}

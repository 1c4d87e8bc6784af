// The invoice field readers over arbitrary text. Input: one byte choosing the label, then the
// text. A field must be a piece of one line of the text, at most 64 bytes, trimmed, and
// well-formed UTF-8 whenever the text is; an amount must be finite and not negative.
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/String/VString.h"
#include "Base/Text/VUtf.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kLabels[] = {"发票号码", "No.", "开票日期", "Date", "Total", "", ":"};

bool IsAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    const char* label = kLabels[data[0] % (sizeof kLabels / sizeof kLabels[0])];
    const VString text = VString::FromBytes(data + 1, int32_t(size - 1));

    const VString field = PDFToolbox::ExtractFieldAfterLabel(text, label);
    const int32_t n = field.Length();
    if (n > PDFToolbox::kInvoiceFieldBytes) std::abort();
    if (n > 0) {
        if (IsAsciiSpace(field.Data()[0]) || IsAsciiSpace(field.Data()[n - 1])) std::abort();
        if (std::memchr(field.Data(), '\n', size_t(n)) || std::memchr(field.Data(), '\r', size_t(n)))
            std::abort();
        if (VFindBytes(text.Data(), text.Length(), field.Data(), n) < 0) std::abort();
    }
    if (VIsValidUtf8(text.Data(), uint64_t(text.Length())) &&
        std::memchr(text.Data(), 0, size_t(text.Length())) == nullptr &&
        !VIsValidUtf8(field.Data(), uint64_t(n)))
        std::abort();

    const double amount = PDFToolbox::FindInvoiceAmount(text);
    if (!std::isfinite(amount) || amount < 0) std::abort();
    return 0;
}

// Redaction of run text over arbitrary bytes. Input: one byte of rule switches (bits 0 to 4:
// idcard, phone, email, bankcard, amount), one byte whose low three bits give the keyword count,
// then each keyword as a length byte (low four bits) and its bytes, then the text. Nothing may be
// read past the end; the reply must agree with the count; the output is never longer than the
// input (every match becomes one space) and equals it when nothing matched; valid UTF-8 text and
// keywords give valid UTF-8.
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Text/VUtf.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Well-formed UTF-8 over every byte (VIsValidUtf8 stops at the first NUL, which runs may hold).
bool WellFormed(const VString& s) {
    for (int64_t i = 0; i < s.Length();) {
        const int n = VUtf8SequenceLength(s.Data() + i, s.Length() - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 65536) return 0;
    const uint8_t rules = data[0];
    const int32_t wanted = data[1] & 7;
    size_t at = 2;
    VString keywords[8];
    int32_t count = 0;
    bool validUtf8 = true;
    for (; count < wanted && at < size; ++count) {
        const size_t length = data[at++] & 15;
        const size_t take = length < size - at ? length : size - at;
        keywords[count] = VString::FromBytes(data + at, int32_t(take));
        validUtf8 = validUtf8 && WellFormed(keywords[count]);
        at += take;
    }
    const VString text = VString::FromBytes(data + at, int32_t(size - at));
    validUtf8 = validUtf8 && WellFormed(text);

    VString out;
    int32_t matches = -1;
    const bool changed = PDFToolbox::RedactText(text, keywords, count, rules & 1, rules & 2, rules & 4,
                                                rules & 8, rules & 16, &out, &matches);
    if (changed != (matches > 0) || matches < 0) std::abort();
    if (out.Length() > text.Length()) std::abort();
    if (!changed && !(out == text)) std::abort();
    // Each stage (every keyword, then the patterns) matches at most once per byte of a text that
    // never grows; a later keyword may match the spaces an earlier one left.
    if (int64_t(matches) > int64_t(count + 1) * text.Length()) std::abort();
    if (validUtf8 && !WellFormed(out)) std::abort();
    return 0;
}

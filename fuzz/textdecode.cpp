// Text decoders over arbitrary bytes: UTF-8 (strict, lenient, validation, to UTF-16), UTF-16 to
// UTF-8, and GB18030 to UTF-16. Every decoder must stay inside its input and output, agree with
// the others on the same bytes, and produce well-formed text.
#include "Base/String/VString.h"
#include "Base/String/VWString.h"
#include "Base/Text/VGb18030.h"
#include "Base/Text/VUtf.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// UTF-8: the lenient decoder, the strict one, the validator and the UTF-16 conversion agree.
void CheckUtf8(const char* bytes, size_t size) {
    const size_t text = strnlen(bytes, size);  // the converters stop at the first NUL
    std::vector<char16_t> expected;
    bool wellFormed = true;
    for (size_t at = 0; at < text;) {
        uint32_t lenient = 0, strict = 0;
        const int used = VUtf8DecodeCharLenient(bytes + at, int64_t(text - at), &lenient);
        const int strictUsed = VUtf8DecodeChar(bytes + at, int64_t(text - at), &strict);
        const int sequence = VUtf8SequenceLength(bytes + at, int64_t(text - at));
        if (used < 1 || size_t(used) > text - at || strictUsed < 1 || size_t(strictUsed) > text - at)
            std::abort();
        if (lenient > 0x10FFFF || (lenient >= 0xD800 && lenient <= 0xDFFF)) std::abort();
        if (sequence != 0) {
            // A well-formed sequence reads the same both ways, and encodes back to its bytes.
            if (used != sequence || strictUsed != sequence || lenient != strict) std::abort();
            char again[4];
            if (VUtf8EncodeChar(lenient, again) != sequence ||
                std::memcmp(again, bytes + at, size_t(sequence)) != 0) {
                std::abort();
            }
        } else {
            wellFormed = false;
            if (lenient != 0xFFFD || strict != 0xFFFD || strictUsed != 1) std::abort();
        }
        if (lenient >= 0x10000) {
            expected.push_back(char16_t(0xD800 + ((lenient - 0x10000) >> 10)));
            expected.push_back(char16_t(0xDC00 + ((lenient - 0x10000) & 0x3FF)));
        } else {
            expected.push_back(char16_t(lenient));
        }
        at += size_t(used);
    }
    if (VIsValidUtf8(bytes, size) != wellFormed) std::abort();
    const size_t ascii = VAsciiRunLength(bytes, 0, size);
    for (size_t i = 0; i < ascii; ++i) {
        if (bytes[i] == 0 || uint8_t(bytes[i]) >= 0x80) std::abort();
    }

    VWString wide = VUtf8ToUtf16(bytes, uint32_t(size));
    if (size_t(wide.Length()) != expected.size()) std::abort();
    if (!expected.empty() && std::memcmp(wide.Data(), expected.data(), expected.size() * 2) != 0)
        std::abort();
    // Back to UTF-8: well-formed text comes back byte for byte; anything else comes back valid.
    VString narrow = VUtf16ToUtf8(wide.Data(), uint32_t(wide.Length()) * 2);
    if (!VIsValidUtf8(narrow.Data(), uint64_t(narrow.Length()))) std::abort();
    if (wellFormed && (size_t(narrow.Length()) != text || std::memcmp(narrow.Data(), bytes, text) != 0))
        std::abort();
}

// UTF-16 (the input's bytes as native units): the result is well-formed UTF-8.
void CheckUtf16(const uint8_t* data, size_t size) {
    std::vector<char16_t> units(size / 2 + 1, 0);
    if (size >= 2) std::memcpy(units.data(), data, size / 2 * 2);
    VString narrow = VUtf16ToUtf8(units.data(), uint32_t(size / 2 * 2));
    if (!VIsValidUtf8(narrow.Data(), uint64_t(narrow.Length()))) std::abort();
    // Every unit gives 1 to 3 bytes; a pair of units gives 4.
    if (size_t(narrow.Length()) > size / 2 * 3) std::abort();
}

// GB18030: the length query matches the decode, and a short output buffer is never overrun.
void CheckGb18030(const char* bytes, size_t size) {
    const size_t length = VGb18030Utf16Length(bytes, size);
    if (length > size) std::abort();
    std::vector<char16_t> exact(length);
    char16_t* end = VGb18030ToUtf16(bytes, size, exact.data(), exact.size());
    if (size_t(end - exact.data()) != length && length != 0) std::abort();
    for (size_t i = 0; i < length; ++i) {
        const char16_t unit = exact[i];
        if (unit >= 0xD800 && unit <= 0xDBFF &&
            (i + 1 == length || exact[i + 1] < 0xDC00 || exact[i + 1] > 0xDFFF)) {
            std::abort();
        }
    }
    if (length > 1) {
        // A buffer one unit short stops early, never past its end, and is a prefix of the full decode.
        std::vector<char16_t> shorter(length - 1);
        char16_t* stop = VGb18030ToUtf16(bytes, size, shorter.data(), shorter.size());
        const size_t written = size_t(stop - shorter.data());
        if (written > shorter.size() || written + 2 < length) std::abort();
        if (std::memcmp(shorter.data(), exact.data(), written * 2) != 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 16)) return 0;
    // An exact-size heap copy, so that a read past the end is caught.
    std::vector<char> bytes(data, data + size);
    const char* text = size ? bytes.data() : "";
    CheckUtf8(text, size);
    CheckUtf16(data, size);
    CheckGb18030(text, size);
    return 0;
}

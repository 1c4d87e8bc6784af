// SASLprep over arbitrary bytes (a password as typed or passed on a command line): a prepared text
// is well-formed UTF-8 and prepares to itself.
#include "Base/Text/VSaslPrep.h"
#include "Base/Text/VUtf.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > size_t(kVSaslPrepMaxInput) + 16) return 0;
    VString prepared;
    if (!VSaslPrep(reinterpret_cast<const char*>(data), int64_t(size), &prepared)) return 0;
    if (!VIsValidUtf8(prepared.Data(), uint64_t(prepared.Length()))) abort();
    VString again;
    if (!VSaslPrep(prepared.Data(), prepared.Length(), &again) || again.Length() != prepared.Length() ||
        (again.Length() > 0 && std::memcmp(again.Data(), prepared.Data(), size_t(again.Length())) != 0))
        abort();
    return 0;
}

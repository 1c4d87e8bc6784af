// PEM text from a file or a connection's settings: the block decoder with and without a required
// label, at a capacity the input picks, and the certificate bundle reader. A refused block must
// leave zeros where it wrote and nothing past the capacity.
#include "Crypto/VPem.h"
#include "Net/Tls/VX509CertList.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    std::memcpy(copy.get(), input, size);
    const uint8_t* text = copy.get();
    const int32_t n = int32_t(size);

    constexpr int32_t kRoom = 4096;
    const int32_t capacity = int32_t(input[0]) * 16;  // 0 .. 4080: small ones fill up
    std::unique_ptr<uint8_t[]> out(new uint8_t[kRoom]);
    for (const char* label : {static_cast<const char*>(nullptr), "CERTIFICATE"}) {
        std::memset(out.get(), 0xA5, kRoom);
        const int32_t written = VPem::DecodeBlock(text, n, label, out.get(), capacity);
        if (written > capacity || written < -1) std::abort();
        for (int32_t i = written < 0 ? 0 : written; i < kRoom; ++i)
            if (out[size_t(i)] != 0xA5 && !(written < 0 && i < capacity && out[size_t(i)] == 0)) std::abort();
    }
    VX509CertList list;
    int32_t added = -1;
    if (!VX509ParsePemBundle(&list, text, n, &added) || added != list.Count()) std::abort();
    return 0;
}

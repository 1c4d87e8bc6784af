// A certificate from the network: the record, every finder and reader, the validity check and
// host matching over arbitrary bytes. Each view handed back must lie inside the input (the input
// is copied to a buffer of exactly its size, so AddressSanitizer sees any read past it).
#include "Net/Tls/VDer.h"
#include "Net/Tls/VX509Certificate.h"
#include "Net/Tls/VX509Host.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void X509FuzzInside(const uint8_t* view, int32_t length, const uint8_t* data, size_t size) {
    if (view < data || length < 0 || view + length > data + size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size > (1u << 20)) return 0;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(copy.get(), input, size);
    const uint8_t* data = copy.get();
    const int32_t n = int32_t(size);

    VX509Certificate record{};
    (void)VX509Certificate::Parse(data, n, &record);
    const uint8_t *v, *w;
    int32_t a, b;
    uint8_t tag;
    if (VDer::FindTbs(data, n, &v, &a)) X509FuzzInside(v, a, data, size);
    for (int32_t i = 0; i < 9; ++i)
        if (VDer::FindTbsField(data, n, i, &v, &a, &tag)) X509FuzzInside(v, a, data, size);
    if (VX509Certificate::FindSerial(data, n, &v, &a)) X509FuzzInside(v, a, data, size);
    if (VX509Certificate::FindIssuer(data, n, &v, &a)) X509FuzzInside(v, a, data, size);
    if (VX509Certificate::FindSubject(data, n, &v, &a)) X509FuzzInside(v, a, data, size);
    if (VX509Certificate::FindSpki(data, n, &v, &a)) {
        X509FuzzInside(v, a, data, size);
        uint8_t xy[64];
        (void)VX509Certificate::ReadP256SpkiKey(v, a, xy);
    }
    if (VX509Certificate::FindPublicKeyBits(data, n, &v, &a)) X509FuzzInside(v, a, data, size);
    if (VX509Certificate::FindSignature(data, n, &v, &a, &w, &b)) {
        X509FuzzInside(v, a, data, size);
        X509FuzzInside(w, b, data, size);
    }
    if (VX509FindSubjectAltNames(data, n, &v, &a)) X509FuzzInside(v, a, data, size);
    uint8_t integer[64];
    int32_t integerLength;
    (void)VDer::ReadUnsignedInteger(data, n, integer, int32_t(sizeof integer), &integerLength);
    (void)VX509Certificate::IsValidAt(data, n, reinterpret_cast<const uint8_t*>("20261216000000"));
    for (const char* host : {"www.example.org", "192.0.2.7", "[2001:db8::1]", "x.b.c"})
        (void)VX509MatchHost(data, n, reinterpret_cast<const uint8_t*>(host), int32_t(std::strlen(host)));
    // The input's head as a host name against itself read as a certificate, and as addresses.
    const int32_t hostLength = n < 64 ? n : 64;
    if (hostLength > 0) (void)VX509MatchHost(data, n, data, hostLength);
    uint8_t address[16];
    (void)VX509ParseIpv4(data, hostLength, address);
    (void)VX509ParseIpv6(data, hostLength, address);
    return 0;
}

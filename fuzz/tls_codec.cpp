// Handshake messages and protected records from the network: every TLS 1.3 message reader over
// the same bytes, and the inner-plaintext scan of record opening (the bytes are sealed here as a
// whole inner plaintext with a fixed key, then opened). Each view handed back must lie inside the
// input, which is copied to a buffer of exactly its size so AddressSanitizer sees any overread.
#include "Net/Tls/VTlsCodec.h"
#include "Net/Tls/VTlsRecord.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void TlsCodecFuzzInside(const uint8_t* view, int32_t length, const uint8_t* data, size_t size) {
    if (length < 0 || (length > 0 && (view < data || view + length > data + size))) std::abort();
}

void TlsCodecFuzzRecord(const uint8_t* data, size_t size) {
    // Content then type: sealed, the inner plaintext is exactly the input bytes.
    if (size < 1 || size > size_t(VTlsRecord::kMaxContent) + 1) return;
    static const uint8_t kKey[32] = {7};
    static const uint8_t kIv[12] = {9};
    const auto contentLength = int32_t(size - 1);
    std::vector<uint8_t> record(size + 21);
    int32_t recordLength = 0;
    if (!VTlsRecord::SealAes128Gcm(kKey, kIv, 5, data[size - 1], data, contentLength, record.data(),
                                   &recordLength))
        std::abort();
    std::vector<uint8_t> content(VTlsRecord::kMaxContent);
    int32_t length = -1;
    uint8_t type = 0;
    if (VTlsRecord::OpenAes128Gcm(kKey, kIv, 5, record.data(), recordLength, content.data(), &length,
                                  &type)) {
        // Only the trailing zeros after the type byte may have been dropped.
        if (type < 21 || type > 23 || length < 0 || length > contentLength) std::abort();
        if (std::memcmp(content.data(), data, size_t(length)) != 0 || data[length] != type) std::abort();
        for (size_t i = size_t(length) + 1; i < size; ++i)
            if (data[i] != 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size > (1u << 17)) return 0;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(copy.get(), input, size);
    const uint8_t* data = copy.get();
    const auto n = int32_t(size);

    uint8_t type = 0;
    int32_t bodyLength = 0;
    (void)VTlsCodec::ReadHandshakeHeader(data, n, &type, &bodyLength);

    uint8_t random[32];
    uint8_t share[1120];
    uint16_t suite = 0, group = 0, version = 0;
    int32_t shareLength = 0;
    if (VTlsCodec::ReadServerHello13(data, n, random, &suite, &group, share, sizeof share, &shareLength,
                                     &version) &&
        (shareLength < 1 || shareLength > int32_t(sizeof share) || version != 0x0304))
        std::abort();
    const uint8_t* v = nullptr;
    const uint8_t* w = nullptr;
    int32_t a = 0, b = 0;
    for (uint16_t ext : {uint16_t(43), uint16_t(51), uint16_t(16)})
        if (VTlsCodec::FindServerHelloExtension(data, n, ext, &v, &a)) TlsCodecFuzzInside(v, a, data, size);
    if (VTlsCodec::ReadAlpnSelection(data, n, &v, &a)) TlsCodecFuzzInside(v, a, data, size);
    if (VTlsCodec::ReadCertificateRequest13(data, n, &v, &a, &w, &b)) {
        TlsCodecFuzzInside(v, a, data, size);
        TlsCodecFuzzInside(w, 2 * b, data, size);
    }
    if (VTlsCodec::ReadCertificateStatus(data, n, &v, &a)) TlsCodecFuzzInside(v, a, data, size);
    uint8_t request = 0;
    (void)VTlsCodec::ReadKeyUpdate(data, n, &request);
    uint32_t lifetime = 0, ageAdd = 0;
    if (VTlsCodec::ReadNewSessionTicket(data, n, &lifetime, &ageAdd, &v, &a, &w, &b)) {
        TlsCodecFuzzInside(v, a, data, size);
        TlsCodecFuzzInside(w, b, data, size);
    }
    TlsCodecFuzzRecord(data, size);
    return 0;
}

/*
 * Collects certificates from PEM text into a bounded list. VX509ParsePemBundle finds each marker
 * pair, decodes and parses the block between them and passes the record to Add, which has Reserve
 * make room first.
 */
#include "Net/Tls/VX509CertList.h"

#include "Crypto/VPem.h"

#include <cstring>

namespace {

// The markers of a certificate block (27 and 25 bytes) and the longest certificate taken.
constexpr char kCertListBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kCertListEnd[] = "-----END CERTIFICATE-----";
constexpr int32_t kCertListBeginLength = int32_t(sizeof kCertListBegin - 1);
constexpr int32_t kCertListEndLength = int32_t(sizeof kCertListEnd - 1);
constexpr int32_t kCertListMaxDer = 4096;

// The first position at or after `from` where the marker fits and starts, or -1.
int32_t CertListFind(const uint8_t* text, int32_t length, int32_t from, const char* marker,
                     int32_t markerLength) {
    // Text shorter than the marker makes the bound negative, so nothing is read.
    for (int32_t i = from; i <= length - markerLength; ++i)
        if (text[i] == uint8_t(marker[0]) && std::memcmp(text + i, marker, size_t(markerLength)) == 0)
            return i;
    return -1;
}

}  // namespace

bool VX509CertList::Reserve(int32_t wanted) {
    const int32_t capacity = records_.Capacity();
    if (capacity >= wanted) return true;
    if (wanted > kMaxRecords) return false;
    int32_t grown = capacity == 0 ? kFirstCapacity : 2 * capacity;
    // Doubling is capped at kMaxRecords, and wanted is used where doubling falls short; wanted
    // itself was checked against the cap above.
    grown = grown >= wanted ? (grown > kMaxRecords ? kMaxRecords : grown) : wanted;
    return records_.Reserve(grown);
}

bool VX509CertList::Add(const VX509Certificate& record) {
    return Reserve(records_.Count() + 1) && records_.Push(record);
}

// The result is true even when nothing was found or the list filled up; only added tells how many
// records went in.
bool VX509ParsePemBundle(VX509CertList* list, const uint8_t* text, int32_t length, int32_t* added) {
    if (added) *added = 0;
    if (!list || !text || length < kCertListBeginLength) return true;
    uint8_t der[kCertListMaxDer];
    for (int32_t i = 0;;) {
        const int32_t begin = CertListFind(text, length, i, kCertListBegin, kCertListBeginLength);
        if (begin < 0) break;
        const int32_t end = CertListFind(text, length, begin, kCertListEnd, kCertListEndLength);
        if (end < 0) break;
        // Moving past the END marker before decoding lets a bad block be skipped by continue
        // without being found again.
        i = end + kCertListEndLength;
        const int32_t n = VPem::DecodeBlock(text + begin, i - begin, "CERTIFICATE", der, kCertListMaxDer);
        if (n < 1) continue;
        VX509Certificate record{};
        if (!VX509Certificate::Parse(der, n, &record)) continue;
        if (!list->Add(record)) break;  // full, or out of memory
        if (added) ++*added;
    }
    return true;
}

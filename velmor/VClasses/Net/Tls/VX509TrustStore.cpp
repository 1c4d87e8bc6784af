/*
 * Decides whether a server's certificate chain leads to a CA certificate installed on the machine.
 * One process-wide state holds the parsed list; the first request fills it from the first bundle
 * file that yields a certificate, and later requests get the same pointer. The system check vets
 * its raw arguments, fetches the list and the time, and passes shorter and shorter prefixes of the
 * chain to the verifier, which checks the links once and then seeks an anchor for the last
 * certificate. The lock covers loading and fetching the pointer, not reading through it.
 */
#include "Net/Tls/VX509TrustStore.h"

#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VFile.h"
#include "Base/Text/VUtf.h"
#include "Base/Time/VTime.h"
#include "Base/Thread/VMutex.h"
#include "Crypto/VSha256.h"
#include "Net/Tls/VDer.h"
#include "Net/Tls/VX509CertList.h"
#include "Net/Tls/VX509Chain.h"

#include <cstring>

namespace {

constexpr const char* kTrustStorePaths[VX509TrustStore::kPathCount] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
    "/usr/local/etc/openssl/cert.pem",
    "/opt/homebrew/etc/openssl@3/cert.pem",
    "/etc/openssl/certs/ca-certificates.crt",
};
constexpr int32_t kTrustStoreMaxHost = 255;

// The store's state. Never destroyed: threads may still ask for it while the process exits.
struct TrustStoreState {
    VMutex lock;
    VX509CertList* list = nullptr;
    bool loaded = false;
    // Borrowed: an array set for testing must live at least until the next load has read it.
    const char* const* paths = kTrustStorePaths;
    int32_t pathCount = VX509TrustStore::kPathCount;
};

TrustStoreState& TrustStore() {
    static TrustStoreState* state = new TrustStoreState();
    return *state;
}
// Created at start-up, before any thread can race for it.
[[maybe_unused]] const TrustStoreState& kTrustStoreAtStart = TrustStore();

void TrustStoreLoad(TrustStoreState& s) {
    s.list = new VX509CertList();  // null when memory runs out
    if (!s.list) return;
    for (int32_t i = 0; i < s.pathCount; ++i) {
        VByteBuffer file = VReadFileBytes(s.paths[i]);
        if (file.Size() == 0) continue;
        int32_t added = 0;
        (void)VX509ParsePemBundle(s.list, file.Data(), int32_t(file.Size()), &added);
        // The count alone decides, so a bundle that parses only in part is kept once it has added
        // a certificate. Later paths are not merged in.
        if (added > 0) break;
    }
}

// The current UTC time as 14 digits, YYYYMMDDhhmmss.
void TrustStoreNow(uint8_t* out) {
    const int64_t seconds = VNowUnixSeconds();
    VCivilTime t{};
    // A clock before 1970 is clamped to 0; the unsigned cast would otherwise turn it into a huge
    // time.
    VUnixToCivil(uint64_t(seconds > 0 ? seconds : 0), &t);
    const int32_t fields[6] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
    int32_t at = 0;
    for (int32_t f = 0; f < 6; ++f) {
        const int32_t width = f == 0 ? 4 : 2;
        int32_t v = fields[f];
        // Digits are filled from the right, which gives leading zeros: month 7 with width 2
        // becomes "07".
        for (int32_t d = width - 1; d >= 0; --d) {
            out[at + d] = uint8_t('0' + v % 10);
            v /= 10;
        }
        at += width;
    }
}

}  // namespace

const VX509CertList* VX509TrustStore::Instance() {
    TrustStoreState& s = TrustStore();
    s.lock.Lock();
    if (!s.loaded) {
        // Set whatever the load brings, so a missing or empty store is remembered and the files
        // are not read again on every call.
        s.loaded = true;
        TrustStoreLoad(s);
    }
    const VX509CertList* list = s.list;
    s.lock.Unlock();
    return list;
}

void VX509TrustStore::SetPathsForTesting(const char* const* paths, int32_t count) {
    TrustStoreState& s = TrustStore();
    s.lock.Lock();
    // Pointers handed out earlier by Instance() dangle from here on.
    delete s.list;
    s.list = nullptr;
    s.loaded = false;
    s.paths = paths ? paths : kTrustStorePaths;
    s.pathCount = paths ? count : kPathCount;
    s.lock.Unlock();
}

bool VX509TrustStore::Verify(const VX509CertList* list, const uint8_t* const* certs, const int32_t* lengths,
                             int32_t count, const uint8_t* host, int32_t hostLength, const uint8_t* now) {
    if (!list || !certs || !lengths || count < 1 || !now || hostLength < 0 || (!host && hostLength > 0))
        return false;
    if (!VX509VerifyChainLinks(certs, lengths, count, host, hostLength, now)) return false;
    // Anchors whose subject cannot be the last certificate's issuer are not tried.
    const uint8_t* last = certs[count - 1];
    const int32_t lastLength = lengths[count - 1];
    const uint8_t* issuer;
    int32_t issuerLength;
    uint8_t tag;
    uint8_t issuerHash[32];
    const bool hashed = VDer::FindTbsField(last, lastLength, 2, &issuer, &issuerLength, &tag) &&
                        tag == VDer::kTagSequence && issuerLength > 2;
    if (hashed) VSha256::Digest(issuer, issuerLength, issuerHash);
    for (int32_t i = 0; i < list->Count(); ++i) {
        const VX509Certificate& anchor = (*list)[i];
        // The hash only filters. Anchors without one, or all anchors when the issuer could not be
        // read, still go to the full check below.
        if (hashed && anchor.hasSubjectHash && std::memcmp(anchor.subjectHash, issuerHash, 32) != 0) continue;
        if (VX509VerifyChainToAnchor(last, lastLength, &anchor)) return true;
    }
    return false;
}

int32_t VVerifyCertChainWithSystem(const uint8_t* const* certs, const int32_t* lengths, int32_t count,
                                   const char* host) {
    if (!certs || !lengths || count < 1 || !host || host[0] == '\0') return 0;
    for (int32_t i = 0; i < count; ++i)
        if (!certs[i] || lengths[i] < 1) return 0;
    // Looking one byte past the limit tells a 255-byte name from a longer one without scanning the
    // rest.
    const size_t hostLength = strnlen(host, kTrustStoreMaxHost + 1);
    if (hostLength > size_t(kTrustStoreMaxHost) || !VIsValidUtf8(host, hostLength)) return 0;
    const VX509CertList* store = VX509TrustStore::Instance();
    if (!store || store->Count() == 0) return -1;
    uint8_t now[14];
    TrustStoreNow(now);
    // For three certificates the prefixes of 3, 2 and 1 are tried. The leaf, certs[0], is in each,
    // and all are judged at the same moment.
    for (int32_t n = count; n >= 1; --n)
        if (VX509TrustStore::Verify(store, certs, lengths, n, reinterpret_cast<const uint8_t*>(host),
                                    int32_t(hostLength), now))
            return 1;
    return 0;
}

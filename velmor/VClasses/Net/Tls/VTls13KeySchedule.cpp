/*
 * Computes the TLS 1.3 secrets and record keys from the hello messages, the key-exchange result
 * and an optional PSK. Templates hold the logic once, and two small structs supply the SHA-256 or
 * SHA-384 primitives. Control starts at the handshake derivation, which parses the ServerHello,
 * agrees on a shared secret and chains early secret into handshake secret. The application
 * derivation then takes that handshake secret and a later transcript hash. Nothing is kept between
 * calls, so the caller carries the secrets and the suite from one stage to the next.
 */
#include "Net/Tls/VTls13KeySchedule.h"

#include "Base/Memory/VMemory.h"
#include "Crypto/VHmac.h"
#include "Crypto/VP256.h"
#include "Crypto/VP384.h"
#include "Crypto/VSha256.h"
#include "Crypto/VSha512.h"
#include "Crypto/VX25519.h"
#include "Crypto/VX25519MlKem768.h"
#include "Net/Tls/VHkdf.h"
#include "Net/Tls/VTlsCodec.h"

#include <cstring>

namespace {

constexpr uint16_t kGroupHybrid = 0x11EC;
constexpr uint16_t kGroupX25519 = 0x001D;
constexpr uint16_t kGroupP256 = 0x0017;
constexpr uint16_t kGroupP384 = 0x0018;

// The hash-specific pieces each twin runs on.
struct Sha256Twin {
    // Also the size of each secret, HMAC key and transcript hash in this twin, so pointers passed
    // to Mac must reach at least this many bytes.
    static constexpr int32_t kHashLength = 32;
    static int32_t ExpandLabel(const uint8_t* s, const char* l, const uint8_t* c, int32_t n, uint8_t* o,
                               int32_t L) {
        return VHkdf::ExpandLabelSha256(s, l, c, n, o, L);
    }
    static bool Extract(const uint8_t* salt, int32_t sl, const uint8_t* ikm, int32_t il, uint8_t* out) {
        return VHkdf::ExtractSha256(salt, sl, ikm, il, out);
    }
    static void EmptyHash(uint8_t* out) { VSha256::Digest(nullptr, 0, out); }
    static void Mac(const uint8_t* key, const uint8_t* data, uint8_t* out) {
        VHmacSha256(key, kHashLength, data, kHashLength, out);
    }
};

struct Sha384Twin {
    static constexpr int32_t kHashLength = 48;
    static int32_t ExpandLabel(const uint8_t* s, const char* l, const uint8_t* c, int32_t n, uint8_t* o,
                               int32_t L) {
        return VHkdf::ExpandLabelSha384(s, l, c, n, o, L);
    }
    static bool Extract(const uint8_t* salt, int32_t sl, const uint8_t* ikm, int32_t il, uint8_t* out) {
        return VHkdf::ExtractSha384(salt, sl, ikm, il, out);
    }
    static void EmptyHash(uint8_t* out) { VTls13KeySchedule::EmptyHashSha384(out); }
    static void Mac(const uint8_t* key, const uint8_t* data, uint8_t* out) {
        VHmacSha384(key, kHashLength, data, kHashLength, out);
    }
};

// Expands secret into one hash-sized output, with context passed through as given; callers hand in
// a transcript hash, not the messages. Null context is accepted only with length zero. Success
// means that ExpandLabel reported exactly kHashLength bytes.
template <typename H>
bool DeriveSecret(const uint8_t* secret, const char* label, const uint8_t* context, int32_t contextLength,
                  uint8_t* out) {
    if (!secret || !label || !out || contextLength < 0 || (!context && contextLength > 0)) return false;
    return H::ExpandLabel(secret, label, context, contextLength, out, H::kHashLength) == H::kHashLength;
}

// First link of the chain: extracts from the PSK with a salt of HashLen zeros. The 48-byte zero
// array covers both twins; SHA-256 reads only 32 bytes of it.
template <typename H> bool EarlySecret(const uint8_t* psk, int32_t pskLength, uint8_t* out) {
    if (!out) return false;
    static const uint8_t kZeros[48] = {};
    if (!psk || pskLength <= 0) {
        psk = kZeros;
        pskLength = H::kHashLength;
    }
    return H::Extract(kZeros, H::kHashLength, psk, pskLength, out);
}

// Extract(salt = Derive-Secret(secret, "derived", ""), ikm).
template <typename H>
void ExtractAfterDerived(const uint8_t* secret, const uint8_t* ikm, int32_t ikmLength, uint8_t* out) {
    // Sized for the larger hash, so SHA-256 leaves the last 16 bytes of each buffer unused and
    // uninitialised.
    uint8_t empty[48];
    uint8_t salt[48];
    H::EmptyHash(empty);
    // The context is the hash of an empty message, not a zero-length context; the two expand to
    // different salts. If the expansion fails, out is zeroed so that it never holds a value
    // extracted under a bad salt.
    if (H::ExpandLabel(secret, "derived", empty, H::kHashLength, salt, H::kHashLength) == H::kHashLength)
        (void)H::Extract(salt, H::kHashLength, ikm, ikmLength, out);
    else VSecureZero(out, size_t(H::kHashLength));
    VSecureZero(salt, sizeof salt);
}

// Mixes the key-exchange result into the chain. Rejected arguments leave out untouched and nothing
// is returned, so a caller has to validate its pointers beforehand, as DeriveHandshakeSecrets
// does.
template <typename H>
void HandshakeSecret(const uint8_t* early, const uint8_t* shared, int32_t n, uint8_t* out) {
    if (!early || !out || n < 0 || (!shared && n > 0)) return;
    ExtractAfterDerived<H>(early, shared, n, out);
}

// Last extraction of the chain. No new key material enters here, so HashLen zero bytes stand in
// for the input, and the result depends on the handshake secret alone.
template <typename H> void MasterSecret(const uint8_t* hs, uint8_t* out) {
    if (!hs || !out) return;
    static const uint8_t kZeros[48] = {};
    ExtractAfterDerived<H>(hs, kZeros, H::kHashLength, out);
}

// Key and IV come from the same secret and differ only by label. The key length follows the
// cipher, 16 or 32 bytes, while the IV is 12 bytes for each suite accepted here.
template <typename H> bool TrafficKey(const uint8_t* secret, int32_t keyLength, uint8_t* key, uint8_t* iv) {
    if (!secret || !key || !iv || keyLength <= 0) return false;
    const bool keyOk = H::ExpandLabel(secret, "key", nullptr, 0, key, keyLength) == keyLength;
    const bool ivOk = H::ExpandLabel(secret, "iv", nullptr, 0, iv, 12) == 12;
    return keyOk && ivOk;
}

// Expands with a truly zero-length context, as the "finished" and "traffic upd" labels require.
// Labels that need the hash of an empty message, such as "res binder", must not go through here.
template <typename H> bool ExpandEmpty(const uint8_t* secret, const char* label, uint8_t* out) {
    if (!secret || !out) return false;
    return H::ExpandLabel(secret, label, nullptr, 0, out, H::kHashLength) == H::kHashLength;
}

// Uses the label for resumption PSKs. The early secret must have been made from the PSK being
// offered, or the resulting binder will not match the peer's.
template <typename H> bool BinderKey(const uint8_t* early, uint8_t* out) {
    if (!early || !out) return false;
    uint8_t empty[48];
    H::EmptyHash(empty);
    return H::ExpandLabel(early, "res binder", empty, H::kHashLength, out, H::kHashLength) == H::kHashLength;
}

// Works in two steps: a finished key is expanded from binderKey, then an HMAC under it covers
// hash. Both hash and out must span HashLen bytes.
template <typename H> bool Binder(const uint8_t* binderKey, const uint8_t* hash, uint8_t* out) {
    if (!binderKey || !hash || !out) return false;
    uint8_t fk[48];
    // The finished key is wiped on both paths, since a failed expansion may still have written
    // part of it.
    if (!ExpandEmpty<H>(binderKey, "finished", fk)) {
        VSecureZero(fk, sizeof fk);
        return false;
    }
    H::Mac(fk, hash, out);
    VSecureZero(fk, sizeof fk);
    return true;
}

// The raw ticket nonce is the context here, not a hash of it, so one resumption master secret
// yields a different PSK for each nonce. A zero-length nonce may be null.
template <typename H> bool ResumptionPsk(const uint8_t* rms, const uint8_t* nonce, int32_t n, uint8_t* out) {
    if (!rms || !out || n < 0 || (!nonce && n > 0)) return false;
    return H::ExpandLabel(rms, "resumption", nonce, n, out, H::kHashLength) == H::kHashLength;
}

// Sizes are the full slots, not the suite's lengths: even with a 32-byte hash and a 16-byte key,
// callers must supply 48, 32 and 12 bytes. Each key is followed by its IV in the parameter list;
// swapping them would write 32 bytes into a 12-byte buffer.
void WipeSeven(uint8_t* a, uint8_t* b, uint8_t* c, uint8_t* k1, uint8_t* iv1, uint8_t* k2, uint8_t* iv2) {
    VSecureZero(a, 48);
    VSecureZero(b, 48);
    VSecureZero(c, 48);
    VSecureZero(k1, 32);
    VSecureZero(k2, 32);
    VSecureZero(iv1, 12);
    VSecureZero(iv2, 12);
}

// Both traffic secrets under one secret and context, then the key and IV of each.
template <typename H>
bool TrafficPair(const uint8_t* secret, const char* clientLabel, const char* serverLabel, const uint8_t* hash,
                 int32_t keyLength, uint8_t* clientSecret, uint8_t* serverSecret, uint8_t* clientKey,
                 uint8_t* clientIv, uint8_t* serverKey, uint8_t* serverIv) {
    // The secrets must come first because the keys are expanded from them. There is no early exit,
    // so after a failure the later steps may have run on unusable input; the outputs count only
    // when the result is true, and the callers wipe them otherwise.
    const bool a = DeriveSecret<H>(secret, clientLabel, hash, H::kHashLength, clientSecret);
    const bool b = DeriveSecret<H>(secret, serverLabel, hash, H::kHashLength, serverSecret);
    const bool c = TrafficKey<H>(clientSecret, keyLength, clientKey, clientIv);
    const bool d = TrafficKey<H>(serverSecret, keyLength, serverKey, serverIv);
    return a && b && c && d;
}

}  // namespace

// Defines the public methods for one hash as thin forwards to the templates; suffix Sha384 gives
// DeriveSecretSha384, which calls DeriveSecret<Sha384Twin>. A new operation needs its template, an
// entry here and both declarations in the class. Don't give the class a member with a template's
// bare name, such as DeriveSecret: inside these methods it would hide the template.
#define VTLS13_TWINS(Suffix, Twin)                                                                           \
    bool VTls13KeySchedule::DeriveSecret##Suffix(const uint8_t* s, const char* l, const uint8_t* c,          \
                                                 int32_t n, uint8_t* o) {                                    \
        return DeriveSecret<Twin>(s, l, c, n, o);                                                            \
    }                                                                                                        \
    bool VTls13KeySchedule::EarlySecret##Suffix(const uint8_t* p, int32_t n, uint8_t* o) {                   \
        return EarlySecret<Twin>(p, n, o);                                                                   \
    }                                                                                                        \
    void VTls13KeySchedule::HandshakeSecret##Suffix(const uint8_t* e, const uint8_t* s, int32_t n,           \
                                                    uint8_t* o) {                                            \
        HandshakeSecret<Twin>(e, s, n, o);                                                                   \
    }                                                                                                        \
    void VTls13KeySchedule::MasterSecret##Suffix(const uint8_t* h, uint8_t* o) { MasterSecret<Twin>(h, o); } \
    bool VTls13KeySchedule::TrafficKey##Suffix(const uint8_t* s, int32_t n, uint8_t* k, uint8_t* iv) {       \
        return TrafficKey<Twin>(s, n, k, iv);                                                                \
    }                                                                                                        \
    bool VTls13KeySchedule::NextTrafficSecret##Suffix(const uint8_t* s, uint8_t* o) {                        \
        return ExpandEmpty<Twin>(s, "traffic upd", o);                                                       \
    }                                                                                                        \
    bool VTls13KeySchedule::FinishedKey##Suffix(const uint8_t* b, uint8_t* o) {                              \
        return ExpandEmpty<Twin>(b, "finished", o);                                                          \
    }                                                                                                        \
    bool VTls13KeySchedule::BinderKey##Suffix(const uint8_t* e, uint8_t* o) {                                \
        return BinderKey<Twin>(e, o);                                                                        \
    }                                                                                                        \
    bool VTls13KeySchedule::Binder##Suffix(const uint8_t* k, const uint8_t* h, uint8_t* o) {                 \
        return Binder<Twin>(k, h, o);                                                                        \
    }                                                                                                        \
    bool VTls13KeySchedule::ResumptionMasterSecret##Suffix(const uint8_t* m, const uint8_t* h, uint8_t* o) { \
        return DeriveSecret<Twin>(m, "res master", h, Twin::kHashLength, o);                                 \
    }                                                                                                        \
    bool VTls13KeySchedule::ResumptionPsk##Suffix(const uint8_t* r, const uint8_t* n, int32_t c,             \
                                                  uint8_t* o) {                                              \
        return ResumptionPsk<Twin>(r, n, c, o);                                                              \
    }

VTLS13_TWINS(Sha256, Sha256Twin)
VTLS13_TWINS(Sha384, Sha384Twin)

#undef VTLS13_TWINS

void VTls13KeySchedule::EmptyHashSha384(uint8_t* out) {
    if (!out) return;
    VSha384::Hash(nullptr, 0, out);
}

// Hashes a followed by b as one message, without joining them in memory. A null or empty part is
// skipped, so two empty parts give the hash of the empty message.
void VTls13KeySchedule::TranscriptHashSha384(const uint8_t* a, int32_t aLength, const uint8_t* b,
                                             int32_t bLength, uint8_t* out) {
    if (!out) return;
    VSha512 ctx;
    // SHA-384 is SHA-512 with other starting values and a digest cut to 48 bytes, which is why the
    // SHA-512 context serves here.
    VSha512::InitSha384(&ctx);
    if (a && aLength > 0) VSha512::Update(&ctx, a, aLength);
    if (b && bLength > 0) VSha512::Update(&ctx, b, bLength);
    VSha512::Final(&ctx);
    VSha512::ReadDigest(&ctx, out, 48);
    VSha512::Wipe(&ctx);
}

// The hash length also selects the twin in both derivations. Either output pointer may be null,
// and an unknown suite leaves both outputs unwritten.
bool VTls13KeySchedule::SuiteParameters(uint16_t suite, int32_t* hashLength, int32_t* keyLength) {
    int32_t h = 0;
    int32_t k = 0;
    switch (suite) {
    case 0x1301: h = 32, k = 16; break;
    case 0x1302: h = 48, k = 32; break;
    case 0x1303: h = 32, k = 32; break;
    default: return false;
    }
    if (hashLength) *hashLength = h;
    if (keyLength) *keyLength = k;
    return true;
}

// Runs in a fixed order: parse the ServerHello, look up the suite, agree on the shared secret,
// build the handshake secret, hash the transcript, expand the traffic secrets and keys. Rejections
// up to the key agreement leave every output untouched; a failure in the final expansion wipes the
// secrets and keys.
bool VTls13KeySchedule::DeriveHandshakeSecrets(
    const uint8_t* clientHello, int32_t clientHelloLength, const uint8_t* serverHello,
    int32_t serverHelloLength, const uint8_t* x25519PrivateKey, const uint8_t* p256PrivateKey,
    uint16_t* suite, int32_t* hashLength, int32_t* keyLength, uint8_t* handshakeSecret, uint8_t* clientSecret,
    uint8_t* serverSecret, uint8_t* clientKey, uint8_t* clientIv, uint8_t* serverKey, uint8_t* serverIv,
    const uint8_t* psk, int32_t pskLength, const uint8_t* decapsKey, const uint8_t* p384PrivateKey) {
    if (!clientHello || !serverHello || !x25519PrivateKey || !p256PrivateKey || !suite || !hashLength ||
        !keyLength || !handshakeSecret || !clientSecret || !serverSecret || !clientKey || !clientIv ||
        !serverKey || !serverIv)
        return false;
    // A handshake header takes 4 bytes, so anything of 3 bytes or fewer cannot be a message.
    if (clientHelloLength <= 3 || serverHelloLength <= 3 || pskLength < 0 || (!psk && pskLength > 0))
        return false;
    // A non-null pointer with length zero means no PSK. Without this, the length comparison
    // further down would reject it, as 0 never equals 32 or 48.
    if (pskLength == 0) psk = nullptr;

    uint8_t type = 0;
    int32_t bodyLength = 0;
    if (!VTlsCodec::ReadHandshakeHeader(serverHello, serverHelloLength, &type, &bodyLength)) return false;
    // The sum is done in 64 bits so that a large body length cannot overflow. A body of 118 bytes
    // needs at least 122 in the buffer. The transcript later covers all serverHelloLength bytes,
    // so the caller should pass exactly one message.
    if (type != VTlsCodec::kServerHello || int64_t(bodyLength) + 4 > serverHelloLength) return false;
    uint8_t serverRandom[32];
    uint16_t chosen = 0;
    uint16_t group = 0;
    uint16_t version = 0;
    uint8_t share[kMaxServerShare];
    int32_t shareLength = 0;
    if (!VTlsCodec::ReadServerHello13(serverHello + 4, bodyLength, serverRandom, &chosen, &group, share,
                                      kMaxServerShare, &shareLength, &version) ||
        version != 0x0304)
        return false;
    int32_t h = 0;
    int32_t k = 0;
    if (!SuiteParameters(chosen, &h, &k)) return false;
    // The PSK has to be as long as the chosen suite's hash: a 32-byte PSK fails with suite 0x1302,
    // whose hash length is 48.
    if (psk && pskLength != h) return false;

    uint8_t shared[64];
    int32_t sharedLength = 0;
    // Stays false for a group not listed below. The share length is tested ahead of each agreement
    // call, and sharedLength is used only once agreed is true.
    bool agreed = false;
    if (group == kGroupHybrid) {
        // Needs both private keys, as the hybrid combines two exchanges. Its 64-byte result fills
        // the whole of shared.
        agreed = decapsKey && shareLength == VX25519MlKem768::kServerShareSize &&
                 VX25519MlKem768::SharedSecret(share, x25519PrivateKey, decapsKey, shared);
        sharedLength = 64;
    } else if (group == kGroupX25519) {
        agreed = shareLength == 32 && VX25519::SharedSecret(x25519PrivateKey, share, shared);
        sharedLength = 32;
    } else if (group == kGroupP256) {
        // An uncompressed point is the byte 0x04 and two 32-byte coordinates, 1 + 32 + 32 = 65.
        // The agreement takes the coordinates alone, hence share + 1.
        agreed = shareLength == 65 && share[0] == 0x04 && VP256::Ecdh(p256PrivateKey, share + 1, shared);
        sharedLength = 32;
    } else if (group == kGroupP384) {
        // The same layout with 48-byte coordinates, 1 + 48 + 48 = 97. The key is optional for the
        // caller, so it is tested before use.
        agreed = p384PrivateKey && shareLength == 97 && share[0] == 0x04 &&
                 VP384::Ecdh(p384PrivateKey, share + 1, shared);
        sharedLength = 48;
    }
    if (!agreed) {
        VSecureZero(shared, sizeof shared);
        return false;
    }

    // The hash length alone picks the twin. Suites 0x1301 and 0x1303 both run on SHA-256 and
    // differ only in k, 16 against 32.
    const bool sha384 = h == 48;
    uint8_t early[48];
    uint8_t th[48];
    bool ok = false;
    if (sha384) {
        EarlySecret<Sha384Twin>(psk, pskLength, early);
        HandshakeSecret<Sha384Twin>(early, shared, sharedLength, handshakeSecret);
    } else {
        EarlySecret<Sha256Twin>(psk, pskLength, early);
        HandshakeSecret<Sha256Twin>(early, shared, sharedLength, handshakeSecret);
    }
    // Both inputs are finished with once the handshake secret exists, so they are cleared before
    // the longer expansion work.
    VSecureZero(shared, sizeof shared);
    VSecureZero(early, sizeof early);
    if (sha384) {
        TranscriptHashSha384(clientHello, clientHelloLength, serverHello, serverHelloLength, th);
        ok = TrafficPair<Sha384Twin>(handshakeSecret, "c hs traffic", "s hs traffic", th, k, clientSecret,
                                     serverSecret, clientKey, clientIv, serverKey, serverIv);
    } else {
        VSha256 ctx;
        VSha256::Init(&ctx);
        // ClientHello must go in before ServerHello; the peer hashes them in that order, and any
        // other gives different traffic secrets.
        VSha256::Update(&ctx, clientHello, clientHelloLength);
        VSha256::Update(&ctx, serverHello, serverHelloLength);
        VSha256::Final(&ctx);
        std::memcpy(th, ctx.state, 32);
        VSecureZero(&ctx, sizeof ctx);
        ok = TrafficPair<Sha256Twin>(handshakeSecret, "c hs traffic", "s hs traffic", th, k, clientSecret,
                                     serverSecret, clientKey, clientIv, serverKey, serverIv);
    }
    VSecureZero(th, sizeof th);
    // The suite and its two lengths are written only past this point, so a failed call never
    // changes them.
    if (!ok) {
        WipeSeven(handshakeSecret, clientSecret, serverSecret, clientKey, clientIv, serverKey, serverIv);
        return false;
    }
    *suite = chosen;
    *hashLength = h;
    *keyLength = k;
    return true;
}

// Second stage: takes the suite and handshake secret that DeriveHandshakeSecrets produced. The
// transcript hash must be made with that suite's hash, since 32 or 48 bytes are read from it. The
// master secret is returned too, because the resumption master secret is later derived from it.
bool VTls13KeySchedule::DeriveApplicationSecrets(uint16_t suite, const uint8_t* handshakeSecret,
                                                 const uint8_t* transcriptHash, uint8_t* masterSecret,
                                                 uint8_t* clientSecret, uint8_t* serverSecret,
                                                 uint8_t* clientKey, uint8_t* clientIv, uint8_t* serverKey,
                                                 uint8_t* serverIv) {
    if (!handshakeSecret || !transcriptHash || !masterSecret || !clientSecret || !serverSecret ||
        !clientKey || !clientIv || !serverKey || !serverIv)
        return false;
    int32_t h = 0;
    int32_t k = 0;
    if (!SuiteParameters(suite, &h, &k)) return false;
    bool ok = false;
    if (h == 48) {
        MasterSecret<Sha384Twin>(handshakeSecret, masterSecret);
        ok = TrafficPair<Sha384Twin>(masterSecret, "c ap traffic", "s ap traffic", transcriptHash, k,
                                     clientSecret, serverSecret, clientKey, clientIv, serverKey, serverIv);
    } else {
        MasterSecret<Sha256Twin>(handshakeSecret, masterSecret);
        ok = TrafficPair<Sha256Twin>(masterSecret, "c ap traffic", "s ap traffic", transcriptHash, k,
                                     clientSecret, serverSecret, clientKey, clientIv, serverKey, serverIv);
    }
    // The handshake secret is a const input and is not cleared here; wiping it remains the
    // caller's job.
    if (!ok) WipeSeven(masterSecret, clientSecret, serverSecret, clientKey, clientIv, serverKey, serverIv);
    return ok;
}

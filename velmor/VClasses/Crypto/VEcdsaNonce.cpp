#include "Crypto/VEcdsaNonce.h"

#include "Base/Memory/VMemory.h"
#include "Crypto/VConstantTime.h"
#include "Crypto/VCtLimbs.h"

#include <cstring>

namespace {

// The two HMAC families behind one shape: 64-byte blocks (SHA-256) and 128-byte blocks (SHA-384,
// SHA-512).
struct NonceHmac256 {
    using Key = VHmacKey;
    using Mac = VHmac;
};
struct NonceHmac512 {
    using Key = VHmacKey512;
    using Mac = VHmac512;
};

template <class H> bool NonceReseed(VEcdsaNonce::State* st, uint8_t separator) {
    typename H::Key key;
    typename H::Mac mac;
    bool ok = H::Key::Init(&key, st->type, st->k, st->digestLength) && H::Mac::Start(&mac, &key);
    if (ok) {
        H::Mac::Update(&mac, st->v, st->digestLength);
        H::Mac::Update(&mac, &separator, 1);
        H::Mac::Update(&mac, st->x, st->rlen);
        H::Mac::Update(&mac, st->h1, st->rlen);
        if (st->extraLength > 0) H::Mac::Update(&mac, st->extra, st->extraLength);
        H::Mac::Final(&mac, st->type, st->k, st->digestLength);
        ok = H::Key::Init(&key, st->type, st->k, st->digestLength);
        if (ok) H::Key::MacShort(&key, st->v, st->digestLength, st->v);
    }
    H::Mac::Wipe(&mac);
    H::Key::Wipe(&key);
    return ok;
}

template <class H>
bool NonceDrbg(VHashType type, int digestLength, const uint8_t* order, int qlen, int rlen, const uint8_t* x,
               const uint8_t* h1, const uint8_t* extra, int32_t extraLength, uint8_t* out) {
    VEcdsaNonce::State st;
    std::memset(st.v, 0x01, sizeof st.v);
    std::memset(st.k, 0x00, sizeof st.k);
    st.type = type;
    st.digestLength = digestLength;
    st.rlen = rlen;
    st.x = x;
    st.h1 = h1;
    st.extra = extra;
    st.extraLength = extraLength;
    uint8_t t[VEcdsaNonce::kMaxOrderBytes + VEcdsaNonce::kMaxDigest];
    uint8_t candidate[VEcdsaNonce::kMaxOrderBytes];
    uint8_t vz[VEcdsaNonce::kMaxDigest + 1];
    typename H::Key key;
    bool ok = NonceReseed<H>(&st, 0x00) && NonceReseed<H>(&st, 0x01) &&
              H::Key::Init(&key, type, st.k, digestLength);
    bool found = false;
    for (int attempt = 0; ok && !found && attempt < 128; ++attempt) {
        if (attempt > 0) {
            // RFC 6979 step h.3: K = HMAC_K(V || 0x00), V = HMAC_K(V).
            std::memcpy(vz, st.v, size_t(digestLength));
            vz[digestLength] = 0x00;
            H::Key::MacShort(&key, vz, digestLength + 1, st.k);
            ok = H::Key::Init(&key, type, st.k, digestLength);
            if (!ok) break;
            H::Key::MacShort(&key, st.v, digestLength, st.v);
        }
        for (int have = 0; have < rlen; have += digestLength) {
            H::Key::MacShort(&key, st.v, digestLength, st.v);
            std::memcpy(t + have, st.v, size_t(digestLength));
        }
        VEcdsaNonce::Bits2Int(t, rlen, qlen, rlen, candidate);
        uint32_t take =
            uint32_t(VConstTimeIsZero(candidate, rlen) ^ 1u) & VConstTimeLessThan(candidate, order, rlen);
        take = VValueBarrier32(take);
        // Whether a candidate is taken is public: RFC 6979 discloses it by the retry count.
        VCtLimbs::Declassify(&take, sizeof take);
        if (take) {
            std::memcpy(out, candidate, size_t(rlen));
            found = true;
        }
    }
    H::Key::Wipe(&key);
    VSecureZero(&st, sizeof st);
    VSecureZero(t, sizeof t);
    VSecureZero(candidate, sizeof candidate);
    VSecureZero(vz, sizeof vz);
    return found;
}

}  // namespace

void VEcdsaNonce::WipeOutput(uint8_t* out, int32_t rlen) {
    if (out && rlen >= 1 && rlen <= kMaxOrderBytes) VSecureZero(out, size_t(rlen));
}

void VEcdsaNonce::Bits2Int(const uint8_t* value, int32_t length, int qlen, int w, uint8_t* out) {
    const int m = length < w ? length : w;
    std::memset(out, 0, size_t(w));
    if (m > 0) std::memcpy(out + (w - m), value, size_t(m));
    int excess = m * 8 - qlen;
    if (excess <= 0) return;
    const int bytes = excess / 8;
    const int bits = excess % 8;
    if (bytes > 0) {
        std::memmove(out + bytes, out, size_t(w - bytes));
        std::memset(out, 0, size_t(bytes));
    }
    if (bits > 0) {
        for (int i = w - 1; i > 0; --i) out[i] = uint8_t((out[i] >> bits) | (out[i - 1] << (8 - bits)));
        out[0] = uint8_t(out[0] >> bits);
    }
}

bool VEcdsaNonce::ReseedSha256(State* state, uint8_t separator) {
    return NonceReseed<NonceHmac256>(state, separator);
}

bool VEcdsaNonce::ReseedSha512(State* state, uint8_t separator) {
    return NonceReseed<NonceHmac512>(state, separator);
}

bool VEcdsaNonce::DrbgSha256(const uint8_t* order, int qlen, int rlen, const uint8_t* x, const uint8_t* h1,
                             const uint8_t* extra, int32_t extraLength, uint8_t* out) {
    return NonceDrbg<NonceHmac256>(kVHashSha256, 32, order, qlen, rlen, x, h1, extra, extraLength, out);
}

bool VEcdsaNonce::DrbgSha512(VHashType hashType, int digestLength, const uint8_t* order, int qlen, int rlen,
                             const uint8_t* x, const uint8_t* h1, const uint8_t* extra, int32_t extraLength,
                             uint8_t* out) {
    return NonceDrbg<NonceHmac512>(hashType, digestLength, order, qlen, rlen, x, h1, extra, extraLength, out);
}

bool VEcdsaNonce::Generate(int selector, const uint8_t* order, int32_t orderLength, const uint8_t* privateKey,
                           int32_t keyLength, const uint8_t* hash, int32_t hashLength, uint8_t* out) {
    return GenerateCore(selector, order, orderLength, privateKey, keyLength, hash, hashLength, nullptr, 0,
                        out);
}

bool VEcdsaNonce::GenerateWithExtra(int selector, const uint8_t* order, int32_t orderLength,
                                    const uint8_t* privateKey, int32_t keyLength, const uint8_t* hash,
                                    int32_t hashLength, const uint8_t* extra, int32_t extraLength,
                                    uint8_t* out) {
    return GenerateCore(selector, order, orderLength, privateKey, keyLength, hash, hashLength, extra,
                        extraLength, out);
}

bool VEcdsaNonce::GenerateCore(int selector, const uint8_t* order, int32_t orderLength,
                               const uint8_t* privateKey, int32_t keyLength, const uint8_t* hash,
                               int32_t hashLength, const uint8_t* extra, int32_t extraLength, uint8_t* out) {
    const int32_t rlen = orderLength;
    if (!order || !privateKey || !hash || !out || keyLength < 1 || hashLength < 0 || extraLength < 0 ||
        (!extra && extraLength > 0) || selector < 0 || selector > 2 || rlen < 1 || rlen > kMaxOrderBytes) {
        WipeOutput(out, rlen);
        return false;
    }
    uint8_t q[kMaxOrderBytes] = {}, x[kMaxOrderBytes] = {}, h1[kMaxOrderBytes] = {}, diff[kMaxOrderBytes];
    std::memcpy(q, order, size_t(rlen));
    int qlen = 8 * (rlen - 1);
    for (uint8_t top = q[0]; top; top >>= 1) ++qlen;
    bool ok = q[0] != 0 && qlen >= 2;
    if (ok) {
        // int2octets(x): right-aligned into rlen bytes; longer keys must carry zeros up front.
        const int32_t dropped = keyLength > rlen ? keyLength - rlen : 0;
        const int32_t kept = keyLength - dropped;
        std::memcpy(x + (rlen - kept), privateKey + dropped, size_t(kept));
        uint32_t good = dropped > 0 ? VConstTimeIsZero(privateKey, dropped) : 1u;
        good &= uint32_t(VConstTimeIsZero(x, rlen) ^ 1u);
        good &= VConstTimeLessThan(x, q, rlen);
        // The verdict on the key is public: a refused key ends the call.
        good = VValueBarrier32(good);
        VCtLimbs::Declassify(&good, sizeof good);
        ok = good != 0;
    }
    if (ok) {
        // bits2octets(h): bits2int, then one subtraction of q where it does not borrow.
        Bits2Int(hash, hashLength, qlen, rlen, h1);
        uint32_t borrow = 0;
        for (int i = rlen - 1; i >= 0; --i) {
            const uint32_t d = uint32_t(h1[i]) - q[i] - borrow;
            diff[i] = uint8_t(d);
            borrow = (d >> 8) & 1u;
        }
        VConstTimeSelect(uint8_t(VValueBarrier32(borrow) ^ 1u), diff, h1, h1, rlen);
        VSecureZero(diff, sizeof diff);
        if (selector == 0) {
            ok = DrbgSha256(q, qlen, rlen, x, h1, extra, extraLength, out);
        } else {
            ok = DrbgSha512(selector == 1 ? kVHashSha384 : kVHashSha512, selector == 1 ? 48 : 64, q, qlen,
                            rlen, x, h1, extra, extraLength, out);
        }
    }
    VSecureZero(q, sizeof q);
    VSecureZero(x, sizeof x);
    VSecureZero(h1, sizeof h1);
    if (!ok) WipeOutput(out, rlen);
    return ok;
}

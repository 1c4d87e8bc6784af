#include "Crypto/VAes.h"

#include "Base/Platform/VCpu.h"
#include "Crypto/VAesBitsliced.h"
#include "Crypto/VAesNi.h"
#include "Crypto/VAesSupport.h"

#include <cstring>

using namespace vaes_detail;

namespace {

// The second instruction family has no detection on x86-64, so the choice is AES-NI or software.
bool UseAesNi() { return VCpuHasFeature(kVCpuAesNi); }

bool OneShotRefused(const uint8_t* in, int32_t length, const uint8_t* out, const uint8_t* ivOrKey,
                    const uint8_t* key) {
    return !in || !out || !ivOrKey || !key || length <= 0 || length % 16 != 0 ||
           PartiallyOverlap(in, out, uint64_t(length));
}

}  // namespace

VAes::VAes() {
    std::memset(hwEnc_, 0, sizeof hwEnc_);
    std::memset(hwDec_, 0, sizeof hwDec_);
    std::memset(soft_, 0, sizeof soft_);
    rounds_ = 0;
    keyLength_ = 0;
    backEnd_ = kBackEndNone;
    decryptReady_ = 0;
}

VAes::~VAes() { Wipe(); }

void VAes::Wipe() {
    SecureZero(hwEnc_, sizeof hwEnc_);
    SecureZero(hwDec_, sizeof hwDec_);
    SecureZero(soft_, sizeof soft_);
    rounds_ = 0;
    keyLength_ = 0;
    backEnd_ = kBackEndNone;
    decryptReady_ = 0;
}

bool VAes::CheckKey(const uint8_t* key, int32_t keyLength) {
    Wipe();
    return key && ValidKeyLength(keyLength);
}

bool VAes::SetKeySoftware(const uint8_t* key, int32_t keyLength) {
    if (!CheckKey(key, keyLength)) return false;
    keyLength_ = keyLength;
    VAesSoft::ExpandKey(key, keyLength, &rounds_, soft_);
    backEnd_ = kBackEndSoftware;
    decryptReady_ = 1;
    return true;
}

bool VAes::SetEncryptKey(const uint8_t* key, int32_t keyLength) {
    if (!CheckKey(key, keyLength)) return false;
    if (!UseAesNi()) return SetKeySoftware(key, keyLength);
    keyLength_ = keyLength;
    rounds_ = keyLength / 4 + 6;
    VAesNi::ExpandKey(key, keyLength, hwEnc_);
    backEnd_ = kBackEndAesNi;
    return true;
}

bool VAes::SetDecryptKey(const uint8_t* key, int32_t keyLength) {
    if (!SetEncryptKey(key, keyLength)) return false;
    if (backEnd_ == kBackEndAesNi) {
        VAesNi::MakeDecryptKeys(hwEnc_, rounds_, hwDec_);
        decryptReady_ = 1;
    }
    return true;
}

void VAes::EncryptBlock(const uint8_t* in, uint8_t* out) const {
    if (!out) return;
    if (!in || backEnd_ == kBackEndNone) {
        std::memset(out, 0, 16);
        return;
    }
    if (backEnd_ == kBackEndAesNi) {
        VAesNi::EncryptBlock(hwEnc_, rounds_, in, out);
        return;
    }
    uint32_t q[8];
    VAesSoft::Pack(in, nullptr, q);
    VAesSoft::EncryptPair(q, rounds_, soft_);
    VAesSoft::Unpack(q, out, nullptr);
    SecureZero(q, sizeof q);
}

void VAes::DecryptBlock(const uint8_t* in, uint8_t* out) const {
    if (!out) return;
    if (!in || backEnd_ == kBackEndNone || !decryptReady_) {
        std::memset(out, 0, 16);
        return;
    }
    if (backEnd_ == kBackEndAesNi) {
        VAesNi::DecryptBlock(hwDec_, rounds_, in, out);
        return;
    }
    uint32_t q[8];
    VAesSoft::Pack(in, nullptr, q);
    VAesSoft::DecryptPair(q, rounds_, soft_);
    VAesSoft::Unpack(q, out, nullptr);
    SecureZero(q, sizeof q);
}

bool VAes::BulkRefused(const uint8_t* in, int32_t length, const uint8_t* out) const {
    return !in || !out || length <= 0 || length % 16 != 0 || backEnd_ == kBackEndNone ||
           PartiallyOverlap(in, out, uint64_t(length));
}

bool VAes::EncryptEcb(const uint8_t* in, int32_t length, uint8_t* out) const {
    if (BulkRefused(in, length, out)) return false;
    if (backEnd_ == kBackEndAesNi) return VAesNi::EncryptEcb(hwEnc_, rounds_, in, length, out);
    VAesSoft::EncryptEcb(soft_, rounds_, in, length, out);
    return true;
}

bool VAes::DecryptEcb(const uint8_t* in, int32_t length, uint8_t* out) const {
    if (BulkRefused(in, length, out) || !decryptReady_) return false;
    if (backEnd_ == kBackEndAesNi) return VAesNi::DecryptEcb(hwDec_, rounds_, in, length, out);
    VAesSoft::DecryptEcb(soft_, rounds_, in, length, out);
    return true;
}

bool VAes::CtrXor(uint8_t* counter, const uint8_t* in, int32_t length, uint8_t* out) const {
    if (!counter || !in || !out || length <= 0 || backEnd_ == kBackEndNone ||
        PartiallyOverlap(in, out, uint64_t(length)))
        return false;
    if (backEnd_ == kBackEndAesNi) return VAesNi::CtrXor(hwEnc_, rounds_, counter, in, length, out);
    VAesSoft::CtrXor(soft_, rounds_, counter, in, length, out);
    return true;
}

void VAes::EncryptBlockWithKey(const uint8_t* in, uint8_t* out, const uint8_t* key, int32_t keyLength) {
    if (!out) return;
    if (!in || !key || !ValidKeyLength(keyLength)) {
        std::memset(out, 0, 16);
        return;
    }
    if (UseAesNi()) {
        if (keyLength == 16) VAesNi::EncryptBlockWithKey128(in, out, key);
        else if (keyLength == 24) VAesNi::EncryptBlockWithKey192(in, out, key);
        else VAesNi::EncryptBlockWithKey256(in, out, key);
        return;
    }
    VAes aes;
    if (!aes.SetKeySoftware(key, keyLength)) {
        std::memset(out, 0, 16);
        return;
    }
    aes.EncryptBlock(in, out);
}

bool VAesCbc::Decrypt128(const uint8_t* in, int32_t length, uint8_t* out, uint8_t* iv, const uint8_t* key) {
    if (OneShotRefused(in, length, out, iv, key)) return false;
    return UseAesNi() ? VAesNi::CbcDecrypt128(in, length, out, iv, key)
                      : DecryptSoftware(in, length, out, iv, key, 16);
}

bool VAesCbc::Encrypt128(const uint8_t* in, int32_t length, uint8_t* out, uint8_t* iv, const uint8_t* key) {
    if (OneShotRefused(in, length, out, iv, key)) return false;
    return UseAesNi() ? VAesNi::CbcEncrypt128(in, length, out, iv, key)
                      : EncryptSoftware(in, length, out, iv, key, 16);
}

bool VAesCbc::Decrypt256(const uint8_t* in, int32_t length, uint8_t* out, uint8_t* iv, const uint8_t* key) {
    if (OneShotRefused(in, length, out, iv, key)) return false;
    return UseAesNi() ? VAesNi::CbcDecrypt256(in, length, out, iv, key)
                      : DecryptSoftware(in, length, out, iv, key, 32);
}

bool VAesCbc::Encrypt256(const uint8_t* in, int32_t length, uint8_t* out, uint8_t* iv, const uint8_t* key) {
    if (OneShotRefused(in, length, out, iv, key)) return false;
    return UseAesNi() ? VAesNi::CbcEncrypt256(in, length, out, iv, key)
                      : EncryptSoftware(in, length, out, iv, key, 32);
}

bool VAesEcb::Decrypt256(const uint8_t* key, const uint8_t* in, int32_t length, uint8_t* out) {
    if (OneShotRefused(in, length, out, key, key)) return false;
    VAes aes;
    return aes.SetDecryptKey(key, 32) && aes.DecryptEcb(in, length, out);
}

bool VAesEcb::Encrypt256(const uint8_t* key, const uint8_t* in, int32_t length, uint8_t* out) {
    if (OneShotRefused(in, length, out, key, key)) return false;
    VAes aes;
    return aes.SetEncryptKey(key, 32) && aes.EncryptEcb(in, length, out);
}

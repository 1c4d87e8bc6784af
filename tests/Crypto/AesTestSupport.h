// Helpers for the AES and AES-GCM tests: hex, a back-end switch driven by the CPU feature mask,
// and readers for the NIST response files and the Wycheproof JSON files.
#pragma once

#include "Base/Platform/VCpu.h"
#include "support/TestSupport.h"
#include "Crypto/CryptoTestUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace aestest {

using vtest::Bytes;

inline Bytes Hex(const std::string& s) {
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

using ctest::ToHex;

// Hides AES-NI, PCLMULQDQ and SSSE3 while alive, so every AES and GHASH path runs in software.
class ForceSoftware {
public:
    explicit ForceSoftware(bool on) {
        previous_ = VCpuSetFeatureMaskForTesting(
            on ? (1u << kVCpuAesNi) | (1u << kVCpuPclmulqdq) | (1u << kVCpuSsse3) : 0u);
    }
    ~ForceSoftware() { VCpuSetFeatureMaskForTesting(previous_); }

private:
    uint32_t previous_;
};

inline bool HaveAesNi() {
    ForceSoftware none(false);
    return VCpuHasFeature(kVCpuAesNi);
}

// The shared vectors folder; VTEST_SHARED_DIR points at it when the checkout has no ../shared.
inline std::string SharedFile(const std::string& sub) {
    std::string p = vtest::SharedPath(sub);
    if (!p.empty()) return p;
    if (const char* env = std::getenv("VTEST_SHARED_DIR")) {
        std::string alt = std::string(env) + "/" + sub;
        Bytes probe;
        if (vtest::ReadFile(alt, probe)) return alt;
    }
    return "";
}

// NIST CAVP files shipped with the cryptography test-vector package.
inline std::string CavpFile(const std::string& sub) {
    const std::string dir = ctest::VectorsDir();
    if (dir.empty()) return "";
    const std::string path = dir + "/ciphers/AES/" + sub;
    Bytes probe;
    return vtest::ReadFile(path, probe) ? path : "";
}

// The response files are read with the shared reader (field names in any case).
using vtest::RspRecord;
inline const std::vector<RspRecord>& ReadRsp(const std::string& path, const std::string& filter = "") {
    return vtest::ReadRspFile(path, filter);
}
// A field's hex value as bytes; empty when the record has no such field.
inline Bytes Field(const RspRecord& r, const std::string& name) {
    return r.Has(name) ? Hex(r.at(name)) : Bytes();
}

// The Wycheproof files are read with the crypto tests' shared JSON reader.
using Json = ctest::Json;
inline bool ParseJsonFile(const std::string& path, Json& out) { return ctest::LoadJson(path, out); }

}  // namespace aestest

// Run under valgrind memcheck: key, plaintext and IV are marked undefined, so any branch or
// memory index that depends on them is reported. Outputs are never inspected, only produced.
#include "Base/Platform/VCpu.h"
#include "Crypto/VAes.h"
#include "Crypto/VAesBitsliced.h"
#include "Crypto/VAesGcm.h"

#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

uint8_t g_key[32], g_data[200], g_iv[16], g_out[200], g_tag[16];

void Secret(void* p, size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }

void Fill() {
    for (size_t i = 0; i < sizeof g_key; ++i) g_key[i] = uint8_t(i * 7 + 1);
    for (size_t i = 0; i < sizeof g_data; ++i) g_data[i] = uint8_t(i * 13 + 5);
    for (size_t i = 0; i < sizeof g_iv; ++i) g_iv[i] = uint8_t(i + 99);
    Secret(g_key, sizeof g_key);
    Secret(g_data, sizeof g_data);
    Secret(g_iv, sizeof g_iv);
}

// Every operation whose timing must not depend on key or data, for each key length.
void Exercise() {
    for (int32_t keyLen : {16, 24, 32}) {
        Fill();
        VAes aes;
        if (!aes.SetDecryptKey(g_key, keyLen)) std::printf("key refused\n");
        aes.EncryptBlock(g_data, g_out);
        aes.DecryptBlock(g_data, g_out);
        if (!aes.EncryptEcb(g_data, 80, g_out) || !aes.DecryptEcb(g_data, 80, g_out))
            std::printf("ecb refused\n");
        uint8_t counter[16];
        std::memcpy(counter, g_iv, 12);
        std::memset(counter + 12, 0, 4);
        if (!aes.CtrXor(counter, g_data, 71, g_out)) std::printf("ctr refused\n");
        VAes::EncryptBlockWithKey(g_data, g_out, g_key, keyLen);
        uint8_t iv[16];
        std::memcpy(iv, g_iv, 16);
        if (!VAesCbc::EncryptSoftware(g_data, 48, g_out, iv, g_key, keyLen) ||
            !VAesCbc::DecryptSoftware(g_data, 48, g_out, iv, g_key, keyLen))
            std::printf("cbc refused\n");
        if (keyLen != 24) {
            const bool ok = keyLen == 16 ? VAesCbc::Encrypt128(g_data, 64, g_out, iv, g_key) &&
                                               VAesCbc::Decrypt128(g_data, 64, g_out, iv, g_key)
                                         : VAesCbc::Encrypt256(g_data, 64, g_out, iv, g_key) &&
                                               VAesCbc::Decrypt256(g_data, 64, g_out, iv, g_key);
            if (!ok) std::printf("cbc one-shot refused\n");
        }
        // GCM with a secret AAD and plaintext, a 12-byte and a 20-byte IV.
        if (!VAesGcm::Seal(g_key, keyLen, g_iv, 12, g_data + 100, 21, g_data, 90, g_out, g_tag) ||
            !VAesGcm::Seal(g_key, keyLen, g_iv, 16, g_data + 100, 64, g_data, 77, g_out, g_tag))
            std::printf("gcm refused\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--leak-self-test") == 0) {
        // A deliberate secret-dependent branch: memcheck must see it, or the check proves nothing.
        Fill();
        volatile int sink = 0;
        if (g_key[0] & 1) sink = 1;
        return sink;
    }
    // The software paths first, then whatever the processor accelerates.
    const uint32_t previous =
        VCpuSetFeatureMaskForTesting((1u << kVCpuAesNi) | (1u << kVCpuPclmulqdq) | (1u << kVCpuSsse3));
    Exercise();
    VCpuSetFeatureMaskForTesting(previous);
    Exercise();
    std::printf("aes constant-time check done\n");
    return 0;
}

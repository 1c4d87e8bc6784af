// ZIP index: listing and extracting every entry of generated archives of 1,000, 10,000 and
// 100,000 entries through VZipIndex (entries per second should not fall with the size), against
// the static calls that walk the directory again for each entry (quadratic; run only on the
// smaller sizes). WinZip AES-256 (AE-2) extraction of one 8 MiB and one 32 MiB entry against
// OpenSSL's HMAC-SHA1 plus AES-256-CTR over the same bytes into a new buffer, the work the
// extraction cannot avoid. (The C library serves 32 MiB blocks with fresh mappings, so that size
// also times the page faults of the new output on both sides.)
#include "Crypto/VHmac.h"
#include "Crypto/VPbkdf2.h"
#include "Data/Archive/VZipFile.h"
#include "Data/Checksum/VChecksum.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void Put(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

struct Member {
    std::string name;
    Bytes payload;     // as stored (encrypted for the AES entry)
    Bytes localExtra;  // also written to the central header
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t size = 0;  // uncompressed
};

// Stored members; a ZIP64 end record when the count does not fit the classic one.
Bytes Archive(const std::vector<Member>& members) {
    Bytes local, central;
    for (const Member& m : members) {
        const uint64_t offset = local.size();
        Put(local, 0x04034B50, 4);
        Put(local, 20, 2);
        Put(local, m.flags, 2);
        Put(local, m.method, 2);
        Put(local, 0, 4);
        Put(local, m.crc, 4);
        Put(local, m.payload.size(), 4);
        Put(local, m.size, 4);
        Put(local, m.name.size(), 2);
        Put(local, m.localExtra.size(), 2);
        local.insert(local.end(), m.name.begin(), m.name.end());
        local.insert(local.end(), m.localExtra.begin(), m.localExtra.end());
        local.insert(local.end(), m.payload.begin(), m.payload.end());
        Put(central, 0x02014B50, 4);
        Put(central, 45, 2);
        Put(central, 20, 2);
        Put(central, m.flags, 2);
        Put(central, m.method, 2);
        Put(central, 0, 4);
        Put(central, m.crc, 4);
        Put(central, m.payload.size(), 4);
        Put(central, m.size, 4);
        Put(central, m.name.size(), 2);
        Put(central, m.localExtra.size(), 2);
        Put(central, 0, 6);  // comment length, disk, internal attributes
        Put(central, 0, 4);  // external attributes
        Put(central, offset, 4);
        central.insert(central.end(), m.name.begin(), m.name.end());
        central.insert(central.end(), m.localExtra.begin(), m.localExtra.end());
    }
    Bytes zip = local;
    zip.insert(zip.end(), central.begin(), central.end());
    const uint64_t count = members.size();
    if (count > 0xFFFF) {
        const uint64_t record = zip.size();
        Put(zip, 0x06064B50, 4);
        Put(zip, 44, 8);
        Put(zip, 45, 2);
        Put(zip, 45, 2);
        Put(zip, 0, 8);
        Put(zip, count, 8);
        Put(zip, count, 8);
        Put(zip, central.size(), 8);
        Put(zip, local.size(), 8);
        Put(zip, 0x07064B50, 4);
        Put(zip, 0, 4);
        Put(zip, record, 8);
        Put(zip, 1, 4);
    }
    Put(zip, 0x06054B50, 4);
    Put(zip, 0, 4);
    Put(zip, count > 0xFFFF ? 0xFFFF : count, 2);
    Put(zip, count > 0xFFFF ? 0xFFFF : count, 2);
    Put(zip, central.size(), 4);
    Put(zip, local.size(), 4);
    Put(zip, 0, 2);
    return zip;
}

const Bytes& ManyEntries(int64_t n) {
    static std::map<int64_t, Bytes> cache;
    Bytes& zip = cache[n];
    if (zip.empty()) {
        std::vector<Member> members(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            Member& m = members[size_t(i)];
            m.name = "pages/page" + std::to_string(i) + ".xhtml";
            const std::string text = "<p>entry " + std::to_string(i * 7919) + "</p>";
            m.payload.assign(text.begin(), text.end());
            m.size = m.payload.size();
            m.crc = VCrc32Update(m.payload.data(), int32_t(m.payload.size()), 0);
        }
        zip = Archive(members);
    }
    return zip;
}

void BM_Velmor_ZipIndexListExtract(benchmark::State& state) {
    const Bytes& zip = ManyEntries(state.range(0));
    for (auto _ : state) {
        VZipIndex index;
        if (!index.Open(zip.data(), uint32_t(zip.size())) || index.Count() != state.range(0))
            state.SkipWithError("index refused the archive");
        uint64_t total = 0;
        for (int32_t i = 0; i < index.Count(); ++i) {
            VZipEntry e;
            bool ok = false;
            if (!index.GetEntry(i, &e)) state.SkipWithError("entry refused");
            total += index.ExtractEntry(i, nullptr, &ok, nullptr).Size();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

// The same work through the static calls, each of which walks the directory again.
void BM_Velmor_ZipStaticListExtract(benchmark::State& state) {
    const Bytes& zip = ManyEntries(state.range(0));
    const uint32_t length = uint32_t(zip.size());
    for (auto _ : state) {
        const int32_t count = VZipFile::GetEntryCount(zip.data(), length, nullptr, nullptr);
        uint64_t total = 0;
        for (int32_t i = 0; i < count; ++i) {
            VZipEntry e;
            bool ok = false;
            if (!VZipFile::GetEntry(zip.data(), length, i, &e)) state.SkipWithError("entry refused");
            total += VZipFile::ExtractEntry(zip.data(), length, i, nullptr, &ok, nullptr).Size();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

const char kPassword[] = "bench password";

struct AesArchive {
    Bytes zip;
    Bytes plain;
    Bytes key;  // AES key then HMAC key
};

// One stored AE-2 AES-256 entry of size bytes, encrypted with the WinZip scheme (PBKDF2-HMAC-SHA1,
// 1000 iterations; little-endian counter from 1; HMAC-SHA1 of the ciphertext cut to 10 bytes).
const AesArchive& AesEntry(int64_t size) {
    static std::map<int64_t, AesArchive> cache;
    AesArchive& a = cache[size];
    if (!a.zip.empty()) return a;
    a.plain.resize(static_cast<size_t>(size));
    uint64_t s = 0x9E3779B97F4A7C15ull;
    for (uint8_t& b : a.plain) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        b = uint8_t(s >> 56);
    }
    const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t derived[66];
    if (!VPbkdf2::DeriveSha1(kPassword, int32_t(std::strlen(kPassword)), salt, 16, 1000, derived, 66))
        return a;
    a.key.assign(derived, derived + 64);
    Member m;
    m.name = "book/content.bin";
    m.flags = 1;
    m.method = 99;
    m.size = a.plain.size();
    m.crc = 0;  // AE-2 stores no CRC
    m.payload.assign(salt, salt + 16);
    m.payload.push_back(derived[64]);
    m.payload.push_back(derived[65]);
    Bytes cipher(a.plain.size());
    VZipFile::AesCtrCrypt(derived, 32, a.plain.data(), int32_t(a.plain.size()), cipher.data());
    uint8_t mac[20];
    VHmacSha1(derived + 32, 32, cipher.data(), int32_t(cipher.size()), mac);
    m.payload.insert(m.payload.end(), cipher.begin(), cipher.end());
    m.payload.insert(m.payload.end(), mac, mac + 10);
    Put(m.localExtra, 0x9901, 2);
    Put(m.localExtra, 7, 2);
    Put(m.localExtra, 2, 2);  // AE-2
    m.localExtra.push_back('A');
    m.localExtra.push_back('E');
    m.localExtra.push_back(3);  // AES-256
    Put(m.localExtra, 0, 2);    // stored
    a.zip = Archive({m});
    return a;
}

void BM_Velmor_ZipAes256Extract(benchmark::State& state) {
    const AesArchive& a = AesEntry(state.range(0));
    for (auto _ : state) {
        bool ok = false;
        VString error;
        const VByteBuffer out =
            VZipFile::ExtractEntry(a.zip.data(), uint32_t(a.zip.size()), 0, kPassword, &ok, &error);
        if (!ok || out.Size() != a.plain.size()) state.SkipWithError("extraction failed");
        benchmark::DoNotOptimize(out.Data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// OpenSSL doing the bulk of the same job: HMAC-SHA1 over the ciphertext, then AES-256-CTR (its
// big-endian counter; the cost is the same) into a new buffer, as the extraction returns one.
void BM_OpenSsl_ZipAes256Extract(benchmark::State& state) {
    const AesArchive& a = AesEntry(state.range(0));
    const int size = int(state.range(0));
    const uint8_t* cipher = a.zip.data() + 30 + 16 + 11 + 18;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        uint8_t mac[EVP_MAX_MD_SIZE];
        unsigned int macLength = 0;
        HMAC(EVP_sha1(), a.key.data() + 32, 32, cipher, size_t(size), mac, &macLength);
        std::unique_ptr<uint8_t[]> out(new uint8_t[size_t(size)]);
        uint8_t iv[16] = {1};
        int n = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, a.key.data(), iv);
        EVP_EncryptUpdate(ctx, out.get(), &n, cipher, size);
        benchmark::DoNotOptimize(out.get());
        benchmark::DoNotOptimize(mac);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

}  // namespace

BENCHMARK(BM_Velmor_ZipIndexListExtract)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Velmor_ZipStaticListExtract)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Velmor_ZipAes256Extract)->Arg(8 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSsl_ZipAes256Extract)->Arg(8 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

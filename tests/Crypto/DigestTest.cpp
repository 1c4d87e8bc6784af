/*
 * Computes each digest both in one call and streamed in random pieces, and compares the results
 * with OpenSSL and with published vectors. Algorithms() builds the table that those tests walk, so
 * an entry added there joins the OpenSSL comparisons by itself, while the vector test also needs a
 * row in its file list. These tests run under ForEachPath, with processor features as detected and
 * then hidden. The others cover refused arguments, word and buffer forms, context use after Final
 * and Wipe, and the two compression back ends against each other. Piece sizes come from generators
 * with fixed seeds, so the same splits repeat on every run.
 */
#include "Crypto/VCryptoCpu.h"
#include "Crypto/VDigestTables.h"
#include "Crypto/VMd5.h"
#include "Crypto/VSha1.h"
#include "Crypto/VSha256.h"
#include "Crypto/VSha512.h"

#include "Base/Buffer/VByteBuffer.h"
#include "CryptoTestUtil.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <random>

namespace {

using ctest::Bytes;

// MD5 ends its padding with the bit count in little-endian order, unlike the SHA family. The
// memcpy gives that order on a little-endian host: a 3-byte message is 24 bits, so block[56]
// becomes 0x18 and the seven bytes after it 0.
void WriteLengthLe(uint8_t* block, uint64_t bits) {
    if (block) std::memcpy(block + 56, &bits, 8);
}

// The truncated SHA-512 variants differ from SHA-512 in their starting words and in how much
// output is kept. The eight words are written high byte first and then cut, so 28 bytes means
// three whole words plus the top half of the fourth. outBytes must not exceed 64.
Bytes Sha512Family(const uint8_t* d, size_t n, const uint64_t* iv, int outBytes) {
    uint64_t w[8];
    VSha512::HashWordsFromIv(d, n, w, iv);
    uint8_t full[64];
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) full[8 * i + j] = uint8_t(w[i] >> (56 - 8 * j));
    return Bytes(full, full + outBytes);
}

// One digest as our code computes it: one-shot, and streamed through the matching context
// with the given chunk sizes.
struct Algo {
    // Matched as text against File::algo in KnownAnswerVectors, so the spelling must agree in both
    // places.
    const char* name;
    const EVP_MD* (*md)();
    int size;
    std::function<Bytes(const uint8_t*, size_t)> oneShot;
    // The generator is passed by reference and keeps advancing, so successive calls split their
    // messages differently.
    std::function<Bytes(const uint8_t*, size_t, std::mt19937&)> streamed;
};

// Shared driver for every streamed digest: init, any number of updates, final, then read. The
// context is merely declared here, so init has to fill it in completely. With n = 0 no update is
// made and final pads an empty message.
template <typename Ctx, typename Init, typename Upd, typename Fin, typename Read>
Bytes Stream(const uint8_t* d, size_t n, std::mt19937& rng, Init init, Upd upd, Fin fin, Read read) {
    Ctx ctx;
    init(&ctx);
    size_t off = 0;
    while (off < n) {
        // Mostly small pieces, sometimes block-sized or larger.
        size_t piece = rng() % 4 == 0 ? rng() % 300 : rng() % 70;
        // Cuts the last piece to what is left. A piece can also be 0, which sends an empty update
        // in mid-stream and simply goes round again.
        if (piece > n - off) piece = n - off;
        upd(&ctx, d + off, int32_t(piece));
        off += piece;
    }
    fin(&ctx);
    return read(ctx);
}

// Streams MD5, SHA-1 and SHA-224 through the SHA-256 context, which takes its block function and
// length writer as pointers. After Final the digest is the first size bytes of state.
Bytes Stream256(const uint8_t* d, size_t n, std::mt19937& rng, void (*initState)(uint8_t*),
                VSha256::BlockFunction block, VSha256::LengthWriter writer, int size) {
    return Stream<VSha256>(
        d, n, rng,
        [&](VSha256* c) {
            // Init comes first because it sets up the whole context; the lines after it replace
            // just the parts that differ from SHA-256.
            VSha256::Init(c);
            initState(c->state);
            c->blockFunction = block;
            c->lengthWriter = writer;
        },
        VSha256::Update, VSha256::Final, [&](const VSha256& c) { return Bytes(c.state, c.state + size); });
}

Bytes Stream512(const uint8_t* d, size_t n, std::mt19937& rng, const uint64_t* iv, int size) {
    return Stream<VSha512>(
        d, n, rng,
        [&](VSha512* c) {
            VSha512::Init(c);
            // Replaces the eight starting words, 64 bytes in all, after Init has prepared the rest
            // of the context.
            std::memcpy(c->state, iv, 64);
            c->outputBytes = uint32_t(size);
        },
        VSha512::Update, VSha512::Final,
        [&](const VSha512& c) {
            Bytes out(size);
            VSha512::ReadDigest(&c, out.data(), size);
            return out;
        });
}

std::vector<Algo> Algorithms() {
    // The returned lambda captures init and size by value, because it is called long after this
    // function has returned. All 32 bytes are computed and the first size kept, 28 for SHA-224.
    auto h256 = [](void (*init)(uint8_t*), int size) {
        return [=](const uint8_t* d, size_t n) {
            uint8_t iv[32], out[32];
            init(iv);
            VSha256::HashFromIv(d, n, out, iv);
            return Bytes(out, out + size);
        };
    };
    return {
        {"MD5", EVP_md5, 16,
         [](const uint8_t* d, size_t n) {
             Bytes o(16);
             VMd5::Hash(d, n, o.data());
             return o;
         },
         [](const uint8_t* d, size_t n, std::mt19937& r) {
             // MD5 swaps in its own start state and block function, and also the little-endian
             // length writer; with the SHA-256 writer the last block would be wrong.
             return Stream256(d, n, r, VMd5::InitState, VMd5::CompressBlock, WriteLengthLe, 16);
         }},
        {"SHA-1", EVP_sha1, 20,
         [](const uint8_t* d, size_t n) {
             Bytes o(20);
             VSha1::Hash(d, n, o.data());
             return o;
         },
         [](const uint8_t* d, size_t n, std::mt19937& r) {
             // SHA-1 keeps the SHA-256 length writer, since both store the bit count in big-endian
             // order.
             return Stream256(d, n, r, VSha1::InitState, VSha1::CompressBlock, VSha256::WriteBitLength, 20);
         }},
        {"SHA-224", EVP_sha224, 28, h256(VSha256::InitStateSha224, 28),
         [](const uint8_t* d, size_t n, std::mt19937& r) {
             return Stream256(d, n, r, VSha256::InitStateSha224, VSha256::CompressBlock,
                              VSha256::WriteBitLength, 28);
         }},
        {"SHA-256", EVP_sha256, 32,
         [](const uint8_t* d, size_t n) {
             Bytes o(32);
             VSha256::Hash(d, n, o.data());
             return o;
         },
         [](const uint8_t* d, size_t n, std::mt19937& r) {
             return Stream<VSha256>(d, n, r, VSha256::Init, VSha256::Update, VSha256::Final,
                                    [](const VSha256& c) { return Bytes(c.state, c.state + 32); });
         }},
        {"SHA-384", EVP_sha384, 48,
         [](const uint8_t* d, size_t n) {
             Bytes o(48);
             VSha384::Hash(d, n, o.data());
             return o;
         },
         [](const uint8_t* d, size_t n, std::mt19937& r) {
             return Stream<VSha512>(d, n, r, VSha512::InitSha384, VSha512::Update, VSha512::Final,
                                    [](const VSha512& c) {
                                        Bytes o(48);
                                        // The state of this context is held as 64-bit words, so
                                        // the bytes are fetched through ReadDigest instead of
                                        // being copied straight from state.
                                        VSha512::ReadDigest(&c, o.data(), 48);
                                        return o;
                                    });
         }},
        {"SHA-512", EVP_sha512, 64,
         [](const uint8_t* d, size_t n) {
             Bytes o(64);
             VSha512::Hash(d, n, o.data());
             return o;
         },
         [](const uint8_t* d, size_t n, std::mt19937& r) { return Stream512(d, n, r, kSha512Iv, 64); }},
        {"SHA-512/224", EVP_sha512_224, 28,
         [](const uint8_t* d, size_t n) { return Sha512Family(d, n, kSha512_224Iv, 28); },
         [](const uint8_t* d, size_t n, std::mt19937& r) { return Stream512(d, n, r, kSha512_224Iv, 28); }},
        {"SHA-512/256", EVP_sha512_256, 32,
         [](const uint8_t* d, size_t n) { return Sha512Family(d, n, kSha512_256Iv, 32); },
         [](const uint8_t* d, size_t n, std::mt19937& r) { return Stream512(d, n, r, kSha512_256Iv, 32); }},
    };
}

// Gives the expected digest from OpenSSL. It uses EXPECT because ASSERT cannot be used in a
// function that returns a value. d may be null when n is 0.
Bytes Reference(const EVP_MD* md, const uint8_t* d, size_t n) {
    Bytes out(EVP_MD_get_size(md));
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(d, n, out.data(), &len, md, nullptr), 1);
    return out;
}

TEST(Digest, AgreesWithOpenSslOnEveryLength) {
    // 1100 bytes is over 17 blocks of 64 and over 8 of 128, so every block remainder comes up
    // several times. That includes the padding edges: 55 bytes still fit one 64-byte block with
    // marker and length, and 56 need a second.
    const Bytes data = vtest::RandomBytes(1100, 1);
    for (const Algo& a : Algorithms()) {
        SCOPED_TRACE(a.name);
        ctest::ForEachPath([&] {
            // Seeded inside the lambda so that both passes see the same piece sizes.
            std::mt19937 rng(7);
            for (size_t n = 0; n <= 1100; ++n) {
                const Bytes want = Reference(a.md(), data.data(), n);
                // Compared as hex so that a failure prints readable digests, and with ASSERT so
                // that one bad length does not bring hundreds of further reports in the same pass.
                ASSERT_EQ(ctest::ToHex(a.oneShot(data.data(), n)), ctest::ToHex(want)) << "length " << n;
                ASSERT_EQ(ctest::ToHex(a.streamed(data.data(), n, rng)), ctest::ToHex(want))
                    << "streamed, length " << n;
            }
        });
    }
}

TEST(Digest, AgreesWithOpenSslOnLargeInputs) {
    // Both sizes tested below end in mid-block: 1 MiB + 13 leaves 13 bytes over, and 3 MiB + 77
    // leaves 13 with 64-byte blocks or 77 with 128-byte blocks.
    const Bytes data = vtest::RandomBytes((3 << 20) + 77, 2);
    for (const Algo& a : Algorithms()) {
        SCOPED_TRACE(a.name);
        ctest::ForEachPath([&] {
            std::mt19937 rng(9);
            for (size_t n : {size_t(1 << 20) + 13, data.size()}) {
                const Bytes want = Reference(a.md(), data.data(), n);
                EXPECT_EQ(a.oneShot(data.data(), n), want) << n;
                EXPECT_EQ(a.streamed(data.data(), n, rng), want) << n;
            }
        });
    }
}

// NIST CAVP byte-oriented ShortMsg/LongMsg files and the RFC 1321 examples.
TEST(Digest, KnownAnswerVectors) {
    CTEST_REQUIRE_VECTORS(dir);
    struct File {
        const char* path;
        const char* algo;
    } files[] = {
        {"hashes/MD5/rfc-1321.txt", "MD5"},
        {"hashes/SHA1/SHA1ShortMsg.rsp", "SHA-1"},
        {"hashes/SHA1/SHA1LongMsg.rsp", "SHA-1"},
        {"hashes/SHA2/SHA224ShortMsg.rsp", "SHA-224"},
        {"hashes/SHA2/SHA224LongMsg.rsp", "SHA-224"},
        {"hashes/SHA2/SHA256ShortMsg.rsp", "SHA-256"},
        {"hashes/SHA2/SHA256LongMsg.rsp", "SHA-256"},
        {"hashes/SHA2/SHA384ShortMsg.rsp", "SHA-384"},
        {"hashes/SHA2/SHA384LongMsg.rsp", "SHA-384"},
        {"hashes/SHA2/SHA512ShortMsg.rsp", "SHA-512"},
        {"hashes/SHA2/SHA512LongMsg.rsp", "SHA-512"},
        {"hashes/SHA2/SHA512_224ShortMsg.rsp", "SHA-512/224"},
        {"hashes/SHA2/SHA512_224LongMsg.rsp", "SHA-512/224"},
        {"hashes/SHA2/SHA512_256ShortMsg.rsp", "SHA-512/256"},
        {"hashes/SHA2/SHA512_256LongMsg.rsp", "SHA-512/256"},
    };
    const auto algos = Algorithms();
    ctest::ForEachPath([&] {
        for (const File& f : files) {
            // Points into algos, which is const and outlives the loop, so the pointer stays valid.
            const Algo* a = nullptr;
            for (const Algo& x : algos)
                if (std::string(x.name) == f.algo) a = &x;
            ASSERT_NE(a, nullptr);
            const auto records = ctest::ReadRecords(dir + "/" + f.path);
            // Without this check and the one on checked below, a file that yielded no usable
            // records would pass with nothing tested.
            ASSERT_GT(records.size(), 3u) << f.path;
            int checked = 0;
            for (const auto& r : records) {
                // Records without both fields are not message tests.
                if (!r.count("Len") || !r.count("MD")) continue;
                // Len counts bits, so 24 means 3 bytes.
                const size_t bits = std::stoul(r.at("Len"));
                Bytes msg = ctest::FromHex(r.at("Msg"));
                // Needed for Len = 0, where the CAVP files still carry a placeholder Msg = 00: the
                // one decoded byte has to be cut away.
                msg.resize(bits / 8);
                // Seeding from the record's own length keeps its splits independent of the records
                // before it.
                std::mt19937 rng{uint32_t(bits)};
                ASSERT_EQ(ctest::ToHex(a->oneShot(msg.data(), msg.size())), r.at("MD"))
                    << f.path << " Len " << bits;
                ASSERT_EQ(ctest::ToHex(a->streamed(msg.data(), msg.size(), rng)), r.at("MD")) << f.path;
                ++checked;
            }
            EXPECT_GT(checked, 3) << f.path;
        }
    });
}

TEST(Digest, ArgumentRules) {
    uint8_t out[64];
    const uint8_t empty256[32] = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                                  0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                                  0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
    // Null with length 0 is the empty message and gets a real digest. Null with a nonzero length,
    // or a negative length, is refused below with an all-zero output.
    VSha256::Digest(nullptr, 0, out);
    EXPECT_EQ(std::memcmp(out, empty256, 32), 0);
    // Filling with 0xAA first shows that the zeros were written by the call, and that byte 32,
    // just past the digest, was left alone.
    std::memset(out, 0xAA, sizeof out);
    VSha256::Digest("abc", -1, out);
    EXPECT_TRUE(std::all_of(out, out + 32, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(out[32], 0xAA);
    std::memset(out, 0xAA, sizeof out);
    VSha256::Digest(nullptr, 5, out);
    EXPECT_TRUE(std::all_of(out, out + 32, [](uint8_t b) { return b == 0; }));
    std::memset(out, 0xAA, sizeof out);
    VSha256::Hash(nullptr, 5, out);
    EXPECT_TRUE(std::all_of(out, out + 32, [](uint8_t b) { return b == 0; }));
    VSha256::Hash(nullptr, 0, out);
    EXPECT_EQ(std::memcmp(out, empty256, 32), 0);
    // Zero-fill sizes match each digest.
    struct {
        // Wraps functions with different signatures into one form; size is the number of bytes
        // each must zero.
        std::function<void(uint8_t*)> call;
        int size;
    } refused[] = {
        {[](uint8_t* o) { VMd5::Hash(nullptr, 1, o); }, 16},
        {[](uint8_t* o) { VSha1::Hash(nullptr, 1, o); }, 20},
        {[](uint8_t* o) { VSha1::Digest("x", -1, o); }, 20},
        {[](uint8_t* o) { VSha384::Hash(nullptr, 1, o); }, 48},
        {[](uint8_t* o) { VSha512::Hash(nullptr, 1, o); }, 64},
        {[](uint8_t* o) { VSha384::DigestWords(nullptr, 3, reinterpret_cast<uint64_t*>(o)); }, 48},
        {[](uint8_t* o) { VSha512::DigestWords("x", -2, reinterpret_cast<uint64_t*>(o)); }, 64},
    };
    for (auto& r : refused) {
        // Aligned because two of the rows write through a uint64_t pointer. The 80 bytes leave
        // room for the guard byte at buf[size], even after the largest digest of 64.
        alignas(8) uint8_t buf[80];
        std::memset(buf, 0xAA, sizeof buf);
        r.call(buf);
        EXPECT_TRUE(std::all_of(buf, buf + r.size, [](uint8_t b) { return b == 0; })) << r.size;
        EXPECT_EQ(buf[r.size], 0xAA) << r.size;
    }
    // Null outputs are ignored.
    VMd5::Hash("a", 1, nullptr);
    VSha1::Digest("a", 1, nullptr);
    VSha256::Digest("a", 1, nullptr);
    VSha512::DigestWords("a", 1, nullptr);
}

TEST(Digest, WordFormsMatchByteForms) {
    const Bytes d = vtest::RandomBytes(300, 3);
    // 111 bytes plus the marker byte and the 16-byte length fill one 128-byte block exactly, while
    // 112 spill into a second.
    for (int n : {0, 111, 112, 300}) {
        uint64_t w[8];
        uint8_t bytes[64], viaWords[64];
        VSha384::DigestWords(d.data(), n, w);
        VSha384::Hash(d.data(), uint64_t(n), bytes);
        // SHA-384 keeps six of the eight words, 48 bytes. Each word is a number whose top byte
        // comes first, so 0x0102030405060708 turns into 01 02 and so on to 08.
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 8; ++j) viaWords[8 * i + j] = uint8_t(w[i] >> (56 - 8 * j));
        EXPECT_EQ(std::memcmp(bytes, viaWords, 48), 0) << n;
        VSha512::DigestWords(d.data(), n, w);
        VSha512::Hash(d.data(), uint64_t(n), bytes);
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j) viaWords[8 * i + j] = uint8_t(w[i] >> (56 - 8 * j));
        EXPECT_EQ(std::memcmp(bytes, viaWords, 64), 0) << n;
        VSha512::DigestBytes(d.data(), n, viaWords);
        EXPECT_EQ(std::memcmp(bytes, viaWords, 64), 0) << n;
        // bytes holds the SHA-512 result by now, so the SHA-384 digest is computed again before
        // the next two comparisons.
        VSha384::Hash(d.data(), uint64_t(n), bytes);
        VSha384::DigestBytes(d.data(), n, viaWords);
        EXPECT_EQ(std::memcmp(bytes, viaWords, 48), 0) << n;
        VSha384::DigestBytesWipe(d.data(), n, viaWords);
        EXPECT_EQ(std::memcmp(bytes, viaWords, 48), 0) << n;
    }
}

TEST(Digest, StreamingContexts) {
    const Bytes d = vtest::RandomBytes(200, 4);
    uint8_t want[32];
    VSha256::Hash(d.data(), d.size(), want);
    // These sizes sit around the 64-byte block: 63 stops one byte short of a full buffer, 64 fills
    // it exactly, and 65 carries one byte over. The 200-byte message splits into 65, 65, 65 and 5
    // at the largest size.
    for (int piece : {1, 63, 64, 65}) {
        VSha256 c;
        VSha256::Init(&c);
        for (size_t off = 0; off < d.size(); off += size_t(piece))
            VSha256::Update(&c, d.data() + off, int32_t(std::min<size_t>(piece, d.size() - off)));
        // An empty, a null and a negative update just before Final must leave the digest
        // unchanged.
        VSha256::Update(&c, d.data(), 0);
        VSha256::Update(&c, nullptr, 10);
        VSha256::Update(&c, d.data(), -1);
        VSha256::Final(&c);
        EXPECT_EQ(std::memcmp(c.state, want, 32), 0) << piece;
        EXPECT_EQ(c.finalized, 1);
        // Once finalized is 1, more data and a second Final are ignored. Otherwise the state would
        // be compressed again and the digest lost.
        VSha256::Update(&c, d.data(), 10);
        VSha256::Final(&c);
        EXPECT_EQ(std::memcmp(c.state, want, 32), 0) << piece;
        // Final also clears the block buffer, so no message bytes stay behind in the context.
        EXPECT_TRUE(std::all_of(c.buffer, c.buffer + 64, [](uint8_t b) { return b == 0; }));
    }
    // The digest stands at the very start of the context.
    VSha256 c;
    VSha256::Init(&c);
    VSha256::Update(&c, d.data(), int32_t(d.size()));
    VSha256::Final(&c);
    // Holds only while state is the first member; a field placed before it would break code that
    // reads the digest through the context pointer.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&c), want, 32), 0);

    // SHA-384 ReadDigest writes the 48 digest bytes then zeros.
    VSha512 s;
    VSha512::InitSha384(&s);
    VSha512::Update(&s, d.data(), int32_t(d.size()));
    VSha512::Final(&s);
    uint8_t out[100], want384[48];
    std::memset(out, 0xAA, sizeof out);
    VSha512::ReadDigest(&s, out, 100);
    VSha384::Hash(d.data(), d.size(), want384);
    EXPECT_EQ(std::memcmp(out, want384, 48), 0);
    EXPECT_TRUE(std::all_of(out + 48, out + 100, [](uint8_t b) { return b == 0; }));
    std::memset(out, 0xAA, sizeof out);
    // A null context zeroes just the 10 bytes asked for, so byte 10 keeps its fill.
    VSha512::ReadDigest(nullptr, out, 10);
    EXPECT_TRUE(std::all_of(out, out + 10, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(out[10], 0xAA);
    VSha512::ReadDigest(&s, out, 0);

    // After Wipe, Update and Final leave the zeroed state alone.
    VSha512::Wipe(&s);
    VSha512::Update(&s, d.data(), 50);
    VSha512::Final(&s);
    for (uint64_t w : s.state) EXPECT_EQ(w, 0u);
    // A wiped context ends up marked like a finished one, and needs a fresh Init before it can
    // hash again.
    EXPECT_EQ(s.finalized, 1);
}

TEST(Digest, ByteBufferForms) {
    const Bytes d = vtest::RandomBytes(77, 5);
    const VByteBuffer in = VByteBuffer::FromBytes(d.data(), uint32_t(d.size()));
    struct {
        VByteBuffer (*fn)(const VByteBuffer&);
        const EVP_MD* (*md)();
    } forms[] = {{VMd5::HashBuffer, EVP_md5},
                 {VSha256::HashBuffer, EVP_sha256},
                 {VSha384::HashBuffer, EVP_sha384},
                 {VSha512::HashBuffer, EVP_sha512}};
    for (auto& f : forms) {
        const VByteBuffer out = f.fn(in);
        const Bytes want = Reference(f.md(), d.data(), d.size());
        // The size is asserted first because the memcmp below reads want.size() bytes from out.
        ASSERT_EQ(out.Size(), want.size());
        EXPECT_EQ(std::memcmp(out.Data(), want.data(), want.size()), 0);
        // A default-constructed buffer hashes as the empty message, not as a refused argument, so
        // the result is a real digest and not zeros.
        const VByteBuffer ofEmpty = f.fn(VByteBuffer());
        EXPECT_EQ(Bytes(ofEmpty.Data(), ofEmpty.Data() + ofEmpty.Size()), Reference(f.md(), nullptr, 0));
    }
}

TEST(Digest, BlockLevelIgnoresNulls) {
    uint8_t state[32], block[64] = {};
    VSha256::InitState(state);
    uint8_t before[32];
    // One copy serves for all the calls below: those given state must leave it untouched, whether
    // the data is null or the block count is 0.
    std::memcpy(before, state, 32);
    VSha256::CompressBlock(nullptr, state);
    VSha256::CompressBlocks(block, 0, state);
    VSha1::CompressBlock(block, nullptr);
    VMd5::CompressBlocks(nullptr, 3, state);
    VSha256::WriteBitLength(nullptr, 5);
    EXPECT_EQ(std::memcmp(state, before, 32), 0);
    VSha256 c;
    VSha256::Init(&c);
    c.blockFunction = nullptr;
    VSha256::ProcessBlocks(&c, block, 1);
    // Init loads the same starting state as InitState, so before is the right reference here too.
    // A context without a block function processes nothing.
    EXPECT_EQ(std::memcmp(c.state, before, 32), 0);
}

}  // namespace

namespace {

// The two SHA-1 and SHA-256 back ends called directly on random states and block runs.
TEST(Digest, ShaNiMatchesScalarDirectly) {
    // The SHA-NI back end is called directly below, so the test must not go on where the processor
    // lacks those instructions.
    if (!VCpuHasShaNi()) GTEST_SKIP() << "no SHA extensions on this processor";
    const Bytes blocks = vtest::RandomBytes(64 * 9, 11);
    // Each round uses the first count blocks, so odd and even runs from 1 to 9 are covered,
    // including the chaining from block to block.
    for (size_t count = 1; count <= 9; ++count) {
        // Both back ends update the state in place, so each gets its own copy of the same random
        // start. Random states reach values that the fixed starting words would not.
        Bytes s1 = vtest::RandomBytes(32, count), s2 = s1;
        VSha256::CompressBlocksScalar(blocks.data(), count, s1.data());
        VSha256::CompressBlocksShaNi(blocks.data(), count, s2.data());
        EXPECT_EQ(s1, s2) << count;
        // The SHA-1 state is 20 bytes, five 32-bit words, against 32 bytes for SHA-256.
        Bytes t1 = vtest::RandomBytes(20, count + 100), t2 = t1;
        VSha1::CompressBlocksScalar(blocks.data(), count, t1.data());
        VSha1::CompressBlocksShaNi(blocks.data(), count, t2.data());
        EXPECT_EQ(t1, t2) << count;
    }
}

}  // namespace

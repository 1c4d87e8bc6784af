// The server end of a connection whose handshake is taken as done: a connection object on one end
// of a loopback TCP pair with application keys installed by the test, and OpenSSL's EVP ciphers
// and TLS 1.3 key derivation sealing, opening and updating keys on the other end.
#pragma once

#include "Async/VEventLoop.h"
#include "Async/VTcpSocket.h"
#include "Net/Tls/VTlsConnection.h"
#include "Net/Tls/VTlsPrivateKey.h"
#include "support/AsyncSockets.h"
#include "support/TcpTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <poll.h>
#include <string>

namespace tlsconn {

using Bytes = vtest::Bytes;

// HKDF-Expand-Label of RFC 8446 section 7.1, computed by OpenSSL.
inline Bytes Tls13Kdf(bool sha384, const uint8_t* secret, const char* label, const Bytes& context,
                      size_t length) {
    // Every parameter built below points at a local, so mode, digest, prefix, labelText and
    // contextCopy must stay alive until EVP_KDF_derive returns. A failed derivation shows up as a
    // test failure, and the zero-filled output is still returned.
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // Expand-only, because the secret passed in is already a pseudorandom key and needs no extract
    // step.
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    char digest[8];
    std::strcpy(digest, sha384 ? "SHA384" : "SHA256");
    char prefix[] = "tls13 ";
    std::string labelText(label);
    Bytes contextCopy = context;
    // Seven slots are exactly enough: mode, digest, key, prefix, label, the optional data and the
    // end marker. Another parameter needs a larger array.
    OSSL_PARAM params[7];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    // The secret arrives as a bare pointer, so its length follows from the hash: the caller must
    // supply 48 bytes for SHA-384 and 32 for SHA-256.
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret), sha384 ? 48 : 32);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, prefix, 6);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, labelText.data(), labelText.size());
    if (!contextCopy.empty())
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_DATA, contextCopy.data(), contextCopy.size());
    params[n] = OSSL_PARAM_construct_end();
    // The requested length goes into the expanded label as well as sizing the buffer, so a 16-byte
    // key is not simply the first half of a 32-byte one.
    Bytes out(length);
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

// One direction's keys as the server end sees them.
struct PeerKeys {
    // The suite settles both hash and cipher: 0x1301 is AES-128-GCM with SHA-256, 0x1302 is
    // AES-256-GCM with SHA-384 and 0x1303 is ChaCha20-Poly1305 with SHA-256.
    uint16_t suite = 0x1301;
    Bytes secret, key, iv;
    // Number of records sealed or opened under the current key. Seal13 and Open13 advance it, and
    // it feeds the nonce, so it has to stay in step with the connection's own count.
    uint64_t sequence = 0;

    bool Sha384() const { return suite == 0x1302; }
    // Recomputes key and iv from secret but leaves sequence alone, so suite and secret must be set
    // beforehand.
    void Derive() {
        key = Tls13Kdf(Sha384(), secret.data(), "key", {}, suite == 0x1301 ? 16 : 32);
        iv = Tls13Kdf(Sha384(), secret.data(), "iv", {}, 12);
    }
    // Moves this direction to its next key generation. The old secret is overwritten, so records
    // sealed under the previous key have to be opened before this call. The sequence restarts
    // because numbering begins at zero under each new key.
    void Update() {
        secret = Tls13Kdf(Sha384(), secret.data(), "traffic upd", {}, Sha384() ? 48 : 32);
        Derive();
        sequence = 0;
    }
    const EVP_CIPHER* Cipher() const {
        return suite == 0x1303   ? EVP_chacha20_poly1305()
               : suite == 0x1302 ? EVP_aes_256_gcm()
                                 : EVP_aes_128_gcm();
    }
};

// AEAD with a 16-byte tag: seals in (tag appended) or opens in (tag at its end); false when the
// tag does not match.
inline bool EvpAead(const EVP_CIPHER* cipher, bool seal, const uint8_t* key, const uint8_t* nonce,
                    const Bytes& aad, const Bytes& in, Bytes* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // When opening, the last 16 bytes of the input are the tag, so the input must hold at least
    // 16. Open13 and Open12 ensure this with their minimum lengths.
    const size_t body = seal ? in.size() : in.size() - 16;
    out->assign(body + (seal ? 16 : 0), 0);
    int n = 0;
    // The order matters: the cipher is chosen first, then the nonce length, and key and nonce are
    // loaded after that. The update with a null output feeds the additional data, which is
    // authenticated but not encrypted, and must precede the body.
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, seal ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, seal ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), int(aad.size())) == 1 &&
              EVP_CipherUpdate(ctx, out->data(), &n, in.data(), int(body)) == 1;
    // The expected tag has to be in place before the final call, since that is where it is
    // compared. When sealing, the tag exists only after the final call, so it is fetched
    // afterwards.
    if (ok && !seal)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(in.data() + body)) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx, out->data() + n, &n) == 1;
    if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out->data() + body) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // A false result can still leave decrypted but unauthenticated bytes in out, so callers must
    // go by the return value.
    return ok;
}

// XORs the big-endian sequence number into the last eight bytes of the iv. Sequence 0 gives the iv
// itself, and sequence 1 flips just the lowest bit of byte 11.
inline void Tls13Nonce(const PeerKeys& keys, uint8_t* nonce) {
    std::memcpy(nonce, keys.iv.data(), 12);
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= uint8_t(keys.sequence >> (56 - 8 * i));
}

// One TLS 1.3 record: content, inner type and `padding` zero bytes, under the next sequence number.
inline Bytes Seal13(PeerKeys& keys, uint8_t type, const Bytes& content, size_t padding = 0) {
    Bytes inner = content;
    inner.push_back(type);
    inner.resize(inner.size() + padding, 0);
    // The tag is counted before it exists because the header serves as additional data and must
    // already carry the final length. Five content bytes without padding give an inner size of 6,
    // a length of 22 and a record of 27 bytes.
    const size_t length = inner.size() + 16;
    // The outer type is 23 (application data) whatever the real type is; the real one travels
    // encrypted behind the content.
    Bytes record = {23, 3, 3, uint8_t(length >> 8), uint8_t(length)};
    uint8_t nonce[12];
    Tls13Nonce(keys, nonce);
    Bytes sealed;
    EXPECT_TRUE(EvpAead(keys.Cipher(), true, keys.key.data(), nonce, record, inner, &sealed));
    ++keys.sequence;
    record.insert(record.end(), sealed.begin(), sealed.end());
    return record;
}

// Opens the TLS 1.3 record at the front of *stream and removes it; false when none opens.
inline bool Open13(PeerKeys& keys, Bytes* stream, uint8_t* type, Bytes* content) {
    // An incomplete header or body returns false with stream and sequence untouched, so the caller
    // can append more bytes and try again.
    if (stream->size() < 5) return false;
    const size_t length = size_t((*stream)[3]) << 8 | (*stream)[4];
    // The shortest valid body is 17 bytes: one inner type byte and the 16-byte tag.
    if (stream->size() < 5 + length || length < 17) return false;
    const Bytes header(stream->begin(), stream->begin() + 5);
    const Bytes body(stream->begin() + 5, stream->begin() + 5 + long(length));
    uint8_t nonce[12];
    Tls13Nonce(keys, nonce);
    Bytes inner;
    // A tag mismatch also leaves the record in the stream and the sequence unchanged, so the same
    // record can be tried again with other keys.
    if (!EvpAead(keys.Cipher(), false, keys.key.data(), nonce, header, body, &inner)) return false;
    ++keys.sequence;
    stream->erase(stream->begin(), stream->begin() + 5 + long(length));
    while (!inner.empty() && inner.back() == 0) inner.pop_back();
    // An inner text of nothing but zeros has no type byte. The record did authenticate, so by now
    // it has been removed and counted even though the result is false.
    if (inner.empty()) return false;
    *type = inner.back();
    // Stripping zeros from the end stops at the nonzero type byte, so zeros that belong to the
    // content survive.
    inner.pop_back();
    *content = inner;
    return true;
}

// TLS 1.2 AES-GCM: salt || explicit nonce (the sequence number); additional data of RFC 5246.
inline Bytes Tls12Aad(uint64_t sequence, uint8_t type, size_t length) {
    // Thirteen bytes: sequence, type, version and length. The length is that of the plaintext, not
    // of the record body. Sequence 1, type 23 and five content bytes end in 01 17 03 03 00 05.
    Bytes aad;
    for (int i = 0; i < 8; ++i) aad.push_back(uint8_t(sequence >> (56 - 8 * i)));
    aad.insert(aad.end(), {type, 3, 3, uint8_t(length >> 8), uint8_t(length)});
    return aad;
}

// The sequence is passed by value, so the caller must advance it after each record; reusing one
// under the same key would repeat the nonce.
inline Bytes Seal12(const Bytes& key, const Bytes& salt, uint64_t sequence, uint8_t type,
                    const Bytes& content) {
    uint8_t nonce[12];
    std::memcpy(nonce, salt.data(), 4);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(sequence >> (56 - 8 * i));
    Bytes sealed;
    EXPECT_TRUE(EvpAead(key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), true, key.data(), nonce,
                        Tls12Aad(sequence, type, content.size()), content, &sealed));
    // The body is the 8-byte explicit nonce, the ciphertext and the 16-byte tag, so five content
    // bytes give a length of 29.
    const size_t length = 8 + sealed.size();
    Bytes record = {type, 3, 3, uint8_t(length >> 8), uint8_t(length)};
    record.insert(record.end(), nonce + 4, nonce + 12);
    record.insert(record.end(), sealed.begin(), sealed.end());
    return record;
}

// The nonce comes from the record, but the additional data uses the caller's sequence, so a record
// sent out of order fails its tag even though its nonce is readable.
inline bool Open12(const Bytes& key, const Bytes& salt, uint64_t sequence, Bytes* stream, uint8_t* type,
                   Bytes* content) {
    if (stream->size() < 5) return false;
    const size_t length = size_t((*stream)[3]) << 8 | (*stream)[4];
    // 24 bytes is the overhead of an empty record: 8 of explicit nonce and 16 of tag. Subtracting
    // it from the length below yields the plaintext length the sender authenticated.
    if (stream->size() < 5 + length || length < 24) return false;
    *type = (*stream)[0];
    uint8_t nonce[12];
    std::memcpy(nonce, salt.data(), 4);
    std::memcpy(nonce + 4, stream->data() + 5, 8);
    const Bytes body(stream->begin() + 13, stream->begin() + 5 + long(length));
    const bool ok = EvpAead(key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), false, key.data(),
                            nonce, Tls12Aad(sequence, *type, length - 24), body, content);
    // Unlike Open13, a complete record is removed even when its tag does not match, and type and
    // content have been written by then. False can therefore mean either an incomplete record or a
    // rejected one.
    stream->erase(stream->begin(), stream->begin() + 5 + long(length));
    return ok;
}

// Joins the parts in order; empty parts add nothing.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Repeatable filler that steps by 13 modulo 256: seed 0x51 gives 0x51, 0x5E, 0x6B. As 13 is odd, a
// byte value recurs only after 256 positions.
inline Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13);
    return b;
}

// A connection taken as established over a loopback pair, the server end driven by the test
// through a blocking descriptor.
struct TlsLink {
    // Declared first so that it is destroyed last; the socket and the connection are both built on
    // it.
    VEventLoop loop;
    // End a is handed to the connection in Attach, and end b stays with the test.
    vtest::SocketPair ends;
    VTlsConnection* connection = nullptr;
    PeerKeys server;  // what the server seals with; the connection opens with it
    PeerKeys client;  // what the connection seals with; the server opens with it
    Bytes tls12ClientKey, tls12ServerKey, tls12ClientSalt, tls12ServerSalt;
    // Seal12 and Open12 do not advance these, so whoever calls them with these counters must do
    // so.
    uint64_t tls12ServerSequence = 0, tls12ClientSequence = 0;

    explicit TlsLink(uint16_t suite) {
        // Has to come first, since it creates the connection that the rest of the constructor
        // writes into.
        Attach();
        server.suite = client.suite = suite;
        // A traffic secret is as long as the suite's hash output. The two directions use different
        // seeds, so a record opened with the wrong direction's keys fails.
        server.secret = Pattern(suite == 0x1302 ? 48 : 32, 0x51);
        client.secret = Pattern(suite == 0x1302 ? 48 : 32, 0xC3);
        server.Derive();
        client.Derive();
        connection->suite = suite;
        connection->hashLength = suite == 0x1302 ? 48 : 32;
        // The secrets are installed along with the keys so that a later key update starts from the
        // same value on both ends.
        std::memcpy(connection->serverTrafficSecret, server.secret.data(), server.secret.size());
        std::memcpy(connection->clientTrafficSecret, client.secret.data(), client.secret.size());
        std::memcpy(connection->serverWriteKey, server.key.data(), server.key.size());
        std::memcpy(connection->serverWriteIv, server.iv.data(), 12);
        std::memcpy(connection->clientWriteKey, client.key.data(), client.key.size());
        std::memcpy(connection->clientWriteIv, client.iv.data(), 12);
    }
    // TLS 1.2 with AES-GCM keys of keyLength bytes.
    TlsLink(int keyLength, bool) {
        // The unnamed bool is not read; it just sets this constructor apart from the one taking a
        // suite. keyLength should be 16 or 32, because Seal12 and Open12 pick AES-128 for 16 bytes
        // and AES-256 for anything else.
        Attach();
        connection->usingTls12 = true;
        connection->tls12KeyLength = keyLength;
        tls12ClientKey = Pattern(size_t(keyLength), 0x11);
        tls12ServerKey = Pattern(size_t(keyLength), 0x22);
        tls12ClientSalt = Pattern(4, 0x33);
        tls12ServerSalt = Pattern(4, 0x44);
        std::memcpy(connection->tls12ClientKey, tls12ClientKey.data(), size_t(keyLength));
        std::memcpy(connection->tls12ServerKey, tls12ServerKey.data(), size_t(keyLength));
        std::memcpy(connection->tls12ClientSalt, tls12ClientSalt.data(), 4);
        std::memcpy(connection->tls12ServerSalt, tls12ServerSalt.data(), 4);
    }
    // The connection is deleted in the body, while the loop member it was created on still exists.
    ~TlsLink() {
        delete connection;
        ends.Close();
    }
    TlsLink(const TlsLink&) = delete;
    TlsLink& operator=(const TlsLink&) = delete;

    void Attach() {
        EXPECT_TRUE(vtest::TcpPair(&ends));
        // Clearing O_NONBLOCK lets Send wait for buffer space. Received asks for non-waiting reads
        // call by call instead.
        fcntl(ends.b, F_SETFL, fcntl(ends.b, F_GETFL) & ~O_NONBLOCK);
        connection = new VTlsConnection(&loop);
        auto* socket = new VTcpSocket(&loop);
        EXPECT_TRUE(socket->Adopt(ends.a));
        // The descriptor now belongs to the socket, so it is cleared here to keep ends.Close()
        // from closing it a second time.
        ends.a = -1;
        connection->socket = socket;
        connection->established = true;
    }

    // Loops because send may accept only part of the data. MSG_NOSIGNAL turns a closed peer into
    // an error return rather than a SIGPIPE that would end the test process; the assertion then
    // leaves the function.
    void Send(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(ends.b, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            done += size_t(n);
        }
    }
    void SendRecord(uint8_t type, const Bytes& content, size_t padding = 0) {
        Send(Seal13(server, type, content, padding));
    }
    // Closes just the sending half: the connection sees the end of the stream, while its own
    // output can still be collected with Received.
    void EndStream() { shutdown(ends.b, SHUT_WR); }

    // Everything the connection has sent so far (the peer end is drained without waiting).
    Bytes Received() {
        // The result is a raw byte stream that may hold several records or end partway through
        // one. Append it to a buffer and take records off the front with Open13 or Open12.
        Bytes out;
        uint8_t chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(ends.b, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0) break;
            out.insert(out.end(), chunk, chunk + n);
        }
        return out;
    }

    void Run(const std::function<void()>& body) { vtest::RunCoroutines(loop, {body}); }
    // Calls the connection's Read inside Run and relies on the body having finished when Run
    // returns, as the lambda writes to locals. out is trimmed to the bytes read and is empty for a
    // zero or negative result, which the return value tells apart.
    int32_t Read(Bytes* out, int32_t capacity = 20000, uint32_t timeoutMs = 0) {
        out->assign(size_t(capacity), 0);
        int32_t result = 0;
        Run([&] { result = connection->Read(out->data(), capacity, timeoutMs); });
        out->resize(result > 0 ? size_t(result) : 0);
        return result;
    }
};

// A certificate made by OpenSSL for key, named cn, issued by issuerCn and signed with signer, with
// a subjectAltName (such as "DNS:localhost") when san is given; DER-encoded.
inline Bytes IssuedCertificate(EVP_PKEY* key, const char* cn, EVP_PKEY* signer, const char* issuerCn,
                               const char* san = nullptr) {
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 11);
    // Valid from the moment of creation for 86400 seconds, which is one day.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(issuerCn), -1, -1, 0);
    if (san) {
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        // The certificate stands in as both issuer and subject context, which is enough for a
        // subjectAltName given as plain text.
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san);
        X509_add_ext(cert, extension, -1);
        // X509_add_ext stores a copy, so the extension is still ours to free.
        X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers all the fields set above. Ed25519 does its
    // own hashing and requires a null digest; other keys sign with SHA-256.
    EXPECT_GT(X509_sign(cert, signer, EVP_PKEY_get_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256()),
              0);
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, hence the OPENSSL_free. A failed
    // encoding returns a negative count and gives an empty result.
    const int n = i2d_X509(cert, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

inline Bytes SelfSigned(EVP_PKEY* key, const char* commonName) {
    return IssuedCertificate(key, commonName, key, commonName);
}

inline std::string PemOf(const Bytes& der) {
    // d2i_X509 advances the pointer it is given, so it works on a copy.
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, long(der.size()));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* text = nullptr;
    // The text belongs to the BIO and has no terminating zero, so it is copied by length before
    // the BIO is freed.
    const long n = BIO_get_mem_data(bio, &text);
    std::string out(text, size_t(n));
    BIO_free(bio);
    X509_free(cert);
    return out;
}

// Names other than "P-256" go to OpenSSL as the key type with no further argument, which suits
// types such as "ED25519" but not RSA, whose generation needs a size. The caller frees the key.
inline EVP_PKEY* NewKey(const char* type) {
    if (std::strcmp(type, "P-256") == 0) return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    return EVP_PKEY_Q_keygen(nullptr, nullptr, type);
}

// Big-endian bytes of one key parameter. Width 0 gives the shortest form, so an exponent of 65537
// becomes 01 00 01; a nonzero width pads with zeros on the left.
inline Bytes KeyBignum(EVP_PKEY* key, const char* name, size_t width = 0) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
    Bytes out(width ? width : size_t(BN_num_bytes(bn)));
    BN_bn2binpad(bn, out.data(), int(out.size()));
    BN_free(bn);
    return out;
}

// The key record of an OpenSSL key, as the application would fill it.
inline void KeyRecord(EVP_PKEY* key, VTlsPrivateKey* out) {
    // Clears the record first, so fields of a previous key of another type do not linger.
    out->Wipe();
    const int id = EVP_PKEY_get_id(key);
    if (id == EVP_PKEY_RSA) {
        out->keyType = VTlsPrivateKey::kRsa;
        const Bytes n = KeyBignum(key, OSSL_PKEY_PARAM_RSA_N);
        const Bytes e = KeyBignum(key, OSSL_PKEY_PARAM_RSA_E);
        const Bytes d = KeyBignum(key, OSSL_PKEY_PARAM_RSA_D);
        std::memcpy(out->modulus, n.data(), n.size());
        out->modulusLength = int32_t(n.size());
        std::memcpy(out->publicExponent, e.data(), e.size());
        out->publicExponentLength = int32_t(e.size());
        std::memcpy(out->privateExponent, d.data(), d.size());
        out->privateExponentLength = int32_t(d.size());
        // The CRT form too, as a key file carries it, so client signatures take that path.
        const struct {
            const char* name;
            uint8_t* bytes;
            int32_t* length;
        } parts[] = {{OSSL_PKEY_PARAM_RSA_FACTOR1, out->primeP, &out->primePLength},
                     {OSSL_PKEY_PARAM_RSA_FACTOR2, out->primeQ, &out->primeQLength},
                     {OSSL_PKEY_PARAM_RSA_EXPONENT1, out->exponentP, &out->exponentPLength},
                     {OSSL_PKEY_PARAM_RSA_EXPONENT2, out->exponentQ, &out->exponentQLength},
                     {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, out->coefficient, &out->coefficientLength}};
        for (const auto& part : parts) {
            const Bytes value = KeyBignum(key, part.name);
            std::memcpy(part.bytes, value.data(), value.size());
            *part.length = int32_t(value.size());
        }
    } else if (id == EVP_PKEY_ED25519) {
        out->keyType = VTlsPrivateKey::kEd25519;
        // The private half is the 32-byte seed. The public key goes right behind it, making the
        // 64-byte seed-and-public form, and is then copied to its own field.
        size_t n = 32;
        EVP_PKEY_get_raw_private_key(key, out->ed25519PrivateKey, &n);
        EVP_PKEY_get_raw_public_key(key, out->ed25519PrivateKey + 32, &n);
        std::memcpy(out->ed25519PublicKey, out->ed25519PrivateKey + 32, 32);
    } else {
        const size_t width = EVP_PKEY_get_bits(key) == 384 ? 48 : 32;
        out->keyType = width == 48 ? VTlsPrivateKey::kP384 : VTlsPrivateKey::kP256;
        // The fixed width matters: a scalar with leading zero bytes would otherwise come out
        // shorter and be stored shifted.
        const Bytes d = KeyBignum(key, OSSL_PKEY_PARAM_PRIV_KEY, width);
        std::memcpy(out->ecPrivateKey, d.data(), width);
        // Room for the largest case, P-384: one format byte plus two 48-byte coordinates. The copy
        // below skips the format byte and keeps X followed by Y.
        uint8_t point[97];
        size_t n = 0;
        EXPECT_EQ(
            EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &n),
            1);
        std::memcpy(out->ecPublicKey, point + 1, 2 * width);
    }
}

// A PEM private key file; null when it cannot be read.
inline EVP_PKEY* KeyFromFile(const std::string& path) {
    // The returned key belongs to the caller. Null covers both a file that does not open and
    // content that does not parse as a private key.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return key;
}

// The hash of a TLS signature scheme (ECDSA, PKCS#1 v1.5 or rsa_pss_rsae).
inline const EVP_MD* SchemeDigest(uint16_t scheme) {
    // In ECDSA and PKCS#1 schemes the high byte names the hash: 0x0403 gives 4, SHA-256. PSS
    // schemes share the high byte 8, so they are matched whole. Whatever is left, such as 0x0806,
    // gets SHA-512.
    const int hash = scheme >> 8;
    return hash == 4 || scheme == 0x0804   ? EVP_sha256()
           : hash == 5 || scheme == 0x0805 ? EVP_sha384()
                                           : EVP_sha512();
}

inline bool VerifyWithScheme(EVP_PKEY* key, uint16_t scheme, const Bytes& data, const Bytes& signature) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, SchemeDigest(scheme), nullptr, key) == 1;
    // A high byte of 8 marks PSS, whose padding must replace the RSA default before any data is
    // processed. TLS fixes the salt length to the digest length. pctx is owned by ctx and is not
    // freed separately.
    if (ok && scheme >> 8 == 8) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// OpenSSL's signature of data under a TLS signature scheme.
inline Bytes SignWithScheme(EVP_PKEY* key, uint16_t scheme, const Bytes& data) {
    const int hash = scheme >> 8;
    const EVP_MD* md = SchemeDigest(scheme);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EXPECT_EQ(EVP_DigestSignInit(ctx, &pctx, md, nullptr, key), 1);
    if (hash == 8) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    size_t n = 0;
    // The first call, without a buffer, reports the largest possible size. An ECDSA signature is
    // DER-encoded and varies in length, at most 72 bytes for P-256 and often 70 or 71, so the
    // buffer is cut to the real size after the second call.
    EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &n, data.data(), data.size()), 1);
    Bytes out(n);
    EXPECT_EQ(EVP_DigestSign(ctx, out.data(), &n, data.data(), data.size()), 1);
    out.resize(n);
    EVP_MD_CTX_free(ctx);
    return out;
}

}  // namespace tlsconn

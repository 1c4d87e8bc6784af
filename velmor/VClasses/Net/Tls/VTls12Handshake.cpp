// The TLS 1.2 client handshake, the fallback for servers that do not speak TLS 1.3: ECDHE on
// P-256 or P-384, ECDSA or RSA server keys, AES-GCM. Nothing is resumed or renegotiated, and no
// extension beyond the name, groups, point formats and signature schemes is offered.
#include "Async/VTcpSocket.h"
#include "Base/Memory/VMemory.h"
#include "Base/Platform/VSysRandom.h"
#include "Crypto/VConstantTime.h"
#include "Crypto/VP256.h"
#include "Crypto/VP384.h"
#include "Crypto/VRsa.h"
#include "Crypto/VRsaKey.h"
#include "Net/Tls/VTls12Codec.h"
#include "Net/Tls/VTls12Prf.h"
#include "Net/Tls/VTls12Record.h"
#include "Net/Tls/VTlsConnection.h"
#include "Net/Tls/VTlsKeyLog.h"
#include "Net/Tls/VTlsTranscript.h"
#include "Net/Tls/VX509Chain.h"
#include "Net/Tls/VX509Host.h"
#include "Net/Tls/VX509TrustStore.h"

#include <cstring>

namespace {

constexpr uint8_t kChangeCipherSpec = 20;
constexpr uint8_t kAlert = 21;
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kServerHello = 2;
constexpr uint8_t kCertificate = 11;
constexpr uint8_t kServerKeyExchange = 12;
constexpr uint8_t kCertificateRequest = 13;
constexpr uint8_t kServerHelloDone = 14;
constexpr uint8_t kCertificateVerify = 15;
constexpr uint8_t kFinished = 20;
constexpr uint8_t kRsaSign = 1;
constexpr uint8_t kEcdsaSign = 64;

// With the four default suites the longest ClientHello is 94 + 255 + 8 = 357 bytes, so it always
// fits; a name above 255 bytes is refused by the builder.
constexpr int32_t kClientHelloBuffer = 600;
constexpr int32_t kMaxFlightHeld = 1030144;      // refuse another record beyond this
// The sum tested against this leaves out the 4 header bytes, so a message may end at 1048576 at
// the latest.
constexpr int32_t kMaxMessageEnd = 1048576 - 4;  // a message header's offset + length
constexpr int32_t kMaxSignature = 600;           // of the ServerKeyExchange
constexpr int32_t kMaxParams = 256;              // signed ServerKeyExchange params
constexpr int32_t kMaxChain = 16;                // server certificates checked as a chain
constexpr int32_t kMaxClientChain = 1048576;     // client chain bytes we send
constexpr int32_t kMaxClientSignature = 512;
constexpr int32_t kMaxFinalRecord = 2048;  // server records after our Finished
constexpr int32_t kMaxFinalAlert = 88;
constexpr int32_t kMaxWarnings = 4;
constexpr int32_t kKeyAttempts = 8;
// The exact size of a sealed Finished record. Step 11 recognises the server's Finished by this
// length.
constexpr int32_t kFinishedRecord = VTls12Codec::kFinishedSize + VTls12Record::kOverhead;

// The downgrade sentinels of RFC 8446 section 4.1.3: a TLS 1.3 server answering a TLS 1.2
// ClientHello ends its random with "DOWNGRD" and 01 (or 00 when it also speaks only up to 1.1).
constexpr uint8_t kDowngrade[7] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44};

int32_t Get24(const uint8_t* p) { return int32_t(p[0]) << 16 | int32_t(p[1]) << 8 | p[2]; }

void Put24(uint8_t* p, int32_t v) {
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}

// Level 1 is a warning, but description 0 is close_notify: the server is ending the connection, so
// it counts as fatal here, as does an alert that is not exactly 2 bytes long.
bool IsWarningAlert(const uint8_t* body, int32_t length) {
    return length == 2 && body[0] == 1 && body[1] != 0;
}

// Everything the handshake keeps on its own stack; the secrets are wiped when it goes.
struct Tls12Handshake {
    uint8_t clientRandom[32] = {};
    uint8_t serverRandom[32] = {};
    uint8_t clientHello[kClientHelloBuffer] = {};
    int32_t clientHelloLength = 0;
    VTlsTranscript transcript{};
    // Non-zero when the suite uses SHA-384; it selects the hash for the transcript as well as for
    // the key derivation and the Finished values.
    int32_t sha384 = 0;
    int32_t ecdsaSuite = 0;
    VByteBuffer flight;  // the server's first flight, handshake bytes only
    // Bytes of flight in use. The buffer's Size() is its capacity, so the two must not be
    // confused.
    int32_t flightBytes = 0;
    int32_t flightEnd = 0;  // where the ServerHelloDone ends
    // A copy of the Certificate body that leaf points into. It is separate from flight because
    // that buffer is replaced as it grows, which would leave leaf dangling.
    VByteBuffer certificate;
    const uint8_t* leaf = nullptr;
    int32_t leafLength = 0;
    uint16_t curve = 0;
    // Sized for an uncompressed P-384 point, 1 + 2 * 48 bytes; a P-256 point uses the first 65.
    uint8_t point[97] = {};
    int32_t pointLength = 0;
    uint16_t scheme = 0;
    uint8_t signature[kMaxSignature] = {};
    int32_t signatureLength = 0;
    uint8_t params[kMaxParams] = {};
    int32_t paramsLength = 0;
    bool requested = false;
    // Zero means the client cannot or will not authenticate: an asked-for Certificate then goes
    // out empty and no CertificateVerify follows.
    uint16_t clientScheme = 0;
    uint8_t privateKey[48] = {};
    uint8_t publicKey[97] = {};
    uint8_t shared[48] = {};
    uint8_t master[48] = {};

    // Runs on each return path. The success path wipes the private key and the shared secret
    // earlier, but a return before that point relies on this, and the master secret is wiped only
    // here.
    ~Tls12Handshake() {
        VSecureZero(privateKey, sizeof privateKey);
        VSecureZero(shared, sizeof shared);
        VSecureZero(master, sizeof master);
        VTlsTranscript::Wipe(&transcript);
    }
};

// Adds one plaintext-framed record to the bytes of a client flight. The flight goes out with one
// send: record by record, Nagle's algorithm would hold each record back until the server
// acknowledged the one before, and a server waiting for the rest of the flight delays that
// acknowledgement (some 40 ms per handshake on loopback).
bool AppendRecord(VByteBuffer* flight, uint8_t type, const uint8_t* data, int32_t length) {
    const uint32_t at = flight->Size();
    if (!flight->Resize(at + 5 + uint32_t(length))) return false;
    uint8_t* out = flight->MutableData() + at;
    out[0] = type;
    out[1] = 3;
    out[2] = 3;
    out[3] = uint8_t(length >> 8);
    out[4] = uint8_t(length);
    // An empty record may come with null data, which memcpy must not be given.
    if (length > 0) std::memcpy(out + 5, data, size_t(length));
    return true;
}

// A short send counts as failure: the rest of the flight is not retried, and the handshake ends.
bool SendFlight(VTcpSocket* socket, const VByteBuffer& flight) {
    return socket && socket->Send(flight.Data(), int32_t(flight.Size())) == int32_t(flight.Size());
}

// The chain in the Certificate body: a non-empty list that fills the body exactly, of at most 16
// non-empty entries.
int32_t SplitServerChain(const uint8_t* body, int32_t length, const uint8_t** certs, int32_t* lengths) {
    // Seven bytes is the least a usable body can have: the list length, one entry length and one
    // certificate byte. Two certificates of 1000 and 900 bytes give a list of 1906 and a body of
    // 1909. The results point into body, which must outlive them.
    if (length < 7) return -1;
    const int32_t listLength = Get24(body);
    if (listLength == 0 || listLength != length - 3) return -1;
    int32_t pos = 3;
    int32_t count = 0;
    while (pos < length) {
        // The count is tested before the entry is stored, so a seventeenth certificate refuses the
        // whole chain instead of writing past the caller's 16-element arrays.
        if (count == kMaxChain || length - pos < 3) return -1;
        const int32_t n = Get24(body + pos);
        if (n == 0 || n > length - pos - 3) return -1;
        certs[count] = body + pos + 3;
        lengths[count] = n;
        ++count;
        pos += 3 + n;
    }
    return count;
}

}  // namespace

// Runs the handshake over the connected socket in numbered steps and returns true only after the
// server's Finished has been checked. The traffic keys, salts and sequence numbers are then in the
// tls12 members. This function sets lastError itself in three cases: 35 for a downgrade sentinel,
// 90 for a pin mismatch and 60 for a certificate that fails verification. Its other refusals just
// return false. The transcript must see each handshake message once, in wire order and without
// record headers, or the Finished values will not match.
bool VTlsConnection::HandshakeTls12(const char* name, uint32_t timeoutMs) {
    Tls12Handshake h;
    const int32_t nameLength = name ? int32_t(std::strlen(name)) : 0;

    // 1. ClientHello.
    if (!VRandomBytes(h.clientRandom, sizeof h.clientRandom)) return false;
    // The suite is not known yet, so the transcript starts as SHA-256 and is started again below
    // if the server picks a SHA-384 suite.
    VTlsTranscript::Start(&h.transcript, 32);
    h.clientHelloLength = VTls12Codec::WriteClientHello(h.clientRandom, name, nameLength, h.clientHello,
                                                        sizeof h.clientHello, nullptr, 0);
    if (h.clientHelloLength < 0) return false;
    VTlsTranscript::Update(&h.transcript, h.clientHello, h.clientHelloLength);
    VByteBuffer hello;
    if (!AppendRecord(&hello, kHandshake, h.clientHello, h.clientHelloLength) || !SendFlight(socket, hello))
        return false;

    // 2 and 3. The server's first flight, record by record, each message handled once whole.
    bool haveHello = false, haveCertificate = false, haveKeyExchange = false, done = false;
    // Offset of the first message not yet handled. Bytes from here up to flightBytes are an
    // incomplete message waiting for the next record.
    int32_t parsed = 0;
    int32_t last = 0;
    while (!done) {
        if (h.flightBytes > kMaxFlightHeld) return false;
        // Makes room for one more record of the largest size before reading it. The used bytes
        // move to a new buffer and the old one is wiped, so pointers into flight do not survive
        // this. That is why the cases below copy what they need later. The first pass also
        // allocates here, as flight starts empty.
        if (int64_t(h.flight.Size()) - h.flightBytes < kMaxTls12Record) {
            VByteBuffer grown;
            grown.InitZeroed(uint32_t(h.flightBytes + kMaxTls12Record));
            // A failed allocation shows up only as a wrong size, so the size is compared before
            // the buffer is written to.
            if (grown.Size() != uint32_t(h.flightBytes + kMaxTls12Record)) return false;
            if (h.flightBytes > 0) std::memcpy(grown.MutableData(), h.flight.Data(), size_t(h.flightBytes));
            h.flight.Wipe();
            h.flight.Swap(grown);
        }
        if (!ReadExact(socket, &recordBuffer, &recordBytes, 5, timeoutMs, &last)) return false;
        // The length is big-endian in the last two header bytes: 0x01 0x2C is 300.
        const int32_t length = int32_t(recordBuffer.Data()[3]) << 8 | recordBuffer.Data()[4];
        if (length > kMaxTls12Record || length > int32_t(h.flight.Size()) - h.flightBytes) return false;
        // The count runs from the start of the record, header included, so this waits for the
        // whole record and not for 5 + length further bytes.
        if (!ReadExact(socket, &recordBuffer, &recordBytes, 5 + length, timeoutMs, &last)) return false;
        const uint8_t type = recordBuffer.Data()[0];
        if (type == kAlert) {
            const bool warning = IsWarningAlert(recordBuffer.Data() + 5, length);
            DropRecord(5 + length);
            if (!warning) return false;
            continue;
        }
        // A ChangeCipherSpec or application data has no place before the ServerHelloDone and ends
        // the handshake.
        if (type != kHandshake) return false;
        std::memcpy(h.flight.MutableData() + h.flightBytes, recordBuffer.Data() + 5, size_t(length));
        h.flightBytes += length;
        // Dropped only after the copy, because the source bytes live in recordBuffer.
        DropRecord(5 + length);

        // Records and messages need not line up: one record may carry several messages and one
        // message may span several records. The loop handles the whole ones and leaves a partial
        // header or body for the next read.
        while (!done && h.flightBytes - parsed >= 4) {
            const uint8_t* message = h.flight.Data() + parsed;
            const int32_t bodyLength = Get24(message + 1);
            // Checked before waiting for the body, so a header that announces up to 16 MB is
            // refused at once and not after buffering it.
            if (int64_t(parsed) + bodyLength > kMaxMessageEnd) return false;
            if (h.flightBytes - parsed - 4 < bodyLength) break;
            const uint8_t* body = message + 4;
            switch (message[0]) {
            case kServerHello: {
                // The ServerHello must be the very first message of the flight, at offset 0.
                if (haveHello || parsed != 0) return false;
                uint16_t chosen = 0;
                if (!VTls12Codec::ReadServerHello(body, bodyLength, h.serverRandom, &chosen)) return false;
                // The sentinel fills the last 8 of the 32 random bytes: seven of text at 24 and
                // the version marker at 31.
                if (std::memcmp(h.serverRandom + 24, kDowngrade, sizeof kDowngrade) == 0 &&
                    (h.serverRandom[31] == 1 || h.serverRandom[31] == 0)) {
                    lastError = 35;
                    return false;
                }
                if (!VTls12Prf::SuiteParameters(chosen, &tls12KeyLength, &h.sha384, &h.ecdsaSuite))
                    return false;
                if (h.sha384) {
                    // Restarts with the 48-byte hash and feeds the ClientHello again. The
                    // ServerHello is added after the switch, so it goes into the new transcript
                    // and is not lost.
                    VTlsTranscript::Start(&h.transcript, 48);
                    VTlsTranscript::Update(&h.transcript, h.clientHello, h.clientHelloLength);
                }
                haveHello = true;
                break;
            }
            case kCertificate:
                if (!haveHello || haveCertificate || haveKeyExchange || h.requested) return false;
                h.certificate.InitFromBytes(body, uint32_t(bodyLength));
                if (h.certificate.Size() != uint32_t(bodyLength)) return false;
                // Parses the copy and not body, so that leaf stays usable once flight has been
                // replaced.
                if (!VTls12Codec::ReadCertificate(h.certificate.Data(), bodyLength, &h.leaf, &h.leafLength))
                    return false;
                haveCertificate = true;
                break;
            case kServerKeyExchange: {
                if (!haveCertificate || haveKeyExchange || h.requested) return false;
                const uint8_t* point = nullptr;
                const uint8_t* signature = nullptr;
                const uint8_t* params = nullptr;
                if (!VTls12Codec::ReadServerKeyExchange(body, bodyLength, &h.curve, &point, &h.pointLength,
                                                        &h.scheme, &signature, &h.signatureLength, &params,
                                                        &h.paramsLength))
                    return false;
                // The accepted length follows from the curve: 1 + 2 * 32 = 65 for P-256 and 1 + 2
                // * 48 = 97 for P-384. Any other curve gives 0 and is refused. This also bounds
                // the copy into h.point, and the leading 4 marks an uncompressed point.
                const int32_t expected = h.curve == 0x0017 ? 65 : h.curve == 0x0018 ? 97 : 0;
                if (expected == 0 || h.pointLength != expected || point[0] != 4) return false;
                // The signature length is a 16-bit field that may reach 65535, so it has to be
                // held to the fixed buffer before the copy. The params are at most 97 + 4 = 101
                // bytes here.
                if (h.signatureLength > kMaxSignature || h.paramsLength > kMaxParams) return false;
                std::memcpy(h.point, point, size_t(h.pointLength));
                std::memcpy(h.signature, signature, size_t(h.signatureLength));
                std::memcpy(h.params, params, size_t(h.paramsLength));
                haveKeyExchange = true;
                break;
            }
            case kCertificateRequest: {
                if (!haveKeyExchange || h.requested) return false;
                const uint8_t* types = nullptr;
                const uint8_t* schemes = nullptr;
                int32_t typeCount = 0, schemeCount = 0;
                if (!VTls12Codec::ReadCertificateRequest(body, bodyLength, &types, &typeCount, &schemes,
                                                         &schemeCount))
                    return false;
                h.requested = true;
                const bool rsaKey = clientPrivateKey.keyType == VTlsPrivateKey::kRsa;
                // The server lists the certificate types it takes. If the one for our key is
                // missing, or there is no client certificate, clientScheme stays 0 and the
                // handshake goes on without client authentication.
                const uint8_t wanted = rsaKey ? kRsaSign : kEcdsaSign;
                bool listed = false;
                for (int32_t i = 0; i < typeCount; ++i) listed = listed || types[i] == wanted;
                if (hasClientCertificate && listed) {
                    h.clientScheme = VTlsPrivateKey::ChooseScheme(clientPrivateKey, schemes, schemeCount);
                    // A server that takes only PKCS#1 v1.5 from RSA clients still gets a signature.
                    for (int32_t i = 0; h.clientScheme == 0 && rsaKey && i < schemeCount; ++i) {
                        const uint8_t hash = schemes[2 * i];
                        // A pair of 04 01 becomes 0x0401; hashes 4, 5 and 6 are SHA-256, SHA-384
                        // and SHA-512. The loop stops at the first match, so the server's order
                        // decides.
                        if (schemes[2 * i + 1] == 1 && hash >= 4 && hash <= 6)
                            h.clientScheme = uint16_t(hash << 8 | 1);
                    }
                }
                break;
            }
            case kServerHelloDone:
                if (!haveKeyExchange || bodyLength != 0) return false;
                done = true;
                // The body is empty, so the message ends after its header. Step 8 signs the flight
                // up to this offset, which leaves out bytes that may follow in the same record.
                h.flightEnd = parsed + 4;
                break;
            default: return false;
            }
            // Hashes the message with its 4-byte header. It must come after the switch, since the
            // ServerHello case may restart the transcript.
            VTlsTranscript::Update(&h.transcript, message, 4 + bodyLength);
            parsed += 4 + bodyLength;
        }
    }

    // 4. Who the server is.
    const int32_t width = h.curve == 0x0018 ? 48 : 32;
    if (!haveHello || !h.leaf || h.pointLength != 2 * width + 1) return false;
    // The pin check and the signature check below run even when insecure is set; that flag skips
    // only the name, the dates and the chain.
    if (!CheckPinnedKey(h.leaf, h.leafLength)) {
        lastError = 90;
        return false;
    }
    {
        // The signature covers the client random, the server random and the params, in that order;
        // for P-256 that is 64 + 69 = 133 bytes. Including both randoms ties the signature to this
        // handshake, so one from another connection does not verify.
        uint8_t signedData[64 + kMaxParams];
        std::memcpy(signedData, h.clientRandom, 32);
        std::memcpy(signedData + 32, h.serverRandom, 32);
        std::memcpy(signedData + 64, h.params, size_t(h.paramsLength));
        // The suite fixes the kind of server key, so the scheme has to agree: 0x0403 goes with an
        // ECDSA suite and 0x0804 with an RSA one.
        if (h.ecdsaSuite != ((h.scheme & 0xFF) == 3 ? 1 : 0)) return false;
        if (!VTls12Codec::VerifyServerKeyExchange(h.scheme, h.leaf, h.leafLength, signedData,
                                                  64 + h.paramsLength, h.signature, h.signatureLength))
            return false;
    }
    if (!insecure) {
        // Without a name there is nothing to match the certificate against, so verification cannot
        // succeed.
        if (nameLength == 0) return false;
        char now[14];
        (void)VTlsUtcNow(now);
        const auto* host = reinterpret_cast<const uint8_t*>(name);
        const auto* nowBytes = reinterpret_cast<const uint8_t*>(now);
        if (!VX509MatchHost(h.leaf, h.leafLength, host, nameLength) ||
            !VX509Certificate::IsValidAt(h.leaf, h.leafLength, nowBytes)) {
            lastError = 60;
            return false;
        }
        const uint8_t* certs[kMaxChain];
        int32_t lengths[kMaxChain];
        int32_t count = -1;
        const bool chainNeeded =
            anchorKeyCount > 0 || anchorCertificates.Count() > 0 || (useSystemStore && pinnedKeys.IsEmpty());
        // When only pins are configured, the matched pin takes the place of the chain. count then
        // stays -1 and the arrays stay unset, which is harmless because each branch below that
        // reads them needs a condition that also sets chainNeeded.
        if (chainNeeded) {
            count = SplitServerChain(h.certificate.Data(), int32_t(h.certificate.Size()), certs, lengths);
            if (count < 1) {
                lastError = 60;
                return false;
            }
        }
        // The anchor keys are 32 bytes each and one that verifies the chain is enough. Passing
        // here does not skip the anchor certificates: with both kinds configured, both checks must
        // succeed.
        if (anchorKeyCount > 0) {
            bool anchored = false;
            for (int32_t k = 0; k < anchorKeyCount && !anchored; ++k)
                anchored = VX509VerifyChainEd25519(certs, lengths, count, anchorKeys.Data() + 32 * k, host,
                                                   nameLength, nowBytes);
            if (!anchored) {
                lastError = 60;
                return false;
            }
        }
        // Stays true when anchor keys or pins alone decided the matter, as they have passed by
        // now. The branches below cover configured certificates, the system store and, last, no
        // source of trust at all, which is a refusal.
        bool trusted = true;
        if (anchorCertificates.Count() > 0) {
            trusted = VX509TrustStore::Verify(&anchorCertificates, certs, lengths, count, host, nameLength,
                                              nowBytes);
        } else if (useSystemStore && anchorKeyCount == 0 && pinnedKeys.IsEmpty()) {
            // Three outcomes: zero is a refusal, a positive value accepts, and a negative one
            // means no verdict, so the trust store below decides. An empty or absent store is a
            // refusal too.
            const int32_t system = VVerifyCertChainWithSystem(certs, lengths, count, name);
            if (system == 0) {
                trusted = false;
            } else if (system < 0) {
                const VX509CertList* store = VX509TrustStore::Instance();
                trusted = store && store->Count() > 0 &&
                          VX509TrustStore::Verify(store, certs, lengths, count, host, nameLength, nowBytes);
            }
        } else if (!useSystemStore && anchorKeyCount == 0 && pinnedKeys.IsEmpty()) {
            trusted = false;
        }
        if (!trusted) {
            lastError = 60;
            return false;
        }
    }

    // 5. Key exchange.
    bool made = false;
    // A random number can be zero or not below the group order and is then no private key. That is
    // very rare, so a few fresh tries are enough.
    for (int32_t attempt = 0; attempt < kKeyAttempts && !made; ++attempt) {
        if (!VRandomBytes(h.privateKey, width)) return false;
        made = width == 32 ? VP256::PublicKeyFromPrivate(h.privateKey, h.publicKey + 1)
                           : VP384::PublicKeyFromPrivate(h.privateKey, h.publicKey + 1);
    }
    if (!made) return false;
    h.publicKey[0] = 4;
    // Both points carry a leading format byte, while the curve functions take bare coordinates,
    // hence the + 1.
    const bool agreed = width == 32 ? VP256::Ecdh(h.privateKey, h.point + 1, h.shared)
                                    : VP384::Ecdh(h.privateKey, h.point + 1, h.shared);
    // Wiped before the result is looked at, so the ephemeral key is gone on success and on failure
    // alike.
    VSecureZero(h.privateKey, sizeof h.privateKey);
    if (!agreed) return false;
    VTls12Prf::MasterSecret(h.sha384, h.shared, width, h.clientRandom, h.serverRandom, h.master);
    VSecureZero(h.shared, sizeof h.shared);
    (void)VTlsKeyLog::Write("CLIENT_RANDOM", h.clientRandom, h.master, VTls12Prf::kMasterSize);
    // Fills the connection's own members, so the keys outlast this function's stack. The server's
    // are needed as soon as its ChangeCipherSpec arrives.
    VTls12Prf::KeyBlock(h.sha384, tls12KeyLength, h.master, h.clientRandom, h.serverRandom, tls12ClientKey,
                        tls12ServerKey, tls12ClientSalt, tls12ServerSalt);

    // 6. The client's Certificate, when asked for.
    VByteBuffer flight;
    VByteBuffer certificateMessage;
    if (h.requested) {
        const uint8_t* certs[kTlsMaxClientCertificates];
        int32_t lengths[kTlsMaxClientCertificates];
        int32_t count = 0;
        int64_t chainBytes = 0;
        if (h.clientScheme != 0) {
            // The size limit keeps the later sums and casts to int32_t from overflowing.
            if (clientChain.Size() > uint32_t(kMaxClientChain)) return false;
            if (!clientChain.IsEmpty()) {
                count = VTlsSplitCertChain(clientChain.Data(), int32_t(clientChain.Size()), certs, lengths,
                                           kTlsMaxClientCertificates);
                if (count < 1) return false;
            }
            for (int32_t i = 0; i < count; ++i) chainBytes += lengths[i];
        }
        // Each certificate costs 3 more bytes for its length: two of 1000 and 900 bytes give a
        // list of 1906 and a message of 1913. With no certificate the list is 0 and the message is
        // just 7 bytes, which is how TLS 1.2 declines a request.
        const int32_t listLength = int32_t(chainBytes) + 3 * count;
        certificateMessage.InitZeroed(uint32_t(listLength + 7));
        if (certificateMessage.Size() != uint32_t(listLength + 7)) return false;
        uint8_t* out = certificateMessage.MutableData();
        out[0] = kCertificate;
        Put24(out + 1, listLength + 3);
        Put24(out + 4, listLength);
        int32_t pos = 7;
        for (int32_t i = 0; i < count; ++i) {
            Put24(out + pos, lengths[i]);
            std::memcpy(out + pos + 3, certs[i], size_t(lengths[i]));
            pos += 3 + lengths[i];
        }
        // Hashed once as a whole message; the split into records below does not affect the
        // transcript.
        VTlsTranscript::Update(&h.transcript, out, listLength + 7);
        for (int32_t sent = 0; sent < listLength + 7; sent += kMaxRecordData) {
            const int32_t piece =
                listLength + 7 - sent < kMaxRecordData ? listLength + 7 - sent : kMaxRecordData;
            if (!AppendRecord(&flight, kHandshake, out + sent, piece)) return false;
        }
    }

    // 7. ClientKeyExchange.
    uint8_t keyExchange[2 * 48 + 1 + 5];
    // The public key is 65 or 97 bytes and the message 5 more, so P-384 needs 102 bytes, exactly
    // the buffer's size.
    const int32_t keyExchangeLength =
        VTls12Codec::WriteClientKeyExchange(h.publicKey, 2 * width + 1, keyExchange, sizeof keyExchange);
    if (keyExchangeLength < 0) return false;
    VTlsTranscript::Update(&h.transcript, keyExchange, keyExchangeLength);
    if (!AppendRecord(&flight, kHandshake, keyExchange, keyExchangeLength)) return false;

    // 8. CertificateVerify over every handshake message so far.
    if (h.clientScheme != 0) {
        const int32_t certificateLength = int32_t(certificateMessage.Size());
        // The signature goes over the raw messages and not over the transcript hash, because its
        // scheme may use a different hash than the suite. This is why the ClientHello and the
        // server's flight were kept.
        const int64_t total =
            int64_t(h.clientHelloLength) + h.flightEnd + certificateLength + keyExchangeLength;
        VByteBuffer content;
        content.InitZeroed(uint32_t(total));
        if (int64_t(content.Size()) != total) return false;
        uint8_t* data = content.MutableData();
        std::memcpy(data, h.clientHello, size_t(h.clientHelloLength));
        std::memcpy(data + h.clientHelloLength, h.flight.Data(), size_t(h.flightEnd));
        if (certificateLength > 0)
            std::memcpy(data + h.clientHelloLength + h.flightEnd, certificateMessage.Data(),
                        size_t(certificateLength));
        // Placed from the end, which gives the right offset whether or not a Certificate precedes
        // it.
        std::memcpy(data + total - keyExchangeLength, keyExchange, size_t(keyExchangeLength));

        uint8_t verify[4 + 4 + kMaxClientSignature];
        int32_t signatureLength = 0;
        bool signedOk = false;
        // Schemes ending in 1 are the PKCS#1 v1.5 fallback picked in the CertificateRequest case
        // and are signed here directly; the others go through VTlsPrivateKey::Sign.
        if (clientPrivateKey.keyType == VTlsPrivateKey::kRsa && (h.clientScheme & 0xFF) == 1) {
            VRsaKey key;
            const uint16_t s = h.clientScheme;
            if ((s == 0x0401 || s == 0x0501 || s == 0x0601) && clientPrivateKey.modulusLength > 0 &&
                clientPrivateKey.modulusLength <= kMaxClientSignature &&
                VTlsPrivateKey::ToRsaKey(clientPrivateKey, &key)) {
                // An RSA signature is as long as the modulus, 256 bytes for 2048 bits. The
                // modulusLength test above keeps it within the space after the 8 header bytes of
                // verify.
                signatureLength = (key.ModulusBits() + 7) / 8;
                signedOk = s == 0x0401   ? VRsa::SignPkcs1Sha256(key, data, int32_t(total), verify + 8)
                           : s == 0x0501 ? VRsa::SignPkcs1Sha384(key, data, int32_t(total), verify + 8)
                                         : VRsa::SignPkcs1Sha512(key, data, int32_t(total), verify + 8);
            }
        } else {
            signedOk = VTlsPrivateKey::Sign(clientPrivateKey, h.clientScheme, data, int32_t(total),
                                            verify + 8, kMaxClientSignature, &signatureLength);
        }
        // Wiped before the result is tested, so a failed signature clears it too.
        content.Wipe();
        if (!signedOk || signatureLength < 1) return false;
        verify[0] = kCertificateVerify;
        // The body holds the scheme, the signature length and the signature: 260 bytes for a
        // 256-byte signature, in a message of 264.
        Put24(verify + 1, signatureLength + 4);
        verify[4] = uint8_t(h.clientScheme >> 8);
        verify[5] = uint8_t(h.clientScheme);
        verify[6] = uint8_t(signatureLength >> 8);
        verify[7] = uint8_t(signatureLength);
        VTlsTranscript::Update(&h.transcript, verify, 8 + signatureLength);
        if (!AppendRecord(&flight, kHandshake, verify, 8 + signatureLength)) return false;
    }

    // 9. ChangeCipherSpec.
    static constexpr uint8_t kChangeBody[1] = {1};
    // ChangeCipherSpec is a record type of its own and not a handshake message, so it is not added
    // to the transcript.
    if (!AppendRecord(&flight, kChangeCipherSpec, kChangeBody, 1)) return false;

    // 10. Our Finished, the first record under the new keys.
    uint8_t hash[48];
    uint8_t verifyData[VTls12Prf::kVerifySize];
    // Covers the messages up to here but not our Finished, which cannot contain its own hash. The
    // transcript is updated and finished again later, so this call must leave it usable.
    VTlsTranscript::Finish(&h.transcript, hash);
    VTls12Prf::VerifyData(h.sha384, h.master, "client finished", hash, h.transcript.hashLength, verifyData);
    uint8_t finished[VTls12Codec::kFinishedSize];
    uint8_t sealed[kFinishedRecord];
    // Sequence number 0, because the count starts anew with the keys that ChangeCipherSpec
    // switches on.
    const bool built = VTls12Codec::WriteFinished(verifyData, finished, sizeof finished) == sizeof finished &&
                       VTls12Record::Seal(tls12ClientKey, tls12KeyLength, tls12ClientSalt, 0, kHandshake,
                                          0x0303, finished, sizeof finished, sealed) == kFinishedRecord;
    VSecureZero(hash, sizeof hash);
    VSecureZero(verifyData, sizeof verifyData);
    if (!built || !AppendRecord(&flight, kHandshake, sealed, kFinishedRecord) || !SendFlight(socket, flight))
        return false;
    // The plain message is added, not the sealed record. The server's Finished covers ours, so
    // leaving this out would make the comparison below fail.
    VTlsTranscript::Update(&h.transcript, finished, sizeof finished);

    // 11. The server's ChangeCipherSpec and Finished, warnings tolerated up to a count.
    int32_t warnings = 0;
    // Counts the server's records under its new keys. It is part of what each record is
    // authenticated with, so it must advance once for every record opened.
    uint64_t sequence = 0;
    bool changed = false;
    for (;;) {
        if (!ReadExact(socket, &recordBuffer, &recordBytes, 5, timeoutMs, &last)) return false;
        const int32_t length = int32_t(recordBuffer.Data()[3]) << 8 | recordBuffer.Data()[4];
        if (length > kMaxTls12Record || length > kMaxFinalRecord) return false;
        if (!ReadExact(socket, &recordBuffer, &recordBytes, 5 + length, timeoutMs, &last)) return false;
        const uint8_t type = recordBuffer.Data()[0];
        const uint8_t* body = recordBuffer.Data() + 5;
        // Until the server's ChangeCipherSpec its records are in the clear, and only warnings are
        // accepted besides it. A handshake message here, such as a session ticket, ends the
        // handshake.
        if (!changed) {
            if (type == kAlert && IsWarningAlert(body, length)) {
                ++warnings;
            } else if (type == kChangeCipherSpec && length == 1 && body[0] == 1) {
                changed = true;
            } else {
                return false;
            }
            DropRecord(5 + length);
        } else if (type == kAlert) {
            // Keeps the plaintext within the alert buffer; the sealed record is never shorter than
            // what it holds.
            if (length > kMaxFinalAlert) return false;
            uint8_t alert[kMaxFinalAlert];
            const int32_t n = VTls12Record::Open(tls12ServerKey, tls12KeyLength, tls12ServerSalt, sequence,
                                                 kAlert, 0x0303, body, length, alert, sizeof alert);
            // Only after Open, since body points into recordBuffer.
            DropRecord(5 + length);
            if (n < 0 || !IsWarningAlert(alert, n)) return false;
            ++warnings;
            ++sequence;
        } else if (type == kHandshake && length == kFinishedRecord) {
            uint8_t opened[kFinishedRecord];
            const int32_t n = VTls12Record::Open(tls12ServerKey, tls12KeyLength, tls12ServerSalt, sequence,
                                                 kHandshake, 0x0303, body, length, opened, sizeof opened);
            DropRecord(5 + length);
            if (n != VTls12Codec::kFinishedSize || opened[0] != kFinished) return false;
            // By now the transcript includes our Finished but not the server's, which is what the
            // server's verify data is computed over.
            VTlsTranscript::Finish(&h.transcript, hash);
            VTls12Prf::VerifyData(h.sha384, h.master, "server finished", hash, h.transcript.hashLength,
                                  verifyData);
            // Compared in constant time, so the duration does not tell how many leading bytes were
            // right.
            const bool equal = VConstTimeEqual(verifyData, opened + 4, VTls12Prf::kVerifySize) != 0;
            VSecureZero(hash, sizeof hash);
            VSecureZero(verifyData, sizeof verifyData);
            if (!equal) return false;
            // Our Finished used write sequence 0, so application data starts at 1. On the read
            // side warnings count too: after one encrypted warning the Finished had sequence 1 and
            // the next record is 2.
            tls12WriteSequence = 1;
            tls12ReadSequence = sequence + 1;
            return true;
        } else {
            return false;
        }
        // Warnings before and after the ChangeCipherSpec share one count: four are tolerated and
        // the fifth ends the handshake, so a server cannot keep the loop going with alerts.
        if (warnings > kMaxWarnings) return false;
    }
}

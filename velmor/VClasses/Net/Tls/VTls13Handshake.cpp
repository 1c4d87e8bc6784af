// The client side of the TLS 1.3 full handshake (RFC 8446), with PSK resumption from a ticket:
// every transcript hash is recomputed from the stored messages, and every step is a plain
// success or failure (the connect operations choose the error number).
#include "Async/VTcpSocket.h"
#include "Net/Tls/VTlsTicket.h"
#include "Base/Memory/VMemory.h"
#include "Base/Platform/VSysClock.h"
#include "Base/Platform/VSysRandom.h"
#include "Crypto/VP256.h"
#include "Crypto/VP384.h"
#include "Crypto/VX25519MlKem768.h"
#include "Net/Tls/VTls13Finished.h"
#include "Net/Tls/VTls13KeySchedule.h"
#include "Net/Tls/VTlsCodec.h"
#include "Net/Tls/VTlsConnection.h"
#include "Net/Tls/VTlsKeyLog.h"
#include "Net/Tls/VTlsRecord.h"
#include "Net/Tls/VTlsTranscript.h"

#include <cstdio>
#include <cstring>

namespace {

// The record counter must stop before this value: both opening and sealing refuse it, so a
// sequence number can't wrap to 0 and repeat a nonce under the same key.
constexpr uint64_t kLastSequence = ~uint64_t(0);
constexpr uint8_t kChangeCipherSpec = 20;
constexpr uint8_t kAlert = 21;
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kApplicationData = 23;
// The one alert description tolerated inside the encrypted flight; any other encrypted alert ends
// the handshake.
constexpr uint8_t kUserCanceled = 90;
// Holds the first ClientHello's ALPN, status_request, PSK modes and pre_shared_key. A ticket that
// can't be written into what is left is simply not offered.
constexpr int32_t kExtensionArea = 4416;
constexpr int32_t kClientHelloRoom = 3077;  // beyond the extra extensions, record header included
// Both the least room WriteCommonHelloExtensions wants before it tries ALPN and the room it hands
// the writer; the retry path sizes its area from it too.
constexpr int32_t kAlpnRoom = 64;
// A random scalar can fall outside the curve's valid range and has to be drawn again; the bound
// ends the loop if the draws keep being refused.
constexpr int32_t kMaxKeyDraws = 8;
// Counts dropped alerts and change_cipher_spec records as well, so a server that sends nothing
// else can't hold the loop forever.
constexpr int32_t kMaxServerHelloRecords = 512;
constexpr int32_t kMaxServerHelloBytes = 65536;
// With the 4 header bytes this comes to 65532 + 4 = 65536, the assembly limit above.
constexpr int32_t kMaxServerHelloBody = 65532;
constexpr int32_t kMaxPlainHandshakeRecord = 16384;
constexpr int32_t kMaxFlightRecords = 4096;
// Equals 16384 doubled six times, so the doubling flight buffer in ProcessServerFlight never grows
// past it and its int32_t sizes can't overflow.
constexpr int32_t kMaxFlight = 1048576;
constexpr int32_t kCertificateRoom = 512;  // beyond the client chain
constexpr int32_t kVerifyRoom = 1024;
constexpr int32_t kVerifyRecordRoom = 1280;
constexpr uint16_t kPreSharedKey = 41;
constexpr uint16_t kSupportedVersions = 43;
constexpr uint16_t kCookie = 44;
// Type of the synthetic message that stands in for the first ClientHello in the transcript after a
// HelloRetryRequest.
constexpr uint8_t kMessageHash = 254;
// The random of a HelloRetryRequest: SHA-256 of "HelloRetryRequest" (RFC 8446 4.1.3).
constexpr uint8_t kHelloRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                           0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                           0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
constexpr uint16_t kKeyShare = 51;
constexpr uint16_t kAlpn = 16;

// The callback runs synchronously and may be unset. The text can sit in a caller's stack buffer
// (the certificate size in Handshake does), so a callback that wants to keep it must copy it.
void Emit(const VTlsConnection* c, int32_t event, const char* text) {
    if (c->progressCallback) c->progressCallback(event, text, c->progressUserData);
}

// The order matters: the old bytes have to be overwritten while the buffer still holds them.
void WipeAndEmpty(VByteBuffer* buffer) {
    buffer->Wipe();
    buffer->Reset();
}

// Replaces a stored message. A length of 0 leaves the field empty and still succeeds, which is how
// an absent CertificateRequest or Certificate is recorded; the size check catches a failed
// allocation. The data must not point into the field itself, because that is wiped first.
bool Keep(VByteBuffer* field, const uint8_t* data, int32_t length) {
    WipeAndEmpty(field);
    if (length <= 0) return true;
    field->InitFromBytes(data, uint32_t(length));
    return field->Size() == uint32_t(length);
}

// Reads the 24-bit length of a handshake header: 00 01 2C gives 300. The caller must have 3 bytes
// available.
uint32_t Be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

// A transcript hash over the given messages in order; empty ones are skipped.
void HashMessages(int32_t hashLength, const VByteBuffer* const* messages, int32_t count, uint8_t* out) {
    VTlsTranscript transcript;
    // The length picks the hash, 32 for SHA-256 and 48 for SHA-384, and out needs room for that
    // many bytes.
    VTlsTranscript::Start(&transcript, hashLength);
    for (int32_t i = 0; i < count; ++i)
        VTlsTranscript::Update(&transcript, messages[i]->Data(), int32_t(messages[i]->Size()));
    VTlsTranscript::Finish(&transcript, out);
    VTlsTranscript::Wipe(&transcript);
}

// Display text for progress event 2 only; nothing is decided from it.
const char* SuiteName(uint16_t suite) {
    switch (suite) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    default: return "(未协商)";
    }
}

// The ALPN and status_request extensions of every ClientHello, written into area: their length.
int32_t WriteCommonHelloExtensions(const VTlsConnection& c, uint8_t* area, int32_t room) {
    int32_t used = 0;
    // The arrays below only borrow the names from the connection, which must stay unchanged until
    // the extension is written.
    if (c.alpnCount > 0 && room >= kAlpnRoom) {
        const char* names[VTlsConnection::kMaxAlpn];
        int32_t lengths[VTlsConnection::kMaxAlpn];
        for (int32_t i = 0; i < c.alpnCount; ++i) {
            names[i] = c.alpnProtocols[i].Data();
            lengths[i] = int32_t(c.alpnProtocols[i].Length());
        }
        const int32_t n = VTlsCodec::WriteAlpnExtension(names, lengths, c.alpnCount, area, kAlpnRoom);
        // A result of 0 or less doesn't fail the hello: used stays put, status_request is written
        // from the same offset, and the hello goes out without ALPN.
        if (n > 0) used += n;
    }
    const int32_t status = VTlsCodec::WriteStatusRequestExtension(area + used, room - used);
    if (status > 0) used += status;
    return used;
}

// Puts the handshake record header in front of the message at record + 5 and sends the record.
bool SendHelloRecord(VTcpSocket* socket, uint8_t* record, int32_t length) {
    // The caller leaves 5 free bytes before the message and checks that the length fits 16 bits. A
    // 517-byte message (0x0205) gets the header 16 03 03 02 05, and 522 bytes are sent; a short
    // send counts as failure.
    record[0] = kHandshake;
    record[1] = 3;
    record[2] = 3;
    record[3] = uint8_t(length >> 8);
    record[4] = uint8_t(length);
    return socket->Send(record, length + 5) == length + 5;
}

}  // namespace

// Runs the steps in a fixed order, since each uses members the previous one filled: key shares,
// ClientHello, ServerHello with at most one retry, the encrypted flight, certificate check, client
// Finished. From SendClientHello on, each failure reports event 8 before returning false; a failed
// key or random draw returns without an event.
bool VTlsConnection::Handshake(const char* name, uint32_t timeoutMs) {
    // One draw is enough here, because X25519 clamps its scalar and so takes any 32 bytes, unlike
    // the P-256 key below.
    if (!VRandomBytes(x25519Private, sizeof x25519Private)) return false;
    bool keyMade = false;
    for (int32_t draw = 0; draw < kMaxKeyDraws && !keyMade; ++draw) {
        if (!VRandomBytes(p256Private, sizeof p256Private)) return false;
        // The point is thrown away: the call serves as the range check on the scalar, and false
        // asks for another draw.
        uint8_t point[64];
        keyMade = VP256::PublicKeyFromPrivate(p256Private, point);
    }
    if (!keyMade || !VRandomBytes(clientRandom, sizeof clientRandom)) return false;

    const char* shownName = name ? name : "";
    // Clears what an earlier attempt may have left. With helloRetried still set, SendClientHello
    // would build the second hello instead of the first.
    tls13Accepted = false;
    helloRetryPending = false;
    helloRetried = false;
    WipeAndEmpty(&helloRetryPrefix);
    WipeAndEmpty(&helloRetryCookie);
    if (!SendClientHello(name, timeoutMs)) {
        Emit(this, 8, "ClientHello 发送失败");
        return false;
    }
    Emit(this, 1, shownName);
    bool hello = ReadServerHello(timeoutMs);
    // ReadServerHello returns false for a HelloRetryRequest too; helloRetryPending is what tells
    // one we can answer from a real failure.
    if (!hello && helloRetryPending) {
        // The server wants a share of another group: one second ClientHello (RFC 8446 4.1.4).
        helloRetryPending = false;
        // Must be set before the two calls: it makes SendClientHello build the P-384 hello, and
        // makes ReadServerHello refuse a second retry request and use the P-384 key.
        helloRetried = true;
        hello = SendClientHello(name, timeoutMs) && ReadServerHello(timeoutMs);
    }
    if (!hello) {
        Emit(this, 8, "ServerHello 接收/解析失败");
        return false;
    }
    // Set as soon as a ServerHello is accepted, so it stays true even if a later step of the
    // handshake fails.
    tls13Accepted = true;
    Emit(this, 2, SuiteName(suite));
    if (!ProcessServerFlight(timeoutMs)) {
        Emit(this, 8, "加密握手段 (EE/Cert/CV/Finished) 接收失败");
        return false;
    }
    Emit(this, 3, negotiatedAlpn.Data() ? negotiatedAlpn.Data() : "");
    char size[48];
    // In a resumed handshake the server sends no Certificate and the field is empty. Otherwise the
    // size shown includes the 4-byte handshake header, which is stored with the message.
    if (serverCertificate.IsEmpty()) std::snprintf(size, sizeof size, "服务器未发送证书");
    else std::snprintf(size, sizeof size, "%d 字节", int(serverCertificate.Size()));
    Emit(this, 4, size);
    // Comes before SendClientFinish so that no client certificate or Finished goes out to a server
    // whose check failed. It is called on resumption too, when there is no certificate message.
    if (!VerifyServerCertificate(name)) {
        Emit(this, 8, "证书链验证失败");
        // The values 90 and 91 survive from the check; any other value is replaced by 60.
        if (lastError != 90 && lastError != 91) lastError = 60;
        return false;
    }
    Emit(this, 5, shownName);
    if (!SendClientFinish()) {
        Emit(this, 8, "Finished 发送失败");
        return false;
    }
    Emit(this, 6, "");
    return true;
}

// Takes the whole message, 4-byte header included. On success it leaves the cookie, transcript
// prefix, suite and group list that the second SendClientHello needs. On failure some of these may
// already be changed, but the caller then leaves helloRetryPending false and they go unused.
bool VTlsConnection::AcceptHelloRetryRequest(const uint8_t* message, int32_t length) {
    const uint8_t* body = message + 4;
    const int32_t bodyLength = length - 4;
    // The body is version (2), random (32), session id length at 34, the id, suite (2) and
    // compression (1). The 38 covers an empty id and is tested first, so body[34] exists. With a
    // 32-byte id the suite sits at 67 and 68, and at least 70 bytes are needed.
    if (bodyLength < 38 || body[0] != 3 || body[1] != 3 || body[34] > 32 || 35 + body[34] + 3 > bodyLength)
        return false;
    const uint16_t chosen = uint16_t(body[35 + body[34]] << 8 | body[36 + body[34]]);
    bool offered = false;
    // The request may only name a suite from our own list; the later ServerHello is held to the
    // same one.
    for (int32_t i = 0; i < suiteCount; ++i) offered = offered || suites[i] == chosen;
    if (!offered) return false;
    const uint8_t* data = nullptr;
    int32_t dataLength = 0;
    // The selected version must be exactly 03 04, TLS 1.3; the legacy version field checked above
    // says 03 03 in either case.
    if (!VTlsCodec::FindServerHelloExtension(body, bodyLength, kSupportedVersions, &data, &dataLength) ||
        dataLength != 2 || data[0] != 3 || data[1] != 4)
        return false;
    // key_share names the group alone; only one we listed and sent no share for may be asked for,
    // and P-384 is the one such group.
    if (!VTlsCodec::FindServerHelloExtension(body, bodyLength, kKeyShare, &data, &dataLength) ||
        dataLength != 2 || (uint16_t(data[0] << 8 | data[1])) != VTlsCodec::kGroupP384)
        return false;
    WipeAndEmpty(&helloRetryCookie);
    if (VTlsCodec::FindServerHelloExtension(body, bodyLength, kCookie, &data, &dataLength)) {
        // The cookie data starts with its own 2-byte length, which must fill the extension
        // exactly: 34 bytes of data must begin 00 20. Fewer than 3 bytes would mean an empty
        // cookie.
        if (dataLength < 3 || (int32_t(data[0]) << 8 | data[1]) != dataLength - 2) return false;
        // The type and length header is rebuilt here, so that SendClientHello can append the
        // stored cookie as a finished extension without parsing it again.
        uint8_t header[4] = {uint8_t(kCookie >> 8), uint8_t(kCookie), uint8_t(dataLength >> 8),
                             uint8_t(dataLength)};
        helloRetryCookie.InitZeroed(uint32_t(dataLength + 4));
        if (helloRetryCookie.Size() != uint32_t(dataLength + 4)) return false;
        std::memcpy(helloRetryCookie.MutableData(), header, 4);
        std::memcpy(helloRetryCookie.MutableData() + 4, data, size_t(dataLength));
    }
    // The transcript restarts from message_hash(ClientHello1) and the request (RFC 8446 4.4.1).
    const int32_t hash = chosen == 0x1302 ? 48 : 32;
    // The first ClientHello must be hashed now, with the hash of the suite just chosen, because
    // the second SendClientHello replaces clientHello.
    uint8_t digest[48];
    const VByteBuffer* const first[1] = {&clientHello};
    HashMessages(hash, first, 1, digest);
    // The layout is a 4-byte header, the digest, then the request itself. With SHA-256 the prefix
    // starts FE 00 00 20, and a 90-byte request makes it 4 + 32 + 90 = 126 bytes.
    helloRetryPrefix.InitZeroed(uint32_t(4 + hash + length));
    if (helloRetryPrefix.Size() != uint32_t(4 + hash + length)) return false;
    uint8_t* prefix = helloRetryPrefix.MutableData();
    prefix[0] = kMessageHash;
    prefix[1] = 0;
    prefix[2] = 0;
    prefix[3] = uint8_t(hash);
    std::memcpy(prefix + 4, digest, size_t(hash));
    std::memcpy(prefix + 4 + hash, message, size_t(length));
    helloRetrySuite = chosen;
    // The groups the first ClientHello listed, for the second to list again.
    helloRetryGroupCount = 0;
    // Whether the hybrid group was listed depends on hybridShareMade as the first hello left it;
    // the retry path doesn't reset that flag. The fixed codes that follow are X25519 and P-256.
    if (hybridShareMade) helloRetryGroups[helloRetryGroupCount++] = VX25519MlKem768::kGroup;
    helloRetryGroups[helloRetryGroupCount++] = 0x001D;
    helloRetryGroups[helloRetryGroupCount++] = 0x0017;
    helloRetryGroups[helloRetryGroupCount++] = VTlsCodec::kGroupP384;
    return true;
}

// Builds and sends the first hello, or the second when helloRetried is set. Either way clientHello
// ends up holding the transcript so far: one message normally, the retry prefix plus the second
// hello after a retry. Later hashing therefore needs no special case for retries.
bool VTlsConnection::SendClientHello(const char* name, uint32_t) {
    if (!socket) return false;
    if (helloRetried) {
        // The second ClientHello: the first's random, suites and names, one P-384 share, the
        // cookie, and no ticket (its binder would have to cover the new transcript).
        bool keyMade = false;
        // As for P-256 in Handshake, the public key call only tests that the scalar is in range.
        for (int32_t draw = 0; draw < kMaxKeyDraws && !keyMade; ++draw) {
            if (!VRandomBytes(p384Private, sizeof p384Private)) return false;
            uint8_t point[96];
            keyMade = VP384::PublicKeyFromPrivate(p384Private, point);
        }
        if (!keyMade) return false;
        // A leftover true would make ReadServerHello look for an accepted ticket that this hello
        // never offered.
        pskOffered = false;
        offeredPskLength = 0;
        VByteBuffer area;
        // The 16 bytes cover status_request, which takes 9 in its usual form (4 of header, 5 of
        // body), so the cookie still fits after it.
        area.InitZeroed(uint32_t(kAlpnRoom + 16 + helloRetryCookie.Size()));
        if (area.IsEmpty()) return false;
        int32_t used = WriteCommonHelloExtensions(*this, area.MutableData(), int32_t(area.Size()));
        if (!helloRetryCookie.IsEmpty()) {
            std::memcpy(area.MutableData() + used, helloRetryCookie.Data(), helloRetryCookie.Size());
            used += int32_t(helloRetryCookie.Size());
        }
        VByteBuffer record;
        // The room counts the 5-byte record header, which is why the builder is given capacity - 5
        // from record + 5.
        const int32_t capacity = used + kClientHelloRoom;
        record.InitZeroed(uint32_t(capacity));
        if (record.Size() != uint32_t(capacity)) return false;
        uint8_t* message = record.MutableData() + 5;
        const int32_t length = VTlsCodec::BuildClientHello13Retry(
            p384Private, clientRandom, message, capacity - 5, name, area.Data(), used, suites, suiteCount,
            helloRetryGroups, helloRetryGroupCount);
        // The record header carries the length in 16 bits.
        if (length <= 0 || length > 0xFFFF) return false;
        // The transcript from here on: the prefix the request left, then this ClientHello.
        const int32_t prefixLength = int32_t(helloRetryPrefix.Size());
        VByteBuffer transcript;
        transcript.InitZeroed(uint32_t(prefixLength + length));
        if (transcript.Size() != uint32_t(prefixLength + length)) return false;
        std::memcpy(transcript.MutableData(), helloRetryPrefix.Data(), size_t(prefixLength));
        std::memcpy(transcript.MutableData() + prefixLength, message, size_t(length));
        // The old hello is wiped before the swap; its hash already lives in the prefix.
        WipeAndEmpty(&clientHello);
        clientHello.Swap(transcript);
        return SendHelloRecord(socket, record.MutableData(), length);
    }
    VByteBuffer extensions;
    extensions.InitZeroed(kExtensionArea);
    if (extensions.Size() != uint32_t(kExtensionArea)) return false;
    uint8_t* area = extensions.MutableData();
    int32_t used = WriteCommonHelloExtensions(*this, area, kExtensionArea);

    pskOffered = false;
    offeredPskLength = 0;
    int32_t pskExtensionLength = 0;
    int32_t binderListOffset = 0;
    {
        // Any miss here (no ticket, an odd secret length, an empty identity, no room) leads to a
        // hello without a ticket, not to a failure. The secret length doubles as the hash length,
        // so only 32 and 48 make sense.
        VTlsTicket ticket;
        if (TakeTicket(&ticket) && (ticket.secretLength == 32 || ticket.secretLength == 48) &&
            !ticket.ticket.IsEmpty()) {
            // psk_dhe_ke: resumption still runs a fresh key exchange, so the key shares are needed
            // with a ticket too.
            static constexpr uint8_t kPskDheKe = 1;
            const int32_t modes =
                VTlsCodec::WritePskModesExtension(&kPskDheKe, 1, area + used, kExtensionArea - used);
            if (modes > 0) {
                const uint8_t* identity = ticket.ticket.Data();
                const int32_t identityLength = int32_t(ticket.ticket.Size());
                // The age is sent in milliseconds with the ticket's ageAdd added modulo 2^32. An
                // age of 5000 with ageAdd 0xFFFFF000 wraps to 0x388 = 904, and the server undoes
                // it by subtracting modulo 2^32.
                const uint32_t age = uint32_t(uint64_t(VSysMonotonicMs()) - ticket.issued) + ticket.ageAdd;
                int32_t binders = 0;
                // Must be written after every other extension in the area: TLS 1.3 requires
                // pre_shared_key to be last, and the binder arithmetic below counts back from the
                // end of the message.
                const int32_t psk = VTlsCodec::WritePreSharedKeyExtension(
                    &identity, &identityLength, &age, 1, int32_t(ticket.secretLength), area + used + modes,
                    kExtensionArea - used - modes, &binders);
                if (psk > 0) {
                    // The modes extension is counted only together with the PSK one; alone it
                    // would offer nothing.
                    used += modes + psk;
                    pskExtensionLength = psk;
                    binderListOffset = binders;
                    pskOffered = true;
                    offeredPskLength = int32_t(ticket.secretLength);
                    // Copied out because the ticket ends with this block, while the secret is
                    // needed for the binder and again in ReadServerHello.
                    std::memcpy(offeredPsk, ticket.secret, ticket.secretLength);
                } else {
                    // used hasn't moved, so these bytes are already outside what is sent; zeroing
                    // just clears the leftovers.
                    std::memset(area + used, 0, size_t(modes));
                }
            }
        }
    }

    // Reset for each first hello, since later steps read both flags to decide which private keys
    // and groups are in play.
    hybridShareMade = false;
    hybridSelected = false;
    uint8_t hybridShare[VX25519MlKem768::kClientShareSize];
    if (offerHybridShare) {
        uint8_t seeds[64];
        // The hybrid share is built on the same X25519 private key as the plain share, plus two
        // 32-byte random seeds for its ML-KEM part. A failure only drops the hybrid share from the
        // hello.
        hybridShareMade =
            VRandomBytes(seeds, sizeof seeds) &&
            VX25519MlKem768::MakeKeyShare(x25519Private, seeds, seeds + 32, hybridShare, mlkemPrivate);
        VSecureZero(seeds, sizeof seeds);
    }

    VByteBuffer record;
    const int32_t capacity = used + kClientHelloRoom;
    record.InitZeroed(uint32_t(capacity));
    if (record.Size() != uint32_t(capacity)) return false;
    uint8_t* message = record.MutableData() + 5;
    // The null pointer tells the builder that there is no hybrid share to offer.
    const int32_t length = VTlsCodec::BuildClientHello13(x25519Private, p256Private, clientRandom, message,
                                                         capacity - 5, name, area, used, suites, suiteCount,
                                                         hybridShareMade ? hybridShare : nullptr);
    extensions.Wipe();
    if (length <= 0 || length > 0xFFFF) return false;

    // The extension closes the message, and binders points just past the 2-byte list length. For a
    // 600-byte hello with a 250-byte extension holding one 32-byte binder, binders is 217, so
    // truncated = 600 - 250 + 217 - 2 = 565. The binder itself goes to 565 + 3 = 568 and ends at
    // 600.
    if (pskOffered) {
        // The binder covers the ClientHello up to the binder list, which closes the message.
        const int32_t truncated = length - pskExtensionLength + binderListOffset - 2;
        if (truncated <= 0 || truncated >= length) return false;
        const bool sha384 = offeredPskLength == 48;
        uint8_t early[48] = {};
        uint8_t binderKey[48] = {};
        uint8_t hash[48] = {};
        uint8_t binder[48] = {};
        // Hashes the finished message minus its binder list. The length fields inside already
        // count the binders, as the binder calculation requires, because the builder wrote them
        // for the whole message.
        VTlsTranscript transcript;
        VTlsTranscript::Start(&transcript, sha384 ? 48 : 32);
        VTlsTranscript::Update(&transcript, message, truncated);
        VTlsTranscript::Finish(&transcript, hash);
        VTlsTranscript::Wipe(&transcript);
        // Early secret, binder key, binder: each step feeds the next, and a failure stops the
        // chain. The hash follows the ticket's secret, since the server hasn't chosen a suite yet.
        const bool ok = sha384 ? VTls13KeySchedule::EarlySecretSha384(offeredPsk, offeredPskLength, early) &&
                                     VTls13KeySchedule::BinderKeySha384(early, binderKey) &&
                                     VTls13KeySchedule::BinderSha384(binderKey, hash, binder)
                               : VTls13KeySchedule::EarlySecretSha256(offeredPsk, offeredPskLength, early) &&
                                     VTls13KeySchedule::BinderKeySha256(early, binderKey) &&
                                     VTls13KeySchedule::BinderSha256(binderKey, hash, binder);
        // Skips the 2-byte list length and the 1-byte binder length. It must happen before Keep
        // below, since the transcript has to contain the hello exactly as sent.
        if (ok) std::memcpy(message + truncated + 3, binder, size_t(offeredPskLength));
        // These wipes come before the failure return, so the secrets are cleared on both outcomes.
        VSecureZero(early, sizeof early);
        VSecureZero(binderKey, sizeof binderKey);
        VSecureZero(hash, sizeof hash);
        VSecureZero(binder, sizeof binder);
        if (!ok) return false;
    }

    if (!Keep(&clientHello, message, length)) return false;
    return SendHelloRecord(socket, record.MutableData(), length);
}

// Collects one ServerHello from plaintext records, then derives the handshake keys and sets suite,
// hashLength and the PSK and hybrid flags. False means failure or a HelloRetryRequest, told apart
// by helloRetryPending. It needs the clientHello that SendClientHello stored.
bool VTlsConnection::ReadServerHello(uint32_t timeoutMs) {
    if (!socket) return false;
    VByteBuffer assembly;
    int32_t assembled = 0;
    int32_t messageLength = -1;
    // messageLength stays -1 until 4 bytes have arrived, so a message whose header itself is split
    // over records is still collected.
    for (int32_t records = 0; messageLength < 0 || assembled < messageLength; ++records) {
        if (records >= kMaxServerHelloRecords) return false;
        if (!ReadExact(socket, &recordBuffer, &recordBytes, 5, timeoutMs, nullptr)) return false;
        const uint8_t type = recordBuffer.Data()[0];
        const int32_t bodyLength = int32_t(recordBuffer.Data()[3]) << 8 | recordBuffer.Data()[4];
        if (bodyLength < 1 || bodyLength > kMaxPlainHandshakeRecord) return false;
        // The count is from the start of the record, header included, so the header stays in the
        // buffer until DropRecord. The body pointer is taken only after this read, because the
        // read may change the buffer.
        if (!ReadExact(socket, &recordBuffer, &recordBytes, 5 + bodyLength, timeoutMs, nullptr)) return false;
        const uint8_t* body = recordBuffer.Data() + 5;
        if (type == kAlert) {
            // Only a warning (level 1) other than close_notify (0) is skipped; a fatal alert or a
            // close ends the wait.
            if (bodyLength != 2 || body[0] != 1 || body[1] == 0) return false;
            DropRecord(5 + bodyLength);
            continue;
        }
        // A compatibility change_cipher_spec may come at any time after our first ClientHello
        // (RFC 8446 5); it is dropped.
        if (type == kChangeCipherSpec && bodyLength == 1 && body[0] == 1 && assembled == 0) {
            DropRecord(5 + bodyLength);
            continue;
        }
        if (type != kHandshake) return false;
        // Can't overflow: at most 65536 bytes are held and one record adds at most 16384.
        const int32_t need = assembled + bodyLength;
        if (need > kMaxServerHelloBytes) return false;
        if (int32_t(assembly.Size()) < need) {
            VByteBuffer grown;
            // The first buffer is 2048 bytes when that is enough; otherwise twice what is needed,
            // so a 3000-byte first piece gets 6000. Twice the need leaves room for further pieces
            // without a copy for each.
            const int32_t size = assembly.IsEmpty() && need <= 2048 ? 2048 : need * 2;
            grown.InitZeroed(uint32_t(size));
            if (grown.Size() != uint32_t(size)) return false;
            if (assembled > 0) std::memcpy(grown.MutableData(), assembly.Data(), size_t(assembled));
            assembly.Swap(grown);
        }
        std::memcpy(assembly.MutableData() + assembled, body, size_t(bodyLength));
        assembled = need;
        DropRecord(5 + bodyLength);
        if (assembled >= 4) {
            const uint8_t* m = assembly.Data();
            const int32_t declared = int32_t(Be24(m + 1));
            // The type and length are checked as soon as the header is in, so a wrong message is
            // refused without waiting for its body.
            if (m[0] != VTlsCodec::kServerHello || declared < 1 || declared > kMaxServerHelloBody)
                return false;
            messageLength = declared + 4;
            // The ServerHello must end its record: the next messages come under the handshake keys.
            if (assembled > messageLength) return false;
        }
    }

    const uint8_t* message = assembly.Data();
    // The random starts at 4 (header) + 2 (version) = 6 and ends at 38, so the length test keeps
    // the comparison inside the message.
    if (messageLength >= 38 && std::memcmp(message + 6, kHelloRetryRandom, sizeof kHelloRetryRandom) == 0) {
        // A HelloRetryRequest: at most one, and only one we can answer.
        helloRetryPending = !helloRetried && AcceptHelloRetryRequest(message, messageLength);
        // False even when the request was accepted: there are no keys yet, and Handshake must send
        // the second hello first.
        return false;
    }
    pskAccepted = false;
    if (pskOffered) {
        const uint8_t* selected = nullptr;
        int32_t selectedLength = 0;
        // The hello offered a single ticket, so index 0 is the only selection that counts as
        // acceptance.
        pskAccepted = VTlsCodec::FindServerHelloExtension(message + 4, messageLength - 4, kPreSharedKey,
                                                          &selected, &selectedLength) &&
                      selectedLength == 2 && selected[0] == 0 && selected[1] == 0;
    }
    uint16_t chosen = 0;
    int32_t hash = 0;
    int32_t keyLength = 0;
    // The null arguments keep a secret out of the derivation: the PSK unless the server took it,
    // the ML-KEM key unless a hybrid share was made, the P-384 key unless there was a retry. After
    // a retry, clientHello already includes the prefix, so the hash comes out right with no extra
    // argument.
    if (!VTls13KeySchedule::DeriveHandshakeSecrets(
            clientHello.Data(), int32_t(clientHello.Size()), message, messageLength, x25519Private,
            p256Private, &chosen, &hash, &keyLength, handshakeSecret, clientHandshakeSecret,
            serverHandshakeSecret, clientHandshakeKey, clientHandshakeIv, serverHandshakeKey,
            serverHandshakeIv, pskAccepted ? offeredPsk : nullptr, pskAccepted ? offeredPskLength : 0,
            hybridShareMade ? mlkemPrivate : nullptr, helloRetried ? p384Private : nullptr))
        return false;
    // After a HelloRetryRequest the ServerHello keeps the suite the request named.
    if (helloRetried && chosen != helloRetrySuite) return false;
    suite = chosen;
    // Only a suite we offered (RFC 8446 section 4.1.3); the owner may have removed some.
    bool offered = false;
    for (int32_t i = 0; i < suiteCount; ++i) offered = offered || suites[i] == chosen;
    if (!offered) return false;
    // The log results are ignored, so a log that can't be written doesn't stop the connection.
    if (VTlsKeyLog::IsEnabled()) {
        (void)VTlsKeyLog::Write("CLIENT_HANDSHAKE_TRAFFIC_SECRET", clientRandom, clientHandshakeSecret, hash);
        (void)VTlsKeyLog::Write("SERVER_HANDSHAKE_TRAFFIC_SECRET", clientRandom, serverHandshakeSecret, hash);
    }
    if (hybridShareMade) {
        const uint8_t* share = nullptr;
        int32_t shareLength = 0;
        // The key_share data begins with the 2-byte group; this records whether the server picked
        // the hybrid one.
        hybridSelected = VTlsCodec::FindServerHelloExtension(message + 4, messageLength - 4, kKeyShare,
                                                             &share, &shareLength) &&
                         shareLength >= 2 && (uint32_t(share[0]) << 8 | share[1]) == VX25519MlKem768::kGroup;
    }
    if (hash != 32 && hash != 48) return false;
    hashLength = hash;
    // A ticket is bound to its hash: a 48-byte secret can't be resumed under a SHA-256 suite such
    // as 0x1301.
    if (pskAccepted && hashLength != offeredPskLength) return false;
    return Keep(&serverHello, message, messageLength);
}

// Works in stages: decrypt records until a complete Finished is in the flight, check the order of
// the messages, check ALPN, verify the Finished, and only then store the messages in the members.
// It needs the suite, keys and hashLength from ReadServerHello.
bool VTlsConnection::ProcessServerFlight(uint32_t timeoutMs) {
    if (!socket) return false;
    WipeAndEmpty(&certificateRequest);
    VByteBuffer plain;
    plain.InitZeroed(kMaxTls13Record);
    if (plain.Size() != uint32_t(kMaxTls13Record)) return false;
    VByteBuffer flight;
    int32_t flightBytes = 0;
    int32_t scanned = 0;  // complete messages before this offset hold no Finished
    bool complete = false;
    bool ok = true;
    for (int32_t records = 0; ok && !complete; ++records) {
        ok = records < kMaxFlightRecords &&
             ReadExact(socket, &recordBuffer, &recordBytes, 5, timeoutMs, nullptr);
        if (!ok) break;
        const uint8_t type = recordBuffer.Data()[0];
        const int32_t bodyLength = int32_t(recordBuffer.Data()[3]) << 8 | recordBuffer.Data()[4];
        // An encrypted record may be longer than a plaintext one, as it also carries the inner
        // type, padding and tag.
        const int32_t limit = type == kApplicationData ? kMaxTls13Record : kMaxPlainHandshakeRecord;
        ok = bodyLength >= 1 && bodyLength <= limit &&
             ReadExact(socket, &recordBuffer, &recordBytes, 5 + bodyLength, timeoutMs, nullptr);
        if (!ok) break;
        const uint8_t* body = recordBuffer.Data() + 5;
        if (type == kChangeCipherSpec) {
            DropRecord(5 + bodyLength);
            continue;
        }
        if (type == kAlert) {
            // A skipped warning sets ok true and reading goes on; a fatal alert or close_notify
            // sets it false, which ends the loop at its next test.
            ok = bodyLength == 2 && body[0] == 1 && body[1] != 0;
            DropRecord(5 + bodyLength);
            continue;
        }
        // From here on handshake messages must be encrypted, so a plaintext handshake record is
        // refused.
        if (type != kApplicationData || handshakeReadSequence == kLastSequence) {
            ok = false;
            break;
        }
        int32_t n = 0;
        uint8_t inner = 0;
        uint8_t* content = plain.MutableData();
        // The whole record is passed, because TLS 1.3 authenticates the 5 header bytes along with
        // the ciphertext. inner receives the real content type, which the outer header hides
        // behind application data.
        ok = VTlsRecord::OpenForSuite(suite, serverHandshakeKey, serverHandshakeIv, handshakeReadSequence,
                                      recordBuffer.Data(), 5 + bodyLength, content, &n, &inner);
        if (!ok) break;
        // Moves once for each record opened, alerts included; the nonce is made from it, so
        // missing one would make the next record fail to open. The record is dropped only now
        // because opening reads from recordBuffer.
        ++handshakeReadSequence;
        DropRecord(5 + bodyLength);
        if (inner == kAlert) {
            // Only the description is compared; the level byte isn't looked at.
            ok = n == 2 && content[1] == kUserCanceled;
        } else if (inner != kHandshake || flightBytes + int64_t(n) > kMaxFlight) {
            ok = false;
        } else if (n > 0) {
            if (int32_t(flight.Size()) < flightBytes + n) {
                // Starts at 16384 and doubles: 20000 bytes need 32768.
                int32_t size = flight.IsEmpty() ? 16384 : int32_t(flight.Size());
                while (size < flightBytes + n) size *= 2;
                VByteBuffer grown;
                grown.InitZeroed(uint32_t(size));
                ok = grown.Size() == uint32_t(size);
                if (ok && flightBytes > 0)
                    std::memcpy(grown.MutableData(), flight.Data(), size_t(flightBytes));
                // The old buffer holds decrypted messages, so it is wiped before the larger one
                // takes its place.
                flight.Wipe();
                flight.Swap(grown);
            }
            if (ok) {
                std::memcpy(flight.MutableData() + flightBytes, content, size_t(n));
                flightBytes += n;
                // Continues from the first message not yet complete. With 100 bytes held and a
                // header announcing 200, it stops and tries the same header again after the next
                // record.
                while (flightBytes - scanned >= 4) {
                    uint8_t messageType = 0;
                    int32_t messageBody = 0;
                    (void)VTlsCodec::ReadHandshakeHeader(flight.Data() + scanned, 4, &messageType,
                                                         &messageBody);
                    if (int64_t(scanned) + 4 + messageBody > flightBytes) break;
                    if (messageType == VTlsCodec::kFinished) {
                        // Bytes after the Finished in the same record stay in the flight and end
                        // up in postHandshake.
                        complete = true;
                        break;
                    }
                    scanned += 4 + messageBody;
                }
            }
        }
        // Clears the whole buffer rather than n bytes, so no decrypted content stays behind
        // between records.
        VSecureZero(content, size_t(kMaxTls13Record));
    }
    plain.Wipe();
    if (!ok || !complete) {
        flight.Wipe();
        return false;
    }

    // Walk the messages in order, each complete (the Finished is known to be).
    struct View {
        // A view borrows its bytes from the flight, so it is valid only until the flight is wiped.
        // Null data means the message hasn't been seen.
        const uint8_t* data = nullptr;
        int32_t length = 0;
    } extensions, request, certificate, verify, finished;
    const uint8_t* bytes = flight.Data();
    int32_t at = 0;
    while (ok && !finished.data) {
        uint8_t type = 0;
        int32_t bodyLength = 0;
        (void)VTlsCodec::ReadHandshakeHeader(bytes + at, 4, &type, &bodyLength);
        const View here{bytes + at, 4 + bodyLength};
        switch (type) {
        case VTlsCodec::kEncryptedExtensions:
            // Allowed once. Since the request and certificate cases demand it, it has to come
            // before both.
            ok = !extensions.data;
            extensions = here;
            break;
        case VTlsCodec::kCertificateRequest:
            // These checks fix the order request, certificate, verify, which is the order the
            // transcript hash below feeds them in.
            ok = extensions.data && !request.data && !certificate.data && !verify.data;
            request = here;
            break;
        case VTlsCodec::kCertificate:
            ok = extensions.data && !certificate.data && !verify.data;
            certificate = here;
            break;
        case VTlsCodec::kCertificateVerify:
            ok = certificate.data && !verify.data;
            verify = here;
            break;
        case VTlsCodec::kFinished:
            // Certificate and CertificateVerify come together or not at all; a resumed handshake
            // has neither. The body must be one hash long, as the check below compares a MAC of
            // that size.
            ok = extensions.data && (certificate.data != nullptr) == (verify.data != nullptr) &&
                 bodyLength == hashLength;
            finished = here;
            break;
        // Another message type passes here but is left out of the hash below, so the Finished
        // check fails if the server's transcript included it.
        default: break;
        }
        at += 4 + bodyLength;
    }

    // The protocol the server chose must be one we offered.
    if (ok && alpnCount > 0 && extensions.length >= 6) {
        const uint8_t* e = extensions.data + 4;
        const int32_t bodyLength = extensions.length - 4;
        int32_t end = 2 + (int32_t(e[0]) << 8 | e[1]);
        // The declared list length is cut to the body, so the walk can't read past the message.
        if (end > bodyLength) end = bodyLength;
        for (int32_t p = 2; ok && end - p >= 4;) {
            const int32_t type = int32_t(e[p]) << 8 | e[p + 1];
            const int32_t size = int32_t(e[p + 2]) << 8 | e[p + 3];
            p += 4;
            if (size > end - p) break;
            if (type == kAlpn) {
                const uint8_t* chosen = nullptr;
                int32_t chosenLength = 0;
                // Demands exactly one name: 2 bytes of list length, 1 of name length, then the
                // name. For h2 that is 00 03 02 68 32, a size of 2 + 3 = 5.
                ok = VTlsCodec::ReadAlpnSelection(e + p, size, &chosen, &chosenLength) && chosenLength >= 1 &&
                     chosenLength <= 255 && size == chosenLength + 3;
                bool known = false;
                for (int32_t i = 0; ok && i < alpnCount && !known; ++i)
                    known = int32_t(alpnProtocols[i].Length()) == chosenLength &&
                            std::memcmp(alpnProtocols[i].Data(), chosen, size_t(chosenLength)) == 0;
                // A name that matches none of the offered ones fails the handshake.
                ok = ok && known;
                if (ok) negotiatedAlpn = VString(reinterpret_cast<const char*>(chosen), chosenLength);
            }
            p += size;
        }
    }

    if (ok) {
        uint8_t hash[48];
        VTlsTranscript transcript;
        VTlsTranscript::Start(&transcript, hashLength);
        VTlsTranscript::Update(&transcript, clientHello.Data(), int32_t(clientHello.Size()));
        VTlsTranscript::Update(&transcript, serverHello.Data(), int32_t(serverHello.Size()));
        // Absent messages go in as length 0. The Finished itself is left out, because its MAC
        // covers only what came before it.
        for (const View* v : {&extensions, &request, &certificate, &verify})
            VTlsTranscript::Update(&transcript, v->data, v->length);
        VTlsTranscript::Finish(&transcript, hash);
        VTlsTranscript::Wipe(&transcript);
        ok = hashLength == 48 ? VTls13Finished::VerifySha384(serverHandshakeSecret, hash, finished.data + 4,
                                                             finished.length - 4)
                              : VTls13Finished::VerifySha256(serverHandshakeSecret, hash, finished.data + 4,
                                                             finished.length - 4);
    }
    // Must run before the flight is wiped, as the views point into it. postHandshake takes what
    // follows the Finished: with 5000 bytes held and at = 4200, that is 800 bytes; with nothing
    // left it becomes empty.
    ok = ok && Keep(&encryptedExtensions, extensions.data, extensions.length) &&
         Keep(&certificateRequest, request.data, request.length) &&
         Keep(&serverCertificate, certificate.data, certificate.length) &&
         Keep(&serverCertificateVerify, verify.data, verify.length) &&
         Keep(&serverFinished, finished.data, finished.length) &&
         Keep(&postHandshake, bytes + at, flightBytes - at);
    flight.Wipe();
    return ok;
}

// Doesn't advance the counter: the caller must do so after each success, or the next record would
// reuse the nonce. out needs room for the data plus the record overhead.
bool VTlsConnection::SealHandshakeRecord(const uint8_t* key, const uint8_t* iv, uint64_t sequence,
                                         uint8_t innerType, const uint8_t* data, int32_t length, uint8_t* out,
                                         int32_t* outLength) const {
    return sequence != kLastSequence &&
           VTlsRecord::SealForSuite(suite, key, iv, sequence, innerType, data, length, out, outLength);
}

// Derives the application keys, prepares each client message and the resumption secret, handles
// early post-handshake data, and sends only after that, so a failure in the preparation leaves
// nothing sent. The client's messages still go out under the handshake keys.
bool VTlsConnection::SendClientFinish() {
    if (!socket || (hashLength != 32 && hashLength != 48)) return false;
    // In transcript order; an absent message is an empty buffer and adds nothing to the hash.
    const VByteBuffer* h1[7] = {&clientHello,        &serverHello,       &encryptedExtensions,
                                &certificateRequest, &serverCertificate, &serverCertificateVerify,
                                &serverFinished};
    uint8_t hash[48] = {};
    // The application secrets cover the transcript up to the server's Finished, so they can be
    // derived before the client's own messages exist.
    HashMessages(hashLength, h1, 7, hash);
    uint8_t master[48] = {};
    uint8_t clientSecret[48] = {};
    uint8_t serverSecret[48] = {};
    bool ok = VTls13KeySchedule::DeriveApplicationSecrets(suite, handshakeSecret, hash, master, clientSecret,
                                                          serverSecret, clientWriteKey, clientWriteIv,
                                                          serverWriteKey, serverWriteIv);
    if (ok) {
        std::memcpy(clientTrafficSecret, clientSecret, size_t(hashLength));
        std::memcpy(serverTrafficSecret, serverSecret, size_t(hashLength));
        if (VTlsKeyLog::IsEnabled()) {
            const int32_t n = suite == 0x1302 ? 48 : 32;
            (void)VTlsKeyLog::Write("CLIENT_TRAFFIC_SECRET_0", clientRandom, clientSecret, n);
            (void)VTlsKeyLog::Write("SERVER_TRAFFIC_SECRET_0", clientRandom, serverSecret, n);
        }
    }
    VSecureZero(clientSecret, sizeof clientSecret);
    VSecureZero(serverSecret, sizeof serverSecret);

    // The client's Certificate (and CertificateVerify) when the server asked for one.
    VByteBuffer certificateMessage;
    // Stays empty unless a signature is made; the hashes and the sending below then pass over it.
    VByteBuffer verifyMessage;
    if (ok && !certificateRequest.IsEmpty()) {
        const uint8_t* context = nullptr;
        int32_t contextLength = 0;
        const uint8_t* schemes = nullptr;
        int32_t schemeCount = 0;
        ok = certificateRequest.Size() >= 4 &&
             VTlsCodec::ReadCertificateRequest13(certificateRequest.Data() + 4,
                                                 int32_t(certificateRequest.Size()) - 4, &context,
                                                 &contextLength, &schemes, &schemeCount);
        // A scheme of 0 (no client certificate, or none chosen for the server's list) leads to the
        // empty Certificate below instead of a failure.
        const uint16_t scheme = ok && hasClientCertificate
                                    ? VTlsPrivateKey::ChooseScheme(clientPrivateKey, schemes, schemeCount)
                                    : 0;
        const int32_t certificateRoom = int32_t(clientChain.Size()) + kCertificateRoom;
        if (ok) {
            certificateMessage.InitZeroed(uint32_t(certificateRoom));
            ok = certificateMessage.Size() == uint32_t(certificateRoom);
        }
        if (ok && scheme != 0) {
            const uint8_t* certificates[kTlsMaxClientCertificates];
            int32_t lengths[kTlsMaxClientCertificates];
            const int32_t count = VTlsSplitCertChain(clientChain.Data(), int32_t(clientChain.Size()),
                                                     certificates, lengths, kTlsMaxClientCertificates);
            ok = count > 0;
            // What the CertificateVerify signs includes the Certificate message itself.
            const int32_t built =
                ok ? VTlsBuildCertificateMessage(context, contextLength, certificates, lengths, count,
                                                 certificateMessage.MutableData(), certificateRoom)
                   : -1;
            ok = built > 0;
            if (ok) {
                certificateMessage.Truncate(uint32_t(built));
                // The signature covers the Certificate message, so that is built once just for
                // this hash and then built again together with the CertificateVerify. Both builds
                // must give the same bytes, hence the same context, certificates and lengths.
                const VByteBuffer* signedOver[8] = {h1[0], h1[1], h1[2], h1[3],
                                                    h1[4], h1[5], h1[6], &certificateMessage};
                uint8_t verifyHash[48] = {};
                HashMessages(hashLength, signedOver, 8, verifyHash);
                // Truncate cut the buffer to the first build; this gives it the full room again.
                certificateMessage.InitZeroed(uint32_t(certificateRoom));
                verifyMessage.InitZeroed(kVerifyRoom);
                int32_t certificateLength = 0;
                int32_t verifyLength = 0;
                ok = certificateMessage.Size() == uint32_t(certificateRoom) &&
                     verifyMessage.Size() == uint32_t(kVerifyRoom) &&
                     VTlsBuildClientAuthMessages(
                         context, contextLength, certificates, lengths, count, clientPrivateKey, scheme,
                         verifyHash, hashLength, certificateMessage.MutableData(), certificateRoom,
                         &certificateLength, verifyMessage.MutableData(), kVerifyRoom, &verifyLength);
                if (ok) {
                    certificateMessage.Truncate(uint32_t(certificateLength));
                    verifyMessage.Truncate(uint32_t(verifyLength));
                }
            }
        } else if (ok) {
            // TLS 1.3 still wants an answer to the request: a Certificate with no entries that
            // repeats the request's context. No CertificateVerify follows, since there is nothing
            // to sign with.
            const int32_t built =
                VTlsBuildCertificateMessage(context, contextLength, nullptr, nullptr, 0,
                                            certificateMessage.MutableData(), certificateRoom);
            ok = built > 0;
            if (ok) certificateMessage.Truncate(uint32_t(built));
        }
    }

    // The client Finished, then the resumption master secret over the whole transcript.
    uint8_t finished[4 + 48] = {VTlsCodec::kFinished, 0, 0, uint8_t(hashLength)};
    VByteBuffer finishedMessage;
    if (ok) {
        // The Finished covers everything before it, the client's own Certificate and
        // CertificateVerify included.
        const VByteBuffer* all[9] = {
            h1[0], h1[1], h1[2], h1[3], h1[4], h1[5], h1[6], &certificateMessage, &verifyMessage};
        HashMessages(hashLength, all, 9, hash);
        ok = hashLength == 48 ? VTls13Finished::ComputeSha384(clientHandshakeSecret, hash, finished + 4)
                              : VTls13Finished::ComputeSha256(clientHandshakeSecret, hash, finished + 4);
    }
    if (ok) {
        // 4 + 32 = 36 bytes with SHA-256 and 52 with SHA-384; the array has room for the larger.
        finishedMessage.InitFromBytes(finished, uint32_t(4 + hashLength));
        ok = finishedMessage.Size() == uint32_t(4 + hashLength);
    }
    if (ok) {
        const VByteBuffer* all[10] = {h1[0],          h1[1],           h1[2], h1[3],
                                      h1[4],          h1[5],           h1[6], &certificateMessage,
                                      &verifyMessage, &finishedMessage};
        HashMessages(hashLength, all, 10, hash);
        // A failure here doesn't touch ok: the connection goes on and only the resumption secret
        // is marked as missing. It is derived before the post-handshake messages are taken,
        // because a ticket's PSK comes from this secret.
        hasResumptionSecret =
            hashLength == 48
                ? VTls13KeySchedule::ResumptionMasterSecretSha384(master, hash, resumptionSecret)
                : VTls13KeySchedule::ResumptionMasterSecretSha256(master, hash, resumptionSecret);
    }
    VSecureZero(master, sizeof master);
    VSecureZero(hash, sizeof hash);

    // Messages the server sent after its Finished (tickets, usually) came with the flight.
    if (ok && !postHandshake.IsEmpty()) ok = TakePostHandshake(nullptr, 0) == 0;

    VByteBuffer record;
    if (ok) {
        record.InitZeroed(uint32_t(kMaxTls13Record));
        ok = record.Size() == uint32_t(kMaxTls13Record);
    }
    // Seals into the one shared record buffer, which must be allocated already, and sends at once.
    // The counter moves before the send, so a sealed sequence number isn't used twice even if the
    // send fails.
    auto sendSealed = [&](const uint8_t* data, int32_t length) {
        int32_t sealed = 0;
        if (!SealHandshakeRecord(clientHandshakeKey, clientHandshakeIv, handshakeWriteSequence, kHandshake,
                                 data, length, record.MutableData(), &sealed))
            return false;
        ++handshakeWriteSequence;
        return socket->Send(record.Data(), sealed) == sealed;
    };
    // A long chain is split at the 16384-byte record limit: 40000 bytes go out as 16384, 16384 and
    // 7232.
    for (int32_t at = 0; ok && at < int32_t(certificateMessage.Size());) {
        const int32_t left = int32_t(certificateMessage.Size()) - at;
        const int32_t piece = left < kMaxPlainHandshakeRecord ? left : kMaxPlainHandshakeRecord;
        ok = sendSealed(certificateMessage.Data() + at, piece);
        at += piece;
    }
    if (ok && !verifyMessage.IsEmpty())
        ok = int32_t(verifyMessage.Size()) + VTlsRecord::kOverhead <= kVerifyRecordRoom &&
             sendSealed(verifyMessage.Data(), int32_t(verifyMessage.Size()));
    // Goes last: it authenticates the Certificate and CertificateVerify sent just before it, and
    // ends the client's side of the handshake.
    ok = ok && sendSealed(finished, 4 + hashLength);
    // These wipes sit after the sends and run on failure too, because the steps above set ok
    // instead of returning.
    VSecureZero(finished, sizeof finished);
    finishedMessage.Wipe();
    verifyMessage.Wipe();
    record.Wipe();
    return ok;
}

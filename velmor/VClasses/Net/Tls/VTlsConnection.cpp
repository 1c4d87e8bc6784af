/*
 * Moves application data over a TLS connection once its handshake is done, and holds the settings,
 * secrets and teardown around it. Incoming bytes collect in recordBuffer, are decrypted into
 * plaintext and go to the caller, with any rest kept for the next Read; TLS 1.3 handshake records
 * go to the ticket and key update handlers instead. Outgoing data is cut into records, sealed and
 * sent. Both directions count records in sequence numbers, which restart when a key update
 * replaces the keys. Suites, ALPN names, client certificate and anchors are left alone by Reset,
 * so they survive a second handshake attempt.
 */
#include "Net/Tls/VTlsConnection.h"

#include "Async/VTcpSocket.h"
#include "Net/Tls/VTlsTicket.h"
#include "Net/Tls/VTlsTicketCache.h"
#include "Base/Platform/VSysClock.h"
#include "Crypto/VSha256.h"
#include "Net/Tls/VTls12Record.h"
#include "Net/Tls/VTls13KeySchedule.h"
#include "Net/Tls/VTlsCodec.h"
#include "Net/Tls/VTlsKeyLog.h"
#include "Net/Tls/VTlsRecord.h"
#include "Net/Tls/VX509Certificate.h"

#include <cstring>

namespace {

// Readers and writers refuse to go on once a sequence number reaches this value, so the increment
// cannot wrap to 0 and repeat a nonce under the same key.
constexpr uint64_t kLastSequence = ~uint64_t(0);
// These constants belong to three separate number spaces: 21 to 23 are record content types, 4 and
// 24 are handshake message types, 0 and 90 are alert descriptions.
constexpr uint8_t kAlert = 21;
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kApplicationData = 23;
constexpr uint8_t kNewSessionTicket = 4;
constexpr uint8_t kKeyUpdate = 24;
constexpr uint8_t kCloseNotify = 0;
constexpr uint8_t kUserCanceled = 90;
constexpr int32_t kTicketNameDigest = 8;  // digest bytes of the trust settings in a ticket name

bool Seal13(uint16_t suite, const uint8_t* key, const uint8_t* iv, uint64_t sequence, uint8_t type,
            const uint8_t* data, int32_t length, uint8_t* record, int32_t* recordLength) {
    return VTlsRecord::SealForSuite(suite, key, iv, sequence, type, data, length, record, recordLength);
}

// The content type comes out of the decrypted record through *type, because TLS 1.3 hides it
// inside the encryption; the TLS 1.2 path reads it from the record header instead.
bool Open13(uint16_t suite, const uint8_t* key, const uint8_t* iv, uint64_t sequence, const uint8_t* record,
            int32_t recordLength, uint8_t* content, int32_t* contentLength, uint8_t* type) {
    return VTlsRecord::OpenForSuite(suite, key, iv, sequence, record, recordLength, content, contentLength,
                                    type);
}

// A zeroed buffer of exactly n bytes in place of *buffer; false (buffer unchanged) without memory.
bool ReplaceZeroed(VByteBuffer* buffer, uint32_t n) {
    // The new buffer is filled before the old one is touched, so a failed allocation loses
    // nothing. The old bytes are wiped before the swap because they may be decrypted data.
    VByteBuffer fresh;
    fresh.InitZeroed(n);
    if (fresh.Size() != n) return false;
    buffer->Wipe();
    buffer->Swap(fresh);
    return true;
}

// For buffers whose size carries meaning: postHandshake, for one, counts as holding part of a
// message whenever it is not empty, so zeroing its bytes would not be enough.
void WipeAndEmpty(VByteBuffer* buffer) {
    buffer->Wipe();
    buffer->Reset();
}

// A short send counts as a failure, since a record cut off in the middle leaves the peer unable to
// find the next one.
bool SendWhole(VTcpSocket* socket, const uint8_t* data, int32_t length) {
    return socket->Send(data, length) == length;
}

}  // namespace

VTlsConnection::VTlsConnection(VEventLoop* eventLoop) : loop(eventLoop) {}

// Close comes first because its closing alert still needs the write keys. The wipes after it cover
// what Close leaves in place, such as the client's private key and the stored handshake messages.
VTlsConnection::~VTlsConnection() {
    Close();
    clientPrivateKey.Wipe();
    ZeroSecrets();
    encryptedExtensions.Wipe();
    serverCertificate.Wipe();
    serverCertificateVerify.Wipe();
    serverFinished.Wipe();
    postHandshake.Wipe();
    plaintext.Wipe();
    recordBuffer.Wipe();
}

// Keeps the caller's order of preference, drops values outside 0x1301 to 0x1303 and repeats, and
// stops at kMaxSuites. For example 0x1302, 0xC02F, 0x1302, 0x1301 becomes 0x1302, 0x1301. The list
// is built aside, so when nothing usable remains the call fails and the earlier suites stay in
// force.
bool VTlsConnection::SetCipherSuites(const uint16_t* values, int32_t count) {
    if (!values || count <= 0) return false;
    uint16_t kept[kMaxSuites];
    int32_t n = 0;
    for (int32_t i = 0; i < count && n < kMaxSuites; ++i) {
        const uint16_t v = values[i];
        if (v < 0x1301 || v > 0x1303) continue;
        bool seen = false;
        for (int32_t k = 0; k < n; ++k) seen = seen || kept[k] == v;
        if (!seen) kept[n++] = v;
    }
    if (n == 0) return false;
    for (int32_t k = 0; k < n; ++k) suites[k] = kept[k];
    suiteCount = n;
    return true;
}

// Replaces the whole list; null names or a count of 0 leave it empty. Null entries are skipped but
// still use up one of the kMaxAlpn places looked at. The earlier negotiated name is cleared too,
// as it came from the old list.
void VTlsConnection::SetAlpnProtocols(const char* const* names, int32_t count) {
    alpnCount = 0;
    negotiatedAlpn = "";
    if (!names || count <= 0) return;
    const int32_t n = count < kMaxAlpn ? count : kMaxAlpn;
    for (int32_t i = 0; i < n; ++i)
        if (names[i]) alpnProtocols[alpnCount++] = names[i];
}

// The chain is ordered into a local buffer first, so a chain that does not fit the key leaves the
// previous certificate and key untouched.
bool VTlsConnection::SetClientCertificate(const uint8_t* chain, int32_t length, const VTlsPrivateKey& key) {
    if (!chain || length <= 0 || key.keyType == VTlsPrivateKey::kNone) return false;
    VByteBuffer ordered;
    if (!VTlsOrderClientChain(chain, length, key, &ordered)) return false;
    clientChain.Wipe();
    clientChain.Swap(ordered);
    clientPrivateKey.CopyFrom(key);
    hasClientCertificate = true;
    return true;
}

// Accepts three forms, tried in turn: a PEM bundle, a single binary certificate, and an Ed25519
// public key. Certificates go to anchorCertificates, bare keys to anchorKeys as 32 bytes each.
bool VTlsConnection::AddTrustAnchor(const uint8_t* data, int32_t length) {
    if (!data || length <= 0) return false;
    // The marker is looked for at the first kPemScan offsets, so some text may precede it. Once it
    // is found the data is treated as PEM for good: a bundle that adds nothing fails here and is
    // not tried as binary.
    for (int32_t i = 0; i < kPemScan && i + 10 <= length; ++i) {
        if (std::memcmp(data + i, "-----BEGIN", 10) != 0) continue;
        int32_t added = 0;
        (void)VX509ParsePemBundle(&anchorCertificates, data, length, &added);
        return added > 0;
    }
    VX509Certificate record;
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    if (VX509Certificate::Parse(data, length, &record) && anchorCertificates.Add(record)) return true;

    uint8_t key[32];
    bool found = VX509Certificate::ReadEd25519Key(data, length, key);
    static constexpr uint8_t kEd25519Oid[5] = {0x06, 0x03, 0x2B, 0x65, 0x70};
    static constexpr uint8_t kKeyBits[3] = {0x03, 0x21, 0x00};
    // Fallback search when the key reader finds nothing: the algorithm identifier, then kKeyBits
    // starting at most 32 bytes after the identifier's first byte, then the key. The bound of 40
    // is 5 + 3 + 32, the shortest such run, and 35 below is 3 + 32, so neither comparison nor copy
    // reads past length.
    for (int32_t i = 0; !found && i + 40 <= length; ++i) {
        if (std::memcmp(data + i, kEd25519Oid, 5) != 0) continue;
        for (int32_t j = i + 5; j <= i + 32 && j + 35 <= length; ++j) {
            if (std::memcmp(data + j, kKeyBits, 3) != 0) continue;
            std::memcpy(key, data + j + 3, 32);
            found = true;
            break;
        }
    }
    if (!found) return false;
    // A key that is already held counts as success and takes no second place.
    for (int32_t k = 0; k < anchorKeyCount; ++k)
        if (std::memcmp(anchorKeys.Data() + k * 32, key, 32) == 0) return true;
    // Room is made for twice the keys needed. The first key allocates 64 bytes, enough for two;
    // the third needs 96, which exceeds 64, and so allocates 192, enough for six. anchorKeyCount,
    // not the buffer's size, tells how many are valid.
    if (uint32_t(anchorKeyCount + 1) * 32 > anchorKeys.Size()) {
        VByteBuffer grown;
        grown.InitZeroed(uint32_t(anchorKeyCount + 1) * 64);
        if (grown.Size() != uint32_t(anchorKeyCount + 1) * 64) return false;
        if (anchorKeyCount > 0)
            std::memcpy(grown.MutableData(), anchorKeys.Data(), size_t(anchorKeyCount) * 32);
        anchorKeys.Swap(grown);
    }
    std::memcpy(anchorKeys.MutableData() + anchorKeyCount * 32, key, 32);
    ++anchorKeyCount;
    return true;
}

// Wipes the fixed-size key material of both protocol versions. It runs from Reset, Close and the
// destructor, so a new secret field has to be added here to be covered by all three. The client's
// private key is left out because it is a setting that a retry needs again.
void VTlsConnection::ZeroSecrets() {
    VSecureZero(resumptionSecret, sizeof resumptionSecret);
    VSecureZero(offeredPsk, sizeof offeredPsk);
    VSecureZero(x25519Private, sizeof x25519Private);
    VSecureZero(p256Private, sizeof p256Private);
    VSecureZero(p384Private, sizeof p384Private);
    VSecureZero(mlkemPrivate, sizeof mlkemPrivate);
    VSecureZero(clientHandshakeKey, sizeof clientHandshakeKey);
    VSecureZero(clientHandshakeIv, sizeof clientHandshakeIv);
    VSecureZero(serverHandshakeKey, sizeof serverHandshakeKey);
    VSecureZero(serverHandshakeIv, sizeof serverHandshakeIv);
    VSecureZero(clientHandshakeSecret, sizeof clientHandshakeSecret);
    VSecureZero(serverHandshakeSecret, sizeof serverHandshakeSecret);
    VSecureZero(handshakeSecret, sizeof handshakeSecret);
    VSecureZero(clientTrafficSecret, sizeof clientTrafficSecret);
    VSecureZero(serverTrafficSecret, sizeof serverTrafficSecret);
    VSecureZero(clientWriteKey, sizeof clientWriteKey);
    VSecureZero(clientWriteIv, sizeof clientWriteIv);
    VSecureZero(serverWriteKey, sizeof serverWriteKey);
    VSecureZero(serverWriteIv, sizeof serverWriteIv);
    VSecureZero(tls12ClientKey, sizeof tls12ClientKey);
    VSecureZero(tls12ServerKey, sizeof tls12ServerKey);
    VSecureZero(tls12ClientSalt, sizeof tls12ClientSalt);
    VSecureZero(tls12ServerSalt, sizeof tls12ServerSalt);
}

// Clears what one handshake attempt left behind, so that ConnectWithSni can retry with TLS 1.2 on
// a new socket without mixing in old bytes or keys. It leaves lastError alone, which FailHandshake
// relies on, as it sets the number before calling this. The socket is also not touched; callers
// destroy it first.
void VTlsConnection::Reset() {
    ocspStatus = -1;
    hasResumptionSecret = false;
    ticketStored = false;
    pskOffered = false;
    pskAccepted = false;
    offeredPskLength = 0;
    ZeroSecrets();
    recordBuffer.Wipe();
    recordBytes = 0;
    WipeAndEmpty(&encryptedExtensions);
    WipeAndEmpty(&serverCertificate);
    WipeAndEmpty(&serverCertificateVerify);
    WipeAndEmpty(&serverFinished);
    WipeAndEmpty(&postHandshake);
    plaintext.Wipe();
    plaintextPos = 0;
    plaintextLength = 0;
    handshakeWriteSequence = 0;
    handshakeReadSequence = 0;
    writeSequence = 0;
    readSequence = 0;
}

// May be called more than once: the first call deletes the socket, so later ones just wipe again.
// Setting closed also makes MayConnect refuse this object from then on.
void VTlsConnection::Close() {
    const bool wasClosed = closed;
    closed = true;
    if (socket) {
        // The peer is told of the end when a handshake was completed and the connection was not
        // already marked closed. An alert received in ReadRecords sets closed, so no alert is sent
        // in reply to it. This must come before the socket is closed and the keys are wiped. The
        // result is ignored, as teardown goes on either way.
        if (established && !wasClosed) {
            static constexpr uint8_t kCloseAlert[2] = {1, kCloseNotify};
            if (usingTls12) {
                if (tls12WriteSequence != kLastSequence) {
                    uint8_t record[5 + 2 + VTls12Record::kOverhead];
                    const int32_t n =
                        VTls12Record::Seal(tls12ClientKey, tls12KeyLength, tls12ClientSalt,
                                           tls12WriteSequence, kAlert, 0x0303, kCloseAlert, 2, record + 5);
                    if (n > 0) {
                        ++tls12WriteSequence;
                        record[0] = kAlert;
                        record[1] = 3;
                        record[2] = 3;
                        record[3] = uint8_t(n >> 8);
                        record[4] = uint8_t(n);
                        (void)socket->Write(record, 5 + n);
                    }
                }
            } else {
                (void)SendSealed13(kAlert, kCloseAlert, 2, false);
            }
        }
        socket->Close();
        delete socket;
        socket = nullptr;
    }
    ZeroSecrets();
    WipeAndEmpty(&postHandshake);
    plaintext.Wipe();
    plaintextPos = 0;
    plaintextLength = 0;
    recordBuffer.Wipe();
    recordBytes = 0;
}

// Fills *buffer until *held reaches wanted. More may arrive than was asked for; the surplus stays
// in the buffer as the start of the next record, so *held can end above wanted, and a call whose
// bytes are already held does not touch the socket. On a failed receive *lastResult gets the
// socket's result; on bad arguments or lack of memory it stays 0.
bool VTlsConnection::ReadExact(VTcpSocket* from, VByteBuffer* buffer, int32_t* held, int32_t wanted,
                               uint32_t timeoutMs, int32_t* lastResult) {
    if (lastResult) *lastResult = 0;
    if (!from || !buffer || !held || *held < 0 || wanted < 0) return false;
    while (*held < wanted) {
        // Room for a full chunk beyond the held bytes is required, because Recv below is allowed
        // to write kRecvChunk bytes at that place.
        const int64_t need = wanted > int64_t(*held) + kRecvChunk ? wanted : int64_t(*held) + kRecvChunk;
        if (int64_t(buffer->Size()) < need) {
            // Sizes start at 4096 and double until they fit: a need of 5000 in an empty buffer
            // gives 8192. The sum is done in 64 bits so that doubling cannot overflow.
            int64_t size = buffer->Size() == 0 ? 4096 : int64_t(buffer->Size()) * 2;
            while (size < need) size *= 2;
            VByteBuffer grown;
            grown.InitZeroed(uint32_t(size));
            if (int64_t(grown.Size()) != size) return false;
            if (*held > 0) std::memcpy(grown.MutableData(), buffer->Data(), size_t(*held));
            buffer->Wipe();
            buffer->Swap(grown);
        }
        const int32_t got = from->Recv(buffer->MutableData() + *held, kRecvChunk, timeoutMs);
        if (got < 1) {
            if (lastResult) *lastResult = got;
            return false;
        }
        *held += got;
    }
    return true;
}

// Moves the bytes behind the first record to the front: with 300 held and a record of 120, the
// last 180 move to offset 0. The ranges can overlap, hence memmove. Pointers into recordBuffer
// show other data afterwards, while decrypted content in plaintext is unaffected.
void VTlsConnection::DropRecord(int32_t length) {
    uint8_t* bytes = recordBuffer.MutableData();
    std::memmove(bytes, bytes + length, size_t(recordBytes - length));
    recordBytes -= length;
}

// Hands over the start of freshly decrypted data and remembers the rest. With length 25 and
// capacity 10 it returns 10 and leaves plaintextPos at 10 and plaintextLength at 25; two further
// Reads of that capacity return 10 and 5, and the last sets both back to 0. An empty record
// returns 0 and changes nothing.
int32_t VTlsConnection::Deliver(uint8_t* buffer, int32_t capacity, int32_t length) {
    if (length == 0) return 0;
    plaintextLength = length;
    const int32_t n = capacity < length ? capacity : length;
    std::memcpy(buffer, plaintext.Data(), size_t(n));
    plaintextPos = n;
    if (n == length) plaintextPos = plaintextLength = 0;
    return n;
}

// Returns the number of bytes copied, 0 when the peer closed properly, or a negative value on
// failure. Leftover plaintext is served first and without touching the socket, so one call does
// not join two records, and a new record cannot overwrite bytes that were not yet read.
int32_t VTlsConnection::Read(uint8_t* buffer, int32_t capacity, uint32_t timeoutMs) {
    if (!buffer || capacity <= 0 || !established || !socket || closed) return -1;
    const int32_t unread = plaintextLength - plaintextPos;
    if (unread > 0) {
        const int32_t n = capacity < unread ? capacity : unread;
        std::memcpy(buffer, plaintext.Data() + plaintextPos, size_t(n));
        plaintextPos += n;
        if (plaintextPos == plaintextLength) plaintextPos = plaintextLength = 0;
        return n;
    }
    return ReadRecords(buffer, capacity, timeoutMs);
}

// Loops over records until one yields application data, the stream ends or something fails.
// Records without data for the caller, such as tickets, key updates and empty ones, are consumed
// along the way; timeoutMs is passed anew to each receive.
int32_t VTlsConnection::ReadRecords(uint8_t* buffer, int32_t capacity, uint32_t timeoutMs) {
    for (;;) {
        int32_t last = 0;
        // A bare end of the TCP stream gives 0 here and is turned into -1. The result 0 is
        // reserved for a close_notify alert, so that a caller can tell a finished stream from a
        // truncated one.
        if (!ReadExact(socket, &recordBuffer, &recordBytes, 5, timeoutMs, &last)) return last < 0 ? last : -1;
        const uint8_t* header = recordBuffer.Data();
        // The body length is big-endian: bytes 1 and 2 give 258. It is checked against the
        // protocol's limit before anything is allocated or awaited for it.
        const int32_t bodyLength = int32_t(header[3]) << 8 | header[4];
        if (bodyLength < 1 || bodyLength > (usingTls12 ? kMaxTls12Record : kMaxTls13Record)) return -1;
        const int32_t total = 5 + bodyLength;
        if (!ReadExact(socket, &recordBuffer, &recordBytes, total, timeoutMs, &last))
            return last < 0 ? last : -1;
        // The encrypted body is longer than its content, so bodyLength is enough room. The buffer
        // grows when needed but does not shrink.
        if (plaintext.Size() < uint32_t(bodyLength) && !ReplaceZeroed(&plaintext, uint32_t(bodyLength)))
            return -1;

        // Fetched again instead of reusing header, since the second ReadExact may have swapped
        // recordBuffer for a larger one.
        const uint8_t* record = recordBuffer.Data();
        uint8_t* content = plaintext.MutableData();
        if (usingTls12) {
            if (tls12ReadSequence == kLastSequence) return -1;
            const uint8_t type = record[0];
            const int32_t n =
                VTls12Record::Open(tls12ServerKey, tls12KeyLength, tls12ServerSalt, tls12ReadSequence, type,
                                   0x0303, record + 5, bodyLength, content, int32_t(plaintext.Size()));
            DropRecord(total);
            if (n < 0) return -1;
            ++tls12ReadSequence;
            if (type == kAlert) {
                // Warnings, level 1, other than close_notify are skipped. Any other alert ends the
                // connection: a level 1 close_notify gives 0, and a fatal or malformed one gives
                // kProtocolError.
                if (n == 2 && content[0] == 1 && content[1] != kCloseNotify) continue;
                closed = true;
                return n == 2 && content[0] == 1 && content[1] == kCloseNotify ? 0 : kProtocolError;
            }
            plaintextPos = 0;
            // TLS 1.2 handshake messages arriving at this stage are dropped unanswered, so a
            // server's request to renegotiate has no effect.
            if (type != kApplicationData) {
                plaintextLength = 0;
                continue;
            }
            const int32_t delivered = Deliver(buffer, capacity, n);
            // An empty record must not return 0 to the caller, who would take it for the end of
            // the stream.
            if (delivered > 0) return delivered;
            continue;
        }

        if (readSequence == kLastSequence) return -1;
        int32_t n = 0;
        uint8_t type = 0;
        const bool opened =
            Open13(suite, serverWriteKey, serverWriteIv, readSequence, record, total, content, &n, &type);
        if (!opened) return -1;
        // Counted before the content is handled: a key update inside it sets readSequence to 0,
        // and an increment afterwards would make the next record fail to open.
        ++readSequence;
        DropRecord(total);
        if (type == kAlert) {
            // The level byte is not looked at in TLS 1.3. A user_canceled alert is merely passed
            // over, as a close_notify is expected to follow it.
            if (n == 2 && content[1] == kUserCanceled) continue;
            closed = true;
            return n == 2 && content[1] == kCloseNotify ? 0 : kProtocolError;
        }
        if (type == kHandshake) {
            // Anything but 0 is an error to pass on; 0 means the messages were handled or part of
            // one was stored.
            const int32_t taken = TakePostHandshake(content, n);
            if (taken != 0) return taken;
            plaintextPos = plaintextLength = 0;
            continue;
        }
        if (type != kApplicationData) return kProtocolError;
        // A handshake message split over records may not be interrupted by other data, so
        // application data while a part is still held is a protocol error.
        if (!postHandshake.IsEmpty()) return kProtocolError;
        plaintextPos = 0;
        const int32_t delivered = Deliver(buffer, capacity, n);
        if (delivered > 0) return delivered;
    }
}

// Joins the stored part with the new bytes, handles each complete message and stores what remains.
// Returns 0 to go on, kProtocolError for bad or oversized input, and -1 without memory.
int32_t VTlsConnection::TakePostHandshake(const uint8_t* data, int32_t length) {
    const int64_t held = postHandshake.Size();
    const int64_t total = held + length;
    if (total > kMaxPostHandshake) return kProtocolError;
    if (total == 0) return 0;
    VByteBuffer merged;
    merged.InitZeroed(uint32_t(total));
    if (int64_t(merged.Size()) != total) return -1;
    if (held > 0) std::memcpy(merged.MutableData(), postHandshake.Data(), size_t(held));
    if (length > 0) std::memcpy(merged.MutableData() + held, data, size_t(length));
    const uint8_t* bytes = merged.Data();
    int32_t result = 0;
    int64_t pos = 0;
    // A message is a type byte, a 3-byte length and the body. A key update has a 1-byte body and
    // so takes 5 bytes: with 8 bytes held, it is handled, pos becomes 5, and the loop stops
    // because 3 bytes are no full header.
    while (result == 0 && total - pos >= 4) {
        const uint8_t* message = bytes + pos;
        const int32_t bodyLength = int32_t(message[1]) << 16 | int32_t(message[2]) << 8 | message[3];
        if (bodyLength > kMaxPostHandshakeBody) {
            result = kProtocolError;
            break;
        }
        if (pos + 4 + bodyLength > total) break;
        if (message[0] == kNewSessionTicket) HandleNewSessionTicket(message, 4 + bodyLength);
        else if (message[0] != kKeyUpdate || !HandleKeyUpdate(message + 4, bodyLength))
            result = kProtocolError;
        pos += 4 + bodyLength;
    }
    // On success the unused tail replaces postHandshake; when all was consumed the tail is empty,
    // which lets application data through again.
    if (result == 0) {
        VByteBuffer tail;
        if (pos < total) {
            tail.InitFromBytes(bytes + pos, uint32_t(total - pos));
            if (int64_t(tail.Size()) != total - pos) result = -1;
        }
        if (result == 0) {
            postHandshake.Wipe();
            postHandshake.Swap(tail);
        }
    }
    merged.Wipe();
    return result;
}

// Seals one TLS 1.3 record under the current client key and sends it. With wait the whole record
// goes through Send; Close passes false and uses Write instead.
bool VTlsConnection::SendSealed13(uint8_t innerType, const uint8_t* data, int32_t length, bool wait) {
    if (!socket || writeSequence == kLastSequence) return false;
    VByteBuffer record;
    record.InitZeroed(uint32_t(length + VTlsRecord::kOverhead));
    if (record.Size() != uint32_t(length + VTlsRecord::kOverhead)) return false;
    int32_t recordLength = 0;
    if (!Seal13(suite, clientWriteKey, clientWriteIv, writeSequence, innerType, data, length,
                record.MutableData(), &recordLength))
        return false;
    // Advanced before sending, so that a failed send cannot lead to the same nonce being used for
    // different data.
    ++writeSequence;
    if (wait) return SendWhole(socket, record.Data(), recordLength);
    return socket->Write(record.Data(), recordLength) == recordLength;
}

// Sends a single record and returns length or -1, with no partial result. The data must fit in
// kMaxRecordData; Write does the cutting.
int32_t VTlsConnection::WriteRecord(const uint8_t* data, int32_t length) {
    if (!data || length < 1 || length > kMaxRecordData || !established || !socket || closed) return -1;
    if (!usingTls12) return SendSealed13(kApplicationData, data, length, true) ? length : -1;
    if (tls12WriteSequence == kLastSequence) return -1;
    // Header and fragment leave in one send, so that Nagle's algorithm cannot hold the fragment
    // back until the peer acknowledges the header.
    VByteBuffer record;
    record.InitZeroed(uint32_t(5 + length + VTls12Record::kOverhead));
    if (record.Size() != uint32_t(5 + length + VTls12Record::kOverhead)) return -1;
    uint8_t* out = record.MutableData();
    const int32_t n = VTls12Record::Seal(tls12ClientKey, tls12KeyLength, tls12ClientSalt, tls12WriteSequence,
                                         kApplicationData, 0x0303, data, length, out + 5);
    if (n < 0) return -1;
    ++tls12WriteSequence;
    out[0] = kApplicationData;
    out[1] = 3;
    out[2] = 3;
    // The header carries the sealed length, not the caller's: a sealed size of 300 is written as 1
    // and 44.
    out[3] = uint8_t(n >> 8);
    out[4] = uint8_t(n);
    return SendWhole(socket, out, 5 + n) ? length : -1;
}

// Stops at the first record that fails. If the third of three pieces fails, the size of the first
// two is returned, so callers must compare the result with length; -1 means that no piece was sent
// whole.
int32_t VTlsConnection::Write(const uint8_t* data, int32_t length) {
    if (!data || length <= 0 || !established || !socket || closed) return -1;
    int32_t written = 0;
    while (written < length) {
        const int32_t piece = length - written < kMaxRecordData ? length - written : kMaxRecordData;
        if (WriteRecord(data + written, piece) != piece) break;
        written += piece;
    }
    return written > 0 ? written : -1;
}

// Sends a record without encryption, as a handshake needs before keys exist. A length of 0 sends
// just the header.
bool VTlsConnection::WritePlainRecord(uint8_t type, const uint8_t* data, int32_t length) {
    if (!socket || length < 0 || length > kMaxPlainRecord || (!data && length > 0)) return false;
    const uint8_t header[5] = {type, 3, 3, uint8_t(length >> 8), uint8_t(length)};
    if (!SendWhole(socket, header, 5)) return false;
    return length < 1 || SendWhole(socket, data, length);
}

// Builds the cache name from the server name, '#' and 16 hex digits, the first 8 bytes of a
// SHA-256 over the trust settings and the client chain. A resumed session skips the certificate
// check, so a ticket earned under one set of anchors must not be found under another. Anchors are
// hashed in the order they were added; a different order gives a different name and merely misses
// the ticket.
VString VTlsConnection::TicketName() const {
    VSha256 context;
    VSha256::Init(&context);
    const uint8_t systemStore = useSystemStore ? 1 : 0;
    VSha256::Update(&context, &systemStore, 1);
    VSha256::Update(&context, anchorKeys.Data(), anchorKeyCount * 32);
    for (int32_t i = 0; i < anchorCertificates.Count(); ++i) {
        const VX509Certificate& anchor = anchorCertificates[i];
        const uint8_t type = uint8_t(anchor.keyType);
        VSha256::Update(&context, &type, 1);
        VSha256::Update(&context, anchor.ed25519Key, sizeof anchor.ed25519Key);
        VSha256::Update(&context, anchor.p256Key, sizeof anchor.p256Key);
        VSha256::Update(&context, anchor.rsaModulus, anchor.rsaModulusLength);
        VSha256::Update(&context, anchor.rsaExponent, anchor.rsaExponentLength);
        VSha256::Update(&context, anchor.p384Key, sizeof anchor.p384Key);
        VSha256::Update(&context, anchor.p521Key, sizeof anchor.p521Key);
        VSha256::Update(&context, anchor.subjectHash, sizeof anchor.subjectHash);
    }
    const uint8_t hasChain = hasClientCertificate ? 1 : 0;
    VSha256::Update(&context, &hasChain, 1);
    if (hasClientCertificate) VSha256::Update(&context, clientChain.Data(), int32_t(clientChain.Size()));
    VSha256::Final(&context);
    char hex[2 * kTicketNameDigest + 1];
    hex[0] = '#';
    VTlsKeyLog::HexEncode(context.state, kTicketNameDigest, hex + 1);
    VString name = serverName;
    name.Append(VString(hex, 2 * kTicketNameDigest + 1));
    return name;
}

// A resumed TLS 1.3 handshake carries no server certificate, so there would be no key to compare
// with a pin and no staple to demand. Connections with such requirements therefore do a full
// handshake.
bool VTlsConnection::TakeTicket(VTlsTicket* out) {
    if (!ticketCache || !out || insecure || !pinnedKeys.IsEmpty() || requireOcsp) return false;
    return ticketCache->Take(TicketName().Data(), port, uint64_t(VSysMonotonicMs()), out);
}

// Derives the key for a later resumption from the ticket's nonce and stores both in the cache.
// Failures are silent, because a ticket is an optional gain and a bad one does not end the
// connection.
void VTlsConnection::HandleNewSessionTicket(const uint8_t* message, int32_t length) {
    // A ticket from a connection that checked nothing would later resume without any check.
    if (!ticketCache || insecure || !hasResumptionSecret || !message || length < 4 ||
        message[0] != kNewSessionTicket)
        return;
    const int32_t bodyLength = int32_t(message[1]) << 16 | int32_t(message[2]) << 8 | message[3];
    if (bodyLength <= 0 || length - 4 < bodyLength) return;
    uint32_t lifetime = 0;
    uint32_t ageAdd = 0;
    const uint8_t* nonce = nullptr;
    int32_t nonceLength = 0;
    const uint8_t* ticket = nullptr;
    int32_t ticketLength = 0;
    if (!VTlsCodec::ReadNewSessionTicket(message + 4, bodyLength, &lifetime, &ageAdd, &nonce, &nonceLength,
                                         &ticket, &ticketLength) ||
        ticketLength <= 0)
        return;
    uint8_t psk[kSecretSize] = {};
    // The hash must be the one of the suite that produced resumptionSecret; a hashLength of 48
    // means SHA-384. Length and suite are stored along with the key so that a later connection can
    // match them.
    const bool derived =
        hashLength == 48 ? VTls13KeySchedule::ResumptionPskSha384(resumptionSecret, nonce, nonceLength, psk)
                         : VTls13KeySchedule::ResumptionPskSha256(resumptionSecret, nonce, nonceLength, psk);
    if (derived &&
        ticketCache->Store(TicketName().Data(), port, ticket, size_t(ticketLength), psk, uint32_t(hashLength),
                           suite, lifetime, ageAdd, uint64_t(VSysMonotonicMs())))
        ticketStored = true;
    VSecureZero(psk, sizeof psk);
}

// Replaces one direction's traffic secret by its successor and derives the new key and IV from it.
// Suite 0x1301 uses a 16-byte key, 0x1302 and 0x1303 use 32, and 0x1302 alone uses SHA-384. The
// caller must set that direction's sequence number back to 0.
bool VTlsConnection::AdvanceTraffic(uint8_t* secret, uint8_t* key, uint8_t* iv) {
    uint8_t next[kSecretSize] = {};
    const bool sha384 = suite == 0x1302;
    const int32_t keyLength = suite == 0x1301 ? 16 : 32;
    bool ok = sha384 ? VTls13KeySchedule::NextTrafficSecretSha384(secret, next)
                     : VTls13KeySchedule::NextTrafficSecretSha256(secret, next);
    if (ok) {
        std::memcpy(secret, next, size_t(hashLength == 48 ? 48 : 32));
        ok = sha384 ? VTls13KeySchedule::TrafficKeySha384(secret, keyLength, key, iv)
                    : VTls13KeySchedule::TrafficKeySha256(secret, keyLength, key, iv);
    }
    VSecureZero(next, sizeof next);
    return ok;
}

// The server has changed its sending keys, so the reading side moves on at once. A request value
// of 1 asks for the same in return.
bool VTlsConnection::HandleKeyUpdate(const uint8_t* body, int32_t length) {
    uint8_t request = 0;
    if (!VTlsCodec::ReadKeyUpdate(body, length, &request)) return false;
    if (!AdvanceTraffic(serverTrafficSecret, serverWriteKey, serverWriteIv)) return false;
    readSequence = 0;
    if (request != 1) return true;
    // The last byte, 0, asks for no update back; asking again would make both sides answer each
    // other without end.
    static constexpr uint8_t kOwnUpdate[5] = {kKeyUpdate, 0, 0, 1, 0};
    // The reply is sealed with the old client key, and the new one takes over from the next
    // record. Changing keys first would send the announcement under a key the server does not yet
    // expect.
    if (!SendSealed13(kHandshake, kOwnUpdate, 5, true)) return false;
    if (!AdvanceTraffic(clientTrafficSecret, clientWriteKey, clientWriteIv)) return false;
    writeSequence = 0;
    return true;
}

// One TLS client connection over one TCP socket: the options the owner sets before connecting,
// the trust anchors of this connection, the key material of the handshake and of the
// application keys, and the record layer used once a handshake has completed (application
// data, alerts, NewSessionTicket and KeyUpdate). Every field is public because the handshakes
// work on them by name. Created with new by its owner, destroyed with delete; the destructor
// wipes every secret.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"
#include "Net/Tls/VTlsPrivateKey.h"
#include "Net/Tls/VX509CertList.h"

#include <cstdint>

class VEventLoop;
class VTcpSocket;
class VTlsTicket;
class VTlsTicketCache;

using VTlsProgressCallback = void (*)(int32_t event, const char* text, void* user);

// The current UTC time as the 14 digits YYYYMMDDhhmmss (no terminator) that certificate
// validity and OCSP checks compare with; a clock before 1970 gives 1970-01-01 00:00:00.
int32_t VTlsUtcNow(char* out);

class VTlsConnection {
public:
    static constexpr int32_t kMaxAlpn = 4;
    static constexpr int32_t kMaxSuites = 3;
    static constexpr int32_t kSecretSize = 48;
    static constexpr int32_t kKeySize = 32;
    static constexpr int32_t kIvSize = 12;
    static constexpr int32_t kMlKemPrivateSize = 2400;
    static constexpr int32_t kMaxTls13Record = 16640;
    static constexpr int32_t kMaxTls12Record = 18432;
    static constexpr int32_t kMaxRecordData = 16384;
    static constexpr int32_t kMaxPlainRecord = 18432;
    static constexpr int32_t kMaxPostHandshake = 1048576;
    static constexpr int32_t kMaxPostHandshakeBody = 1048572;
    static constexpr int32_t kRecvChunk = 2048;
    static constexpr int32_t kPemScan = 256;
    // Read results beyond the socket's own codes.
    static constexpr int32_t kProtocolError = -51;

    explicit VTlsConnection(VEventLoop* eventLoop);
    ~VTlsConnection();
    VTlsConnection(const VTlsConnection&) = delete;
    VTlsConnection& operator=(const VTlsConnection&) = delete;

    // Options (no network access).
    [[nodiscard]] bool SetCipherSuites(const uint16_t* values, int32_t count);
    void SetAlpnProtocols(const char* const* names, int32_t count);
    [[nodiscard]] const char* GetNegotiatedAlpn() const { return negotiatedAlpn.Data(); }
    void SetInsecure(bool on) { insecure = on; }
    void SetUseSystemStore(bool on) { useSystemStore = on; }
    void SetPinnedKeys(const char* keys) { pinnedKeys = keys ? keys : ""; }
    // Concatenated DER certificates and the key of one of them; the chain is kept leaf first.
    [[nodiscard]] bool SetClientCertificate(const uint8_t* chain, int32_t length, const VTlsPrivateKey& key);
    // A PEM bundle, one DER certificate, or an Ed25519 public key found in the bytes.
    [[nodiscard]] bool AddTrustAnchor(const uint8_t* data, int32_t length);

    // Idempotent; sends close_notify once when established, closes the socket, wipes secrets.
    void Close();
    // Back to the new state after a failed attempt: every secret and buffer of it wiped.
    void Reset();

    // Connecting. The error numbers left in lastError are those the HTTP client reports as its
    // own: the socket's status for connect and SOCKS failures (6, 7, 28, 45, ...), and these.
    static constexpr int32_t kErrorConnect = 7;       // proxy refused the tunnel or broke the exchange
    static constexpr int32_t kErrorTimedOut = 28;     // no proxy reply in time
    static constexpr int32_t kErrorHandshake = 35;    // handshake failed for any other reason
    static constexpr int32_t kErrorCertificate = 60;  // server certificate not verified
    static constexpr int32_t kErrorPinnedKey = 90;    // no pinned key matches the server's
    static constexpr int32_t kErrorOcsp = 91;         // no good stapled OCSP status although required
    // The CONNECT request and the proxy's reply header each fit this many bytes.
    static constexpr int32_t kProxyHeaderSize = 1024;
    static constexpr int32_t kProxyReadChunk = 256;

    // From a coroutine on loop: opens the socket and runs the handshake; true once established.
    // A failed attempt leaves no socket and every secret wiped, and the owner may try again.
    // Connect names the server by host; ConnectWithSni connects to host but names sni (SNI,
    // certificate, tickets). The proxied forms tunnel to host, which is also the server name.
    [[nodiscard]] bool Connect(const char* host, uint16_t port, uint32_t timeoutMs);
    [[nodiscard]] bool ConnectWithSni(const char* host, uint16_t port, const char* sni, uint32_t timeoutMs);
    [[nodiscard]] bool ConnectViaHttpProxy(const char* host, uint16_t port, const char* proxyHost,
                                           uint16_t proxyPort, uint32_t timeoutMs,
                                           const char* proxyAuthorization);
    [[nodiscard]] bool ConnectViaSocks4(const char* host, uint16_t port, const char* proxyHost,
                                        uint16_t proxyPort, const char* userId, bool remoteResolve,
                                        uint32_t timeoutMs);
    [[nodiscard]] bool ConnectViaSocks5(const char* host, uint16_t port, const char* proxyHost,
                                        uint16_t proxyPort, const char* user, const char* password,
                                        uint32_t timeoutMs);

    // The socket half of the connect operations, before any TLS: the argument and state checks,
    // a new socket on loop bound to localAddress/localPort, and the tunnel through a proxy. True
    // with `socket` reaching the server; false with `socket` null and lastError set as the connect
    // operations describe (left as it was when the call is refused). serverName and port are
    // stored first. OpenDirect clears lastError and the timings, takes the start time into
    // *startMs and sets resolveMs and connectMs; the tunnels leave both alone. Bytes that
    // followed the proxy's reply header wait in recordBuffer for the handshake.
    [[nodiscard]] bool OpenDirect(const char* host, uint16_t port, const char* sni, uint32_t timeoutMs,
                                  int64_t* startMs);
    [[nodiscard]] bool OpenHttpTunnel(const char* host, uint16_t port, const char* proxyHost,
                                      uint16_t proxyPort, uint32_t timeoutMs, const char* proxyAuthorization);
    [[nodiscard]] bool OpenSocks4Tunnel(const char* host, uint16_t port, const char* proxyHost,
                                        uint16_t proxyPort, const char* userId, bool remoteResolve,
                                        uint32_t timeoutMs);
    [[nodiscard]] bool OpenSocks5Tunnel(const char* host, uint16_t port, const char* proxyHost,
                                        uint16_t proxyPort, const char* user, const char* password,
                                        uint32_t timeoutMs);

    // Application data once established.
    [[nodiscard]] int32_t Read(uint8_t* buffer, int32_t capacity, uint32_t timeoutMs);
    [[nodiscard]] int32_t Write(const uint8_t* data, int32_t length);
    [[nodiscard]] int32_t WriteRecord(const uint8_t* data, int32_t length);
    [[nodiscard]] static bool ReadExact(VTcpSocket* from, VByteBuffer* buffer, int32_t* held, int32_t wanted,
                                        uint32_t timeoutMs, int32_t* lastResult);
    [[nodiscard]] bool WritePlainRecord(uint8_t type, const uint8_t* data, int32_t length);

    // Post-handshake messages.
    void HandleNewSessionTicket(const uint8_t* message, int32_t length);
    [[nodiscard]] bool HandleKeyUpdate(const uint8_t* body, int32_t length);

    // Tickets are filed under the server name, the port and a digest of the trust settings
    // (anchors, raw keys, system-store flag, client chain), so that a ticket is only offered
    // under the settings that authenticated the server it came from.
    [[nodiscard]] VString TicketName() const;
    // Takes the ticket to offer for this connection: none with pins, required OCSP, insecure or
    // no cache. The cache forgets it either way.
    [[nodiscard]] bool TakeTicket(VTlsTicket* out);

    // The TLS 1.2 handshake over `socket`, the fallback for servers without TLS 1.3: ECDHE with
    // AES-GCM, no resumption. On false, lastError is 35 (a TLS 1.3 server's downgrade sentinel),
    // 60 (certificate), 90 (pin) or left as it was. Every socket read waits up to timeoutMs.
    [[nodiscard]] bool HandshakeTls12(const char* serverName, uint32_t timeoutMs);

    // Server authentication: true when pinnedKeys is empty or the certificate's key matches one
    // of its ';'-separated entries (base64 of the SHA-256 of the DER SubjectPublicKeyInfo).
    [[nodiscard]] bool CheckPinnedKey(const uint8_t* der, int32_t length) const;

    // The TLS 1.3 handshake on the connected socket: ClientHello (with a ticket offer when the
    // cache holds one), ServerHello, the encrypted server flight, server authentication, the
    // client's Certificate, CertificateVerify and Finished. True with the application keys in
    // place; the caller marks the connection established.
    [[nodiscard]] bool Handshake(const char* serverName, uint32_t timeoutMs);
    [[nodiscard]] bool SendClientHello(const char* serverName, uint32_t timeoutMs);
    [[nodiscard]] bool ReadServerHello(uint32_t timeoutMs);
    [[nodiscard]] bool ProcessServerFlight(uint32_t timeoutMs);
    [[nodiscard]] bool SendClientFinish();
    // One protected record of the given inner type under `suite`; false for the last sequence
    // number or a failed seal. The output needs room for length + 22 bytes.
    [[nodiscard]] bool SealHandshakeRecord(const uint8_t* key, const uint8_t* iv, uint64_t sequence,
                                           uint8_t innerType, const uint8_t* data, int32_t length,
                                           uint8_t* out, int32_t* outLength) const;
    // Whether the server is who it claims to be (sets lastError to 60, 90 or 91 in the cases that
    // have a number of their own, and ocspStatus).
    [[nodiscard]] bool VerifyServerCertificate(const char* serverName);

    VELMOR_HEAP_OPERATORS

    VTlsProgressCallback progressCallback = nullptr;
    void* progressUserData = nullptr;
    VEventLoop* loop = nullptr;
    VTcpSocket* socket = nullptr;
    // The owner's deadline over everything on this connection (a VTcpSocket::NowMs value; 0
    // none). A connect operation also ends by its own timeoutMs, counted once from its start
    // over the socket, a tunnel, the handshake and any TLS 1.2 retry: connectDeadline is the
    // earlier of the two while it runs. A handshake cut short by it fails with 28.
    uint64_t deadline = 0;
    uint64_t connectDeadline = 0;
    bool established = false;
    bool tls13Accepted = false;
    int32_t lastError = 0;
    VString localAddress;
    uint16_t localPort = 0;
    bool hasClientCertificate = false;
    VByteBuffer clientChain;
    VTlsPrivateKey clientPrivateKey;
    VByteBuffer certificateRequest;
    VTlsTicketCache* ticketCache = nullptr;
    uint8_t resumptionSecret[kSecretSize] = {};
    bool hasResumptionSecret = false;
    bool ticketStored = false;
    VString serverName;
    uint16_t port = 0;
    bool pskOffered = false;
    bool pskAccepted = false;
    uint8_t offeredPsk[kSecretSize] = {};
    int32_t offeredPskLength = 0;
    bool requireOcsp = false;
    int32_t ocspStatus = -1;
    bool insecure = false;
    bool useSystemStore = true;
    VString pinnedKeys;
    bool closed = false;
    bool usingTls12 = false;
    int32_t resolveMs = 0;
    int32_t connectMs = 0;
    int32_t handshakeMs = 0;
    uint8_t tls12ClientKey[kKeySize] = {};
    uint8_t tls12ServerKey[kKeySize] = {};
    uint8_t tls12ClientSalt[4] = {};
    uint8_t tls12ServerSalt[4] = {};
    int32_t tls12KeyLength = 16;
    uint64_t tls12WriteSequence = 0;
    uint64_t tls12ReadSequence = 0;
    uint8_t x25519Private[32] = {};
    uint8_t p256Private[32] = {};
    uint8_t p384Private[48] = {};  // made for a HelloRetryRequest that asks for P-384
    // HelloRetryRequest (RFC 8446 4.1.4): pending once one was read and accepted, retried once the
    // second ClientHello went out; the transcript's start (message_hash of the first ClientHello,
    // then the request), the cookie extension to echo, the suite the request named, and the
    // groups the first ClientHello listed.
    bool helloRetryPending = false;
    bool helloRetried = false;
    VByteBuffer helloRetryPrefix;
    VByteBuffer helloRetryCookie;
    uint16_t helloRetrySuite = 0;
    uint16_t helloRetryGroups[4] = {};
    int32_t helloRetryGroupCount = 0;
    // Checks a HelloRetryRequest (a whole message) and keeps what the second ClientHello needs.
    [[nodiscard]] bool AcceptHelloRetryRequest(const uint8_t* message, int32_t length);
    uint8_t mlkemPrivate[kMlKemPrivateSize] = {};
    bool hybridShareMade = false;
    bool offerHybridShare = true;
    bool hybridSelected = false;
    uint16_t suites[kMaxSuites] = {0x1301, 0x1302, 0x1303};
    int32_t suiteCount = kMaxSuites;
    uint8_t clientRandom[32] = {};
    uint16_t suite = 0;
    int32_t hashLength = 32;
    VByteBuffer clientHello;
    VByteBuffer serverHello;
    uint8_t clientHandshakeKey[kKeySize] = {};
    uint8_t clientHandshakeIv[kIvSize] = {};
    uint8_t serverHandshakeKey[kKeySize] = {};
    uint8_t serverHandshakeIv[kIvSize] = {};
    uint8_t clientHandshakeSecret[kSecretSize] = {};
    uint8_t serverHandshakeSecret[kSecretSize] = {};
    uint8_t handshakeSecret[kSecretSize] = {};
    uint64_t handshakeWriteSequence = 0;
    uint64_t handshakeReadSequence = 0;
    VByteBuffer encryptedExtensions;
    VByteBuffer serverCertificate;
    VByteBuffer serverCertificateVerify;
    VByteBuffer serverFinished;
    uint8_t clientTrafficSecret[kSecretSize] = {};
    uint8_t serverTrafficSecret[kSecretSize] = {};
    uint8_t clientWriteKey[kKeySize] = {};
    uint8_t clientWriteIv[kIvSize] = {};
    uint8_t serverWriteKey[kKeySize] = {};
    uint8_t serverWriteIv[kIvSize] = {};
    uint64_t writeSequence = 0;
    uint64_t readSequence = 0;
    VByteBuffer recordBuffer;
    int32_t recordBytes = 0;
    VByteBuffer postHandshake;
    VByteBuffer plaintext;
    int32_t plaintextPos = 0;
    int32_t plaintextLength = 0;
    VByteBuffer anchorKeys;
    int32_t anchorKeyCount = 0;
    VX509CertList anchorCertificates;
    VString alpnProtocols[kMaxAlpn];
    int32_t alpnCount = 0;
    VString negotiatedAlpn;

private:
    void ZeroSecrets();
    [[nodiscard]] int32_t ReadRecords(uint8_t* buffer, int32_t capacity, uint32_t timeoutMs);
    [[nodiscard]] int32_t TakePostHandshake(const uint8_t* data, int32_t length);
    [[nodiscard]] bool SendSealed13(uint8_t innerType, const uint8_t* data, int32_t length, bool wait);
    [[nodiscard]] bool AdvanceTraffic(uint8_t* secret, uint8_t* key, uint8_t* iv);
    [[nodiscard]] int32_t Deliver(uint8_t* buffer, int32_t capacity, int32_t length);
    void DropRecord(int32_t length);
};

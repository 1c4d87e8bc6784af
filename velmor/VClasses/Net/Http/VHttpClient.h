// VHttpClient: the HTTP/1.1 and HTTP/2 client of the framework. One object carries every option,
// the stores that outlive a request (cookie jar, HSTS store, Alt-Svc cache, TLS tickets), the
// plain and TLS connections kept for reuse with their pool of parked connections, three traffic
// counters and the number of the last error.
//
// A client is bound to one event loop and used from coroutines on that loop's thread; every
// network wait parks the calling coroutine. Options are public fields written between requests;
// only the user agent and the extra headers have setters, because those two are validated.
//
// Last-error numbers: 0 none; 1 https-only refusal or a malformed/contradictory Content-Length;
// 6 name not resolved; 7 no connection (also a request the TLS proxy route cannot carry); 8 the
// answer is not HTTP/1.1 (a status line that is none) or its chunked framing is broken (a chunk
// size that is not hexadecimal, negative, or larger than a body can be; a chunk not ended by
// CR LF); 18 body shorter than announced; 27 out of memory; 28 timed out (the request's or the
// handshake's deadline passed); 35 TLS handshake failed; 45 local bind failed; 52 empty reply
// (the server closed before a complete response head); 55 send failed; 56 receive failed; 60
// server certificate not verified; 61 the content coding could not be undone (corrupt, or its
// decoded size passes the body limit); 63 the body (as announced or as received) passes the body
// limit; 90 pinned key mismatch; 91 required OCSP staple missing; 92 HTTP/2 response malformed
// (RFC 9113 8.1.1: pseudo-header fields other than one leading :status); 100 the response head
// passes maxHeaderBlock.
//
// Deadlines: timeoutMs of a request bounds all of it (connecting, the TLS handshake, the request,
// the response head and body, and every redirect hop); connectTimeoutMs (0: half of timeoutMs)
// bounds connecting with the TLS handshake, inside that deadline. 0 for timeoutMs: no deadline.
//
// Body limit: maxBody bounds a body held in memory, before and after content decoding; 0 means
// kDefaultMaxBody. A body handed to the body callback is bounded only by a maxBody set above 0.
#pragma once

#include "Net/Http/VCookieJar.h"
#include "Net/Http/VHstsStore.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"
#include "Net/Http/VHttpPool.h"
#include "Net/Http/VHttpResponse.h"
#include "Net/Tls/VTlsPrivateKey.h"

#include <cstdint>

class VAltSvcCache;
class VEventLoop;
class VHttp2Connection;
class VHttpTlsStream;
class VTlsTicketCache;
class VHttp2Session;
class VTcpSocket;
struct VHttp2StreamNode;
struct VHttp2StreamQueue;

class VHttpClient {
public:
    using HeaderCallback = bool (*)(VHttpResponse* response, void* user);
    using BodyCallback = bool (*)(const uint8_t* data, int32_t length, void* user);
    using TraceCallback = void (*)(uint8_t kind, const uint8_t* data, int32_t length, void* user);
    using ProgressCallback = void (*)(int64_t received, int64_t total, void* user);
    // Fills at most capacity bytes: the count produced, 0 at the end, negative for an error.
    using BodySource = int32_t (*)(uint8_t* buffer, int32_t capacity, void* user);
    using ClockFunction = int64_t (*)();
    using SleepFunction = void (*)(VEventLoop* loop, uint32_t milliseconds);

    static constexpr int32_t kErrorHttpsOnly = 1;
    static constexpr int32_t kErrorBadLength = 1;
    static constexpr int32_t kErrorConnect = 7;
    static constexpr int32_t kErrorBadResponse = 8;
    static constexpr int32_t kErrorBadEncoding = 61;
    static constexpr int32_t kErrorTooLarge = 63;
    static constexpr int32_t kErrorHttp2Malformed = 92;
    static constexpr int32_t kErrorHeadTooLarge = 100;
    static constexpr int32_t kErrorTruncated = 18;
    static constexpr int32_t kErrorMemory = 27;
    static constexpr int32_t kErrorTimedOut = 28;
    static constexpr int32_t kErrorTls = 35;
    static constexpr int32_t kErrorSend = 55;
    static constexpr int32_t kErrorReceive = 56;
    static constexpr int32_t kErrorEmptyReply = 52;
    static constexpr int32_t kErrorProtocol = 1;

    // Limits of the plain exchange and its reader.
    static constexpr int32_t kDefaultMaxRedirects = 5;
    static constexpr int64_t kDefaultMaxBody = int64_t(64) << 20;
    static constexpr int32_t kDefaultMaxHeaderBlock = 65536;
    static constexpr int32_t kDefaultContinueWaitMs = 1000;
    static constexpr int32_t kRequestHeadSize = 4096;
    static constexpr int32_t kBodyPiece = 16384;
    static constexpr int32_t kChunkSourceBuffer = 4096;
    static constexpr int32_t kHeadReadSize = 4096;
    static constexpr int32_t kHeadInitialSize = 1024;
    static constexpr int32_t kBodyReadSize = 262144;
    static constexpr int32_t kChunkLineLimit = 1024;
    static constexpr int32_t kContinueReadSize = 2048;
    static constexpr int64_t kMaxBufferedBody = 0x7FFFFFFF;
    static constexpr int64_t kMaxBodyPrealloc = 1 << 20;
    static constexpr int32_t kMaxLocation = 2047;
    static constexpr int32_t kMaxThrottleSleepMs = 60000;
    static constexpr int64_t kMaxHstsAge = 3153600000;
    static constexpr int32_t kMaxCodings = 16;
    static constexpr int32_t kMaxHostLength = 253;
    // Limits of the HTTP/2 driver.
    static constexpr int32_t kHttp2MaxFields = 24;
    static constexpr int32_t kHttp2MaxExtraFields = 16;
    static constexpr int32_t kHttp2MaxFieldName = 63;
    static constexpr int32_t kHttp2MaxStreams = 16;
    static constexpr int32_t kHttp2ReadSize = 16384;
    static constexpr int32_t kHttp2WritePiece = 16384;
    // Limits of the https exchange.
    static constexpr int32_t kTlsRequestHeadSize = 8192;
    static constexpr int32_t kTlsCookieHeadLimit = 8190;
    static constexpr int32_t kTlsChunkSourceBuffer = 8192;
    static constexpr int32_t kMaxTrustAnchors = 8;
    static constexpr int32_t kErrorCertificate = 60;

    explicit VHttpClient(VEventLoop* loop);
    ~VHttpClient();
    VHttpClient(const VHttpClient&) = delete;
    VHttpClient& operator=(const VHttpClient&) = delete;

    // Appends line and CRLF to the extra headers; false (nothing changed) for an empty line or one
    // holding a control byte other than TAB.
    [[nodiscard]] bool AddHeader(const char* line);
    // Ignored for an empty text or one holding a control byte other than TAB.
    void SetUserAgent(const char* text);

    // The request road: GET with redirects; one POST without redirects; the general request.
    [[nodiscard]] bool Get(const char* url, VHttpResponse* response, int32_t timeoutMs);
    [[nodiscard]] bool Post(const char* url, const void* body, int32_t length, const char* contentType,
                            VHttpResponse* response, int32_t timeoutMs);
    [[nodiscard]] bool PostSecure(const char* url, const void* body, int32_t length, const char* contentType,
                                  VHttpResponse* response, int32_t timeoutMs);
    [[nodiscard]] bool Request(const char* method, const char* url, const void* body, int32_t length,
                               BodySource source, void* sourceUser, int64_t announcedLength,
                               const char* contentType, VHttpResponse* response, int32_t timeoutMs);

    // One plain hop with its one retry on a stale reused connection; one attempt.
    [[nodiscard]] bool ExchangePlain(const char* method, const char* url, const void* body, int32_t length,
                                     BodySource source, void* sourceUser, const char* contentType,
                                     VHttpResponse* response, int32_t timeoutMs);
    [[nodiscard]] bool ExchangeHttp1(const char* method, const char* url, const void* body, int32_t length,
                                     BodySource source, void* sourceUser, const char* contentType,
                                     VHttpResponse* response, int32_t timeoutMs);
    // The https hop: a kept, pooled or new TLS connection (direct, connect-to, an Alt-Svc "h2"
    // alternative, CONNECT, SOCKS5 or SOCKS4), HTTP/2 or HTTP/1.1 on it, one retry on a stale
    // reused connection, then HSTS, Alt-Svc and cookies recorded.
    [[nodiscard]] bool ExchangeHttps(const char* method, const char* url, const void* body, int32_t length,
                                     BodySource source, void* sourceUser, const char* contentType,
                                     VHttpResponse* response, int32_t timeoutMs);

    // Reads one HTTP/1.1 response from a secure connection (or any connection through the same
    // interface): the shared reader, then a second look at Connection, Transfer-Encoding and
    // Strict-Transport-Security, then content decoding when nothing streamed. *close tells whether
    // the connection must not carry another request.
    [[nodiscard]] bool ReadResponse(VHttp2Connection* connection, VHttpResponse* response, int32_t timeoutMs,
                                    bool* close, const char* method);

    // A plain request in absolute form to the HTTP proxy reached over TLS; the connection is
    // closed afterwards.
    [[nodiscard]] bool RequestViaForwardProxy(const char* method, const char* url, const void* body,
                                              int32_t length, const char* contentType,
                                              VHttpResponse* response, int32_t timeoutMs);

    // HTTP/2: one request as a stream on connection, sharing the kept session when connection is
    // the kept one, else on a private session.
    [[nodiscard]] bool ExchangeHttp2(VHttp2Connection* connection, const char* method, const char* host,
                                     uint16_t port, const char* path, const void* body, int32_t length,
                                     const char* contentType, VHttpResponse* response, int32_t timeoutMs);
    // Submits the node's header block: its stream id, 0 when the session refused, -1 when the
    // block could not be encoded.
    [[nodiscard]] int32_t BuildHttp2Headers(VHttp2Session* session, VHttp2StreamNode* node);
    // Submits what the limits allow and writes out the session's frames; false when a write fails.
    [[nodiscard]] bool SubmitHttp2Stream(VHttp2Connection* connection, VHttp2Session* session,
                                         VHttp2StreamQueue* queue);
    // Runs count streams to completion, reading the connection or waiting for the coroutine that
    // does; true when every stream succeeded.
    [[nodiscard]] bool RunHttp2Batch(VHttp2Connection* connection, VHttp2Session* session,
                                     VHttp2StreamNode** nodes, int32_t count, int32_t timeoutMs);
    void OnHttp2StreamDone(VHttp2StreamQueue* queue, VHttp2StreamNode* node, bool ok, int32_t code);
    void FailQueuedStreams(VHttp2StreamQueue* queue, int32_t code, bool dataSeen);
    // The shared queue of the kept HTTP/2 connection, made on first use; null without memory.
    [[nodiscard]] VHttp2StreamQueue* GetHttp2Queue();
    [[nodiscard]] VHttp2Connection* KeptHttp2() const { return keptHttp2_; }
    [[nodiscard]] VHttp2Session* KeptHttp2Session() const { return keptSession_; }
    // Test seam: makes connection (borrowed, or null) the kept HTTP/2 connection with a fresh
    // session, so that several coroutines share it. No streams may be queued on the old one.
    [[nodiscard]] bool SetHttp2ConnectionForTesting(VHttp2Connection* connection);

    // URL helpers shared by the exchanges. SplitUrl takes the text after the scheme; port holds
    // the default on entry and is written only when the URL has one; target points at the first
    // '/', '?' or '#' after the authority, or is null.
    [[nodiscard]] static bool SplitUrl(const char* rest, VString* host, bool* portGiven, uint16_t* port,
                                       const char** target);
    [[nodiscard]] static bool ParseHttpUrl(const char* url, VString* host, uint16_t* port, VString* target);
    [[nodiscard]] static bool CheckMethodAndContentType(const char* method, const char* contentType);
    [[nodiscard]] static VString UpgradeToHttps(const char* url);
    [[nodiscard]] static VString ResolveRedirect(const char* current, const char* location);
    [[nodiscard]] bool IsHstsPreloaded(const char* host) const;
    // Removes credential lines from extra headers for a cross-origin hop; false when the hop must
    // not be made (either URL unsplittable, or https to http).
    [[nodiscard]] bool StripCredentialsOnRedirect(const char* current, const char* next);
    [[nodiscard]] bool ConnectToOverride(const char* host, uint16_t port, VString* hostOut,
                                         uint16_t* portOut) const;

    // Response head parsing shared by every reader: fills the kept fields; error for a bad
    // Content-Length.
    static void ParseResponseHeaders(const char* text, int32_t length, VHttpResponse* response, bool* error);
    // Hands every Set-Cookie line to the jar when it is in use.
    void StoreSetCookie(const VHttpResponse& response, const char* host, const char* target, bool secure);
    // Stores an HSTS answer (max-age above 0, capped at 100 years).
    void StoreHsts(const char* host, int64_t maxAge, bool includeSubdomains);

    // Content decoding of buffered bodies.
    // False, with lastError set, when a coding cannot be undone within the body limit.
    [[nodiscard]] bool DecodeContent(VHttpResponse* response);
    // maxBody, or kDefaultMaxBody when it is 0 or less.
    [[nodiscard]] int64_t BufferedBodyLimit() const { return maxBody > 0 ? maxBody : kDefaultMaxBody; }
    // Undoes the codings from the last; *success when all were undone, *failed (may be null) when
    // a known coding could not be (corrupt, or past limit). An unknown coding stops the work
    // without failing: the body comes back coded as far as it still is.
    [[nodiscard]] static VByteBuffer DecodeContentCodings(const char* codings, const VByteBuffer& body,
                                                          int64_t limit, bool* success,
                                                          bool* failed = nullptr);

    // Connections.
    [[nodiscard]] bool EnsurePool();
    // A pool slot to park a connection in, stamped as parked now (the connection parked first is
    // closed when every slot is taken); -1 without a pool.
    [[nodiscard]] int32_t FreePoolSlot();
    void SelectPlainConnection(const VString& host, uint16_t port);
    void ClosePooled(const VString& host, uint16_t port);
    void CloseAll();
    void CloseKept();
    // Parks a kept TLS connection of another origin in the pool and takes a fresh pooled one of
    // this origin when there is one.
    void SelectTlsConnection(const VString& host, uint16_t port);
    void CloseKeptTls();
    [[nodiscard]] VHttpTlsStream* KeptTls() const { return keptTls_; }
    // The ticket cache in use (the shared one, else the own one made on first use); null when
    // resumption is off or memory runs out.
    [[nodiscard]] VTlsTicketCache* GetTicketCache();
    [[nodiscard]] VAltSvcCache* GetAltSvcCache();
    [[nodiscard]] VHttpPool* Pool() const { return pool_; }
    [[nodiscard]] VTcpSocket* KeptPlain() const { return keptPlain_; }

    // The interim-reply wait after "Expect: 100-continue": a status, 0 when none came in time,
    // negative on failure.
    [[nodiscard]] int32_t WaitForContinue(VHttp2Connection* connection, int32_t waitMs);
    void ThrottleSend(int64_t bytes, int64_t startMs);
    void ThrottleReceive(int64_t bytes, int64_t startMs);

    // Test seams: the monotonic clock (null: the real one) and the sleep the rate limits use
    // (null: a loop timer).
    static void SetClockForTesting(ClockFunction clock);
    static void SetSleepForTesting(SleepFunction sleep);
    [[nodiscard]] static int64_t NowMs();

    // Options and stores.
    VEventLoop* loop;
    uint8_t keepAlive = 0;
    uint8_t decodeContent = 0;
    int32_t maxRedirects = kDefaultMaxRedirects;
    VString extraHeaders;
    VString userAgent;
    uint8_t useCookieJar = 0;
    VCookieJar cookieJar;
    VString httpProxyHost;
    uint16_t httpProxyPort = 0;
    VString httpProxyAuthorization;
    VString socks5Host;
    uint16_t socks5Port = 0;
    VString socks5User;
    VString socks5Password;
    VString socks4Host;
    uint16_t socks4Port = 0;
    VString socks4UserId;
    uint8_t socks4RemoteResolve = 1;
    VString connectTo;
    int32_t connectTimeoutMs = 0;
    int64_t maxBody = 0;
    int32_t maxHeaderBlock = kDefaultMaxHeaderBlock;
    uint8_t proxyOverTls = 0;
    uint8_t proxyTlsInsecure = 0;
    HeaderCallback headerCallback = nullptr;
    BodyCallback bodyCallback = nullptr;
    void* callbackUser = nullptr;
    uint8_t tcpNoDelay = 0;
    TraceCallback traceCallback = nullptr;
    void* traceUser = nullptr;
    VHstsStore hstsStore;
    uint8_t hstsPreload = 1;
    int64_t requestsDone = 0;
    int64_t bytesReceived = 0;
    int64_t bytesSent = 0;
    int32_t lastError = 0;
    VString localAddress;
    uint16_t localPort = 0;
    int64_t maxReceiveRate = 0;
    int64_t requestBodyLength = -1;
    int64_t maxSendRate = 0;
    uint8_t expectContinue = 0;
    int32_t continueWaitMs = kDefaultContinueWaitMs;
    VByteBuffer carryOver;
    int32_t carryOverCount = 0;
    ProgressCallback progressCallback = nullptr;
    void* progressUser = nullptr;
    int32_t addressFamily = 0;
    uint8_t keepCredentialsOnRedirect = 0;
    uint8_t httpsOnly = 0;
    // TLS options; after changing one, call CloseKeptTls and CloseAll so that no connection made
    // under the old value is reused.
    uint8_t tlsInsecure = 0;
    uint8_t requireOcsp = 0;
    VString pinnedKeys;
    int32_t http2Mode = 0;  // 0 HTTP/1.1 only; 1 HTTP/2 when the server selects "h2"; 2 always
    uint8_t http2FollowsKeepAlive = 0;
    uint8_t useAltSvc = 0;
    uint8_t sessionResumption = 1;
    VTlsTicketCache* sharedTicketCache = nullptr;  // borrowed; used instead of the own one
    uint8_t hybridKeyShare = 1;
    uint16_t tls13Suites[3] = {};
    int32_t tls13SuiteCount = 0;
    uint8_t clientCertificateSet = 0;
    VByteBuffer clientCertificateChain;  // concatenated DER, leaf first
    VTlsPrivateKey clientPrivateKey;
    VByteBuffer trustAnchors[kMaxTrustAnchors];
    int32_t trustAnchorCount = 0;
    // Per-exchange state read by the retry rule.
    uint8_t onReusedConnection = 0;
    uint8_t responseBytesSeen = 0;
    int64_t firstByteTime = 0;

    VELMOR_HEAP_OPERATORS

private:
    // Writes the request head into buffer; its length, or -1 when it does not fit.
    [[nodiscard]] int32_t BuildRequestHead(char* buffer, const char* method, const VString& target,
                                           const VString& host, uint16_t port, const void* body,
                                           int32_t length, BodySource source, const char* contentType,
                                           bool* expectSent);
    [[nodiscard]] bool SendBody(VHttp2Connection* connection, const void* body, int32_t length,
                                BodySource source, void* sourceUser, int64_t startMs, int32_t chunkPiece);
    // Reads one response from socket: true once the head is read and the body delivered or cut
    // short (truncated set). *toEnd when the body ran to the end of the connection, *stopped when
    // the body callback ended it or the header callback refused the body, *streamed when the body
    // went to the body callback.
    [[nodiscard]] bool ReadPlainResponse(VHttp2Connection* connection, VHttpResponse* response,
                                         int32_t timeoutMs, const char* method, int64_t startMs, bool* toEnd,
                                         bool* stopped, bool* streamed);

    // A new TLS connection for the origin through the configured route; null with lastError set.
    // http2Allowed false: only "http/1.1" is offered by ALPN.
    // deadline (a VTcpSocket::NowMs value; 0 none) bounds the handshake besides its own limit.
    [[nodiscard]] VHttpTlsStream* OpenTls(const VString& host, uint16_t port, bool http2Allowed,
                                          VHttpResponse* response, int32_t timeoutMs, uint64_t deadline);
    // The HTTP/1.1 head of the secure routes; the port shows in Host unless it is defaultPort, and
    // cookies count as sent securely when defaultPort is 443.
    [[nodiscard]] int32_t BuildTlsRequestHead(char* head, const char* method, const VString& target,
                                              const VString& host, uint16_t port, uint16_t defaultPort,
                                              const void* body, int32_t length, BodySource source,
                                              const char* contentType, const char* connection,
                                              bool* expectSent);
    void RecordHttpsAnswers(const VHttpResponse* response, const VString& host, uint16_t port,
                            const VString& target);
    void ReadSecondPass(VHttpResponse* response, bool* close);

    void HandleHttp2Event(VHttp2StreamQueue* queue, VHttp2Session* session, int32_t batchCount, void* event);
    void WakeHttp2Waiter(VHttp2StreamQueue* queue);
    [[nodiscard]] bool WriteHttp2Output(VHttp2Connection* connection, VHttp2Session* session);
    // Completes the node as ok when its head is in and its end (or an abort) was seen.
    void FinishHttp2StreamIfComplete(VHttp2StreamQueue* queue, VHttp2StreamNode* node);

    VHttp2Connection* keptHttp2_ = nullptr;
    VHttp2Session* keptSession_ = nullptr;
    VHttp2StreamQueue* http2Queue_ = nullptr;
    uint8_t* http2WriteBuffer_ = nullptr;  // kHttp2WritePiece bytes, made on first use
    VHttpPool* pool_ = nullptr;
    VTcpSocket* keptPlain_ = nullptr;
    VHttpTlsStream* keptTls_ = nullptr;
    VString keptTlsHost_;
    uint16_t keptTlsPort_ = 0;
    VTlsTicketCache* ticketCache_ = nullptr;
    VAltSvcCache* altSvcCache_ = nullptr;
    bool* secondPass_ = nullptr;  // set while ReadResponse reads: its close flag
    int64_t exchangeStartMs_ = 0;
    VString keptPlainHost_;
    uint16_t keptPlainPort_ = 0;
    VString exchangeHost_;  // the origin the last attempt connected to, for the retry's cleanup
    uint16_t exchangePort_ = 0;
};

// The host as sent on the wire: empty stays empty, anything else through IDNA.
[[nodiscard]] VString VHostToAscii(const char* host);

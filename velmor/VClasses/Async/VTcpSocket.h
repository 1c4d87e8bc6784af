// VTcpSocket: a non-blocking TCP connection on one event loop. Towards the loop it is a watch
// callback (OnReady) with a read buffer, a write queue and three owner callbacks; towards
// coroutines it offers Recv and Send, which park the caller until data, buffer space, a close, a
// time-out or a cancellation arrives. Connect opens it with staggered attempts over IPv6 and
// IPv4 under one time budget; ConnectSocks4 and ConnectSocks5 open it through a SOCKS proxy.
//
// Results are byte counts or framework error codes (Async/VError.h). A connect that fails leaves
// its reason in Status(): kStatusNotResolved, kStatusConnectFailed, kStatusTimedOut or
// kStatusBindFailed, with the socket error of the last failed attempt in Error().
//
// A socket belongs to its loop's thread; everything but the constructor must run there, and the
// coroutine operations in a coroutine of a scheduler on that loop. A callback of the socket, or a
// coroutine the socket resumes, may destroy the socket: every routine that calls out notices and
// returns without touching it again.
#pragma once

#include "Async/VSocketAddress.h"
#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"

#include <cstdint>

class VEventLoop;
struct VCoroutineWaiter;
struct VConnectRace;

class VTcpSocket {
public:
    using DataCallback = void (*)(VTcpSocket* socket, const uint8_t* data, int32_t length, void* user);
    using CloseCallback = void (*)(VTcpSocket* socket, void* user);
    using ConnectCallback = void (*)(VTcpSocket* socket, bool success, void* user);
    using ClockFunction = uint64_t (*)();
    using AttemptObserver = void (*)(const VSocketAddress& address, void* user);

    // Status numbers of the last connect, in the numbering of the HTTP client's last error.
    static constexpr int32_t kStatusOk = 0;
    static constexpr int32_t kStatusNotResolved = 6;
    static constexpr int32_t kStatusConnectFailed = 7;
    static constexpr int32_t kStatusTimedOut = 28;
    static constexpr int32_t kStatusBindFailed = 45;

    // Address-family restrictions.
    static constexpr int32_t kFamilyAny = 0;
    static constexpr int32_t kFamilyIpv4 = 4;
    static constexpr int32_t kFamilyIpv6 = 6;

    // Buffers: one readable event reads at most the loop's scratch size (256 KiB) besides a
    // parked receive; the queue and the read buffer grow by doubling from 4096 bytes and hold at
    // most 2^31 - 1 bytes.
    static constexpr int32_t kInitialBufferCapacity = 4096;
    static constexpr int64_t kMaxBuffered = 0x7FFFFFFF;
    static constexpr int64_t kDoublingLimit = (int64_t(1) << 30) - 1;

    // Connecting: at most 16 addresses, attempts 250 ms apart.
    static constexpr int32_t kMaxAddresses = 16;
    static constexpr uint32_t kStaggerMs = 250;

    // SOCKS: host names, user ids, user names and passwords have at most 255 bytes.
    static constexpr int32_t kMaxSocksField = 255;

    // No descriptor; the address-family restriction is copied from the thread's setting.
    explicit VTcpSocket(VEventLoop* loop);
    // Closes the socket (waking its waiters and calling its close callback).
    ~VTcpSocket();
    VTcpSocket(const VTcpSocket&) = delete;
    VTcpSocket& operator=(const VTcpSocket&) = delete;

    // The restriction (kFamilyAny, kFamilyIpv4 or kFamilyIpv6) given to sockets this thread
    // creates from now on; returns the previous one.
    static int32_t SetThreadAddressFamily(int32_t family);

    VEventLoop* Loop() const { return loop_; }
    int32_t Descriptor() const { return descriptor_; }
    bool IsClosed() const { return closed_; }
    bool IsConnecting() const { return connecting_; }
    int32_t Error() const { return error_; }
    int32_t Status() const { return status_; }
    int32_t ResolveTimeMs() const { return resolveTimeMs_; }
    int32_t AddressFamily() const { return family_; }

    // The local address (an IP literal, or empty for any) and port that new connections bind
    // to first; empty and 0 bind nothing.
    void SetLocalAddress(const VString& address, uint16_t port) {
        localAddress_ = address;
        localPort_ = port;
    }

    void SetDataCallback(DataCallback callback, void* user) {
        onData_ = callback;
        dataUser_ = user;
    }
    void SetCloseCallback(CloseCallback callback, void* user) {
        onClose_ = callback;
        closeUser_ = user;
    }
    void SetConnectCallback(ConnectCallback callback, void* user) {
        onConnect_ = callback;
        connectUser_ = user;
    }

    // A deadline (a NowMs value; 0 none) over everything that waits on this socket: Recv,
    // Send, Connect and the SOCKS handshakes end with a time-out (-2, status 28) once it has
    // passed, whatever time-out each was given. Bytes already received are still handed out.
    void SetDeadline(uint64_t deadline) { deadline_ = deadline; }
    uint64_t Deadline() const { return deadline_; }
    // timeoutMs (0: none) cut to what is left until the deadline; false once it has passed.
    [[nodiscard]] bool WithinDeadlineBudget(uint32_t* timeoutMs) const;

    // False without a descriptor; otherwise whether TCP_NODELAY could be set.
    [[nodiscard]] bool SetNoDelay(bool on);

    // From a coroutine: a byte count > 0, 0 at the end of the stream, or a negative code (-2
    // time-out, -3 cancelled, -22 bad arguments, -31 no memory, -1 closed without an error, or
    // the socket's error). timeoutMs 0 waits without limit. Bytes already buffered come first,
    // even after the peer closed.
    [[nodiscard]] int32_t Recv(void* buffer, int32_t length, uint32_t timeoutMs);
    // From a coroutine: length once every byte is handed to the system, or a negative code
    // (-10 closed, -3 cancelled, -22 bad arguments, -31 no memory, -2 the deadline passed, or
    // the socket's error). Parks while the queue drains, until the deadline when one is set.
    [[nodiscard]] int32_t Send(const void* data, int32_t length);
    // Never parks: sends what the system takes now and queues the rest (everything while
    // connecting). length, or -1 (-31 without memory) on failure.
    [[nodiscard]] int32_t Write(const void* data, int32_t length);
    // Idempotent. Wakes a parked connector and writer with the error (or -10), then calls the
    // close callback.
    void Close();

    // Takes over a connected, non-blocking descriptor as the connect would: false (the
    // descriptor is not taken) when the socket has one or is closed, or the loop refuses it.
    [[nodiscard]] bool Adopt(int32_t descriptor);

    // From a coroutine: resolves host (half of the budget) and connects to its first reachable
    // address within timeoutMs (0: no limit). False with Status() set on failure.
    [[nodiscard]] bool Connect(const char* host, uint16_t port, uint32_t timeoutMs);
    // Staggered attempts over the first 16 addresses that the restriction allows.
    [[nodiscard]] bool ConnectAddresses(const VSocketAddress* addresses, int32_t count, uint32_t timeoutMs);
    // One attempt to one address.
    [[nodiscard]] bool ConnectAddress(const VSocketAddress& address, uint32_t timeoutMs);
    // Binds a new descriptor to the local address and port; true when nothing is set or the bind
    // worked. An address that is no IP literal, or one of the other family, fails.
    [[nodiscard]] bool BindLocal(int32_t descriptor, bool ipv6);

    // From a coroutine: connects through a SOCKS4 proxy; with remoteResolve a host name travels
    // to the proxy (SOCKS4a). userId may be null. One deadline covers everything; timeoutMs 0
    // means none.
    [[nodiscard]] bool ConnectSocks4(const char* host, uint16_t port, const char* proxyHost,
                                     uint16_t proxyPort, const char* userId, bool remoteResolve,
                                     uint32_t timeoutMs);
    // The same through a SOCKS5 proxy (RFC 1928), with user name and password authentication
    // (RFC 1929) when either is non-empty; both or neither must be given.
    [[nodiscard]] bool ConnectSocks5(const char* host, uint16_t port, const char* proxyHost,
                                     uint16_t proxyPort, const char* user, const char* password,
                                     uint32_t timeoutMs);
    // The handshakes alone, on a connected socket, until deadline (a clock value; 0 none). The
    // request carries address (4 bytes) and, when name is not null, that name (SOCKS4a).
    [[nodiscard]] bool Socks4Handshake(const uint8_t address[4], const char* name, uint16_t port,
                                       const char* userId, uint64_t deadline);
    [[nodiscard]] bool Socks5Handshake(const char* host, uint16_t port, const char* user,
                                       const char* password, uint64_t deadline);

    // The watch callback of the socket's descriptor.
    static void OnReady(int32_t descriptor, uint32_t events, void* socket);
    // Watches the descriptor with OnReady; on failure the descriptor is closed, status 7 set.
    [[nodiscard]] bool WatchSocket(uint32_t interest);

    // Test seams: the millisecond clock of the connect deadlines (null: the monotonic clock),
    // and an observer told of every connection attempt before it starts.
    static void SetClockForTesting(ClockFunction clock);
    static void SetAttemptObserverForTesting(AttemptObserver observer, void* user);
    // The clock of the deadlines.
    static uint64_t NowMs();

    VELMOR_HEAP_OPERATORS

private:
    friend struct VConnectRace;
    class CallGuard;
    struct RecvRecord;
    struct ConnectRecord;

    static void OnRecvData(VTcpSocket* socket, const uint8_t* data, int32_t length, void* record);
    static void OnRecvClosed(VTcpSocket* socket, void* record);
    static void OnRecvTimeout(void* record);
    static void OnConnectDone(VTcpSocket* socket, bool success, void* record);
    static void OnConnectTimeout(void* record);
    static void OnSendTimeout(void* waiter);
    static void NotifyAttempt(const VSocketAddress& address);

    [[nodiscard]] bool QueueWrite(const uint8_t* data, int32_t length);
    // False when the socket was destroyed while a writer it woke ran.
    [[nodiscard]] bool FlushWrites();
    [[nodiscard]] bool AppendReadBuffer(const uint8_t* data, int32_t length);
    // Resumes the waiter's coroutine; true when the socket was destroyed meanwhile.
    [[nodiscard]] bool ResumeGuarded(VCoroutineWaiter* waiter);
    // Wakes a parked waiter from Close; true when the socket was destroyed meanwhile.
    [[nodiscard]] bool WakeOnClose(VCoroutineWaiter* waiter);
    void ReadyInterest(uint32_t interest);
    void FailHandshake();
    // Before each SOCKS step: false (error -2, status 28, closed) once deadline has passed.
    [[nodiscard]] bool WithinDeadline(uint64_t deadline);
    [[nodiscard]] bool RecvExact(uint8_t* buffer, int32_t length, uint64_t deadline);
    [[nodiscard]] bool SendAll(const uint8_t* data, int32_t length);

    VEventLoop* loop_;
    int32_t descriptor_ = -1;  // -1 when there is none
    bool connecting_ = false;
    bool closed_ = false;
    int32_t error_ = 0;          // framework error code, 0 for none
    int32_t status_ = 0;         // result of the last connect
    int32_t resolveTimeMs_ = 0;  // milliseconds the last connect spent resolving
    VString localAddress_;       // bound before connecting when set
    uint16_t localPort_ = 0;
    DataCallback onData_ = nullptr;
    void* dataUser_ = nullptr;
    CloseCallback onClose_ = nullptr;
    void* closeUser_ = nullptr;
    ConnectCallback onConnect_ = nullptr;
    void* connectUser_ = nullptr;
    uint8_t* writeBuffer_ = nullptr;  // queued bytes between writeStart_ and writeEnd_
    int32_t writeCapacity_ = 0;
    int32_t writeStart_ = 0;
    int32_t writeEnd_ = 0;
    uint8_t* readBuffer_ = nullptr;  // received bytes between readStart_ and readEnd_
    int32_t readCapacity_ = 0;
    int32_t readEnd_ = 0;
    int32_t readStart_ = 0;
    uint8_t* pendingRecv_ = nullptr;  // a parked Recv's buffer, read into directly
    int32_t pendingRecvLength_ = 0;
    bool watchingWritable_ = false;
    bool endOfStream_ = false;
    VCoroutineWaiter* parkedWriter_ = nullptr;     // a Send waiting for the queue to drain
    VCoroutineWaiter* parkedConnector_ = nullptr;  // a connect in progress
    bool* destroyed_ = nullptr;                    // the flag of the innermost routine calling out
    int32_t family_ = 0;                           // kFamilyAny, kFamilyIpv4 or kFamilyIpv6
    uint64_t deadline_ = 0;                        // see SetDeadline
};

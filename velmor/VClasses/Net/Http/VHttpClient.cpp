/*
 * Sets up and tears down the client, validates header text, files cookies and HSTS answers into
 * their stores, and paces transfers. Pacing takes two steps: one function turns the bytes so far
 * and the time spent into a delay, another parks the coroutine for it. Clock and sleep go through
 * process-wide hooks shared by every client, and a null hook selects the real one.
 */
#include "Net/Http/VHttpClient.h"

#include "Net/Http/VAltSvcCache.h"
#include "Net/Http/VHttp2Session.h"
#include "Net/Tls/VTlsTicketCache.h"
#include "Async/VScheduler.h"
#include "Async/VTcpSocket.h"
#include "Base/Time/VTime.h"
#include "Net/Http/VHttp2StreamQueue.h"
#include "Net/Http/VHttpText.h"
#include "Net/Http/VHttpTlsStream.h"

#include <atomic>

namespace {

std::atomic<VHttpClient::ClockFunction> gHttpClientClock{nullptr};
std::atomic<VHttpClient::SleepFunction> gHttpClientSleep{nullptr};

// Control bytes other than TAB would split or corrupt a request head.
bool HttpClientIsHeaderSafe(const char* text) {
    if (!text || !*text) return false;
    for (const char* p = text; *p; ++p) {
        // Where char is signed, bytes from 0x80 up would be negative without this cast and fail
        // the test against 0x20, so UTF-8 text would be refused.
        const auto c = static_cast<unsigned char>(*p);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

VHttpClient::VHttpClient(VEventLoop* eventLoop) : loop(eventLoop), userAgent("Velmor/1.0") {}

// CloseAll reaches the parked connections through pool_, so it must run before the pool is
// deleted. The strings that can hold credentials go through SecureClear before their own
// destructors run.
VHttpClient::~VHttpClient() {
    CloseAll();
    delete pool_;
    pool_ = nullptr;
    CloseKept();
    CloseKeptTls();
    VDelete(keptSession_);
    delete ticketCache_;
    delete altSvcCache_;
    delete http2Queue_;
    VFree(http2WriteBuffer_);
    extraHeaders.SecureClear();
    httpProxyAuthorization.SecureClear();
    socks5Password.SecureClear();
}

bool VHttpClient::AddHeader(const char* line) {
    if (!HttpClientIsHeaderSafe(line)) return false;
    extraHeaders += line;
    extraHeaders += "\r\n";
    return true;
}

void VHttpClient::SetUserAgent(const char* text) {
    if (HttpClientIsHeaderSafe(text)) userAgent = text;
}

void VHttpClient::StoreHsts(const char* host, int64_t maxAge, bool includeSubdomains) {
    if (!host || !*host || maxAge <= 0) return;
    // The cap is 100 years of 365 days in seconds, which does not fit in 32 bits.
    hstsStore.Store(host, maxAge > kMaxHstsAge ? kMaxHstsAge : maxAge, includeSubdomains,
                    uint64_t(VNowUnixSeconds()));
}

void VHttpClient::StoreSetCookie(const VHttpResponse& response, const char* host, const char* target,
                                 bool secure) {
    if (!useCookieJar || !host || !*host) return;
    const char* text = response.rawHeaders.Data();
    const int32_t length = response.rawHeaders.Length();
    const int64_t now = VNowUnixSeconds();
    int32_t lineStart = 0;
    while (lineStart < length) {
        int32_t lineEnd = lineStart;
        while (lineEnd < length && text[lineEnd] != '\r' && text[lineEnd] != '\n') ++lineEnd;
        if (VHttpHeaderNameIs(text + lineStart, lineEnd - lineStart, "Set-Cookie:")) {
            // Skips the 11 characters of the name with its colon, then blanks, so "Set-Cookie:
            // a=1" gives the jar "a=1".
            int32_t value = lineStart + 11;
            while (value < lineEnd && (text[value] == ' ' || text[value] == '\t')) ++value;
            const VString line(text + value, lineEnd - value);
            (void)cookieJar.SetCookie(line.Data(), host, target ? target : "/", secure, now);
        }
        // Skipping a whole run of CR and LF treats CRLF and bare LF alike and drops blank lines.
        lineStart = lineEnd;
        while (lineStart < length && (text[lineStart] == '\r' || text[lineStart] == '\n')) ++lineStart;
    }
}

void VHttpClient::CloseKept() {
    if (keptPlain_) {
        keptPlain_->Close();
        delete keptPlain_;
        keptPlain_ = nullptr;
    }
    keptPlainHost_.Reset();
    keptPlainPort_ = 0;
}

void VHttpClient::SetClockForTesting(ClockFunction clock) { gHttpClientClock.store(clock); }

void VHttpClient::SetSleepForTesting(SleepFunction sleep) { gHttpClientSleep.store(sleep); }

int64_t VHttpClient::NowMs() {
    // A single load keeps the tested pointer and the called one the same, even if the hook is
    // reset in between.
    const ClockFunction clock = gHttpClientClock.load();
    return clock ? clock() : VNowMonotonicMs();
}

// Rate limits: when the bytes so far would take longer at the rate than the time spent, park the
// coroutine for the difference.
static int64_t HttpClientThrottleDelay(int64_t rate, int64_t bytes, int64_t startMs) {
    if (rate <= 0 || bytes <= 0) return 0;
    // At 1000 bytes per second, 5000 bytes are due after 5000 ms; with 2000 ms spent, the wait is
    // 3000 ms.
    const int64_t due = bytes * 1000 / rate;
    const int64_t spent = VHttpClient::NowMs() - startMs;
    if (due <= spent) return 0;
    const int64_t wait = due - spent;
    // One call parks for at most 60000 ms, so a very low rate can be exceeded until later calls
    // catch up.
    return wait > VHttpClient::kMaxThrottleSleepMs ? VHttpClient::kMaxThrottleSleepMs : wait;
}

static void HttpClientSleep(VEventLoop* loop, int64_t milliseconds) {
    if (milliseconds <= 0) return;
    const VHttpClient::SleepFunction sleep = gHttpClientSleep.load();
    if (sleep) sleep(loop, uint32_t(milliseconds));
    else (void)VSleep(uint32_t(milliseconds));
}

void VHttpClient::ThrottleSend(int64_t bytes, int64_t startMs) {
    HttpClientSleep(loop, HttpClientThrottleDelay(maxSendRate, bytes, startMs));
}

void VHttpClient::ThrottleReceive(int64_t bytes, int64_t startMs) {
    HttpClientSleep(loop, HttpClientThrottleDelay(maxReceiveRate, bytes, startMs));
}

// VHttpUpdateFetcher: the update transport over VHttpClient. Every call builds a private event
// loop, a scheduler and one coroutine on the calling thread, runs its request there, and tears
// it all down before returning, so callers need no loop of their own. Connections are never kept
// between calls. HTTPS is required unless the fetcher is marked insecure, which also turns off
// certificate checks.
//
// Failure texts in lastError: "https required", "spawn failed", "transport failure",
// "truncated response", "download exceeded max size", "unexpected 206 response",
// "invalid Content-Range", "cannot open destination", "write failed".
#pragma once

#include "Base/Memory/VMemory.h"
#include "Net/Http/VUpdateFetcher.h"

#include <cstdint>

class VHttpUpdateFetcher : public VUpdateFetcher {
public:
    static constexpr int32_t kDefaultRequestTimeoutMs = 15000;
    static constexpr int32_t kDefaultDownloadTimeoutMs = 1800000;
    static constexpr int64_t kDefaultMaxBody = 0x400000;
    static constexpr uint32_t kCoroutineStack = 0x40000;
    static constexpr int32_t kWriteBufferSize = 262144;
    static constexpr const char* kDefaultUserAgent = "Velmor-Updater/1.0";

    VHttpUpdateFetcher();
    ~VHttpUpdateFetcher() override = default;
    VHttpUpdateFetcher(const VHttpUpdateFetcher&) = delete;
    VHttpUpdateFetcher& operator=(const VHttpUpdateFetcher&) = delete;

    // POST of body as "application/json" with the request timeout; extraHeader (a full header
    // line without CR LF) may be null. The status of any completed exchange, with its body in out.
    [[nodiscard]] int32_t PostJson(const char* url, const VString& body, VString* out,
                                   const char* extraHeader) override;
    [[nodiscard]] int32_t GetJson(const char* url, VString* out) override;
    [[nodiscard]] int32_t Download(const char* url, const char* destination, int64_t resumeOffset,
                                   const VString& ifRange, VString* validator, int64_t* totalSize,
                                   ProgressCallback progress, void* user) override;
    // With resumeOffset above 0 the file is continued at that offset (Range, and If-Range with the
    // validator when it is not empty); a 200 answer rewrites it from the start. maxSize 0 or
    // less: no limit. validator receives the ETag, totalSize (may be null) the resource size or -1.
    [[nodiscard]] int32_t DownloadLimited(const char* url, const char* destination, int64_t resumeOffset,
                                          const VString& ifRange, int64_t maxSize, VString* validator,
                                          int64_t* totalSize, ProgressCallback progress, void* user) override;
    [[nodiscard]] bool AllowsInsecure() const override { return insecure != 0; }

    int32_t requestTimeoutMs = kDefaultRequestTimeoutMs;
    int32_t downloadTimeoutMs = kDefaultDownloadTimeoutMs;
    int64_t maxBody = kDefaultMaxBody;  // for JSON calls; negative: no limit
    VString userAgent;                  // empty: the default is sent
    uint8_t insecure = 0;
    VString lastError;

    VELMOR_HEAP_OPERATORS

private:
    [[nodiscard]] int32_t RunJson(const char* method, const char* url, const VString* body, VString* out,
                                  const char* extraHeader);
};

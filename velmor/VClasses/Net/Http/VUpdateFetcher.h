// VUpdateFetcher: the transport the update machinery talks to. Three blocking operations for an
// ordinary thread: fetch a JSON document, post one, and download a file with resumption. Each
// returns the HTTP status of the response, or -1 on failure.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

class VUpdateFetcher {
public:
    // progress(bytes in the file so far, total size or -1, user).
    using ProgressCallback = void (*)(int64_t present, int64_t total, void* user);

    virtual ~VUpdateFetcher() = default;

    [[nodiscard]] virtual int32_t PostJson(const char* url, const VString& body, VString* out,
                                           const char* extraHeader) = 0;
    [[nodiscard]] virtual int32_t GetJson(const char* url, VString* out) = 0;
    [[nodiscard]] virtual int32_t Download(const char* url, const char* destination, int64_t resumeOffset,
                                           const VString& ifRange, VString* validator, int64_t* totalSize,
                                           ProgressCallback progress, void* user) = 0;
    // Without a limit of its own, a plain download: the maximum is dropped.
    [[nodiscard]] virtual int32_t DownloadLimited(const char* url, const char* destination,
                                                  int64_t resumeOffset, const VString& ifRange,
                                                  int64_t maxSize, VString* validator, int64_t* totalSize,
                                                  ProgressCallback progress, void* user) {
        (void)maxSize;
        return Download(url, destination, resumeOffset, ifRange, validator, totalSize, progress, user);
    }
    [[nodiscard]] virtual bool AllowsInsecure() const { return false; }
};

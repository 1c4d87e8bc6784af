// The update transport: one private loop, scheduler and coroutine per call; the JSON calls and
// the resumable download with its header and body checks.
#include "Net/Http/VHttpUpdateFetcher.h"

#include "Async/VEventLoop.h"
#include "Async/VScheduler.h"
#include "Base/Platform/VSysFile.h"
#include "Net/Http/VHttpClient.h"
#include "Net/Http/VHttpText.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// What a call hands to its coroutine and gets back.
struct UpdateFetchCall {
    VHttpUpdateFetcher* fetcher = nullptr;
    VEventLoop* loop = nullptr;
    const char* method = nullptr;
    const char* url = nullptr;
    const VString* body = nullptr;
    const char* extraHeader = nullptr;
    // Stays -1 until an exchange yields a status that may be reported.
    int32_t status = -1;
    VString text;
    // Points to a string literal, so nobody frees it; null means that no failure was recorded.
    const char* failure = nullptr;
};

// The running download: destination, limits, the write buffer and what the checks decided.
struct UpdateDownload {
    UpdateFetchCall* call = nullptr;
    const char* destination = nullptr;
    // Above 0 it asks for the rest of the file from this offset and is the start that a 206 answer
    // must name.
    int64_t resumeOffset = 0;
    const VString* ifRange = nullptr;
    int64_t maxSize = -1;
    VUpdateFetcher::ProgressCallback progress = nullptr;
    void* user = nullptr;
    uint8_t* buffer = nullptr;
    // Bytes waiting in buffer and not yet in the file; written + buffered is the progress so far.
    int32_t buffered = 0;
    int64_t written = 0;  // bytes in the file, the resumed part included
    // The file offset of the next write. It moves with each partial write, while written moves
    // once a whole buffer is out.
    int64_t position = 0;
    int64_t totalSize = -1;
    // -1 means not open; the body callback and the clean-up both test for that.
    VSysHandle file = -1;
    VString validator;
    int32_t status = -1;
    // Tells a refused or broken answer from an exchange that never got as far as its headers.
    bool headersSeen = false;
    bool failed = false;
};

bool UpdateFetchIsHttps(const char* url) {
    static const char kScheme[] = "https://";
    for (int32_t i = 0; i < 8; ++i) {
        const char c = url[i];
        if (c == '\0') return false;
        if ((c >= 'A' && c <= 'Z' ? char(c + 32) : c) != kScheme[i]) return false;
    }
    return url[8] != '\0';
}

// A client set up as every call wants it: agent, insecure handling, https-only.
VHttpClient* UpdateFetchMakeClient(VHttpUpdateFetcher* fetcher, VEventLoop* loop) {
    auto* client = new VHttpClient(loop);
    if (!client) return nullptr;
    client->SetUserAgent(fetcher->userAgent.IsEmpty() ? VHttpUpdateFetcher::kDefaultUserAgent
                                                      : fetcher->userAgent.Data());
    const uint8_t insecure = fetcher->insecure ? 1 : 0;
    // Connections opened under the other certificate setting must not serve this one, so a change
    // closes whatever the client holds.
    if (client->tlsInsecure != insecure) {
        client->tlsInsecure = insecure;
        client->CloseKeptTls();
        client->CloseAll();
    }
    if (!insecure) client->httpsOnly = 1;
    return client;
}

// Coroutine body of the JSON calls. Each path ends in Stop, because UpdateFetchRun sits in
// loop.Run meanwhile; the result goes back through the call record.
void UpdateFetchRunJson(void* argument) {
    auto* call = static_cast<UpdateFetchCall*>(argument);
    VHttpUpdateFetcher* fetcher = call->fetcher;
    VHttpClient* client = UpdateFetchMakeClient(fetcher, call->loop);
    if (client) {
        client->maxBody = fetcher->maxBody < 0 ? 0 : fetcher->maxBody;
        (void)client->AddHeader("Accept: application/json");
        if (call->extraHeader) (void)client->AddHeader(call->extraHeader);
        auto* response = new VHttpResponse();
        if (response) {
            const bool ok = call->body ? client->Post(call->url, call->body->Data(), call->body->Length(),
                                                      "application/json", response, fetcher->requestTimeoutMs)
                                       : client->Get(call->url, response, fetcher->requestTimeoutMs);
            if (!ok) {
                // A status that arrived before the failure is still handed back, so the caller may
                // see a positive status together with a text in lastError.
                call->status = response->status > 0 ? response->status : -1;
                call->failure = response->truncated ? "truncated response" : "transport failure";
            } else if (response->truncated) {
                // The status stays -1 here, so a body that was cut off cannot be taken for a
                // complete one.
                call->failure = "truncated response";
            } else {
                call->status = response->status;
                if (!response->body.IsEmpty())
                    call->text = VString(reinterpret_cast<const char*>(response->body.Data()),
                                         int32_t(response->body.Size()));
            }
            delete response;
        } else {
            call->failure = "transport failure";
        }
        delete client;
    } else {
        call->failure = "transport failure";
    }
    call->loop->Stop();
}

// Keeps the first failure text, since later ones tend to follow from it. It returns false so that
// callers can return its result directly.
bool UpdateDownloadFail(UpdateDownload* download, const char* text) {
    download->failed = true;
    if (!download->call->failure) download->call->failure = text;
    return false;
}

// Writes out the buffered bytes at the file position; false (recorded) when a write fails.
bool UpdateDownloadDrain(UpdateDownload* download) {
    int32_t at = 0;
    while (at < download->buffered) {
        const int32_t n =
            VSysWriteAt(download->file, download->buffer + at, download->buffered - at, download->position);
        // Zero counts as a failure too; otherwise a write that makes no progress would repeat
        // forever. After a short write of 100000 out of 262144 bytes the next turn writes the
        // other 162144.
        if (n <= 0) return UpdateDownloadFail(download, "write failed");
        at += n;
        download->position += n;
    }
    download->written += download->buffered;
    download->buffered = 0;
    return true;
}

// A resumed file is opened without truncation and written from resumeOffset on. A fresh one is
// emptied first, so that no tail of an older, longer file remains.
bool UpdateDownloadOpen(UpdateDownload* download, bool resume) {
    download->file = VSysOpen(download->destination,
                              kVSysOpenWrite | kVSysOpenCreate | (resume ? 0u : uint32_t(kVSysOpenTruncate)));
    if (download->file <= 0) {
        // Brought to -1 so that the later tests for an open file, which compare with 0, see it as
        // closed.
        download->file = -1;
        return UpdateDownloadFail(download, "cannot open destination");
    }
    download->position = resume ? download->resumeOffset : 0;
    download->written = download->position;
    return true;
}

bool UpdateDownloadIsDigits(const char* text, int32_t length) {
    if (length <= 0) return false;
    for (int32_t i = 0; i < length; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Decides from the answer's headers whether and how the destination is opened. Status, ETag and
// headersSeen are stored before the checks, so they are known even when the answer is refused;
// returning false turns the body down.
bool UpdateDownloadOnHeaders(VHttpResponse* response, void* user) {
    auto* download = static_cast<UpdateDownload*>(user);
    download->status = response->status;
    download->validator = response->etag;
    download->headersSeen = true;
    const int64_t max = download->maxSize;
    const int64_t offset = download->resumeOffset;
    // A 200 carries the whole resource even when a range was asked for, so resumeOffset is dropped
    // and the file starts again from 0.
    if (response->status == 200) {
        if (response->contentLength >= 0) download->totalSize = response->contentLength;
        if (max > 0 && response->contentLength > max)
            return UpdateDownloadFail(download, "download exceeded max size");
        return UpdateDownloadOpen(download, false);
    }
    // For another status the destination is left untouched, and the end of UpdateFetchRunDownload
    // reports that status to the caller.
    if (response->status != 206) return false;
    // Without a resume offset no Range was sent, so a partial answer cannot be placed in the file.
    if (offset <= 0) return UpdateDownloadFail(download, "unexpected 206 response");

    VString range = response->contentRange;
    range.Trim();
    const char* text = range.Data();
    const int32_t length = range.Length();
    char prefix[40];
    const int prefixLength = std::snprintf(prefix, sizeof prefix, "bytes %" PRId64 "-", offset);
    // The range must start exactly at the offset asked for, or the bytes would land in the wrong
    // place. For offset 1000 and "bytes 1000-4999/5000" the prefix "bytes 1000-" is 11 long, the
    // digit at 11 is the 4, the slash is at 15 and the total becomes 5000.
    if (length <= prefixLength || VFindBytesNoCase(text, prefixLength, prefix, prefixLength) != 0 ||
        text[prefixLength] < '0' || text[prefixLength] > '9')
        return UpdateDownloadFail(download, "invalid Content-Range");
    int32_t slash = length - 1;
    while (slash >= 0 && text[slash] != '/') --slash;
    if (slash < prefixLength) return UpdateDownloadFail(download, "invalid Content-Range");
    VString total(text + slash + 1, length - slash - 1);
    total.Trim();
    if (total.IsEmpty()) return UpdateDownloadFail(download, "invalid Content-Range");
    // A lone "*" means that the server does not know the size, and totalSize stays -1.
    if (!(total.Length() == 1 && total.Data()[0] == '*')) {
        // At most 18 digits are taken, so the value stays below 10^18 and fits in 64 bits.
        if (!UpdateDownloadIsDigits(total.Data(), total.Length()) || total.Length() > 18)
            return UpdateDownloadFail(download, "invalid Content-Range");
        int64_t value = 0;
        for (int32_t i = 0; i < total.Length(); ++i) value = value * 10 + (total.Data()[i] - '0');
        download->totalSize = value;
    }
    // For a 206 contentLength covers just the remaining part, so it is held against what the limit
    // leaves: with max 5000 and offset 1000, at most 4000.
    if (max > 0 && ((download->totalSize >= 0 && download->totalSize > max) ||
                    (response->contentLength >= 0 && response->contentLength > max - offset)))
        return UpdateDownloadFail(download, "download exceeded max size");
    return UpdateDownloadOpen(download, true);
}

bool UpdateDownloadOnBody(const uint8_t* data, int32_t length, void* user) {
    auto* download = static_cast<UpdateDownload*>(user);
    if (download->file < 0) return false;
    if (length <= 0) return true;
    // Needed besides the header checks, because the length may be missing there. Buffered bytes
    // count as well, and the test comes before copying, so no byte beyond the limit reaches the
    // file.
    if (download->maxSize > 0 && download->written + download->buffered + length > download->maxSize)
        return UpdateDownloadFail(download, "download exceeded max size");
    int32_t at = 0;
    while (at < length) {
        int32_t piece = VHttpUpdateFetcher::kWriteBufferSize - download->buffered;
        if (piece > length - at) piece = length - at;
        std::memcpy(download->buffer + download->buffered, data + at, size_t(piece));
        download->buffered += piece;
        at += piece;
        // A full buffer is written out at once. If it stayed full, the next piece would be 0 and
        // the loop would not advance.
        if (download->buffered == VHttpUpdateFetcher::kWriteBufferSize && !UpdateDownloadDrain(download))
            return false;
    }
    // Reports bytes received, including those still in the buffer and the resumed part; the total
    // is -1 while unknown.
    if (download->progress)
        download->progress(download->written + download->buffered, download->totalSize, download->user);
    return true;
}

// Coroutine body of a download. The header callback opens the file and the body callback fills it;
// after Get returns, this function empties the buffer, closes the file and settles the one status
// or failure text of the call.
void UpdateFetchRunDownload(void* argument) {
    auto* download = static_cast<UpdateDownload*>(argument);
    UpdateFetchCall* call = download->call;
    VHttpClient* client = UpdateFetchMakeClient(call->fetcher, call->loop);
    auto* response = client ? new VHttpResponse() : nullptr;
    if (client && response) {
        client->headerCallback = UpdateDownloadOnHeaders;
        client->bodyCallback = UpdateDownloadOnBody;
        client->callbackUser = download;
        if (download->resumeOffset > 0)
            (void)client->AddHeader(
                VString::Format("Range: bytes=%" PRId64 "-", download->resumeOffset).Data());
        if (!download->ifRange->IsEmpty())
            (void)client->AddHeader((VString("If-Range: ") + *download->ifRange).Data());
        const bool ok = client->Get(call->url, response, call->fetcher->downloadTimeoutMs);
        // Done whether or not Get succeeded, so that the bytes which did arrive are in the file
        // for a later resume.
        if (download->file >= 0) {
            if (download->buffered > 0) (void)UpdateDownloadDrain(download);
            // Flushed before success is reported, since a write error may show up only here.
            if (!download->failed && !VSysFlush(download->file)) UpdateDownloadFail(download, "write failed");
            VSysCloseHandle(download->file);
            download->file = -1;
        }
        const int32_t status = download->headersSeen ? download->status : response->status;
        const bool body = status == 200 || status == 206;
        // A failure recorded by the checks or the writes comes first. After it, a cut-off 200 or
        // 206 is a failure, while another status is reported as it is, because its body was not
        // wanted.
        if (download->failed) {
            call->status = -1;
            if (!call->failure) call->failure = "write failed";
        } else if (ok) {
            if (response->truncated && body) call->failure = "truncated response";
            else call->status = status;
        } else if (!download->headersSeen) {
            call->failure = "transport failure";
        } else if (body) {
            call->failure = "truncated response";
        } else {
            call->status = status;
        }
    } else {
        call->failure = "transport failure";
    }
    delete response;
    delete client;
    call->loop->Stop();
}

// Runs body on a private loop in one coroutine; false (with "spawn failed") when it cannot start.
bool UpdateFetchRun(UpdateFetchCall* call, void (*body)(void*), void* argument) {
    // Declared outside the block below, so that the scheduler, which holds a pointer to the loop,
    // is destroyed before it.
    VEventLoop loop;
    call->loop = &loop;
    {
        VScheduler scheduler(&loop);
        if (!scheduler.Spawn(body, argument, VHttpUpdateFetcher::kCoroutineStack)) {
            call->failure = "spawn failed";
            return false;
        }
        (void)loop.Run();
    }
    return true;
}

}  // namespace

VHttpUpdateFetcher::VHttpUpdateFetcher() = default;

int32_t VHttpUpdateFetcher::RunJson(const char* method, const char* url, const VString* body, VString* out,
                                    const char* extraHeader) {
    // Cleared before the checks, so an early return does not leave the previous call's text or
    // error behind.
    if (out) out->Reset();
    lastError.Reset();
    if (!url || !*url) return -1;
    // Checked before a loop or client exists, so a refused URL causes no network traffic.
    if (!insecure && !UpdateFetchIsHttps(url)) {
        lastError = "https required";
        return -1;
    }
    UpdateFetchCall call;
    call.fetcher = this;
    call.method = method;
    call.url = url;
    call.body = body;
    call.extraHeader = extraHeader;
    if (UpdateFetchRun(&call, UpdateFetchRunJson, &call) && out) *out = call.text;
    if (call.failure) lastError = call.failure;
    return call.status;
}

int32_t VHttpUpdateFetcher::GetJson(const char* url, VString* out) {
    return RunJson("GET", url, nullptr, out, nullptr);
}

int32_t VHttpUpdateFetcher::PostJson(const char* url, const VString& body, VString* out,
                                     const char* extraHeader) {
    return RunJson("POST", url, &body, out, extraHeader);
}

int32_t VHttpUpdateFetcher::Download(const char* url, const char* destination, int64_t resumeOffset,
                                     const VString& ifRange, VString* validator, int64_t* totalSize,
                                     ProgressCallback progress, void* user) {
    return DownloadLimited(url, destination, resumeOffset, ifRange, -1, validator, totalSize, progress, user);
}

int32_t VHttpUpdateFetcher::DownloadLimited(const char* url, const char* destination, int64_t resumeOffset,
                                            const VString& ifRange, int64_t maxSize, VString* validator,
                                            int64_t* totalSize, ProgressCallback progress, void* user) {
    // The outputs get defined values before the first return.
    if (validator) validator->Reset();
    if (totalSize) *totalSize = -1;
    lastError.Reset();
    if (!url || !*url || !destination || !*destination) return -1;
    if (!insecure && !UpdateFetchIsHttps(url)) {
        lastError = "https required";
        return -1;
    }
    // From the heap, since its 262144 bytes equal the whole coroutine stack.
    auto* buffer = static_cast<uint8_t*>(VMalloc(kWriteBufferSize));
    if (!buffer) return -1;
    UpdateFetchCall call;
    call.fetcher = this;
    call.url = url;
    // Both records live in this frame and the coroutine works on pointers to them; that holds
    // because UpdateFetchRun returns only after the loop has ended.
    UpdateDownload download;
    download.call = &call;
    download.destination = destination;
    download.resumeOffset = resumeOffset;
    download.ifRange = &ifRange;
    download.maxSize = maxSize;
    download.progress = progress;
    download.user = user;
    download.buffer = buffer;
    (void)UpdateFetchRun(&call, UpdateFetchRunDownload, &download);
    VFree(buffer);
    // Handed out after a failure as well, so the caller still learns the ETag and size of a
    // download that broke off.
    if (validator) *validator = download.validator;
    if (totalSize) *totalSize = download.totalSize;
    if (call.failure) {
        lastError = call.failure;
        return -1;
    }
    return call.status;
}

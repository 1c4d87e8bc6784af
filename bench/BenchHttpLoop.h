// Pieces the HTTP client benchmarks share: a body sink for libcurl and for our client, one
// coroutine run to its end on a private loop, and the timing loop of one case.
#pragma once

#include "Async/VEventLoop.h"
#include "Async/VScheduler.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace benchhttp {

// libcurl's write callback: counts the bytes into the int64_t at user and drops them.
inline size_t CurlCountSink(char*, size_t size, size_t count, void* user) {
    *static_cast<int64_t*>(user) += int64_t(size * count);
    return size * count;
}

// requests GETs of url on one libcurl handle after setup(handle), the bodies counted into *bytes;
// true when every one answered 200.
template <typename Setup>
bool CurlRequests(const std::string& url, int requests, int64_t* bytes, Setup setup) {
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlCountSink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, bytes);
    setup(curl);
    bool ok = true;
    for (int i = 0; i < requests && ok; ++i) {
        long status = 0;
        ok = curl_easy_perform(curl) == CURLE_OK &&
             curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    }
    curl_easy_cleanup(curl);
    return ok;
}

// Our client's body callback: the same.
inline bool CountBody(const uint8_t*, int32_t length, void* user) {
    *static_cast<int64_t*>(user) += length;
    return true;
}

// Runs body(argument) in one coroutine on loop until it ends; false when it could not start.
inline bool RunCoroutine(VEventLoop* loop, void (*body)(void*), void* argument) {
    VScheduler scheduler(loop);
    if (!scheduler.Spawn(body, argument, 0x40000)) return false;
    while (scheduler.GetAliveCount() > 0) loop->RunOnce(-1, true);
    return true;
}

// The timing loop of one case: run(&bytes) per iteration, false stopping the case with an error;
// bytes per second and requests per second are reported.
template <typename Run> void Measure(benchmark::State& state, int requests, Run run) {
    int64_t bytes = 0;
    for (auto _ : state) {
        if (!run(&bytes)) {
            state.SkipWithError("a request failed");
            return;
        }
    }
    state.SetBytesProcessed(bytes);
    state.counters["requests"] =
        benchmark::Counter(double(requests) * double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace benchhttp

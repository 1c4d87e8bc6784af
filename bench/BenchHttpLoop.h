// Pieces the HTTP client benchmarks share: a throwaway PKI and a loopback nginx, a body sink for
// libcurl and for our client, one coroutine run to its end on a private loop, and the timing loop
// of one case.
#pragma once

#include "Async/VEventLoop.h"
#include "Async/VScheduler.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace benchhttp {

inline bool Openssl(const std::string& args) {
    return std::system(("openssl " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// A CA and a leaf for 127.0.0.1 with the given key options in dir, as ca-<tag>.pem,
// leaf-<tag>.pem/.key.
inline bool MakePki(const std::string& dir, const std::string& tag, const std::string& key) {
    const std::string d = dir + "/";
    return Openssl("req -x509 " + key + " -nodes -keyout " + d + "ca-" + tag + ".key -out " + d + "ca-" +
                   tag +
                   ".pem -subj /CN=Bench-CA -days 2 -addext basicConstraints=critical,CA:TRUE -addext "
                   "keyUsage=critical,keyCertSign") &&
           Openssl("req -x509 " + key + " -nodes -CA " + d + "ca-" + tag + ".pem -CAkey " + d + "ca-" + tag +
                   ".key -keyout " + d + "leaf-" + tag + ".key -out " + d + "leaf-" + tag +
                   ".pem -subj /CN=bench -days 1 -addext subjectAltName=IP:127.0.0.1 -addext "
                   "basicConstraints=CA:FALSE");
}

// Starts nginx in the foreground with its files in dir: one worker, TLS 1.3 only, no session
// resumption, keep-alive for a whole run, no access log unless a server asks for one, and
// servers (text for the http block) after that. The child's pid, or -1.
inline pid_t StartNginx(const std::string& dir, const std::string& servers) {
    std::ostringstream conf;
    conf << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\npid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
         << "  access_log off;\n  keepalive_requests 1000000;\n  ssl_protocols TLSv1.3;\n"
         << "  ssl_session_tickets off;\n  ssl_session_cache off;\n"
         << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/scgi;\n"
         << servers << "}\n";
    const std::string path = dir + "/nginx.conf";
    std::ofstream(path) << conf.str();
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", path.c_str(), "-g", "daemon off;",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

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

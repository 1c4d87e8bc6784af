// Fuzzes the HTTP client's stores with what servers send: the first byte picks Set-Cookie lines
// (one per text line, each followed by a Cookie header build), a cookie date, an Alt-Svc value,
// or a URL reference (base and reference split at the first newline); the rest is the text.
#include "Net/Http/VAltSvcCache.h"
#include "Net/Http/VCookieJar.h"
#include "Net/Http/VUrl.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void FuzzCookies(const std::string& text) {
    VCookieJar jar;
    size_t at = 0;
    int64_t now = 1700000000;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        const bool secure = (line.size() & 1) != 0;
        (void)jar.SetCookie(line.c_str(), "www.example.com", "/a/b?q", secure, now);
        const VString header = jar.BuildCookieHeader("www.example.com", "/a/b/c", secure, now);
        if (jar.Count() < 0 || jar.Count() > VCookieJar::kCapacity) std::abort();
        if (header.Length() > 0 && jar.Count() == 0) std::abort();
        now += 7;
        at = end + 1;
    }
}

void FuzzCookieDate(const std::string& text) {
    int64_t t = 0;
    if (!VCookieJar::ParseCookieDate(text.data(), text.size(), &t)) return;
    // Years 1601 to 9999 only.
    if (t < -11644473600 || t > 253402300799) std::abort();
}

void FuzzAltSvc(const std::string& text) {
    VAltSvcCache cache;
    cache.StoreHeader("Origin.Example", 443, text.c_str(), 1000);
    if (cache.Count() > VAltSvcCache::kMaxAlternativesPerHeader) std::abort();
    bool live = false;
    for (int32_t i = 0; i < cache.Count(); ++i) {
        const VAltSvcEntry& e = cache.Entry(i);
        // "ma=0" is valid and gives an entry that is already out of date.
        if (e.port == 0 || e.protocolId.IsEmpty() || e.expiry < 1000) std::abort();
        live = live || e.expiry > 1000;
    }
    VString id;
    VString host;
    uint16_t port = 0;
    if (cache.Lookup("origin.example", 443, "h2", &id, &host, &port, 1000) != live) std::abort();
}

void FuzzUrl(const std::string& text) {
    const size_t nl = text.find('\n');
    const std::string base = nl == std::string::npos ? "http://a/b/c/d;p?q" : text.substr(0, nl);
    const std::string ref = nl == std::string::npos ? text : text.substr(nl + 1);
    // Splitting and joining again gives the text back.
    for (const std::string* s : {&base, &ref}) {
        VUrlParts parts;
        if (!VUrlParse(s->c_str(), &parts)) std::abort();
        const VString again = VUrlRecompose(parts);
        if (std::strcmp(again.Data(), s->c_str()) != 0) std::abort();
    }
    const VString target = VUrlResolveReference(base.c_str(), ref.c_str());
    // Dot removal of a removed path changes nothing more.
    VUrlParts parts;
    if (!VUrlParse(target.Data(), &parts)) std::abort();
    const VString path = VUrlRemoveDotSegments(parts.path.Data());
    if (parts.path.CharAt(0) == '/' &&
        std::strcmp(VUrlRemoveDotSegments(path.Data()).Data(), path.Data()) != 0) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 8192) return 0;
    // The stores read C strings: a NUL ends the text.
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    text = text.substr(0, std::strlen(text.c_str()));
    switch (data[0] % 4) {
    case 0: FuzzCookies(text); break;
    case 1: FuzzCookieDate(text); break;
    case 2: FuzzAltSvc(text); break;
    default: FuzzUrl(text); break;
    }
    return 0;
}

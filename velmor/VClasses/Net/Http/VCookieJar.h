// The HTTP client's cookies (RFC 6265), with two later rules: the "__Secure-" and "__Host-" name
// prefixes, and no overlaying of secure cookies from insecure origins. Memory only, for the life
// of the client; no clock of its own (callers pass VNowUnixSeconds), no lock (one client's loop
// uses it). 400 records at most, allocated in one block at the first store; when all are in use
// the oldest creation is reused.
#pragma once

#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"

#include <cstddef>
#include <cstdint>

struct VCookieRecord {
    VELMOR_HEAP_OPERATORS

    VString name;
    VString value;          // as received, quotation marks kept
    VString domain;         // lower case, no leading dot
    VString path;           // begins with "/"
    int64_t expiry = 0;     // Unix seconds; 0: lasts as long as the jar
    uint64_t creation = 0;  // kept by a replacement
    bool hostOnly = false;
    bool secure = false;
    bool httpOnly = false;  // recorded only
};

class VCookieJar {
public:
    static constexpr int32_t kCapacity = 400;

    VCookieJar() = default;
    ~VCookieJar();
    VCookieJar(const VCookieJar&) = delete;
    VCookieJar& operator=(const VCookieJar&) = delete;

    // Applies one Set-Cookie value (without the header name) from a request to host and target
    // (path with optional query). True when a cookie was stored, replaced or deleted.
    [[nodiscard]] bool SetCookie(const char* line, const char* host, const char* target, bool secure,
                                 int64_t now);
    // The Cookie header value for a request, empty when no cookie applies.
    [[nodiscard]] VString BuildCookieHeader(const char* host, const char* target, bool secure, int64_t now);
    // An HTTP date by RFC 6265 section 5.1.1, as Unix seconds.
    [[nodiscard]] static bool ParseCookieDate(const char* text, size_t length, int64_t* out);
    // RFC 6265 domain matching; IP addresses match only themselves.
    [[nodiscard]] static bool DomainMatches(const char* string, const char* domain);
    [[nodiscard]] static bool HasPrefixIgnoreCase(const char* name, const char* prefix);
    // Removes every record whose expiry is not 0 and not after now.
    void PurgeExpired(int64_t now);
    [[nodiscard]] int32_t Find(const VString& name, const VString& domain, const VString& path) const;
    // A record to fill: the next free one, or the oldest creation reused when all are in use; -1
    // when the block cannot be allocated.
    [[nodiscard]] int32_t NewSlot();
    void RemoveAt(int32_t index);

    [[nodiscard]] int32_t Count() const { return count_; }
    [[nodiscard]] const VCookieRecord& Record(int32_t index) const { return records_[index]; }

private:
    VCookieRecord* records_ = nullptr;
    int32_t count_ = 0;
    uint64_t creationCounter_ = 0;
};

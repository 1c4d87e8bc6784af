/*
 * Parses Alt-Svc header values and remembers, per origin, which alternative endpoints were
 * announced and until when. StoreHeader runs the value through ParseHeader, which splits it at
 * commas and passes each piece to ParseAlternative, and then replaces what was held for that
 * origin. Lookup finds an unexpired entry under the same lower-case "host:port" key. Live entries
 * fill entries_ from 0 to count_ - 1 without gaps, in no guaranteed order, because RemoveAt moves
 * the last one into the hole.
 */
#include "Net/Http/VAltSvcCache.h"

#include <cstdint>
#include <cstring>

namespace {

bool AltSvcIsBlank(char c) { return c == ' ' || c == '\t'; }

// Only p is folded to lower case, so word has to be given in lower case.
bool AltSvcEqualsNoCase(const char* p, size_t n, const char* word) {
    const size_t k = std::strlen(word);
    if (n != k) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// One or more decimal digits whose value is at most limit.
bool AltSvcParseNumber(const char* p, size_t n, uint64_t limit, uint64_t* value) {
    if (n == 0) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + uint64_t(p[i] - '0');
        // Checking after each digit keeps v small enough that the next multiplication cannot
        // overflow for the limits used here. With limit 65535, "65536" passes at 6553 and fails on
        // its last digit.
        if (v > limit) return false;
    }
    *value = v;
    return true;
}

// Host names compare without regard to case, so "Example.COM" and port 443 become
// "example.com:443". StoreHeader and Lookup both have to build their key here to meet.
VString AltSvcOriginKey(const char* host, uint16_t port) {
    VString key(host);
    key.MakeLower();
    key.AppendChar(':');
    key.Append(VString::FromUInt(port));
    return key;
}

}  // namespace

// Parses one alternative such as h3=":443"; ma=60; persist=1. The result is built in a local and
// copied out at the end, so a refusal leaves *out at its defaults.
bool VAltSvcCache::ParseAlternative(const char* text, size_t length, VAltSvcAlternative* out) {
    if (text == nullptr || out == nullptr) return false;
    *out = VAltSvcAlternative();
    size_t b = 0;
    size_t e = length;
    while (b < e && AltSvcIsBlank(text[b])) ++b;
    while (e > b && AltSvcIsBlank(text[e - 1])) --e;
    if (b == e) return false;

    size_t eq = b;
    while (eq < e && text[eq] != '=') ++eq;
    if (eq == e) return false;
    size_t idEnd = eq;
    while (idEnd > b && text[idEnd - 1] == ' ') --idEnd;
    if (idEnd == b) return false;

    size_t at = eq + 1;
    while (at < e && AltSvcIsBlank(text[at])) ++at;
    if (at == e || text[at] != '"') return false;
    const size_t open = at + 1;
    size_t close = open;
    while (close < e && text[close] != '"') ++close;
    if (close == e) return false;
    // Searches from the right for the last colon, so a host with colons of its own, as in
    // "[::1]:443", stays whole. colon ends up one past the ":", at the first digit of the port.
    // For ":443" the host is empty, which StoreHeader later replaces with the host of the origin.
    size_t colon = close;
    while (colon > open && text[colon - 1] != ':') --colon;
    if (colon == open) return false;  // no ":" inside the quotation marks
    uint64_t port = 0;
    if (!AltSvcParseNumber(text + colon, close - colon, 65535, &port) || port == 0) return false;

    VAltSvcAlternative alt;
    alt.protocolId = VString(text + b, int32_t(idEnd - b));
    alt.host = VString(text + open, int32_t(colon - 1 - open));
    alt.port = uint16_t(port);

    at = close + 1;
    // Each round takes one parameter, with or without a value. Names other than the two tested
    // below are skipped, and a repeated parameter overwrites the earlier one.
    while (at < e) {
        while (at < e && (AltSvcIsBlank(text[at]) || text[at] == ';')) ++at;
        if (at == e) break;
        const size_t nameStart = at;
        while (at < e && text[at] != ';' && text[at] != '=') ++at;
        size_t nameEnd = at;
        while (nameEnd > nameStart && AltSvcIsBlank(text[nameEnd - 1])) --nameEnd;
        bool hasValue = false;
        size_t valueStart = at;
        size_t valueEnd = at;
        if (at < e && text[at] == '=') {
            hasValue = true;
            ++at;
            while (at < e && AltSvcIsBlank(text[at])) ++at;
            // The quotation marks stay outside the value range, so ma="60" reads like ma=60, and a
            // quoted value may contain ";" or blanks. A missing closing mark refuses the whole
            // alternative.
            if (at < e && text[at] == '"') {
                valueStart = at + 1;
                valueEnd = valueStart;
                while (valueEnd < e && text[valueEnd] != '"') ++valueEnd;
                if (valueEnd == e) return false;
                at = valueEnd + 1;
            } else {
                valueStart = at;
                while (at < e && !AltSvcIsBlank(text[at]) && text[at] != ';') ++at;
                valueEnd = at;
            }
        }
        const char* name = text + nameStart;
        const size_t nameLength = nameEnd - nameStart;
        if (AltSvcEqualsNoCase(name, nameLength, "ma")) {
            uint64_t maxAge = 0;
            // A missing, non-numeric or too large age refuses the alternative instead of falling
            // back to the default.
            if (!hasValue ||
                !AltSvcParseNumber(text + valueStart, valueEnd - valueStart, UINT32_MAX, &maxAge)) {
                return false;
            }
            alt.maxAge = uint32_t(maxAge);
        } else if (AltSvcEqualsNoCase(name, nameLength, "persist")) {
            alt.persist = hasValue && valueEnd - valueStart == 1 && text[valueStart] == '1';
        }
    }
    *out = alt;
    return true;
}

int32_t VAltSvcCache::ParseHeader(const char* value, VAltSvcAlternative* out, int32_t capacity, bool* clear) {
    if (clear != nullptr) *clear = false;
    if (value == nullptr || out == nullptr || capacity <= 0) return 0;
    const size_t n = std::strlen(value);
    size_t at = 0;
    while (at < n && AltSvcIsBlank(value[at])) ++at;
    if (at == n) return 0;
    size_t tokenEnd = at;
    while (tokenEnd < n && !AltSvcIsBlank(value[tokenEnd]) && value[tokenEnd] != ',') ++tokenEnd;
    // "clear" counts only when it is the whole value apart from blanks. In clear, h3=":443" the
    // first piece goes through the list loop, fails there for want of "=", and the second is still
    // taken.
    if (AltSvcEqualsNoCase(value + at, tokenEnd - at, "clear")) {
        size_t rest = tokenEnd;
        while (rest < n && AltSvcIsBlank(value[rest])) ++rest;
        if (rest == n) {
            if (clear != nullptr) *clear = true;
            return 0;
        }
    }
    int32_t taken = 0;
    while (at < n && taken < capacity) {
        size_t end = at;
        bool quoted = false;
        // A comma inside quotation marks does not end the piece.
        while (end < n && (quoted || value[end] != ',')) {
            if (value[end] == '"') quoted = !quoted;
            ++end;
        }
        VAltSvcAlternative alt;
        // A malformed piece is dropped without affecting its neighbours.
        if (ParseAlternative(value + at, end - at, &alt) && !alt.protocolId.IsEmpty()) out[taken++] = alt;
        at = end < n ? end + 1 : n;
    }
    return taken;
}

void VAltSvcCache::StoreHeader(const char* originHost, uint16_t originPort, const char* value, uint64_t now) {
    if (originHost == nullptr || originHost[0] == '\0' || value == nullptr) return;
    const VString origin = AltSvcOriginKey(originHost, originPort);
    VAltSvcAlternative alts[kMaxAlternativesPerHeader];
    bool clear = false;
    const int32_t n = ParseHeader(value, alts, kMaxAlternativesPerHeader, &clear);
    // A value with nothing usable in it leaves the entries already held for the origin in place.
    if (!clear && n == 0) return;
    // Runs downwards because RemoveAt moves the last entry into slot i; that entry has already
    // been examined, whereas an upward loop would skip it.
    for (int32_t i = count_ - 1; i >= 0; --i) {
        if (VString::Equals(entries_[i].origin, origin)) RemoveAt(i);
    }
    if (clear) return;
    VString originHostLower(originHost);
    originHostLower.MakeLower();
    for (int32_t k = 0; k < n; ++k) {
        // A full cache gives up the entry that expires first, whatever its origin. Expired entries
        // have the smallest expiry values, so they go before live ones, and the removal keeps
        // count_ in range for the slot taken below.
        if (count_ == kCapacity) {
            int32_t earliest = 0;
            for (int32_t i = 1; i < count_; ++i) {
                if (entries_[i].expiry < entries_[earliest].expiry) earliest = i;
            }
            RemoveAt(earliest);
        }
        VAltSvcEntry& entry = entries_[count_++];
        entry.origin = origin;
        entry.protocolId = alts[k].protocolId;
        if (alts[k].host.IsEmpty()) {
            entry.host = originHostLower;
        } else {
            entry.host = alts[k].host;
            entry.host.MakeLower();
        }
        entry.port = alts[k].port;
        // Saturates instead of wrapping, since a wrapped sum would look long expired. The sum
        // needs now in the same unit as maxAge. With maxAge 0 the expiry equals now, which Lookup
        // already treats as expired.
        entry.expiry = now > UINT64_MAX - alts[k].maxAge ? UINT64_MAX : now + alts[k].maxAge;
        entry.persist = alts[k].persist;
    }
}

bool VAltSvcCache::Lookup(const char* originHost, uint16_t originPort, const char* wantedProtocolId,
                          VString* outProtocolId, VString* outHost, uint16_t* outPort, uint64_t now) const {
    // Without an entry for the wanted protocol the first live one of the origin is returned, so a
    // caller that needs that protocol has to check outProtocolId. Each output may be null, and
    // none is written when the result is false.
    if (originHost == nullptr || originHost[0] == '\0') return false;
    const VString origin = AltSvcOriginKey(originHost, originPort);
    int32_t first = -1;
    int32_t exact = -1;
    for (int32_t i = 0; i < count_ && exact < 0; ++i) {
        const VAltSvcEntry& e = entries_[i];
        // Expired entries are passed over but stay stored, as this method is const; StoreHeader
        // removes them when it replaces the origin or needs room.
        if (e.expiry <= now || !VString::Equals(e.origin, origin)) continue;
        if (first < 0) first = i;
        if (wantedProtocolId != nullptr && e.protocolId.Compare(wantedProtocolId) == 0 &&
            size_t(e.protocolId.Length()) == std::strlen(wantedProtocolId)) {
            exact = i;
        }
    }
    const int32_t found = exact >= 0 ? exact : first;
    if (found < 0) return false;
    const VAltSvcEntry& e = entries_[found];
    if (outProtocolId != nullptr) *outProtocolId = e.protocolId;
    if (outHost != nullptr) *outHost = e.host;
    if (outPort != nullptr) *outPort = e.port;
    return true;
}

void VAltSvcCache::RemoveAt(int32_t index) {
    if (index < 0 || index >= count_) return;
    --count_;
    // Filling the hole with the last entry avoids shifting the rest but changes the order, and
    // with it which entry Lookup meets first.
    if (index != count_) {
        VAltSvcEntry& to = entries_[index];
        const VAltSvcEntry& from = entries_[count_];
        to.origin = from.origin;
        to.protocolId = from.protocolId;
        to.host = from.host;
        to.port = from.port;
        to.expiry = from.expiry;
        to.persist = from.persist;
    }
    // Puts the vacated slot back to its defaults, so no old strings linger beyond count_.
    entries_[count_] = VAltSvcEntry();
}

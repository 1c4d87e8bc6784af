// Helpers for the crypto tests: hex, the NIST CAVP / RFC ".rsp"-style vector files shipped with the
// python3-cryptography-vectors package, a tiny reader for the Wycheproof JSON files, and a guard
// that hides the processor's accelerated paths.
#pragma once

#include "Base/Platform/VCpu.h"
#include "support/RspFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ctest {

using Bytes = std::vector<uint8_t>;

// Decodes two digits per byte in either case, so "1F" gives 1 * 16 + 15 = 31. The loop needs a
// full pair, so a trailing odd digit is dropped and an empty string gives no bytes. Pass hex
// digits only, since there is no error result.
inline Bytes FromHex(const std::string& hex) {
    Bytes out;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(nib(hex[i]) * 16 + nib(hex[i + 1])));
    return out;
}

// Writes the high nibble first in lower case. The digest tests compare this text directly with the
// MD fields of the vector files, so the letter case matters.
inline std::string ToHex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// Folder of the cryptography vectors package, or "" when it is not installed.
inline std::string VectorsDir() {
    for (const char* d :
         {"/usr/lib/python3/dist-packages/cryptography_vectors", "/usr/share/python3-cryptography-vectors"}) {
        // A folder counts only if a known file inside it opens, so an empty leftover folder is
        // passed over. The first match wins.
        std::ifstream probe(std::string(d) + "/hashes/MD5/rfc-1321.txt");
        if (probe) return d;
    }
    return "";
}

// Has to be a macro: GTEST_SKIP returns from the function it is expanded in, so inside a helper it
// would leave only the helper. It expands to two statements and relies on the caller's semicolon.
#define CTEST_REQUIRE_VECTORS(var)                                                                           \
    std::string var = ::ctest::VectorsDir();                                                                 \
    if (var.empty()) GTEST_SKIP() << "python3-cryptography-vectors is not installed; skipping"

// The vector files are read with the shared response-file reader.
using Record = vtest::RspRecord;
inline const std::vector<Record>& ReadRecords(const std::string& path) { return vtest::ReadRspFile(path); }

// Minimal JSON value: enough for the Wycheproof files (objects, arrays, strings, numbers).
struct Json {
    // Tells which field below holds the value; the others keep their defaults.
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    double number = 0;
    bool boolean = false;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    // A missing key, or a lookup on something that is not an object, returns one shared Null
    // value, so chained lookups need no check at each level. With duplicate keys the first one
    // wins.
    const Json& operator[](const std::string& key) const {
        static const Json none;
        for (auto& m : members)
            if (m.first == key) return m.second;
        return none;
    }
    // The index is not checked and must be below size().
    const Json& operator[](size_t i) const { return items[i]; }
    // Counts array items only; an object reports 0.
    size_t size() const { return items.size(); }
    bool Has(const std::string& key) const {
        for (auto& m : members)
            if (m.first == key) return true;
        return false;
    }
};

// Recursive-descent reader with one cursor, i_, which each routine leaves just past the text it
// consumed. It is meant for well-formed files: separators are stepped over, not verified.
class JsonReader {
public:
    explicit JsonReader(const std::string& s) : s_(s) {}
    // Call it once per reader, as the cursor is not reset. Text after the first complete value is
    // not looked at.
    bool Parse(Json& out) {
        Value(out);
        return ok_;
    }

private:
    void Ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
    }
    // Entered with i_ on the opening quote and left just past the closing one. Characters are
    // appended, so out should start empty.
    void Str(std::string& out) {
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
                ++i_;
                char c = s_[i_];
                if (c == 'n') out += '\n';
                else if (c == 't') out += '\t';
                else if (c == 'u') {
                    out += '?';
                    // Together with the ++i_ below, this steps over the 'u' and its four digits.
                    i_ += 4;
                } else out += c;
                ++i_;
            } else {
                out += s_[i_++];
            }
        }
        ++i_;
    }
    // Picks the case from the first character and calls itself for nested values, so stack depth
    // follows the nesting of the file. v must be freshly constructed.
    void Value(Json& v) {
        Ws();
        if (i_ >= s_.size()) {
            ok_ = false;
            return;
        }
        char c = s_[i_];
        if (c == '{') {
            v.kind = Json::Object;
            ++i_;
            Ws();
            // An empty object needs its own exit because the loop below starts by reading a key.
            if (s_[i_] == '}') {
                ++i_;
                return;
            }
            while (ok_) {
                Ws();
                std::string key;
                Str(key);
                Ws();
                ++i_;  // ':'
                Json child;
                Value(child);
                v.members.emplace_back(std::move(key), std::move(child));
                Ws();
                if (s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                ++i_;  // '}'
                break;
            }
        } else if (c == '[') {
            v.kind = Json::Array;
            ++i_;
            Ws();
            if (s_[i_] == ']') {
                ++i_;
                return;
            }
            while (ok_) {
                Json child;
                Value(child);
                v.items.push_back(std::move(child));
                Ws();
                if (s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                ++i_;
                break;
            }
        } else if (c == '"') {
            v.kind = Json::String;
            Str(v.text);
        } else if (s_.compare(i_, 4, "true") == 0) {
            v.kind = Json::Bool;
            v.boolean = true;
            i_ += 4;
        } else if (s_.compare(i_, 5, "false") == 0) {
            v.kind = Json::Bool;
            // boolean already defaults to false, so only the kind is set.
            i_ += 5;
        } else if (s_.compare(i_, 4, "null") == 0) {
            i_ += 4;
        } else {
            // Takes the longest run of number characters: "-1.5e3," stops at the comma and gives
            // -1500. An empty run means that no known value starts here, and parsing fails.
            size_t end = i_;
            while (end < s_.size() && std::string("+-0123456789.eE").find(s_[end]) != std::string::npos)
                ++end;
            if (end == i_) {
                ok_ = false;
                return;
            }
            v.kind = Json::Number;
            v.number = std::stod(s_.substr(i_, end - i_));
            i_ = end;
        }
    }
    // Only a reference is kept, so the string must outlive the reader.
    const std::string& s_;
    size_t i_ = 0;
    bool ok_ = true;
};

inline bool LoadJson(const std::string& path, Json& out) {
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    // Named rather than passed as a temporary because the reader refers to it while parsing.
    const std::string text = ss.str();
    return JsonReader(text).Parse(out);
}

// Runs the body once with the processor's features as detected and once with every accelerated
// path hidden; the label says which.
class FeatureMask {
public:
    explicit FeatureMask(uint32_t bits) : previous_(VCpuSetFeatureMaskForTesting(bits)) {}
    // Puts back the mask found at construction, also when the scope is left early, so nested
    // guards unwind in the right order.
    ~FeatureMask() { VCpuSetFeatureMaskForTesting(previous_); }

private:
    uint32_t previous_;
};

// A failed ASSERT inside a lambda body returns from that lambda only, so the second pass still
// runs.
template <typename F> void ForEachPath(F&& body) {
    for (uint32_t mask : {0u, ~0u}) {
        FeatureMask guard(mask);
        SCOPED_TRACE(mask ? "portable paths" : "accelerated paths");
        body();
    }
}

}  // namespace ctest

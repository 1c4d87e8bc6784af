#include "Crypto/AesTestSupport.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

namespace aestest {

const std::vector<RspRecord>& ReadRsp(const std::string& path, const std::string& filter) {
    static std::map<std::string, std::vector<RspRecord>> cache;
    const std::string cacheKey = path + "|" + filter;
    auto found = cache.find(cacheKey);
    if (found != cache.end()) return found->second;
    std::vector<RspRecord>& out = cache[cacheKey];
    const size_t eqPos = filter.find('=');
    const std::string filterName = filter.substr(0, eqPos);
    const std::string filterValue = eqPos == std::string::npos ? "" : filter.substr(eqPos + 1);
    std::ifstream in(path);
    std::string line, section;
    bool selected = filter.empty();
    RspRecord cur;
    bool open = false;
    auto flush = [&] {
        if (open && selected) out.push_back(std::move(cur));
        cur = RspRecord();
        open = false;
    };
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#') continue;
        if (line[0] == '[') {
            flush();
            std::string s;
            for (char c : line.substr(1, line.find(']') - 1))
                if (c != ' ') s += char(std::toupper(static_cast<unsigned char>(c)));
            if (s == "ENCRYPT" || s == "DECRYPT") section = s;
            const size_t e = s.find('=');
            if (!filter.empty() && e != std::string::npos && s.substr(0, e) == filterName)
                selected = s.substr(e + 1) == filterValue;
            continue;
        }
        if (!selected) continue;
        if (line == "FAIL") {
            cur.fail = true;
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        size_t b = 0;
        while (b < value.size() && value[b] == ' ') ++b;
        value = value.substr(b);
        for (auto& c : key) c = char(std::toupper(static_cast<unsigned char>(c)));
        if (!open) {
            open = true;
            cur.section = section;
        }
        cur.fields[key] = value;
    }
    flush();
    return out;
}

namespace {

struct Parser {
    const std::string& s;
    size_t i = 0;
    void Ws() {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    }
    bool Str(std::string& out) {
        if (s[i] != '"') return false;
        ++i;
        out.clear();
        while (i < s.size() && s[i] != '"') {
            if (s[i] == '\\' && i + 1 < s.size()) {
                ++i;
                char c = s[i];
                if (c == 'n') out += '\n';
                else if (c == 't') out += '\t';
                else if (c == 'u') {
                    out += '?';
                    i += 4;
                } else out += c;
            } else {
                out += s[i];
            }
            ++i;
        }
        ++i;
        return true;
    }
    bool Value(Json& v) {
        Ws();
        if (i >= s.size()) return false;
        char c = s[i];
        if (c == '{') {
            v.kind = Json::kObject;
            ++i;
            Ws();
            if (s[i] == '}') {
                ++i;
                return true;
            }
            for (;;) {
                Ws();
                std::string k;
                if (!Str(k)) return false;
                Ws();
                if (s[i++] != ':') return false;
                Json m;
                if (!Value(m)) return false;
                v.members.emplace_back(k, std::move(m));
                Ws();
                if (s[i] == ',') {
                    ++i;
                    continue;
                }
                if (s[i] == '}') {
                    ++i;
                    return true;
                }
                return false;
            }
        }
        if (c == '[') {
            v.kind = Json::kArray;
            ++i;
            Ws();
            if (s[i] == ']') {
                ++i;
                return true;
            }
            for (;;) {
                Json m;
                if (!Value(m)) return false;
                v.items.push_back(std::move(m));
                Ws();
                if (s[i] == ',') {
                    ++i;
                    continue;
                }
                if (s[i] == ']') {
                    ++i;
                    return true;
                }
                return false;
            }
        }
        if (c == '"') {
            v.kind = Json::kString;
            return Str(v.text);
        }
        if (s.compare(i, 4, "true") == 0) {
            v.kind = Json::kBool;
            v.boolean = true;
            i += 4;
            return true;
        }
        if (s.compare(i, 5, "false") == 0) {
            v.kind = Json::kBool;
            i += 5;
            return true;
        }
        if (s.compare(i, 4, "null") == 0) {
            i += 4;
            return true;
        }
        size_t end = i;
        while (end < s.size() && (std::isdigit(static_cast<unsigned char>(s[end])) || std::strchr("+-.eE", s[end]))) ++end;
        if (end == i) return false;
        v.kind = Json::kNumber;
        v.number = std::stod(s.substr(i, end - i));
        i = end;
        return true;
    }
};

}  // namespace

const Json& Json::operator[](const std::string& key) const {
    static const Json none;
    for (const auto& m : members)
        if (m.first == key) return m.second;
    return none;
}

bool ParseJsonFile(const std::string& path, Json& out) {
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    Parser p{text};
    return p.Value(out);
}

}  // namespace aestest

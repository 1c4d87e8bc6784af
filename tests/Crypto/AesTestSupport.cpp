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

}  // namespace aestest

/*
 * Parses a text file of bracket lines and "name = value" lines into records in a single pass,
 * carrying the latest section, the latest group and the filter's current verdict from line to
 * line. A record opens at its first field and is stored when a blank line, a bracket line or the
 * end of the file closes it. Each path and filter pair is parsed once and then served from a
 * static cache.
 */
#include "support/RspFile.h"

#include <cctype>
#include <fstream>
#include <strings.h>

namespace vtest {

bool RspNameLess::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

namespace {

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

std::vector<RspRecord> Read(const std::string& path, const std::string& filter) {
    std::vector<RspRecord> out;
    const size_t eqPos = filter.find('=');
    const std::string filterName = filter.substr(0, eqPos);
    const std::string filterValue = eqPos == std::string::npos ? "" : filter.substr(eqPos + 1);
    std::ifstream in(path);
    std::string line, section, group;
    bool selected = filter.empty();
    RspRecord cur;
    bool open = false;
    auto flush = [&] {
        // A record counts only once a field has opened it, so runs of blank lines add nothing.
        if (open && selected) out.push_back(std::move(cur));
        cur = RspRecord();
        open = false;
    };
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#') continue;
        if (line[0] == '[') {
            // Flushing comes before selected can change, so the pending record is judged by the
            // parameters it was read under.
            flush();
            // "[ENCRYPT]", "[Keylen = 128]": upper case, spaces dropped.
            std::string s;
            for (char c : line.substr(1, line.find(']') - 1)) {
                if (c != ' ') s += char(std::toupper(static_cast<unsigned char>(c)));
            }
            if (s == "ENCRYPT" || s == "DECRYPT") section = s;
            const std::string inside = line.substr(1, line.find(']') - 1);
            if (inside.find('=') == std::string::npos && inside.find(' ') == std::string::npos) group = s;
            const size_t e = s.find('=');
            // The filter is compared with the upper-case, space-free text: "[Taglen = 128]"
            // becomes "TAGLEN=128" and matches only a filter spelled that way. Parameters with
            // other names leave the selection as it is.
            if (!filter.empty() && e != std::string::npos && s.substr(0, e) == filterName) {
                selected = s.substr(e + 1) == filterValue;
            }
            continue;
        }
        if (!selected) continue;
        if (line == "FAIL") {
            cur.fail = true;
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (!open) {
            open = true;
            cur.section = section;
            cur.group = group;
        }
        cur.fields[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
    }
    flush();
    return out;
}

}  // namespace

const std::vector<RspRecord>& ReadRspFile(const std::string& path, const std::string& filter) {
    static std::map<std::string, std::vector<RspRecord>> cache;
    const std::string key = path + "|" + filter;
    auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    // Inserting into a map does not move its other nodes, so references handed out earlier stay
    // valid.
    return cache.emplace(key, Read(path, filter)).first->second;
}

}  // namespace vtest

// Reader for the NIST CAVP response files and the RFC vector files written in their style
// ("Name = value" lines, records separated by blank lines, "[...]" section and parameter lines,
// "#" comments), as shipped by python3-cryptography-vectors.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vtest {

// Field names compare without regard to case: the files spell the same field "Key" or "KEY".
struct RspNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

struct RspRecord {
    std::map<std::string, std::string, RspNameLess> fields;  // value text as written (hex mostly)
    std::string section;  // "ENCRYPT" or "DECRYPT" from the latest such line, else ""
    std::string group;    // the latest one-word bracket line without "=", such as "P-256,SHA-256"
    bool fail = false;    // the record carried a bare FAIL line (a decryption that must fail)

    bool Has(const std::string& name) const { return fields.count(name) != 0; }
    size_t count(const std::string& name) const { return fields.count(name); }
    const std::string& at(const std::string& name) const { return fields.at(name); }
};

// Every record of the file (empty when it cannot be read). With a filter such as "TAGLEN=128",
// only the records under a bracketed parameter line of that name with that value. Results are
// kept per path and filter for the life of the test program.
const std::vector<RspRecord>& ReadRspFile(const std::string& path, const std::string& filter = "");

}  // namespace vtest

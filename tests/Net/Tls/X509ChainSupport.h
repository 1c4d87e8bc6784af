// The chains python3-cryptography makes at test time (tests/fixtures/x509/make_chains.py), read
// once per process, and a call of the chain walker on one of them.
#pragma once

#include "Net/Tls/VX509Certificate.h"
#include "Net/Tls/VX509Chain.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace x509test {

using ChainBytes = std::vector<uint8_t>;

// One generated case: the chain as sent, the anchor, and both expected verdicts.
struct ChainCase {
    std::string name, host, epoch, time;
    int ours = 0, openssl = 0;
    std::vector<ChainBytes> certs;
    ChainBytes root;
};

// Runs the generator once per process; an empty list when python3-cryptography is missing.
inline const std::vector<ChainCase>& ChainCases(std::string* dir) {
    static vtest::TempDir temp;
    static std::vector<ChainCase> cases;
    static bool made = false;
    *dir = temp.Path();
    if (made) return cases;
    made = true;
    const vtest::ToolResult r =
        vtest::RunTool({"/usr/bin/python3", vtest::FixturePath("x509/make_chains.py"), temp.Path()});
    if (r.exitCode != 0) return cases;
    std::ifstream manifest(temp.File("manifest.txt"));
    std::string line;
    while (std::getline(manifest, line)) {
        std::istringstream in(line);
        ChainCase c;
        if (!(in >> c.name >> c.host >> c.epoch >> c.time >> c.ours >> c.openssl)) continue;
        const std::string folder = temp.File(c.name) + "/";
        ChainBytes der;
        if (!vtest::ReadFile(folder + "root.der", c.root) || !vtest::ReadFile(folder + "leaf.der", der))
            continue;
        c.certs.push_back(der);
        for (int i = 1; vtest::ReadFile(folder + "inter-" + std::to_string(i) + ".der", der); ++i)
            c.certs.push_back(der);
        cases.push_back(c);
    }
    return cases;
}

// The case of that name; null (and a failure) when the generator made none.
inline const ChainCase* FindChainCase(const std::vector<ChainCase>& cases, const std::string& name) {
    for (const ChainCase& c : cases)
        if (c.name == name) return &c;
    ADD_FAILURE() << "no generated chain " << name;
    return nullptr;
}

inline bool ChainVerify(const std::vector<ChainBytes>& certs, const VX509Certificate& anchor,
                        const std::string& host, const std::string& time) {
    std::vector<const uint8_t*> pointers;
    std::vector<int32_t> lengths;
    for (const ChainBytes& c : certs) {
        pointers.push_back(c.data());
        lengths.push_back(int32_t(c.size()));
    }
    return VX509VerifyChain(pointers.data(), lengths.data(), int32_t(certs.size()), &anchor,
                            reinterpret_cast<const uint8_t*>(host.data()), int32_t(host.size()),
                            reinterpret_cast<const uint8_t*>(time.data()));
}

#define CHAIN_REQUIRE_CASES(cases, dir)                                                                      \
    std::string dir;                                                                                         \
    const std::vector<x509test::ChainCase>& cases = x509test::ChainCases(&dir);                              \
    if (cases.empty()) GTEST_SKIP() << "python3-cryptography could not make the test chains; skipping"

}  // namespace x509test

// A throwaway CA for TLS tests, made with the openssl command in a test's folder, with its own
// issuing database, and the leaves it issues.
#pragma once

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tlsconn {

// Reads in binary mode, so line endings come back unchanged. A file that cannot be opened gives an
// empty string, the same result as an empty file.
inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The openssl command with args; true when it succeeded.
inline bool RunOpenssl(const std::vector<std::string>& args) {
    // Each argument stays its own element, so a subject with a space, such as "/CN=Handshake
    // root", is not split here.
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const vtest::ToolResult r = vtest::RunTool(argv);
    // EXPECT rather than ASSERT, because ASSERT needs a void function. The failure is recorded and
    // the false result lets callers stop their chain.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.exitCode == 0;
}

// A throwaway P-256 CA made with the openssl command, with its own issuing database, and the leaves
// it issues: files <dir>/<name>.pem and <name>.key.
struct TestCa {
    // Nothing here creates the folder, so it must exist before Make runs.
    std::string dir;
    // Also the stem of the key, config, serial and index files. CAs and leaves sharing a folder
    // need distinct names, or one overwrites another's files.
    std::string name;

    std::string Pem() const { return dir + "/" + name + ".pem"; }

    // Self-signed, or issued by `issuer` when given.
    bool Make(const std::vector<std::string>& extensions = {}, const TestCa* issuer = nullptr) {
        // -nodes leaves the key unencrypted, so later signing needs no passphrase. Two days of
        // validity outlast the one-day default of a leaf.
        std::vector<std::string> args = {"req",
                                         "-x509",
                                         "-newkey",
                                         "ec",
                                         "-pkeyopt",
                                         "ec_paramgen_curve:P-256",
                                         "-nodes",
                                         "-keyout",
                                         dir + "/" + name + ".key",
                                         "-out",
                                         Pem(),
                                         "-subj",
                                         "/CN=Handshake " + name,
                                         "-days",
                                         "2",
                                         "-addext",
                                         "basicConstraints=critical,CA:TRUE",
                                         "-addext",
                                         "keyUsage=critical,keyCertSign,cRLSign"};
        for (const std::string& e : extensions) {
            args.push_back("-addext");
            args.push_back(e);
        }
        // The issuer's certificate and key are read here, so its own Make must have succeeded
        // first.
        if (issuer)
            args.insert(args.end(),
                        {"-CA", issuer->Pem(), "-CAkey", issuer->dir + "/" + issuer->name + ".key"});
        const std::string base = dir + "/" + name;
        // The openssl ca command needs an existing index, even an empty one, and a serial file,
        // here starting at hex 1000. unique_subject = no is required because each leaf has the
        // subject CN=localhost; without it a second leaf would be refused while the first is still
        // listed as valid.
        return RunOpenssl(args) && vtest::WriteFile(base + "-index.txt", std::string()) &&
               vtest::WriteFile(base + "-serial", std::string("1000\n")) &&
               vtest::WriteFile(base + ".cnf", "[ca]\ndefault_ca = d\n[d]\ndatabase = " + base +
                                                   "-index.txt\nnew_certs_dir = " + dir +
                                                   "\nserial = " + base +
                                                   "-serial\ndefault_md = sha256\npolicy = p\n"
                                                   "unique_subject = no\n[p]\ncommonName = supplied\n");
    }

    // A leaf of the key kind (p256, p384, p521, ed25519, or rsa<bits> from the fixtures) for
    // localhost, with extension lines replacing the default ones, a validity window and a digest.
    bool Issue(const std::string& leaf, const std::string& kind, std::vector<std::string> extensions = {},
               const std::string& start = "", const std::string& end = "", const std::string& md = "sha256") {
        const std::string base = dir + "/" + leaf;
        bool ok;
        // A prefix test: "rsa2048" copies the fixture x509/rsa2048-key.pem instead of generating a
        // key.
        if (kind.rfind("rsa", 0) == 0) {
            vtest::Bytes key;
            ok = vtest::ReadFile(vtest::FixturePath("x509/" + kind + "-key.pem"), key) &&
                 vtest::WriteFile(base + ".key", key);
        } else if (kind == "ed25519") {
            ok = RunOpenssl({"genpkey", "-algorithm", "ED25519", "-out", base + ".key"});
        } else {
            // A kind that is neither p256 nor p384 falls through to P-521.
            const std::string curve = kind == "p256" ? "P-256" : kind == "p384" ? "P-384" : "P-521";
            ok = RunOpenssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + curve, "-out",
                             base + ".key"});
        }
        // Passing even one extension drops both defaults, so a caller that still wants the
        // localhost name must include it.
        if (extensions.empty()) extensions = {"subjectAltName=DNS:localhost", "basicConstraints=CA:FALSE"};
        std::string extensionText;
        for (const std::string& e : extensions) extensionText += e + "\n";
        // -batch suppresses the confirmation prompts, and -notext keeps the readable dump out of
        // the .pem.
        std::vector<std::string> sign = {"ca",       "-batch",      "-config",  dir + "/" + name + ".cnf",
                                         "-cert",    Pem(),         "-keyfile", dir + "/" + name + ".key",
                                         "-in",      base + ".csr", "-out",     base + ".pem",
                                         "-extfile", base + ".ext", "-md",      md,
                                         "-notext"};
        // The end time is used only when a start is given, so pass both or neither.
        if (!start.empty()) sign.insert(sign.end(), {"-startdate", start, "-enddate", end});
        else sign.insert(sign.end(), {"-days", "1"});
        // The order matters: signing reads the .ext and .csr files written just before it, and the
        // request needs the key from above. The first failure stops the rest.
        return ok && vtest::WriteFile(base + ".ext", extensionText) &&
               RunOpenssl(
                   {"req", "-new", "-key", base + ".key", "-subj", "/CN=localhost", "-out", base + ".csr"}) &&
               RunOpenssl(sign);
    }
};

}  // namespace tlsconn

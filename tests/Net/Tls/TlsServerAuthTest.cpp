// Server authentication: the pinned-key check against the SHA-256 pins the openssl command makes,
// and the UTC clock text that certificate and OCSP checks compare with.
#include "Net/Tls/VTlsConnection.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

// The pin of a DER certificate as the openssl command computes it.
std::string OpensslPin(const std::string& certificate) {
    const vtest::ToolResult key =
        vtest::RunTool({"openssl", "x509", "-inform", "DER", "-in", certificate, "-pubkey", "-noout"});
    if (key.exitCode != 0) return "";
    const vtest::ToolResult der = vtest::RunTool({"openssl", "pkey", "-pubin", "-outform", "DER"}, key.out);
    if (der.exitCode != 0) return "";
    const vtest::ToolResult digest = vtest::RunTool({"openssl", "dgst", "-sha256", "-binary"}, der.out);
    if (digest.exitCode != 0) return "";
    const vtest::ToolResult text = vtest::RunTool({"openssl", "base64", "-A"}, digest.out);
    return text.exitCode == 0 ? vtest::OutText(text) : "";
}

TEST(TlsServerAuth, PinsMatchOpensslDigestsEntryByEntry) {
    if (!vtest::HaveTool("openssl")) GTEST_SKIP() << "openssl is not installed";
    VTlsConnection connection(nullptr);  // the pin check needs no network
    for (const char* name : {"rsa2048.der", "p256.der", "p384.der", "p521.der", "ed25519.der"}) {
        SCOPED_TRACE(name);
        const std::string path = vtest::FixturePath(std::string("x509/") + name);
        vtest::Bytes cert;
        ASSERT_TRUE(vtest::ReadFile(path, cert));
        const std::string pin = OpensslPin(path);
        ASSERT_EQ(pin.size(), 44u) << pin;
        std::string other = pin;
        other[0] = other[0] == 'A' ? 'B' : 'A';
        struct Case {
            std::string pins;
            bool match;
        } cases[] = {
            {"", true},
            {pin, true},
            {other + ";" + pin, true},
            {pin + ";", true},
            {";;" + pin, true},
            {other, false},
            {other + "; " + pin, false},  // no trimming
            {pin.substr(0, 43), false},
            {pin + "=", false},
            {";", false},
        };
        for (const Case& c : cases) {
            connection.SetPinnedKeys(c.pins.c_str());
            EXPECT_EQ(connection.CheckPinnedKey(cert.data(), int32_t(cert.size())), c.match) << c.pins;
        }
        connection.SetPinnedKeys(pin.c_str());
        EXPECT_FALSE(connection.CheckPinnedKey(cert.data(), 10));
        EXPECT_FALSE(connection.CheckPinnedKey(nullptr, 0));
    }
}

TEST(TlsServerAuth, UtcNowIsTheCurrentUtcTime) {
    char text[15] = {};
    timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    ASSERT_EQ(VTlsUtcNow(text), 14);
    clock_gettime(CLOCK_REALTIME, &after);
    auto digits = [](time_t t) {
        tm parts{};
        gmtime_r(&t, &parts);
        char out[16];
        std::strftime(out, sizeof out, "%Y%m%d%H%M%S", &parts);
        return std::string(out);
    };
    const std::string got(text, 14);
    EXPECT_TRUE(got == digits(before.tv_sec) || got == digits(after.tv_sec)) << got;
    EXPECT_EQ(VTlsUtcNow(nullptr), 0);
}

}  // namespace

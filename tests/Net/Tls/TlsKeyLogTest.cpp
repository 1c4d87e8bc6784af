// The key log: line format, the opt-in through the environment, file mode and whole lines under
// concurrent appends.
#include "Net/Tls/VTlsKeyLog.h"

#include "Crypto/CryptoTestUtil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Points the variable at a value (null: unset) and makes the log read it again; restores both.
class KeyLogEnv {
public:
    explicit KeyLogEnv(const char* value) {
        if (value) setenv("SSLKEYLOGFILE", value, 1);
        else unsetenv("SSLKEYLOGFILE");
        VTlsKeyLog::ResetForTesting();
    }
    ~KeyLogEnv() {
        unsetenv("SSLKEYLOGFILE");
        VTlsKeyLog::ResetForTesting();
    }
};

const vtest::Bytes kKeyLogRandom = vtest::RandomBytes(32, 1);

}  // namespace

TEST(TlsKeyLog, LineFormat) {
    const vtest::Bytes secret = vtest::RandomBytes(48, 2);
    char line[VTlsKeyLog::kLineBuffer];
    const int32_t n = VTlsKeyLog::FormatLine("CLIENT_HANDSHAKE_TRAFFIC_SECRET", kKeyLogRandom.data(),
                                             secret.data(), 48, line, sizeof line);
    ASSERT_EQ(n, 31 + 96 + 67);
    EXPECT_EQ(line[n - 1], '\n');
    EXPECT_EQ(std::string(line, size_t(n)), "CLIENT_HANDSHAKE_TRAFFIC_SECRET " + ctest::ToHex(kKeyLogRandom) +
                                                " " + ctest::ToHex(secret) + "\n");
    char hex[8];
    const uint8_t bytes[] = {0x00, 0x9f, 0xa0, 0xff};
    VTlsKeyLog::HexEncode(bytes, 4, hex);
    EXPECT_EQ(std::string(hex, 8), "009fa0ff");
    EXPECT_EQ(
        VTlsKeyLog::FormatLine("CLIENT_RANDOM", kKeyLogRandom.data(), secret.data(), 65, line, sizeof line),
        -1);
    EXPECT_EQ(
        VTlsKeyLog::FormatLine("CLIENT_RANDOM", kKeyLogRandom.data(), secret.data(), 48, line, 13 + 96 + 66),
        -1);
}

TEST(TlsKeyLog, UnsetOrEmptyWritesNothing) {
    vtest::TempDir dir;
    const std::string path = dir.File("keys.log");
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        KeyLogEnv env(value);
        EXPECT_FALSE(VTlsKeyLog::IsEnabled());
        EXPECT_FALSE(VTlsKeyLog::Write("CLIENT_RANDOM", kKeyLogRandom.data(), kKeyLogRandom.data(), 32));
        // Setting the variable after it was read changes nothing.
        setenv("SSLKEYLOGFILE", path.c_str(), 1);
        EXPECT_FALSE(VTlsKeyLog::Write("CLIENT_RANDOM", kKeyLogRandom.data(), kKeyLogRandom.data(), 32));
        struct stat st;
        EXPECT_NE(stat(path.c_str(), &st), 0);
    }
}

TEST(TlsKeyLog, AppendsWholeLinesWithOwnerOnlyMode) {
    vtest::TempDir dir;
    const std::string path = dir.File("keys.log");
    ASSERT_TRUE(vtest::WriteFile(path, std::string("# kept\n")));
    KeyLogEnv env(path.c_str());
    ASSERT_TRUE(VTlsKeyLog::IsEnabled());
    const vtest::Bytes secret = vtest::RandomBytes(32, 3);
    auto writer = [&secret](const char* label) {
        for (int i = 0; i < 1000; ++i)
            (void)VTlsKeyLog::Write(label, kKeyLogRandom.data(), secret.data(), 32);
    };
    std::thread a(writer, "CLIENT_TRAFFIC_SECRET_0");
    std::thread b(writer, "SERVER_TRAFFIC_SECRET_0");
    a.join();
    b.join();

    vtest::Bytes content;
    ASSERT_TRUE(vtest::ReadFile(path, content));
    std::istringstream lines(std::string(content.begin(), content.end()));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "# kept");
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        const bool client = line.rfind("CLIENT_TRAFFIC_SECRET_0 ", 0) == 0;
        const bool server = line.rfind("SERVER_TRAFFIC_SECRET_0 ", 0) == 0;
        ASSERT_TRUE(client || server) << line;
        ASSERT_EQ(line.size(), 23u + 64 + 64 + 2) << line;
    }
    EXPECT_EQ(count, 2000);
    EXPECT_EQ(content.back(), '\n');

    const std::string fresh = dir.File("fresh.log");
    KeyLogEnv env2(fresh.c_str());
    ASSERT_TRUE(VTlsKeyLog::Write("CLIENT_RANDOM", kKeyLogRandom.data(), secret.data(), 32));
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A path that cannot be opened fails every write and stays enabled.
    KeyLogEnv env3(dir.File("missing/dir.log").c_str());
    EXPECT_FALSE(VTlsKeyLog::Write("CLIENT_RANDOM", kKeyLogRandom.data(), secret.data(), 32));
    EXPECT_TRUE(VTlsKeyLog::IsEnabled());
}

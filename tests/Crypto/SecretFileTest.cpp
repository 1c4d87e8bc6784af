#include "Crypto/VSecretFile.h"

#include "Base/Path/VPath.h"
#include "support/TestSupport.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every test gets its own data folder, so the master key is made fresh.
class SecretFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VSetAppDataDirOverride((dir.Path() + "/").c_str()));
        path = dir.File("pwd.sec");
    }
    void TearDown() override { ASSERT_TRUE(VSetAppDataDirOverride(nullptr)); }
    std::string KeyFile() const { return dir.File("OVPDF/secret_master.key"); }
    std::string ReadBack() {
        VString out("unchanged");
        if (!VSecretFile::Read(path.c_str(), out)) return "<fail:" + std::string(out.Data()) + ">";
        return std::string(out.Data(), size_t(out.Length()));
    }
    vtest::TempDir dir;
    std::string path;
};

TEST_F(SecretFile, RoundTripAndPermissions) {
    ASSERT_TRUE(VSecretFile::Write(path.c_str(), "hunter2 \xe5\xaf\x86\xe7\xa0\x81"));
    EXPECT_EQ(ReadBack(), "hunter2 \xe5\xaf\x86\xe7\xa0\x81");
    vtest::Bytes raw;
    ASSERT_TRUE(vtest::ReadFile(path, raw));
    EXPECT_EQ(std::string(raw.begin(), raw.end()).find("hunter2"), std::string::npos);  // never plaintext
    struct stat st;
    ASSERT_EQ(stat(dir.File("OVPDF").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(KeyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // sealed, and still the user's alone
    // Rewriting replaces; two writes of the same text give different files (fresh nonce).
    ASSERT_TRUE(VSecretFile::Write(path.c_str(), "hunter2 \xe5\xaf\x86\xe7\xa0\x81"));
    vtest::Bytes again;
    ASSERT_TRUE(vtest::ReadFile(path, again));
    EXPECT_NE(raw, again);
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
}

TEST_F(SecretFile, LengthLimits) {
    EXPECT_FALSE(VSecretFile::Write(path.c_str(), ""));
    EXPECT_FALSE(VSecretFile::Write(path.c_str(), std::string(65537, 'x').c_str()));
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    ASSERT_TRUE(VSecretFile::Write(path.c_str(), std::string(65536, 'y').c_str()));
    EXPECT_EQ(ReadBack(), std::string(65536, 'y'));
    EXPECT_FALSE(VSecretFile::Write(nullptr, "x"));
    EXPECT_FALSE(VSecretFile::Write(path.c_str(), nullptr));
    ASSERT_TRUE(vtest::WriteFile(path, std::string(69633, 'z')));
    EXPECT_EQ(ReadBack(), "<fail:unchanged>");
    ASSERT_TRUE(vtest::WriteFile(path, ""));
    EXPECT_EQ(ReadBack(), "<fail:unchanged>");
}

TEST_F(SecretFile, TamperingAndWrongKeysFail) {
    ASSERT_TRUE(VSecretFile::Write(path.c_str(), "secret"));
    vtest::Bytes good;
    ASSERT_TRUE(vtest::ReadFile(path, good));
    // Every single flipped bit, and every truncation, is refused.
    for (size_t i = 0; i < good.size(); ++i) {
        vtest::Bytes bad = good;
        bad[i] ^= 0x10;
        ASSERT_TRUE(vtest::WriteFile(path, bad));
        EXPECT_EQ(ReadBack(), "<fail:unchanged>") << "flip at " << i;
    }
    for (size_t n = 0; n < good.size(); ++n) {
        ASSERT_TRUE(vtest::WriteFile(path, good.data(), n));
        EXPECT_EQ(ReadBack(), "<fail:unchanged>") << "cut at " << n;
    }
    ASSERT_TRUE(vtest::WriteFile(path, good));
    EXPECT_EQ(ReadBack(), "secret");
    // Another key (a new data folder) cannot open it, and a missing key is not recreated by a read.
    vtest::TempDir other;
    ASSERT_TRUE(VSetAppDataDirOverride((other.Path() + "/").c_str()));
    EXPECT_EQ(ReadBack(), "<fail:unchanged>");
    EXPECT_NE(access(other.File("OVPDF/secret_master.key").c_str(), F_OK), 0);
    ASSERT_TRUE(VSetAppDataDirOverride((dir.Path() + "/").c_str()));
    // A key file that belongs to someone else, or that others may read, is not used.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(KeyFile().c_str(), 65534, 65534), 0);
        EXPECT_EQ(ReadBack(), "<fail:unchanged>");
        ASSERT_EQ(chown(KeyFile().c_str(), 0, 0), 0);
    }
    ASSERT_EQ(chmod(KeyFile().c_str(), 0644), 0);
    EXPECT_EQ(ReadBack(), "<fail:unchanged>");
    ASSERT_EQ(chmod(KeyFile().c_str(), 0600), 0);
    // A key reached through a link is not used either.
    ASSERT_EQ(rename(KeyFile().c_str(), dir.File("elsewhere.key").c_str()), 0);
    ASSERT_EQ(symlink(dir.File("elsewhere.key").c_str(), KeyFile().c_str()), 0);
    EXPECT_EQ(ReadBack(), "<fail:unchanged>");
    EXPECT_FALSE(VSecretFile::Write(path.c_str(), "new"));  // no second key is made beside the link
    ASSERT_EQ(unlink(KeyFile().c_str()), 0);
    ASSERT_EQ(rename(dir.File("elsewhere.key").c_str(), KeyFile().c_str()), 0);
    EXPECT_EQ(ReadBack(), "secret");
    // A missing key file: the old secrets are gone for good.
    ASSERT_EQ(unlink(KeyFile().c_str()), 0);
    EXPECT_EQ(ReadBack(), "<fail:unchanged>");
}

TEST_F(SecretFile, FailedWritesLeaveNoTemporaryAndKeepTheOldFile) {
    ASSERT_TRUE(VSecretFile::Write(path.c_str(), "old"));
    for (int budget = 0; budget < 8; ++budget) {
        bool ok;
        {
            vtest::VScopedAllocFailure failing(budget);
            ok = VSecretFile::Write(path.c_str(), "new");
        }
        if (!ok) EXPECT_EQ(ReadBack(), "old") << budget;
        else EXPECT_EQ(ReadBack(), "new") << budget;
        EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << budget;
        ASSERT_TRUE(VSecretFile::Write(path.c_str(), "old"));
    }
    EXPECT_FALSE(VSecretFile::Write(dir.File("missing/pwd.sec").c_str(), "x"));
    EXPECT_NE(access(dir.File("missing").c_str(), F_OK), 0);
}

TEST_F(SecretFile, Remove) {
    EXPECT_TRUE(VSecretFile::Remove(path.c_str()));
    ASSERT_TRUE(VSecretFile::Write(path.c_str(), "x"));
    EXPECT_TRUE(VSecretFile::Remove(path.c_str()));
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_FALSE(VSecretFile::Remove(""));
}

}  // namespace

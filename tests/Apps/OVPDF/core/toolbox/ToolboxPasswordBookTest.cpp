// The password book as separate runs of the ovpdf-toolbox driver fill it: two encryptions that
// save their passwords within one second keep two entries with two sealed files, and a password
// the book cannot seal is reported beside the written file.
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Base/Path/VPath.h"

#include "ToolboxDriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace toolboxtest;

class ToolboxPasswordBook : public DriverTest {
protected:
    Reply Encrypt(const std::string& output, const std::string& password) {
        return Run("encrypt",
                   "{\"input_path\":\"" + JsonText(dir.File("a.pdf")) + "\",\"user_password\":\"" + password +
                       "\",\"save_password\":true}",
                   output);
    }
    // The book the driver runs wrote, read by this process's store.
    std::vector<std::string> Passwords() {
        EXPECT_TRUE(VSetAppDataDirOverride((DataHome() + "/").c_str()));
        PDFStore::ResetForTesting();
        PDFStore::Init(VString());
        std::vector<std::string> out;
        for (int32_t i = 0; i < PDFStore::GetPasswordCount(); ++i) {
            PasswordBookEntry entry;
            VString password;
            out.push_back(PDFStore::GetPassword(i, entry, password) ? password.Data() : "<none>");
            password.SecureClear();
        }
        PDFStore::ResetForTesting();
        EXPECT_TRUE(VSetAppDataDirOverride(nullptr));
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ToolboxPasswordBook, TwoRunsKeepTwoPasswords) {
    MakePdf(dir.File("a.pdf"), 1, "Locked");
    ASSERT_TRUE(Encrypt(dir.File("one.pdf"), "secret-1").ok);
    ASSERT_TRUE(Encrypt(dir.File("two.pdf"), "secret-2").ok);
    EXPECT_EQ(Passwords(), (std::vector<std::string>{"secret-1", "secret-2"}));
}

TEST_F(ToolboxPasswordBook, UnsealablePasswordIsReported) {
    MakePdf(dir.File("a.pdf"), 1, "Locked");
    // A folder where the sealing key would go makes sealing fail.
    ASSERT_EQ(mkdir((DataHome() + "/OVPDF").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((DataHome() + "/OVPDF/secret_master.key").c_str(), 0700), 0);
    const Reply reply = Encrypt(dir.File("one.pdf"), "secret-1");
    EXPECT_TRUE(reply.ok) << reply.raw;  // the file is written
    EXPECT_NE(reply.raw.find("\"password_saved\":false,\"password_error\":\""), std::string::npos)
        << reply.raw;
    EXPECT_TRUE(Passwords().empty());
}

}  // namespace

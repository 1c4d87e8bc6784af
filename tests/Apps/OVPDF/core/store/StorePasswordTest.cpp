// The password book: entries and limits, the list's form, sealed files only, refusal when a
// password cannot be sealed, ids that two processes do not share, and sealed files the list lost.
#include "StoreFixture.h"

#include "Crypto/VSecretFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using storetest::PythonShape;
using storetest::Str;

class StorePasswords : public storetest::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        Start();
    }
    static VString V(const std::string& s) { return VString(s.data(), int32_t(s.size())); }
    std::string PasswordAt(int32_t index) {
        PasswordBookEntry entry;
        VString password;
        if (!PDFStore::GetPassword(index, entry, password)) return "<none>";
        std::string out = Str(password);
        password.SecureClear();
        return out;
    }
    // Every regular file below the data folder, relative names.
    std::vector<std::string> Files(const std::string& folder, const std::string& prefix = "") {
        std::vector<std::string> out;
        DIR* dir = opendir(folder.c_str());
        if (!dir) return out;
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st;
            if (lstat((folder + "/" + name).c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                for (const std::string& inner : Files(folder + "/" + name, prefix + name + "/"))
                    out.push_back(inner);
            } else {
                out.push_back(prefix + name);
            }
        }
        closedir(dir);
        return out;
    }
};

TEST_F(StorePasswords, AddListAndDelete) {
    VTEST_REQUIRE_TOOL("python3");
    VString id1, id2;
    ASSERT_TRUE(PDFStore::AddPassword(VString(), V("first-pw"), &id1));
    ASSERT_TRUE(PDFStore::AddPassword(V("Bank \"statements\""), V("\xe5\xaf\x86\xe7\xa0\x81-2"), &id2));
    EXPECT_FALSE(PDFStore::AddPassword(V("x"), VString(), nullptr));
    EXPECT_EQ(PDFStore::GetPasswordCount(), 2);
    EXPECT_EQ(PasswordAt(0), "first-pw");
    EXPECT_EQ(PasswordAt(1), "\xe5\xaf\x86\xe7\xa0\x81-2");
    EXPECT_EQ(PasswordAt(2), "<none>");
    EXPECT_EQ(PasswordAt(-1), "<none>");
    EXPECT_EQ(PythonShape(DataFile("ovpdf_passwords.json")),
              "id:str,label:str,created_at:str,use_count:int;id:str,label:str,created_at:str,use_count:int;");
    EXPECT_NE(Str(PDFStore::GetPasswordsJson()).find("\"label\":\"PDF Password\""), std::string::npos);
    EXPECT_EQ(Str(PDFStore::GetPasswordsJson()), Read("ovpdf_passwords.json"));
    const std::string sealed = Str(PDFStore::PasswordSecretPath(id1));
    EXPECT_EQ(sealed, DataFile("ovpdf_pwd_" + Str(id1) + ".sec"));
    EXPECT_EQ(storetest::ModeOf(sealed), 0600u);
    EXPECT_EQ(storetest::ModeOf(DataFile("ovpdf_passwords.json")), 0600u);

    PDFStore::NotePasswordUsed(id2);
    PDFStore::NotePasswordUsed(id2);
    PDFStore::NotePasswordUsed(V("pwd_none"));
    Restart();
    PasswordBookEntry entry;
    VString password;
    ASSERT_TRUE(PDFStore::GetPassword(1, entry, password));
    password.SecureClear();
    EXPECT_EQ(entry.use_count, 2);
    EXPECT_EQ(Str(entry.label), "Bank \"statements\"");
    ASSERT_TRUE(PDFStore::DeletePassword(id1));
    EXPECT_FALSE(PDFStore::DeletePassword(id1));
    EXPECT_EQ(storetest::ModeOf(sealed), 0u);  // its sealed file went with it
    EXPECT_EQ(PDFStore::GetPasswordCount(), 1);
    EXPECT_EQ(PasswordAt(0), "\xe5\xaf\x86\xe7\xa0\x81-2");
}

TEST_F(StorePasswords, SixtyFifthIsRefused) {
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(PDFStore::AddPassword(VString(), V("pw" + std::to_string(i)), nullptr));
    const std::string before = Read("ovpdf_passwords.json");
    EXPECT_FALSE(PDFStore::AddPassword(VString(), V("pw64"), nullptr));
    EXPECT_EQ(Read("ovpdf_passwords.json"), before);
    Restart();
    EXPECT_EQ(PDFStore::GetPasswordCount(), 64);
    EXPECT_EQ(PasswordAt(63), "pw63");
}

TEST_F(StorePasswords, SecretPathSanitisesTheId) {
    EXPECT_EQ(Str(PDFStore::PasswordSecretPath(V("pwd_1/../x y"))), DataFile("ovpdf_pwd_pwd_1_.._x_y.sec"));
    EXPECT_EQ(Str(PDFStore::PasswordSecretPath(VString())), DataFile("ovpdf_pwd_untitled.sec"));
    // A list entry whose id came from a damaged file still names a file inside the data folder.
    Write("ovpdf_passwords.json", "[{\"id\":\"../../evil\",\"label\":3},{\"label\":\"no id\"},7]");
    Restart();
    EXPECT_EQ(PDFStore::GetPasswordCount(), 1);
    EXPECT_EQ(PasswordAt(0), "<none>");
    EXPECT_EQ(Str(PDFStore::GetPasswordsJson()),
              "[{\"id\":\"../../evil\",\"label\":\"\",\"created_at\":\"\",\"use_count\":0,"
              "\"unreadable\":true}]");
}

// No byte sequence of a stored password appears in any file of the data folder except its own
// sealed file, and a sealed file does not open under another user's (another data folder's) key.
TEST_F(StorePasswords, PasswordsOnlyInSealedFiles) {
    const std::vector<std::string> passwords = {"Tr0ub4dor&3-unique", "correct horse battery staple",
                                                "\xe5\xaf\x86\xe7\xa0\x81\xe5\xaf\x86\xe7\xa0\x81!"};
    std::vector<VString> ids(passwords.size());
    for (size_t i = 0; i < passwords.size(); ++i)
        ASSERT_TRUE(PDFStore::AddPassword(V("label " + std::to_string(i)), V(passwords[i]), &ids[i]));
    ASSERT_TRUE(PDFStore::RecordOpenedFile(V("/docs/locked.pdf"), V("Locked"), V("PDF"), 10, 1));
    AppConfig c = PDFStore::GetConfig();
    ASSERT_TRUE(PDFStore::SaveConfig(c));
    const std::string replies = Str(PDFStore::GetPasswordsJson()) + Str(PDFStore::GetConfigJson()) +
                                Str(PDFStore::GetFileStatesJson()) +
                                Str(PDFStore::GetFavoritesJson(VString()));
    for (const std::string& pw : passwords) EXPECT_EQ(replies.find(pw), std::string::npos);
    size_t sealedFiles = 0;
    for (const std::string& name : Files(DataDir())) {
        const std::string text = Read(name);
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".sec") == 0) ++sealedFiles;
        for (const std::string& pw : passwords) {
            EXPECT_EQ(text.find(pw), std::string::npos) << name;
            EXPECT_EQ(text.find(pw.substr(0, 8)), std::string::npos) << name;
        }
    }
    EXPECT_EQ(sealedFiles, passwords.size());

    // Another data folder has another key: its store finds the copied list and sealed files
    // but cannot unseal them.
    vtest::TempDir other;
    ASSERT_EQ(mkdir(other.File("OVPDF").c_str(), 0700), 0);
    for (const std::string& name : Files(DataDir())) {
        if (name.find("ovpdf_") != 0) continue;
        vtest::Bytes bytes;
        ASSERT_TRUE(vtest::ReadFile(DataFile(name), bytes));
        ASSERT_TRUE(vtest::WriteFile(other.File("OVPDF/" + name), bytes));
    }
    PDFStore::ResetForTesting();
    ASSERT_TRUE(VSetAppDataDirOverride((other.Path() + "/").c_str()));
    Start();
    ASSERT_EQ(PDFStore::GetPasswordCount(), 3);
    VString out;
    EXPECT_FALSE(VSecretFile::Read(PDFStore::PasswordSecretPath(ids[0]).Data(), out));
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(PasswordAt(i), "<none>");
}

// A password that cannot be sealed is refused with a reason and leaves no entry behind: one
// kept in memory alone would vanish at the next start while the caller believed it stored.
TEST_F(StorePasswords, UnsealablePasswordIsRefusedWithReason) {
    // A folder where the sealing key would go makes sealing fail.
    ASSERT_EQ(mkdir(DataFile("secret_master.key").c_str(), 0700), 0);
    VString id, error;
    EXPECT_FALSE(PDFStore::AddPassword(V("mem"), V("memory-only-pw"), &id, &error));
    EXPECT_FALSE(error.IsEmpty());
    EXPECT_TRUE(id.IsEmpty());
    EXPECT_EQ(PDFStore::GetPasswordCount(), 0);
    for (const std::string& name : Files(DataDir()))
        EXPECT_EQ(Read(name).find("memory-only"), std::string::npos);
    // A password with a NUL byte would be sealed cut short.
    ASSERT_EQ(rmdir(DataFile("secret_master.key").c_str()), 0);
    error.Clear();
    EXPECT_FALSE(PDFStore::AddPassword(V("nul"), V(std::string("ab\0cd", 5)), nullptr, &error));
    EXPECT_FALSE(error.IsEmpty());
    EXPECT_EQ(PDFStore::GetPasswordCount(), 0);
}

// Two processes started from one state add a password each in the same second: each keeps its
// own sealed file, and each write merges with the list on disk, so both entries keep their labels
// (none comes back as a recovered entry at the next start).
TEST_F(StorePasswords, TwoProcessesKeepBothPasswords) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(PDFStore::AddPassword(V("a.pdf"), V("secret-1"), nullptr) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(PDFStore::AddPassword(V("b.pdf"), V("secret-2"), nullptr));
    Restart();
    ASSERT_EQ(PDFStore::GetPasswordCount(), 2);
    std::vector<std::string> got = {PasswordAt(0), PasswordAt(1)};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"secret-1", "secret-2"}));
    const std::string list = Str(PDFStore::GetPasswordsJson());
    EXPECT_NE(list.find("\"label\":\"a.pdf\""), std::string::npos) << list;
    EXPECT_NE(list.find("\"label\":\"b.pdf\""), std::string::npos) << list;
    EXPECT_EQ(list.find("恢复的密码"), std::string::npos) << list;
}

// Another instance's changes between two of ours: our next write keeps its new entry with its
// label and does not bring back the entry it deleted.
TEST_F(StorePasswords, WritesMergeWithTheListOnDisk) {
    VString mine, gone;
    ASSERT_TRUE(PDFStore::AddPassword(V("mine"), V("pw-mine"), &mine));
    ASSERT_TRUE(PDFStore::AddPassword(V("gone"), V("pw-gone"), &gone));
    // The other instance seals "pwd_other", lists it and drops "gone".
    ASSERT_TRUE(VSecretFile::Write(PDFStore::PasswordSecretPath(V("pwd_other")).Data(), "pw-other"));
    Write("ovpdf_passwords.json", "[{\"id\":\"" + Str(mine) +
                                      "\",\"label\":\"mine\",\"created_at\":\"\",\"use_count\":0},"
                                      "{\"id\":\"pwd_other\",\"label\":\"bank\",\"created_at\":\"\","
                                      "\"use_count\":3}]");
    ASSERT_TRUE(PDFStore::AddPassword(V("third"), V("pw-third"), nullptr));
    const std::string list = Read("ovpdf_passwords.json");
    EXPECT_NE(list.find("\"label\":\"mine\""), std::string::npos) << list;
    EXPECT_NE(list.find("\"label\":\"bank\",\"created_at\":\"\",\"use_count\":3"), std::string::npos) << list;
    EXPECT_NE(list.find("\"label\":\"third\""), std::string::npos) << list;
    EXPECT_EQ(list.find(Str(gone)), std::string::npos) << list;
    EXPECT_EQ(PDFStore::GetPasswordCount(), 3);
}

// A damaged list loses no password: the sealed files come back as entries. One that does not
// unseal is listed as unreadable.
TEST_F(StorePasswords, DamagedListAndUnreadableSealedFile) {
    VString id1, id2;
    ASSERT_TRUE(PDFStore::AddPassword(V("one"), V("pw-one"), &id1));
    ASSERT_TRUE(PDFStore::AddPassword(V("two"), V("pw-two"), &id2));
    Write("ovpdf_passwords.json", "[{\"id\":");
    Write("ovpdf_pwd_" + Str(id2) + ".sec", "not sealed");
    Restart();
    ASSERT_EQ(PDFStore::GetPasswordCount(), 2);
    const std::string list = Str(PDFStore::GetPasswordsJson());
    EXPECT_NE(list.find("\"id\":\"" + Str(id1) + "\""), std::string::npos) << list;
    EXPECT_NE(list.find("\"id\":\"" + Str(id2) + "\""), std::string::npos) << list;
    EXPECT_EQ(list.find("\"unreadable\":true"), list.rfind("\"unreadable\":true")) << list;
    const size_t bad = list.find("\"id\":\"" + Str(id2) + "\"");
    EXPECT_NE(list.find("\"unreadable\":true", bad), std::string::npos) << list;
    EXPECT_EQ(Read("ovpdf_passwords.json").find("unreadable"), std::string::npos);
    std::vector<std::string> got = {PasswordAt(0), PasswordAt(1)};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"<none>", "pw-one"}));
    // The lost entry is in the list file again, so it survives the next start too.
    Restart();
    EXPECT_EQ(PDFStore::GetPasswordCount(), 2);
}

}  // namespace

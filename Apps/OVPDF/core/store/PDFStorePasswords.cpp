// The password book: "ovpdf_passwords.json" lists the entries (id, label, time, use count) and
// each password lives sealed in a file of its own, "ovpdf_pwd_<sanitised id>.sec".
//
// Several running instances share the list: every change reads the list from disk and writes it
// back under an exclusive lock on "ovpdf_passwords.lock", so that one instance's write keeps what
// another added, labels included, instead of the last writer's copy winning.
#include "Apps/OVPDF/core/store/PDFStoreState.h"

#include "Base/Path/VPath.h"
#include "Base/Platform/VSysDir.h"
#include "Base/Platform/VSysFileLock.h"
#include "Crypto/VSecretFile.h"

#include <cstring>

namespace {

constexpr const char* kPasswordsFile = "ovpdf_passwords.json";
constexpr const char* kPasswordsLockFile = "ovpdf_passwords.lock";

// The store lock and the list's file lock, taken in that order and held for one read-change-write.
// Without a lock file (no data folder) the store lock alone still serialises this process.
class ListLock {
public:
    ListLock()
        : guard_(StoreLock()), handle_(VSysLockFileExclusive(StoreFilePath(kPasswordsLockFile).Data())) {}
    ~ListLock() { VSysUnlockFile(handle_); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    VLockGuard guard_;
    VSysHandle handle_;
};

// Replaces the entries in memory by the list on disk, keeping what the last unseal attempt found
// for the entries still listed. A list that cannot be read leaves the entries alone unless
// emptyWhenUnreadable: the next write then keeps what this instance knew. True when the list was
// read.
bool ReadList(bool emptyWhenUnreadable) {
    PDFStoreState& s = StoreState();
    VJsonDocument document;
    const VJsonValue* root =
        StoreReadArray(StoreFilePath(kPasswordsFile), PDFStore::kPasswordsFileLimit, document);
    if (!root && !emptyWhenUnreadable) return false;
    PasswordBookEntry entries[PDFStore::kMaxPasswords];
    int32_t count = 0;
    const uint64_t items = root ? VJsonValue::ItemCount(root) : 0;
    for (uint64_t i = 0; i < items && count < PDFStore::kMaxPasswords; ++i) {
        const VJsonValue* item = VJsonValue::Item(root, i);
        if (VJsonValue::Type(item) != VJsonValue::kObject) continue;
        const VString id = VJsonValue::GetString(item, "id", "");
        if (id.IsEmpty()) continue;
        PasswordBookEntry& e = entries[count++];
        e.id = id;
        e.label = VJsonValue::GetString(item, "label", "");
        e.created_at = VJsonValue::GetString(item, "created_at", "");
        e.use_count = StoreToInt32(VJsonValue::GetNumber(item, "use_count", 0), 0);
        e.unreadable = false;
        for (int32_t k = 0; k < s.passwordCount; ++k)
            if (VString::Equals(s.passwords[k].id, id)) e.unreadable = s.passwords[k].unreadable;
    }
    for (PasswordBookEntry& entry : s.passwords) StoreWipePasswordSlot(entry);
    for (int32_t i = 0; i < count; ++i) {
        PasswordBookEntry& to = s.passwords[i];
        to.id = entries[i].id;
        to.label = entries[i].label;
        to.created_at = entries[i].created_at;
        to.use_count = entries[i].use_count;
        to.unreadable = entries[i].unreadable;
    }
    s.passwordCount = count;
    return root != nullptr;
}

constexpr const char* kSecretPrefix = "ovpdf_pwd_";
constexpr const char* kSecretSuffix = ".sec";
// The label of an entry taken in from a sealed file that the list did not name.
constexpr const char* kRecoveredLabel = "恢复的密码";

VString EntryJson(const PasswordBookEntry& e, bool forPage) {
    return VString::Format("{\"id\":\"%s\",\"label\":\"%s\",\"created_at\":\"%s\",\"use_count\":%d%s}",
                           StoreJsonText(e.id).Data(), StoreJsonText(e.label).Data(),
                           StoreJsonText(e.created_at).Data(), e.use_count,
                           forPage && e.unreadable ? ",\"unreadable\":true" : "");
}

VString ListJson(bool forPage) {
    PDFStoreState& s = StoreState();
    VString json("[");
    for (int32_t i = 0; i < s.passwordCount; ++i) {
        if (i) json.AppendChar(',');
        json.Append(EntryJson(s.passwords[i], forPage));
    }
    json.AppendChar(']');
    return json;
}

// Reads the entry's sealed file and notes whether that worked. The caller wipes password.
bool ReadSealed(PasswordBookEntry& e, VString& password) {
    VString read;
    const bool ok = VSecretFile::Read(PDFStore::PasswordSecretPath(e.id).Data(), read) && !read.IsEmpty();
    e.unreadable = !ok;
    if (ok) password.Swap(read);
    read.SecureClear();
    return ok;
}

// The id a sealed file's name carries when the file could belong to an entry: the name is
// "ovpdf_pwd_<id>.sec" with an id that the file-name rule keeps as it is.
VString IdOfSealedFile(const char* name) {
    const int32_t prefix = int32_t(std::strlen(kSecretPrefix));
    const int32_t suffix = int32_t(std::strlen(kSecretSuffix));
    const int32_t length = int32_t(std::strlen(name));
    if (length <= prefix + suffix || std::strncmp(name, kSecretPrefix, size_t(prefix)) != 0 ||
        std::strcmp(name + length - suffix, kSecretSuffix) != 0)
        return VString();
    const VString id(name + prefix, length - prefix - suffix);
    return VString::Equals(PDFStore::SanitizeFileName(id), id) ? id : VString();
}

bool AdoptSealedFile(const VSysDirItem& item, void* user) {
    PDFStoreState& s = StoreState();
    if (s.passwordCount >= PDFStore::kMaxPasswords) return false;
    if (item.isDir || item.isLink) return true;
    const VString id = IdOfSealedFile(item.name);
    if (id.IsEmpty()) return true;
    const VString path = PDFStore::PasswordSecretPath(id);
    for (int32_t i = 0; i < s.passwordCount; ++i)
        if (VString::Equals(PDFStore::PasswordSecretPath(s.passwords[i].id), path)) return true;
    PasswordBookEntry& e = s.passwords[s.passwordCount++];
    e.id = id;
    e.label = kRecoveredLabel;
    e.created_at.Clear();
    e.use_count = 0;
    ++*static_cast<int32_t*>(user);
    return true;
}

}  // namespace

VString PDFStore::PasswordSecretPath(const VString& id) {
    VString name(kSecretPrefix);
    name.Append(SanitizeFileName(id));
    name.AppendCStr(kSecretSuffix);
    return StoreFilePath(name.Data());
}

bool PDFStore::AddPassword(const VString& label, const VString& password, VString* idOut, VString* errorOut) {
    StoreLazyStart();
    auto fail = [errorOut](const char* why) {
        if (errorOut) *errorOut = why;
        return false;
    };
    if (password.IsEmpty()) return fail("密码为空");
    PDFStoreState& s = StoreState();
    ListLock lock;
    (void)ReadList(false);
    if (s.passwordCount >= kMaxPasswords) return fail("密码本已满");
    // A password holding a NUL byte would be sealed cut short.
    if (int32_t(std::strlen(password.Data())) != password.Length()) return fail("密码含有无法保存的字符");
    const VString id = StoreNewId("pwd");
    // Only a sealed password is kept: one held in memory alone would be gone at the next start
    // while the book went on listing it.
    if (!VSecretFile::Write(PasswordSecretPath(id).Data(), password.Data()))
        return fail("无法加密保存密码：密钥文件或数据文件夹不可用");
    PasswordBookEntry& e = s.passwords[s.passwordCount++];
    e.id = id;
    e.label = label.IsEmpty() ? VString("PDF Password") : label;
    e.created_at = CurrentTimestampText();
    e.use_count = 0;
    e.unreadable = false;
    if (idOut) *idOut = id;
    if (!WritePasswords()) return fail("写入密码列表失败");
    return true;
}

bool PDFStore::DeletePassword(const VString& id) {
    StoreLazyStart();
    PDFStoreState& s = StoreState();
    ListLock lock;
    (void)ReadList(false);
    int32_t found = -1;
    for (int32_t i = 0; i < s.passwordCount && found < 0; ++i)
        if (VString::Equals(s.passwords[i].id, id)) found = i;
    if (found < 0) return false;
    (void)VSecretFile::Remove(PasswordSecretPath(id).Data());
    for (int32_t i = found; i + 1 < s.passwordCount; ++i) {
        PasswordBookEntry& to = s.passwords[i];
        PasswordBookEntry& from = s.passwords[i + 1];
        to.id = from.id;
        to.label = from.label;
        to.created_at = from.created_at;
        to.use_count = from.use_count;
        to.unreadable = from.unreadable;
    }
    StoreWipePasswordSlot(s.passwords[--s.passwordCount]);
    return WritePasswords();
}

bool PDFStore::GetPassword(int32_t index, PasswordBookEntry& entry, VString& password) {
    StoreLazyStart();
    PDFStoreState& s = StoreState();
    VLockGuard guard(StoreLock());
    if (index < 0 || index >= s.passwordCount) return false;
    PasswordBookEntry& e = s.passwords[index];
    entry.id = e.id;
    entry.label = e.label;
    entry.created_at = e.created_at;
    entry.use_count = e.use_count;
    password.SecureClear();
    const bool ok = ReadSealed(e, password);
    entry.unreadable = e.unreadable;
    return ok;
}

int32_t PDFStore::GetPasswordCount() {
    StoreLazyStart();
    VLockGuard guard(StoreLock());
    return StoreState().passwordCount;
}

void PDFStore::NotePasswordUsed(const VString& id) {
    StoreLazyStart();
    PDFStoreState& s = StoreState();
    ListLock lock;
    (void)ReadList(false);
    for (int32_t i = 0; i < s.passwordCount; ++i) {
        if (!VString::Equals(s.passwords[i].id, id)) continue;
        if (s.passwords[i].use_count < INT32_MAX) ++s.passwords[i].use_count;
        (void)WritePasswords();
        return;
    }
}

VString PDFStore::GetPasswordsJson() {
    StoreLazyStart();
    VLockGuard guard(StoreLock());
    return ListJson(true);
}

bool PDFStore::LoadPasswords() {
    PDFStoreState& s = StoreState();
    ListLock lock;
    for (PasswordBookEntry& entry : s.passwords) StoreWipePasswordSlot(entry);
    s.passwordCount = 0;
    const bool read = ReadList(true);
    // A sealed file that the list does not name holds a password the user saved: list it
    // rather than leave it on disk unseen.
    int32_t adopted = 0;
    if (!s.dataDir.IsEmpty()) (void)VSysListDir(s.dataDir.Data(), AdoptSealedFile, &adopted);
    for (int32_t i = 0; i < s.passwordCount; ++i) {
        VString password;
        (void)ReadSealed(s.passwords[i], password);
        password.SecureClear();
    }
    if (adopted > 0) (void)WritePasswords();
    return read;
}

bool PDFStore::WritePasswords() {
    VLockGuard guard(StoreLock());
    return StoreWriteFile(StoreFilePath(kPasswordsFile), ListJson(false));
}

// The password book: "ovpdf_passwords.json" lists the entries (id, label, time, use count) and
// each password lives sealed in a file of its own, "ovpdf_pwd_<sanitised id>.sec".
#include "Apps/OVPDF/core/PDFStoreState.h"

#include "Base/Path/VPath.h"
#include "Base/Time/VTime.h"
#include "Crypto/VSecretFile.h"

#include <cstring>

namespace {

// Keeps a bounded table of password entries in the shared store state and mirrors its metadata to
// a JSON list, while the passwords go to one sealed file per entry. The entry's id links the two,
// since it names the sealed file. A password that could not be sealed stays in its slot's memory
// and reading falls back to it. Operations on entries call StoreLazyStart before taking the store
// lock; LoadPasswords and WritePasswords take only the lock. Both run under the same lock as their
// callers, which therefore has to be recursive.
constexpr const char* kPasswordsFile = "ovpdf_passwords.json";

// The password is left out on purpose: this text goes into the list file and into the reply of
// GetPasswordsJson.
VString EntryJson(const PasswordBookEntry& e) {
    return VString::Format("{\"id\":\"%s\",\"label\":\"%s\",\"created_at\":\"%s\",\"use_count\":%d}",
                           StoreJsonText(e.id).Data(), StoreJsonText(e.label).Data(),
                           StoreJsonText(e.created_at).Data(), e.use_count);
}

// Reads the shared table without locking, so the caller must hold the store lock.
VString ListJson() {
    PDFStoreState& s = StoreState();
    VString json("[");
    for (int32_t i = 0; i < s.passwordCount; ++i) {
        if (i) json.AppendChar(',');
        json.Append(EntryJson(s.passwords[i]));
    }
    json.AppendChar(']');
    return json;
}

// A private copy of text in a block of its own, so wiping it never touches the caller's.
VString PrivateCopy(const VString& text) { return VString(text.Data(), text.Length()); }

}  // namespace

// The path depends on the id alone, so writing, reading and removing reach the same file. The id
// may come from the list file, hence the sanitising.
VString PDFStore::PasswordSecretPath(const VString& id) {
    VString name("ovpdf_pwd_");
    name.Append(SanitizeFileName(id));
    name.AppendCStr(".sec");
    return StoreFilePath(name.Data());
}

bool PDFStore::AddPassword(const VString& label, const VString& password, VString* idOut) {
    StoreLazyStart();
    // An empty password is refused because GetPassword reports an empty one as not found.
    if (password.IsEmpty()) return false;
    PDFStoreState& s = StoreState();
    VLockGuard guard(StoreLock());
    if (s.passwordCount >= kMaxPasswords) return false;
    // The running identifier keeps ids apart when two entries are added within the same second.
    const VString id = VString::Format("pwd_%llu_%d", static_cast<unsigned long long>(VNowUnixSeconds()),
                                       StoreNextIdentifier());
    // A password holding a NUL byte would be sealed cut short; keep the whole one in memory.
    const bool whole = int32_t(std::strlen(password.Data())) == password.Length();
    const bool sealed = whole && VSecretFile::Write(PasswordSecretPath(id).Data(), password.Data());
    PasswordBookEntry& e = s.passwords[s.passwordCount++];
    e.id = id;
    e.label = label.IsEmpty() ? VString("PDF Password") : label;
    e.created_at = CurrentTimestampText();
    e.use_count = 0;
    // Clears the slot before use; it then holds a password only if sealing failed.
    e.memory_password.SecureClear();
    if (!sealed) e.memory_password = PrivateCopy(password);
    if (idOut) *idOut = id;
    // False here means that the list could not be written; the entry is in the table and idOut is
    // set all the same.
    return WritePasswords();
}

bool PDFStore::DeletePassword(const VString& id) {
    StoreLazyStart();
    PDFStoreState& s = StoreState();
    VLockGuard guard(StoreLock());
    int32_t found = -1;
    for (int32_t i = 0; i < s.passwordCount && found < 0; ++i)
        if (VString::Equals(s.passwords[i].id, id)) found = i;
    if (found < 0) return false;
    (void)VSecretFile::Remove(PasswordSecretPath(id).Data());
    // Wiped before the shift, so that only an empty handle travels through the slots.
    s.passwords[found].memory_password.SecureClear();
    // Moving the handles leaves no password bytes behind in the slots.
    for (int32_t i = found; i + 1 < s.passwordCount; ++i) {
        PasswordBookEntry& to = s.passwords[i];
        PasswordBookEntry& from = s.passwords[i + 1];
        to.id = from.id;
        to.label = from.label;
        to.created_at = from.created_at;
        to.use_count = from.use_count;
        // Deleting entry 1 of 4 moves 2 to 1 and 3 to 2, and the cleared handle ends up in slot 3,
        // which is wiped below.
        to.memory_password.Swap(from.memory_password);
    }
    StoreWipePasswordSlot(s.passwords[--s.passwordCount]);
    return WritePasswords();
}

// Looks up by position in the table, which changes when an earlier entry is deleted. entry gets
// the metadata only, with its memory_password cleared; the password comes back separately.
bool PDFStore::GetPassword(int32_t index, PasswordBookEntry& entry, VString& password) {
    StoreLazyStart();
    PDFStoreState& s = StoreState();
    VLockGuard guard(StoreLock());
    if (index < 0 || index >= s.passwordCount) return false;
    const PasswordBookEntry& e = s.passwords[index];
    entry.id = e.id;
    entry.label = e.label;
    entry.created_at = e.created_at;
    entry.use_count = e.use_count;
    entry.memory_password.SecureClear();
    password.SecureClear();
    VString read;
    // The sealed file comes first. The copy in memory serves when the file is missing, unreadable
    // or empty.
    if (!VSecretFile::Read(PasswordSecretPath(e.id).Data(), read) || read.IsEmpty()) {
        read.SecureClear();
        read = PrivateCopy(e.memory_password);
    }
    // password was cleared above, so the swap hands the bytes over without a further copy and
    // leaves none in read.
    password.Swap(read);
    return !password.IsEmpty();
}

int32_t PDFStore::GetPasswordCount() {
    StoreLazyStart();
    VLockGuard guard(StoreLock());
    return StoreState().passwordCount;
}

void PDFStore::NotePasswordUsed(const VString& id) {
    StoreLazyStart();
    PDFStoreState& s = StoreState();
    VLockGuard guard(StoreLock());
    for (int32_t i = 0; i < s.passwordCount; ++i) {
        if (!VString::Equals(s.passwords[i].id, id)) continue;
        // Stops at the maximum, since a signed overflow is undefined.
        if (s.passwords[i].use_count < INT32_MAX) ++s.passwords[i].use_count;
        (void)WritePasswords();
        return;
    }
}

VString PDFStore::GetPasswordsJson() {
    StoreLazyStart();
    VLockGuard guard(StoreLock());
    return ListJson();
}

// Replaces the whole table, including passwords held only in memory. When the list cannot be read
// the table stays empty and the result is false.
bool PDFStore::LoadPasswords() {
    PDFStoreState& s = StoreState();
    VLockGuard guard(StoreLock());
    for (PasswordBookEntry& entry : s.passwords) StoreWipePasswordSlot(entry);
    s.passwordCount = 0;
    VJsonDocument document;
    const VJsonValue* root = StoreReadArray(StoreFilePath(kPasswordsFile), kPasswordsFileLimit, document);
    if (!root) return false;
    const uint64_t count = VJsonValue::ItemCount(root);
    // Entries beyond the table's capacity are ignored, and skipped items take no slot.
    for (uint64_t i = 0; i < count && s.passwordCount < kMaxPasswords; ++i) {
        const VJsonValue* item = VJsonValue::Item(root, i);
        if (VJsonValue::Type(item) != VJsonValue::kObject) continue;
        const VString id = VJsonValue::GetString(item, "id", "");
        // Without an id there is no way to find the entry's sealed file.
        if (id.IsEmpty()) continue;
        PasswordBookEntry& e = s.passwords[s.passwordCount++];
        e.id = id;
        e.label = VJsonValue::GetString(item, "label", "");
        e.created_at = VJsonValue::GetString(item, "created_at", "");
        e.use_count = StoreToInt32(VJsonValue::GetNumber(item, "use_count", 0), 0);
    }
    return true;
}

bool PDFStore::WritePasswords() {
    VLockGuard guard(StoreLock());
    return StoreWriteFile(StoreFilePath(kPasswordsFile), ListJson());
}

// File states (the reading history, with pinning) and page favourites, mirrored whole to
// "ovpdf_filestates.json" and "ovpdf_favorites.json".
#include "Apps/OVPDF/core/store/PDFStoreState.h"

#include "Base/File/VFile.h"
#include "Base/Path/VPath.h"
#include "Base/Time/VTime.h"

#include <cmath>

namespace {

// LoadFileStates and WriteFileStates build the path from this one name, so changing it leaves an
// existing history unread and starts an empty one.
constexpr const char* kFileStatesFile = "ovpdf_filestates.json";
constexpr const char* kFavoritesFile = "ovpdf_favorites.json";

// The numbers are those FileState::color_mode holds. Only a new record takes its colour mode from
// the theme setting; any name other than these three, "normal" included, gives 0.
int32_t ColorModeOfTheme(const VString& theme) {
    if (theme.Compare("night") == 0) return 1;
    if (theme.Compare("sepia") == 0) return 2;
    if (theme.Compare("green") == 0) return 3;
    return 0;
}

// One record in the file's form; forPage adds "file_size_str" and "is_missing", as the page
// sees them.
VString FileStateJson(const FileState& f, bool forPage) {
    // The record is built in pieces that end in a comma, so the page-only fields can be slotted in
    // between. The temporaries from StoreJsonText live until the end of the full expression, which
    // keeps their Data() pointers valid for the whole Format call.
    VString json = VString::Format(
        "{\"file_path\":\"%s\",\"file_name\":\"%s\",\"title\":\"%s\",\"format\":\"%s\","
        "\"file_size\":%lld,",
        StoreJsonText(f.file_path).Data(), StoreJsonText(f.file_name).Data(), StoreJsonText(f.title).Data(),
        StoreJsonText(f.format).Data(), static_cast<long long>(f.file_size));
    if (forPage)
        json.Append(VString::Format("\"file_size_str\":\"%s\",", FormatFileSize(f.file_size).Data()));
    json.Append(VString::Format("\"page_count\":%d,\"last_page\":%d,\"display_mode\":\"%s\",\"zoom\":\"%s\","
                                "\"rotation\":%d,\"color_mode\":%d,\"open_count\":%d,\"is_pinned\":%s,",
                                f.page_count, f.last_page, StoreJsonText(f.display_mode).Data(),
                                StoreJsonText(f.zoom).Data(), f.rotation, f.color_mode, f.open_count,
                                f.is_pinned ? "true" : "false"));
    // The flag is only as fresh as the last check, so GetFileStatesJson sets it just before
    // calling this.
    if (forPage) json.Append(VString::Format("\"is_missing\":%s,", f.is_missing ? "true" : "false"));
    // One decimal is kept, so 12.34 comes back as 12.3 after a restart. A non-finite value would
    // print as "nan" or "inf", which JSON cannot hold; that is why UpdateViewState and
    // LoadFileStates both pass scroll_y through StoreFiniteFloat.
    json.Append(VString::Format("\"last_opened_time\":\"%s\",\"scroll_y\":%.1f}",
                                StoreJsonText(f.last_opened_time).Data(), double(f.scroll_y)));
    return json;
}

// The file and the page get the same form, so a field added here reaches both, and LoadFavorites
// needs the matching read.
VString FavoriteJson(const Favorite& f) {
    return VString::Format("{\"id\":\"%s\",\"file_path\":\"%s\",\"file_name\":\"%s\",\"page_no\":%d,"
                           "\"display_name\":\"%s\",\"created_at\":\"%s\"}",
                           StoreJsonText(f.id).Data(), StoreJsonText(f.file_path).Data(),
                           StoreJsonText(f.file_name).Data(), f.page_no, StoreJsonText(f.display_name).Data(),
                           StoreJsonText(f.created_at).Data());
}

// Index of the file state of a normalised path, or -1.
int32_t FindState(const VString& normal) {
    // Call it with the store lock held, and use the index before the table changes: removing or
    // recording a file shifts the slots.
    PDFStoreState& s = StoreState();
    for (int32_t i = 0; i < s.fileStateCount; ++i)
        if (VString::Equals(s.fileStates[i].file_path, normal)) return i;
    return -1;
}

// The normalised path when it may be recorded: not refused by the path test, well-formed UTF-8
// and within the path limit. Empty otherwise.
VString RecordablePath(const VString& path) {
    // The path test sees the text as the caller gave it, before normalising; the storable test
    // then judges the normalised form, which is the one that becomes the key.
    if (path.IsEmpty() || PDFStore::IsUnsafeRemoteOrDevicePath(path)) return VString();
    VString normal = VPathNormalize(path);
    return StoreIsStorablePath(normal) ? normal : VString();
}

// Closes the gap by moving later records up, which keeps the latest-first order, then resets the
// vacated last slot. With three records and index 1, slot 2 is copied to slot 1, slot 2 is reset
// and the count becomes 2. The index must be below the count, and the caller holds the lock and
// writes the file.
void RemoveStateAt(int32_t index) {
    PDFStoreState& s = StoreState();
    for (int32_t i = index; i + 1 < s.fileStateCount; ++i) s.fileStates[i] = s.fileStates[i + 1];
    s.fileStates[--s.fileStateCount] = FileState();
}

// Works as RemoveStateAt does, under the same conditions, and keeps the favourites in the order
// they were added.
void RemoveFavoriteAt(int32_t index) {
    PDFStoreState& s = StoreState();
    for (int32_t i = index; i + 1 < s.favoriteCount; ++i) s.favorites[i] = s.favorites[i + 1];
    s.favorites[--s.favoriteCount] = Favorite();
}

VString TextOr(const VJsonValue* item, const char* key, const char* fallback) {
    return VJsonValue::GetString(item, key, fallback);
}

// A view name read back from the file: one over the limit takes the fallback.
VString NameOr(const VJsonValue* item, const char* key, const char* fallback) {
    // The length is tested before the text is fetched: 64 bytes pass, 65 give the fallback. This
    // is the same limit UpdateViewState applies to names from a caller.
    if (VJsonValue::StringLength(VJsonValue::Find(item, key)) > uint64_t(PDFStore::kMaxNameBytes))
        return VString(fallback);
    return TextOr(item, key, fallback);
}

}  // namespace

bool PDFStore::RecordOpenedFile(const VString& path, const VString& title, const VString& format,
                                int64_t fileSize, int32_t pageCount) {
    StoreLazyStart();
    const VString normal = RecordablePath(path);
    if (normal.IsEmpty()) return false;
    PDFStoreState& s = StoreState();
    VLockGuard guard(StoreLock());
    // With the setting off, a file already in the history is not updated or moved to the front
    // either.
    if (!s.config.remember_opened_files) return false;
    const int32_t found = FindState(normal);
    FileState record;
    int32_t shiftFrom;  // records [0, shiftFrom) move down by one
    if (found >= 0) {
        // A copy is needed because the shift below overwrites this slot. Pin, view mode, zoom,
        // rotation and scroll position carry over unchanged.
        record = s.fileStates[found];
        // An empty text or a number that is not positive means the caller does not know the value,
        // and the stored one stays.
        if (!title.IsEmpty()) record.title = title;
        if (!format.IsEmpty()) record.format = format;
        if (fileSize > 0) record.file_size = fileSize;
        if (pageCount > 0) record.page_count = pageCount;
        // Has to follow the page count update: a document that shrank from 20 pages to 12 with
        // last_page 18 reopens at 12.
        if (record.page_count < record.last_page) record.last_page = record.page_count;
        // Stops at the maximum, since overflowing a signed integer is undefined behaviour.
        if (record.open_count < INT32_MAX) ++record.open_count;
        record.last_opened_time = CurrentTimestampText();
        record.is_missing = false;
        shiftFrom = found;
    } else {
        // Openings move records to the front, so the last slot holds the one opened longest ago.
        // The pin is not considered here.
        if (s.fileStateCount == kMaxFileStates) s.fileStates[--s.fileStateCount] = FileState();
        record.file_path = normal;
        record.file_name = VPathFileName(normal);
        record.title = title.IsEmpty() ? record.file_name : title;
        record.format = format.IsEmpty() ? VString("PDF") : format;
        record.file_size = fileSize;
        // At least one page, so that the starting last_page of 1 lies within the document.
        record.page_count = pageCount < 1 ? 1 : pageCount;
        record.last_page = 1;
        // The defaults are copied into the record, so a later change of the settings affects only
        // files recorded after it.
        record.display_mode = s.config.default_display_mode;
        record.zoom = s.config.default_zoom;
        record.color_mode = ColorModeOfTheme(s.config.default_theme);
        record.last_opened_time = CurrentTimestampText();
        // Takes the old count as the free slot at the end and raises the count. After a drop from
        // a full table that is slot 63, and the count returns to 64.
        shiftFrom = s.fileStateCount++;
    }
    // Runs from the back so that each record is copied before its slot is overwritten. For A, B, C
    // with C reopened, shiftFrom is 2: B goes to slot 2, A to slot 1, and C is then put in slot 0.
    for (int32_t i = shiftFrom; i > 0; --i) s.fileStates[i] = s.fileStates[i - 1];
    s.fileStates[0] = record;
    return WriteFileStates();
}

bool PDFStore::UpdateViewState(const VString& path, int32_t lastPage, const VString& displayMode,
                               const VString& zoom, int32_t rotation, int32_t colorMode, float scrollY) {
    StoreLazyStart();
    const VString normal = RecordablePath(path);
    if (normal.IsEmpty()) return false;
    PDFStoreState& s = StoreState();
    VLockGuard guard(StoreLock());
    if (!s.config.remember_state_per_document) return false;
    // Tested before any field is assigned, so one name that is too long refuses the whole update
    // and leaves the record as it was.
    if (displayMode.Length() > kMaxNameBytes || zoom.Length() > kMaxNameBytes) return false;
    const int32_t found = FindState(normal);
    // A view state never creates a record; the file must have been recorded by RecordOpenedFile
    // first.
    if (found < 0) return false;
    FileState& f = s.fileStates[found];
    // A page outside the document keeps the old position, while the other fields are still
    // updated.
    if (lastPage >= 1 && lastPage <= f.page_count) f.last_page = lastPage;
    if (!displayMode.IsEmpty()) f.display_mode = displayMode;
    if (!zoom.IsEmpty()) f.zoom = zoom;
    // The remainder of a negative number is negative in C++, hence the added turn and second
    // remainder: -90 gives 270, 450 gives 90.
    f.rotation = ((rotation % 360) + 360) % 360;
    f.color_mode = colorMode;
    f.scroll_y = StoreFiniteFloat(double(scrollY));
    return WriteFileStates();
}

bool PDFStore::FindFileState(const VString& path, FileState& out) {
    StoreLazyStart();
    if (path.IsEmpty()) return false;
    const VString normal = VPathNormalize(path);
    VLockGuard guard(StoreLock());
    const int32_t found = FindState(normal);
    if (found < 0) return false;
    // The record is copied out under the lock, so the caller can use it after the table changes.
    // On a false result out is untouched.
    out = StoreState().fileStates[found];
    return true;
}

VString PDFStore::GetFileStatesJson() {
    StoreLazyStart();
    PDFStoreState& s = StoreState();
    VLockGuard guard(StoreLock());
    VString json("[");
    for (int32_t i = 0; i < s.fileStateCount; ++i) {
        FileState& f = s.fileStates[i];
        // The path test comes first, so the file system is not asked about a refused path, such as
        // a share. It is repeated here because records loaded from the file have not been through
        // it.
        f.is_missing = IsUnsafeRemoteOrDevicePath(f.file_path) || !VPathExists(f.file_path.Data());
        if (i) json.AppendChar(',');
        json.Append(FileStateJson(f, true));
    }
    json.AppendChar(']');
    return json;
}

bool PDFStore::TogglePin(const VString& path) {
    StoreLazyStart();
    const VString normal = VPathNormalize(path);
    VLockGuard guard(StoreLock());
    const int32_t found = FindState(normal);
    if (normal.IsEmpty() || found < 0) return false;
    StoreState().fileStates[found].is_pinned = !StoreState().fileStates[found].is_pinned;
    return WriteFileStates();
}

bool PDFStore::RemoveFileState(const VString& path) {
    StoreLazyStart();
    // The path is only normalised, not tested, so a record whose path would now be refused can
    // still be removed.
    const VString normal = VPathNormalize(path);
    VLockGuard guard(StoreLock());
    const int32_t found = FindState(normal);
    if (normal.IsEmpty() || found < 0) return false;
    RemoveStateAt(found);
    return WriteFileStates();
}

bool PDFStore::ClearHistory(bool keepPinned) {
    StoreLazyStart();
    PDFStoreState& s = StoreState();
    VLockGuard guard(StoreLock());
    int32_t kept = 0;
    // Kept records are packed towards the front in their order. With pins off, on, off, on, slot 1
    // moves to 0 and slot 3 to 1, and kept ends at 2. Since kept never passes i, no record is
    // overwritten before it has been looked at.
    for (int32_t i = 0; i < s.fileStateCount; ++i) {
        if (!keepPinned || !s.fileStates[i].is_pinned) continue;
        if (kept != i) s.fileStates[kept] = s.fileStates[i];
        ++kept;
    }
    // Needs the old count to reset every slot left over, so the count is lowered only afterwards.
    // Without keepPinned, kept is 0 and the whole table is emptied.
    for (int32_t i = kept; i < s.fileStateCount; ++i) s.fileStates[i] = FileState();
    s.fileStateCount = kept;
    return WriteFileStates();
}

bool PDFStore::LoadFileStates() {
    PDFStoreState& s = StoreState();
    VLockGuard guard(StoreLock());
    // The table is emptied before reading, so a file that cannot be read leaves an empty history,
    // not the earlier one.
    for (int32_t i = 0; i < s.fileStateCount; ++i) s.fileStates[i] = FileState();
    s.fileStateCount = 0;
    VJsonDocument document;
    const VJsonValue* root = StoreReadArray(StoreFilePath(kFileStatesFile), kFileStatesFileLimit, document);
    if (!root) return false;
    const uint64_t count = VJsonValue::ItemCount(root);
    // The limit counts accepted records, so skipped items use up no slot. File order is kept,
    // which leaves the latest opened at index 0.
    for (uint64_t i = 0; i < count && s.fileStateCount < kMaxFileStates; ++i) {
        const VJsonValue* item = VJsonValue::Item(root, i);
        if (VJsonValue::Type(item) != VJsonValue::kObject) continue;
        FileState f;
        f.file_path = TextOr(item, "file_path", "");
        // The path is the key of every lookup; a record without one could not be found, updated or
        // removed.
        if (f.file_path.IsEmpty()) continue;
        f.file_name = TextOr(item, "file_name", "");
        f.title = TextOr(item, "title", "");
        f.format = TextOr(item, "format", "PDF");
        // Drops a fraction before the conversion, so 1023.7 is passed on as 1023.
        f.file_size = StoreToInt64(std::trunc(VJsonValue::GetNumber(item, "file_size", 0)), 0);
        f.page_count = StoreToInt32(VJsonValue::GetNumber(item, "page_count", 1), 1);
        f.last_page = StoreToInt32(VJsonValue::GetNumber(item, "last_page", 1), 1);
        f.display_mode = NameOr(item, "display_mode", "continuous");
        f.zoom = NameOr(item, "zoom", "fit_width");
        f.rotation = StoreToInt32(VJsonValue::GetNumber(item, "rotation", 0), 0);
        f.color_mode = StoreToInt32(VJsonValue::GetNumber(item, "color_mode", 0), 0);
        f.open_count = StoreToInt32(VJsonValue::GetNumber(item, "open_count", 1), 1);
        f.is_pinned = VJsonValue::GetBool(item, "is_pinned", false);
        f.last_opened_time = TextOr(item, "last_opened_time", "");
        f.scroll_y = StoreFiniteFloat(VJsonValue::GetNumber(item, "scroll_y", 0));
        // is_missing is not read and stays false until GetFileStatesJson works it out.
        s.fileStates[s.fileStateCount++] = f;
    }
    return true;
}

bool PDFStore::WriteFileStates() {
    PDFStoreState& s = StoreState();
    // The methods above call this with the lock already held; that works because the store lock is
    // recursive.
    VLockGuard guard(StoreLock());
    VString json("[");
    for (int32_t i = 0; i < s.fileStateCount; ++i) {
        if (i) json.AppendChar(',');
        json.Append(FileStateJson(s.fileStates[i], false));
    }
    json.AppendChar(']');
    return StoreWriteFile(StoreFilePath(kFileStatesFile), json);
}

// --- Favourites ---

bool PDFStore::AddFavorite(const VString& filePath, int32_t pageNo, const VString& displayName,
                           VString* idOut) {
    StoreLazyStart();
    if (filePath.IsEmpty() || pageNo < 1) return false;
    const VString normal = VPathNormalize(filePath);
    if (!StoreIsStorablePath(normal)) return false;
    PDFStoreState& s = StoreState();
    VLockGuard guard(StoreLock());
    int32_t found = -1;
    // File and page together identify a favourite, so adding the same page again finds the
    // existing one.
    for (int32_t i = 0; i < s.favoriteCount && found < 0; ++i)
        if (s.favorites[i].page_no == pageNo && VString::Equals(s.favorites[i].file_path, normal)) found = i;
    if (found >= 0) {
        // Only the name can change; id and creation time stay. This works in a full table too, as
        // the limit applies to new entries alone.
        if (!displayName.IsEmpty()) s.favorites[found].display_name = displayName;
    } else {
        // Unlike the history, a full table refuses the new entry and does not drop an old one.
        if (s.favoriteCount == kMaxFavorites) return false;
        Favorite& f = s.favorites[s.favoriteCount];
        f.id = StoreNewId("fav");
        f.file_path = normal;
        f.file_name = VPathFileName(normal);
        f.page_no = pageNo;
        f.display_name = displayName.IsEmpty() ? VString::Format("Page %d", pageNo) : displayName;
        f.created_at = CurrentTimestampText();
        // The count is raised once the slot is filled, and found becomes the new entry's index for
        // the id below.
        found = s.favoriteCount++;
    }
    // Set before the write, so the caller has the id even when the result is false because the
    // file could not be written; the favourite is then still in memory.
    if (idOut) *idOut = s.favorites[found].id;
    return WriteFavorites();
}

bool PDFStore::RemoveFavorite(const VString& id) {
    StoreLazyStart();
    PDFStoreState& s = StoreState();
    VLockGuard guard(StoreLock());
    for (int32_t i = 0; i < s.favoriteCount; ++i) {
        if (!VString::Equals(s.favorites[i].id, id)) continue;
        // The removal shifts the later entries, so the loop must not go on with this index. The
        // file is rewritten only when an entry was removed.
        RemoveFavoriteAt(i);
        return WriteFavorites();
    }
    return false;
}

bool PDFStore::RemoveFavoriteByPage(const VString& filePath, int32_t pageNo) {
    StoreLazyStart();
    const VString normal = VPathNormalize(filePath);
    PDFStoreState& s = StoreState();
    VLockGuard guard(StoreLock());
    for (int32_t i = 0; i < s.favoriteCount; ++i) {
        // Both parts must match, and only the first match is removed.
        if (s.favorites[i].page_no != pageNo || !VString::Equals(s.favorites[i].file_path, normal)) continue;
        RemoveFavoriteAt(i);
        return WriteFavorites();
    }
    return false;
}

int32_t PDFStore::CountFavoritesForFile(const VString& filePath) {
    StoreLazyStart();
    const VString normal = VPathNormalize(filePath);
    PDFStoreState& s = StoreState();
    VLockGuard guard(StoreLock());
    int32_t count = 0;
    for (int32_t i = 0; i < s.favoriteCount; ++i)
        if (VString::Equals(s.favorites[i].file_path, normal)) ++count;
    return count;
}

VString PDFStore::GetFavoritesJson(const VString& filePathFilter) {
    StoreLazyStart();
    const VString normal = VPathNormalize(filePathFilter);
    PDFStoreState& s = StoreState();
    VLockGuard guard(StoreLock());
    VString json("[");
    // The index cannot decide the comma as in the other lists, because the filter may skip
    // entries: if only 2 and 5 match, the comma belongs before 5 alone.
    bool first = true;
    for (int32_t i = 0; i < s.favoriteCount; ++i) {
        // Whether to filter is decided on the caller's text, while the comparison uses the
        // normalised path, the form the entries hold.
        if (!filePathFilter.IsEmpty() && !VString::Equals(s.favorites[i].file_path, normal)) continue;
        if (!first) json.AppendChar(',');
        first = false;
        json.Append(FavoriteJson(s.favorites[i]));
    }
    json.AppendChar(']');
    return json;
}

bool PDFStore::LoadFavorites() {
    PDFStoreState& s = StoreState();
    VLockGuard guard(StoreLock());
    for (int32_t i = 0; i < s.favoriteCount; ++i) s.favorites[i] = Favorite();
    s.favoriteCount = 0;
    VJsonDocument document;
    const VJsonValue* root = StoreReadArray(StoreFilePath(kFavoritesFile), kFavoritesFileLimit, document);
    if (!root) return false;
    const uint64_t count = VJsonValue::ItemCount(root);
    for (uint64_t i = 0; i < count && s.favoriteCount < kMaxFavorites; ++i) {
        const VJsonValue* item = VJsonValue::Item(root, i);
        if (VJsonValue::Type(item) != VJsonValue::kObject) continue;
        Favorite f;
        f.id = TextOr(item, "id", "");
        f.file_path = TextOr(item, "file_path", "");
        // RemoveFavorite needs the id and the lookups by file need the path, so an item lacking
        // either is skipped.
        if (f.id.IsEmpty() || f.file_path.IsEmpty()) continue;
        f.file_name = TextOr(item, "file_name", "");
        f.page_no = StoreToInt32(VJsonValue::GetNumber(item, "page_no", 1), 1);
        f.display_name = TextOr(item, "display_name", "");
        f.created_at = TextOr(item, "created_at", "");
        s.favorites[s.favoriteCount++] = f;
    }
    return true;
}

bool PDFStore::WriteFavorites() {
    PDFStoreState& s = StoreState();
    VLockGuard guard(StoreLock());
    // The whole table is written each time, in table order, so LoadFavorites restores the same
    // order.
    VString json("[");
    for (int32_t i = 0; i < s.favoriteCount; ++i) {
        if (i) json.AppendChar(',');
        json.Append(FavoriteJson(s.favorites[i]));
    }
    json.AppendChar(']');
    return StoreWriteFile(StoreFilePath(kFavoritesFile), json);
}

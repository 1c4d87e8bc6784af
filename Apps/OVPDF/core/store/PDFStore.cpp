// The store's core: the data folder, start and shutdown, the lock, the settings file and the
// small shared text helpers.
#include "Apps/OVPDF/core/store/PDFStoreState.h"

#include "Base/File/VAtomicWriteFile.h"
#include "Base/File/VFile.h"
#include "Base/Path/VPath.h"
#include "Base/Platform/VSysDir.h"
#include "Base/Platform/VSysFile.h"
#include "Base/Platform/VSysPrivateFile.h"
#include "Base/Platform/VSysRandom.h"
#include "Base/Text/VUtf.h"
#include "Base/Time/VTime.h"

#include <cmath>
#include <cstring>

namespace {

constexpr const char* kConfigFile = "ovpdf_config.json";

// The built-in samples exist only for the self-test; a normal start removes them.
constexpr const char* kSampleFiles[] = {
    "Orvane_PDF_User_Guide.pdf",
    "Art_of_Minimalist_Software.epub",
    "Velmor_Core_Architecture.fb2",
    "Space_Odyssey_Comic.cbz",
    ".samples_seeded",
};

const char* FlagText(bool value) { return value ? "true" : "false"; }

// Leaves the object open on purpose: WriteConfig closes it with a brace, while GetConfigJson first
// appends the two folder keys. Whoever calls this has to add the ending, or the text is not valid
// JSON. The escaped temporaries live until the whole Format call is done, so their Data() pointers
// stay valid.
VString ConfigJsonBody(const AppConfig& c) {
    return VString::Format(
        "{\"default_display_mode\":\"%s\",\"default_zoom\":\"%s\",\"default_theme\":\"%s\","
        "\"sidebar_default_tab\":\"%s\",\"inverse_search_cmdline\":\"%s\",\"default_export_dir\":\"%s\","
        "\"language\":\"%s\",\"remember_opened_files\":%s,\"remember_state_per_document\":%s,"
        "\"show_sidebar_by_default\":%s,\"auto_reload_changed_files\":%s,\"manga_right_to_left\":%s,"
        "\"max_file_size_mb\":%d,\"window_width\":%d,\"window_height\":%d,\"window_maximized\":%s",
        StoreJsonText(c.default_display_mode).Data(), StoreJsonText(c.default_zoom).Data(),
        StoreJsonText(c.default_theme).Data(), StoreJsonText(c.sidebar_default_tab).Data(),
        StoreJsonText(c.inverse_search_cmdline).Data(), StoreJsonText(c.default_export_dir).Data(),
        StoreJsonText(c.language).Data(), FlagText(c.remember_opened_files),
        FlagText(c.remember_state_per_document), FlagText(c.show_sidebar_by_default),
        FlagText(c.auto_reload_changed_files), FlagText(c.manga_right_to_left), c.max_file_size_mb,
        c.window_width, c.window_height, FlagText(c.window_maximized));
}

// A non-empty string value of at most limit bytes replaces the field; anything else leaves it.
void TakeText(const VJsonValue* root, const char* key, VString& field, int32_t limit) {
    // root may be null here, because LoadConfig passes null when the file holds no JSON object.
    const VJsonValue* v = VJsonValue::Find(root, key);
    const uint64_t length = VJsonValue::StringLength(v);
    if (VJsonValue::Type(v) == VJsonValue::kString && length > 0 && length <= uint64_t(limit))
        field = VJsonValue::GetString(root, key, "");
}

struct ConfigText {
    VString AppConfig::*field;
    int32_t limit;
};
// SaveConfig walks this table to refuse over-long texts. The limits match those LoadConfig hands
// to TakeText, so they must change together; otherwise a saved value could be ignored at the next
// load. The language is the exception, as LoadConfig compares it with fixed values instead.
constexpr ConfigText kConfigTexts[] = {
    {&AppConfig::default_display_mode, PDFStore::kMaxNameBytes},
    {&AppConfig::default_zoom, PDFStore::kMaxNameBytes},
    {&AppConfig::default_theme, PDFStore::kMaxNameBytes},
    {&AppConfig::sidebar_default_tab, PDFStore::kMaxNameBytes},
    {&AppConfig::inverse_search_cmdline, PDFStore::kMaxCommandBytes},
    {&AppConfig::default_export_dir, PDFStore::kMaxPathBytes},
    {&AppConfig::language, PDFStore::kMaxNameBytes},
};

// JSON true or false; any other kind or a missing key gives fallback.
bool TakeFlag(const VJsonValue* root, const char* key, bool fallback) {
    const int32_t kind = VJsonValue::Type(VJsonValue::Find(root, key));
    if (kind == VJsonValue::kTrue) return true;
    if (kind == VJsonValue::kFalse) return false;
    return fallback;
}

// A number (missing: fallback) truncated toward zero, accepted only within [low, high].
void TakeNumber(const VJsonValue* root, const char* key, int32_t fallback, int32_t low, int32_t high,
                int32_t& field) {
    // The range is checked before the cast, since converting an out-of-range double to int32_t is
    // undefined. With 640 to 7680, 1200.9 becomes 1200, while 500 leaves the field as it was; NaN
    // fails both comparisons and changes nothing.
    const double value = std::trunc(VJsonValue::GetNumber(root, key, double(fallback)));
    if (value >= double(low) && value <= double(high)) field = int32_t(value);
}

// The first-run UI language from "edition.lang" beside the program, else in "../Resources".
VString EditionLanguage() {
    PDFStoreState& s = StoreState();
    const VString programDir = s.programDirForTesting.IsEmpty() ? VGetExeDir() : s.programDirForTesting;
    if (programDir.IsEmpty()) return VString();
    // The second location is tried when the first file reads as empty. Trimming and lower-casing
    // let "ZH" followed by a newline count as "zh"; any word other than the two known ones gives
    // an empty string, which LoadConfig takes as no preference.
    VString text = VReadTextFile(VPathJoin(programDir, "edition.lang"), PDFStore::kEditionFileLimit);
    if (text.IsEmpty())
        text = VReadTextFile(VPathJoin(programDir, "../Resources/edition.lang"), PDFStore::kEditionFileLimit);
    text.Trim();
    text.MakeLower();
    return text.Compare("zh") == 0 || text.Compare("en") == 0 ? text : VString();
}

// Drops the file states of documents inside the sample library; true when any went.
bool DropSampleFileStates() {
    PDFStoreState& s = StoreState();
    const VString prefix = VPathNormalize(s.sampleLibraryDir);
    if (prefix.IsEmpty()) return false;
    // Compacts the array in place and keeps the order: with entries A, S, B, where S is a sample,
    // B moves to slot 1 and kept ends at 2. The caller holds the lock and writes the file itself
    // when the result is true.
    int32_t kept = 0;
    for (int32_t i = 0; i < s.fileStateCount; ++i) {
        const VString& path = s.fileStates[i].file_path;
        const bool inside = path.Length() >= prefix.Length() &&
                            std::memcmp(path.Data(), prefix.Data(), size_t(prefix.Length())) == 0;
        if (inside) continue;
        if (kept != i) s.fileStates[kept] = s.fileStates[i];
        ++kept;
    }
    const bool dropped = kept != s.fileStateCount;
    // Slots past the new count are reset so that they don't hold on to old paths and state.
    for (int32_t i = kept; i < s.fileStateCount; ++i) s.fileStates[i] = FileState();
    s.fileStateCount = kept;
    return dropped;
}

void EmptyTables() {
    PDFStoreState& s = StoreState();
    // Every password slot is wiped, not just the first passwordCount. The counts are zeroed last
    // because the loops below still need them. The lock must be held.
    for (PasswordBookEntry& entry : s.passwords) StoreWipePasswordSlot(entry);
    for (int32_t i = 0; i < s.fileStateCount; ++i) s.fileStates[i] = FileState();
    for (int32_t i = 0; i < s.favoriteCount; ++i) s.favorites[i] = Favorite();
    s.passwordCount = 0;
    s.fileStateCount = 0;
    s.favoriteCount = 0;
}

}  // namespace

// --- Shared helpers ---

PDFStoreState& StoreState() {
    // A function-local static is built on first use, and C++ makes that construction thread-safe,
    // so the state is ready even if another file's static initialiser asks for it.
    static PDFStoreState state;
    return state;
}

// The one lock for all store state. It must be recursive: Init holds it while calling LoadConfig,
// which takes it again and may go on to WriteConfig, which takes it a third time.
VMutex& StoreLock() {
    static VMutex lock;
    return lock;
}

void StoreLazyStart() {
    // The acquire load pairs with the release store at the end of Init, so a thread that sees true
    // also sees the loaded tables. The empty argument selects the default folder, or keeps the one
    // already set.
    if (!StoreState().initialised.load(std::memory_order_acquire)) PDFStore::Init(VString());
}

VString StoreFilePath(const char* name) { return VPathJoin(StoreState().dataDir, name); }

bool StoreWriteFile(const VString& path, const VString& text) {
    if (path.IsEmpty()) return false;
    // Mode 0600 gives the file to its owner alone, as these files sit beside the password data.
    return VAtomicWriteFile(path.Data(), text.Data(), uint32_t(text.Length()), false, 0600);
}

// The returned array belongs to document, so the caller must keep document alive while using it.
// Null covers empty text, invalid UTF-8, a parse error and a root that is not an array; callers
// can't tell these apart.
const VJsonValue* StoreReadArray(const VString& path, uint32_t limit, VJsonDocument& document) {
    const VString text = VReadTextFile(path, limit);
    if (text.IsEmpty() || !VIsValidUtf8(text.Data(), uint64_t(text.Length()))) return nullptr;
    if (document.Parse(text.Data()) != 0) return nullptr;
    return VJsonValue::Type(document.Root()) == VJsonValue::kArray ? document.Root() : nullptr;
}

void StoreWipePasswordSlot(PasswordBookEntry& entry) {
    entry.unreadable = false;
    entry.id.Clear();
    entry.label.Clear();
    entry.created_at.Clear();
    entry.use_count = 0;
}

// Makes any bytes fit for a JSON string. Valid UTF-8 is escaped directly; otherwise the text is
// decoded leniently one character at a time and encoded again, so that one bad byte in a path
// doesn't spoil the whole document.
VString StoreJsonText(const VString& text) {
    if (VIsValidUtf8(text.Data(), uint64_t(text.Length()))) return VJsonEscape(text.Data());
    VString repaired;
    repaired.Reserve(text.Length() + 16);
    const char* p = text.Data();
    const int64_t n = text.Length();
    for (int64_t i = 0; i < n;) {
        uint32_t codePoint = 0;
        const int used = VUtf8DecodeCharLenient(p + i, n - i, &codePoint);
        // Without this stop, a decoder that consumed nothing would loop forever; whatever text
        // remains is dropped.
        if (used <= 0) break;
        char bytes[4];
        const int length = VUtf8EncodeChar(codePoint, bytes);
        repaired.AppendBytes(bytes, length);
        // Advances by the bytes read, which may differ from the bytes written for a repaired
        // character.
        i += used;
    }
    return VJsonEscape(repaired.Data());
}

namespace {

bool StoreIdInUse(const VString& id) {
    const PDFStoreState& s = StoreState();
    for (int32_t i = 0; i < s.favoriteCount; ++i)
        if (VString::Equals(s.favorites[i].id, id)) return true;
    for (int32_t i = 0; i < s.passwordCount; ++i)
        if (VString::Equals(s.passwords[i].id, id)) return true;
    // A secret file can exist on disk with no entry in the table. Its id counts as used, or a new
    // password would share that file. Lstat looks at the name itself, so a link there counts too.
    VFileInfo info;
    return VSysLStat(PDFStore::PasswordSecretPath(id).Data(), &info);
}

// A random number from kFirstIdentifier to INT32_MAX; without the generator, the process's
// counter with its process id mixed in, which still differs between processes.
int32_t StoreIdentifierNumber() {
    PDFStoreState& s = StoreState();
    uint32_t random = 0;
    // The + 1 makes INT32_MAX reachable: a remainder of 0 gives kFirstIdentifier and a remainder
    // of span - 1 gives INT32_MAX, so the sum below can't overflow.
    const uint32_t span = uint32_t(INT32_MAX) - uint32_t(PDFStore::kFirstIdentifier) + 1;
    if (!VRandomBytes(&random, int32_t(sizeof random))) {
        // Unsigned arithmetic wraps by definition, so a large process id does no harm here.
        // Advancing the counter gives StoreNewId a different number when it has to retry.
        random = uint32_t(VSysProcessId()) * 65537u + uint32_t(s.nextIdentifier);
        if (s.nextIdentifier < INT32_MAX) ++s.nextIdentifier;
    }
    return PDFStore::kFirstIdentifier + int32_t(random % span);
}

}  // namespace

// Builds ids such as "fav_1700000000_12345" for the prefix "fav". The time is read once, so a
// retry changes just the last number. The id is not reserved: it counts as taken once its entry is
// in a table or its secret file exists, so the caller should hold the lock until then.
VString StoreNewId(const char* prefix) {
    const unsigned long long seconds = static_cast<unsigned long long>(VNowUnixSeconds());
    VString id;
    do {
        id = VString::Format("%s_%llu_%d", prefix, seconds, StoreIdentifierNumber());
    } while (StoreIdInUse(id));
    return id;
}

// Saturates instead of overflowing, then truncates toward zero: 2.9 gives 2, -2.9 gives -2 and
// 1e12 gives INT32_MAX. The limits are tested first because an out-of-range cast is undefined.
int32_t StoreToInt32(double value, int32_t fallback) {
    if (std::isnan(value)) return fallback;
    if (value <= double(INT32_MIN)) return INT32_MIN;
    if (value >= double(INT32_MAX)) return INT32_MAX;
    return int32_t(value);
}

int64_t StoreToInt64(double value, int64_t fallback) {
    if (std::isnan(value)) return fallback;
    if (value <= -9223372036854775808.0) return INT64_MIN;
    // INT64_MAX has no exact double and would round up to 2^63, so the test is written against
    // 2^63 itself with >=. The largest double below it, 2^63 - 1024, still converts exactly.
    if (value >= 9223372036854775808.0) return INT64_MAX;
    return int64_t(value);
}

float StoreFiniteFloat(double value) {
    // 3.0e38 lies a little below the largest float, about 3.4e38, so the cast can't overflow. NaN,
    // infinities and larger magnitudes of either sign become 0.
    if (!std::isfinite(value) || std::fabs(value) > 3.0e38) return 0.0f;
    return float(value);
}

// Expects a path that is already normalised. The strlen comparison refuses embedded NUL bytes:
// "a", NUL, "b" has length 3 but strlen 1, and calls that receive just Data() would act on the
// shorter path.
bool StoreIsStorablePath(const VString& normalisedPath) {
    return !normalisedPath.IsEmpty() && normalisedPath.Length() <= PDFStore::kMaxPathBytes &&
           VIsValidUtf8(normalisedPath.Data(), uint64_t(normalisedPath.Length())) &&
           int32_t(std::strlen(normalisedPath.Data())) == normalisedPath.Length();
}

// The unit is chosen from the exact byte count, not the rounded text: 1023 gives "1023 B", 1536
// gives "1.5 KB" and 1048576 gives "1.00 MB". Zero and negative sizes read as "0 B".
VString FormatFileSize(int64_t bytes) {
    if (bytes <= 0) return VString("0 B");
    if (bytes < 1024) return VString::Format("%lld B", static_cast<long long>(bytes));
    if (bytes <= 1048575) return VString::Format("%.1f KB", double(bytes) / 1024.0);
    if (bytes <= 1073741823) return VString::Format("%.2f MB", double(bytes) / 1048576.0);
    return VString::Format("%.2f GB", double(bytes) / 1073741824.0);
}

VString CurrentTimestampText() { return VFormatLocalDateTime(); }

// --- PDFStore: start, settings, folders ---

void PDFStore::Init(const VString& overrideDir) {
    PDFStoreState& s = StoreState();
    VLockGuard guard(StoreLock());
    if (!overrideDir.IsEmpty()) {
        s.dataDir = VPathNormalize(overrideDir);
    } else if (s.dataDir.IsEmpty()) {
        VString base = VGetLocalAppDataDir();
        if (base.IsEmpty()) base = VGetExeDir();
        s.dataDir = VPathNormalize(VPathJoin(base, "OVPDF"));
    }
    // A trailing separator would double up in every join and break the sample-library prefix.
    while (s.dataDir.Length() > 1 && s.dataDir.CharAt(s.dataDir.Length() - 1) == '/')
        s.dataDir = s.dataDir.Left(s.dataDir.Length() - 1);
    EnsureDirectory(s.dataDir);
    // The folder holds the sealed passwords and their key: the user's alone.
    (void)VSysEnsurePrivateDir(s.dataDir.Data());
    s.sampleLibraryDir = VPathJoin(s.dataDir, "SampleLibrary");
    // Set before LoadConfig, so a first run writes this default to the settings file; a stored
    // path then replaces it.
    if (s.config.default_export_dir.IsEmpty()) s.config.default_export_dir = VPathJoin(s.dataDir, "Exported");
    EnsureDirectory(s.config.default_export_dir);

    (void)LoadConfig();
    (void)LoadFileStates();
    (void)LoadFavorites();
    (void)LoadPasswords();

    // Runs after LoadFileStates, because the sample entries are dropped from the loaded table. The
    // listed files are deleted by name, other files in the folder stay, and the states are
    // rewritten only if an entry went.
    if (overrideDir.IsEmpty()) {
        for (const char* name : kSampleFiles) {
            const VString path = VPathJoin(s.sampleLibraryDir, name);
            if (VPathExists(path.Data())) (void)VDeleteFile(path.Data());
        }
        if (DropSampleFileStates()) (void)WriteFileStates();
    }
    // Stored last, so the lazy-start check can't pass before loading is done.
    s.initialised.store(true, std::memory_order_release);
}

// Writes nothing to disk. The settings and the folder stay in memory, so a later call that starts
// the store lazily loads the tables again from the same place.
void PDFStore::Shutdown() {
    VLockGuard guard(StoreLock());
    EmptyTables();
    StoreState().initialised.store(false, std::memory_order_release);
}

AppConfig PDFStore::GetConfig() {
    StoreLazyStart();
    VLockGuard guard(StoreLock());
    return StoreState().config;
}

// Takes the new settings as a whole, then puts back the previous value of each over-long text and
// clamps the file size limit. False can therefore mean that one text was refused although
// everything else was saved.
bool PDFStore::SaveConfig(const AppConfig& config) {
    StoreLazyStart();
    VLockGuard guard(StoreLock());
    AppConfig& c = StoreState().config;
    const AppConfig before = c;
    c = config;
    bool refused = false;
    for (const ConfigText& t : kConfigTexts) {
        if ((c.*t.field).Length() <= t.limit) continue;
        c.*t.field = before.*t.field;
        refused = true;
    }
    if (c.max_file_size_mb < kMinFileSizeMb) c.max_file_size_mb = kMinFileSizeMb;
    if (c.max_file_size_mb > kMaxFileSizeMb) c.max_file_size_mb = kMaxFileSizeMb;
    // WriteConfig comes first in the expression so that the accepted fields reach the disk even
    // when a text was refused.
    return WriteConfig() && !refused;
}

VString PDFStore::GetConfigJson() {
    StoreLazyStart();
    AppConfig config;
    VString dataDir, sampleDir;
    {
        // Copies under the lock and formats after releasing it, so the string work doesn't hold up
        // other threads.
        VLockGuard guard(StoreLock());
        config = StoreState().config;
        dataDir = StoreState().dataDir;
        sampleDir = StoreState().sampleLibraryDir;
    }
    VString json = ConfigJsonBody(config);
    json.Append(VString::Format(",\"data_dir\":\"%s\",\"sample_library_dir\":\"%s\"}",
                                StoreJsonText(dataDir).Data(), StoreJsonText(sampleDir).Data()));
    return json;
}

VString PDFStore::GetDataDir() {
    StoreLazyStart();
    VLockGuard guard(StoreLock());
    return StoreState().dataDir;
}

VString PDFStore::GetSampleLibraryDir() {
    StoreLazyStart();
    VLockGuard guard(StoreLock());
    // Init only sets this path; the folder itself is created here, on request.
    EnsureDirectory(StoreState().sampleLibraryDir);
    return StoreState().sampleLibraryDir;
}

void PDFStore::EnsureDirectory(const VString& path) {
    if (path.IsEmpty()) return;
    const VString normal = VPathNormalize(path);
    const int32_t n = normal.Length();
    // Creates each parent before its child by cutting at every separator: "/a/b" makes "/a" at end
    // 2 and "/a/b" at end 4. Results are ignored, so a caller that needs the folder must check for
    // it or handle the later failure.
    for (int32_t end = 0; end <= n; ++end) {
        if (end < n && normal.CharAt(end) != '/') continue;
        if (end == 0) continue;                                 // the root of an absolute path
        if (end == 2 && normal.CharAt(1) == ':') continue;      // a drive such as C:
        if (end == n && normal.CharAt(n - 1) == '/') continue;  // the trailing separator's prefix came before
        (void)VMakeDir(normal.Left(end).Data());
    }
}

bool PDFStore::LoadConfig() {
    PDFStoreState& s = StoreState();
    VLockGuard guard(StoreLock());
    AppConfig& c = s.config;
    const VString path = StoreFilePath(kConfigFile);
    const VString text = VReadTextFile(path, kConfigFileLimit);
    // Empty text counts as a first run: the edition language is applied and the current settings
    // are written out. From then on the saved language wins over the edition file.
    if (text.IsEmpty()) {
        const VString language = EditionLanguage();
        if (!language.IsEmpty()) c.language = language;
        return WriteConfig();
    }
    // Text that is not UTF-8 or not JSON reads as an object without keys.
    VJsonDocument document;
    const bool parsed =
        VIsValidUtf8(text.Data(), uint64_t(text.Length())) && document.Parse(text.Data()) == 0;
    const VJsonValue* root =
        parsed && VJsonValue::Type(document.Root()) == VJsonValue::kObject ? document.Root() : nullptr;
    TakeText(root, "default_display_mode", c.default_display_mode, kMaxNameBytes);
    TakeText(root, "default_zoom", c.default_zoom, kMaxNameBytes);
    TakeText(root, "default_theme", c.default_theme, kMaxNameBytes);
    TakeText(root, "sidebar_default_tab", c.sidebar_default_tab, kMaxNameBytes);
    TakeText(root, "default_export_dir", c.default_export_dir, kMaxPathBytes);
    // TakeText leaves a field alone when its key is missing or empty, so clearing first lets a
    // stored empty command really mean none.
    c.inverse_search_cmdline.Clear();
    TakeText(root, "inverse_search_cmdline", c.inverse_search_cmdline, kMaxCommandBytes);
    const VString language = VJsonValue::GetString(root, "language", "");
    if (language.Compare("zh") == 0 || language.Compare("en") == 0 || language.Compare("auto") == 0)
        c.language = language;
    // Flags fall back to these fixed defaults, not to the value in memory, unlike the texts above.
    c.remember_opened_files = TakeFlag(root, "remember_opened_files", true);
    c.remember_state_per_document = TakeFlag(root, "remember_state_per_document", true);
    c.show_sidebar_by_default = TakeFlag(root, "show_sidebar_by_default", true);
    c.auto_reload_changed_files = TakeFlag(root, "auto_reload_changed_files", true);
    c.manga_right_to_left = TakeFlag(root, "manga_right_to_left", true);
    // A missing number takes the default given here, whereas one outside the range keeps the
    // current field.
    TakeNumber(root, "max_file_size_mb", 256, kMinFileSizeMb, kMaxFileSizeMb, c.max_file_size_mb);
    TakeNumber(root, "window_width", 1200, 640, 7680, c.window_width);
    TakeNumber(root, "window_height", 780, 420, 4320, c.window_height);
    c.window_maximized = TakeFlag(root, "window_maximized", false);
    return true;
}

bool PDFStore::WriteConfig() {
    VLockGuard guard(StoreLock());
    VString text = ConfigJsonBody(StoreState().config);
    text.AppendChar('}');
    return StoreWriteFile(StoreFilePath(kConfigFile), text);
}

VString PDFStore::SanitizeFileName(const VString& text) {
    VString out(text);
    for (int32_t i = 0; i < out.Length(); ++i) {
        // Made unsigned because plain char may be signed, and then the 0x80 test would fail. Bytes
        // from 0x80 up are kept so that multi-byte UTF-8 characters stay whole; "a/b c.pdf"
        // becomes "a_b_c.pdf", with its length unchanged.
        const auto c = static_cast<uint8_t>(out.CharAt(i));
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c >= 0x80;
        if (!keep) out.SetAt(i, '_');
    }
    if (out.IsEmpty()) return VString("untitled");
    return out;
}

// Goes further than Shutdown: settings and folders are forgotten too, so the next Init chooses a
// folder afresh. The program folder set for testing stays.
void PDFStore::ResetForTesting() {
    PDFStoreState& s = StoreState();
    VLockGuard guard(StoreLock());
    EmptyTables();
    s.config = AppConfig();
    s.dataDir.Clear();
    s.sampleLibraryDir.Clear();
    s.initialised.store(false, std::memory_order_release);
}

// Affects EditionLanguage, which LoadConfig consults when there is no settings text, so set it
// before Init. An empty dir brings back the real program folder.
void PDFStore::SetProgramDirForTesting(const VString& dir) {
    VLockGuard guard(StoreLock());
    StoreState().programDirForTesting = dir;
}

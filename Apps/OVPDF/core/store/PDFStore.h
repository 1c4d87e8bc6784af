// PDFStore: the application's persistent store. One process-wide object (static state, no
// instances) that owns the data folder ("OVPDF" in the local data folder), the settings record
// (`AppConfig`, "ovpdf_config.json"), the per-document file states and page favourites, the
// password book (a list without passwords plus one sealed file per password) and the
// open-request queue that a second start of the program hands paths through.
//
// Tolerance: every store file is read whole with a size cap; a larger file, one that is not
// UTF-8 or not the expected JSON shape reads as missing (an empty table, or the settings'
// defaults) and is replaced whole on the next write. Records missing keys or holding keys of the
// wrong type take the field defaults. Writes replace a file atomically (mode 0600 inside a 0700
// folder) and report failure only through their result; the memory keeps the change.
//
// Locking: one recursive store lock serialises the threads of this process; it is taken inside
// the document session lock, never before it. The queue file is shared with a second process and
// is changed only under an exclusive file lock held by whichever process rewrites it.
//
// Passwords never leave the sealed files, the in-memory fallback copies and the caller's own
// buffers: not in the list, the settings, the replies or the log. Copies the store makes are
// wiped when released.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

// The settings record. Field names are the JSON keys of "ovpdf_config.json".
struct AppConfig {
    VString default_display_mode = "continuous";  // start view mode of a newly recorded document
    VString default_zoom = "fit_width";           // start zoom of a newly recorded document
    VString default_theme = "normal";             // "night", "sepia", "green" or anything (normal)
    VString sidebar_default_tab = "toc";          // read by the page only
    VString inverse_search_cmdline;               // command line of the inverse-search action
    VString default_export_dir;                   // "Exported" in the data folder when empty at start
    VString language = "auto";                    // "zh", "en" or "auto"
    bool remember_opened_files = true;            // off: opened files are not recorded
    bool remember_state_per_document = true;      // off: view states are neither stored nor restored
    bool show_sidebar_by_default = true;          // read by the page only
    bool auto_reload_changed_files = true;        // off: no automatic reload
    bool manga_right_to_left = true;              // read by the page only
    int32_t max_file_size_mb = 256;               // largest document opened, MiB (16 to 2048)
    int32_t window_width = 1200;                  // pixels (640 to 7680 when loaded)
    int32_t window_height = 780;                  // pixels (420 to 4320 when loaded)
    bool window_maximized = false;                // window state at the last exit
};

// One remembered document of the reading history; index 0 of the table is the latest opened.
struct FileState {
    VString file_path;                    // normalised path, the key (compared byte for byte)
    VString file_name;                    // last path component
    VString title;                        // shown on the start page
    VString format;                       // "PDF", "EPUB", ...
    int64_t file_size = 0;                // bytes
    int32_t page_count = 1;               // pages when last opened
    int32_t last_page = 1;                // 1-based reading position
    VString display_mode = "continuous";  // view mode
    VString zoom = "fit_width";           // zoom text
    int32_t rotation = 0;                 // degrees, 0 to 359
    int32_t color_mode = 0;               // 0 normal, 1 night, 2 sepia, 3 green
    int32_t open_count = 1;               // openings recorded
    bool is_pinned = false;               // kept by a history clear that keeps pinned records
    bool is_missing = false;              // nothing at the path; worked out for the page, not stored
    VString last_opened_time;             // CurrentTimestampText form
    float scroll_y = 0;                   // scroll position within the page
    void Assign(const FileState& other) { *this = other; }
};

// One page bookmark.
struct Favorite {
    VString id;            // "fav_<unix seconds>_<identifier number>"
    VString file_path;     // normalised path
    VString file_name;     // last path component
    int32_t page_no = 1;   // 1-based
    VString display_name;  // shown in the list
    VString created_at;    // CurrentTimestampText form
};

// One password-book entry as the list holds it. The password itself lives only in the entry's
// sealed file.
struct PasswordBookEntry {
    VString id;               // "pwd_<unix seconds>_<identifier number>"
    VString label;            // shown in the list
    VString created_at;       // CurrentTimestampText form
    int32_t use_count = 0;    // successful automatic unlocks
    bool unreadable = false;  // the sealed file could not be read or unsealed at the last try
};

// A byte count for people: "0 B", "1023 B", "1.5 KB", "1.00 MB", "1.00 GB".
VString FormatFileSize(int64_t bytes);
// The local time as "YYYY/MM/DD hh:mm:ss".
VString CurrentTimestampText();

class PDFStore {
public:
    static constexpr int32_t kMaxFileStates = 64;
    static constexpr int32_t kMaxFavorites = 128;
    static constexpr int32_t kMaxPasswords = 64;
    static constexpr uint32_t kConfigFileLimit = 262144;      // bytes of "ovpdf_config.json"
    static constexpr uint32_t kFileStatesFileLimit = 524288;  // bytes of "ovpdf_filestates.json"
    static constexpr uint32_t kFavoritesFileLimit = 262144;   // bytes of "ovpdf_favorites.json"
    static constexpr uint32_t kPasswordsFileLimit = 131072;   // bytes of "ovpdf_passwords.json"
    static constexpr uint32_t kEditionFileLimit = 64;         // bytes of "edition.lang"
    static constexpr int32_t kMaxPathBytes = 4096;            // longer paths are refused
    static constexpr int32_t kFirstIdentifier = 1000;         // first number of fav_/pwd_ ids
    // Longest texts the settings and the view states keep (bytes); a longer one is refused and
    // the stored value stays, since every state reply to the page carries them.
    static constexpr int32_t kMaxNameBytes = 64;       // a view mode, zoom, theme or tab name
    static constexpr int32_t kMaxCommandBytes = 4096;  // the inverse-search command line
    static constexpr int32_t kMinFileSizeMb = 16;
    static constexpr int32_t kMaxFileSizeMb = 2048;

    // --- Store and settings ---
    // Starts or restarts the store: override empty on a normal start (the data folder is
    // "OVPDF" in the local data folder, else beside the program), or a scratch folder.
    static void Init(const VString& overrideDir);
    // Wipes and empties every table and clears the initialised flag; writes nothing.
    static void Shutdown();
    static AppConfig GetConfig();
    // Replaces all sixteen fields (max_file_size_mb clamped to 16..2048) and rewrites the file.
    // A text over its limit (kMaxNameBytes, kMaxPathBytes for the export folder,
    // kMaxCommandBytes) keeps its stored value, and the result is then false.
    [[nodiscard]] static bool SaveConfig(const AppConfig& config);
    // The settings in the file's form plus "data_dir" and "sample_library_dir".
    static VString GetConfigJson();
    static VString GetDataDir();
    // "SampleLibrary" in the data folder, created first when missing.
    static VString GetSampleLibraryDir();
    // Creates a folder and every missing parent; failures are ignored.
    static void EnsureDirectory(const VString& path);
    // The settings file's reader and writer (run under the store lock by Init and SaveConfig).
    static bool LoadConfig();
    [[nodiscard]] static bool WriteConfig();
    // One file-name component: ASCII other than letters, digits, '-', '.', '_' becomes '_';
    // bytes from 0x80 stay; empty gives "untitled".
    static VString SanitizeFileName(const VString& text);

    // --- File states ---
    // Records an opening: the record moves to the front (a 65th drops the oldest). False when
    // nothing was recorded or the file could not be written.
    static bool RecordOpenedFile(const VString& path, const VString& title, const VString& format,
                                 int64_t fileSize, int32_t pageCount);
    static bool UpdateViewState(const VString& path, int32_t lastPage, const VString& displayMode,
                                const VString& zoom, int32_t rotation, int32_t colorMode, float scrollY);
    [[nodiscard]] static bool FindFileState(const VString& path, FileState& out);
    static VString GetFileStatesJson();
    static bool TogglePin(const VString& path);
    static bool RemoveFileState(const VString& path);
    static bool ClearHistory(bool keepPinned);
    static bool LoadFileStates();
    [[nodiscard]] static bool WriteFileStates();

    // --- Favourites ---
    // idOut (may be null) receives the new or existing favourite's id.
    static bool AddFavorite(const VString& filePath, int32_t pageNo, const VString& displayName,
                            VString* idOut);
    static bool RemoveFavorite(const VString& id);
    static bool RemoveFavoriteByPage(const VString& filePath, int32_t pageNo);
    static int32_t CountFavoritesForFile(const VString& filePath);
    // All favourites, or those of one file when filter is not empty.
    static VString GetFavoritesJson(const VString& filePathFilter);
    static bool LoadFavorites();
    [[nodiscard]] static bool WriteFavorites();

    // --- Password book ---
    // Seals the password in a file of its own; the list keeps id, label, time and use count. A
    // password that cannot be sealed (no usable key or data folder, a NUL byte in it) adds no
    // entry. errorOut (may be null) gets why nothing was stored.
    static bool AddPassword(const VString& label, const VString& password, VString* idOut,
                            VString* errorOut = nullptr);
    static bool DeletePassword(const VString& id);
    // Copies entry index out (without any password in it) and reads its password; true only
    // when a non-empty password was obtained. The caller wipes password (SecureClear) after use.
    [[nodiscard]] static bool GetPassword(int32_t index, PasswordBookEntry& entry, VString& password);
    static int32_t GetPasswordCount();
    static void NotePasswordUsed(const VString& id);
    // The list as the file holds it, each entry whose sealed file could not be unsealed at the
    // last try marked "unreadable":true.
    static VString GetPasswordsJson();
    // "ovpdf_pwd_" + sanitised id + ".sec" in the data folder.
    static VString PasswordSecretPath(const VString& id);
    // Reads the list, then takes in every sealed file no entry names (left behind by another
    // process that rewrote the list, or by a damaged list) as an entry of its own, and tries to
    // unseal each entry's file once to mark the unreadable ones.
    static bool LoadPasswords();
    [[nodiscard]] static bool WritePasswords();

    // --- Open-request queue and path safety ---
    // The textual test every path passes before it is opened, saved, recorded, queued or
    // revealed: refuses empty or over-long paths, shares, URLs, control bytes, "file:" and DOS
    // device names. Pure: needs no store start.
    static bool IsUnsafeRemoteOrDevicePath(const VString& path);
    // The textual test plus what the file system says: the path resolves to a regular file that
    // is not under /dev, /proc or /sys. Ask before opening a document, so a FIFO, a device or a
    // link to one is answered "not found" and never blocks a read.
    static bool IsOpenableRegularFile(const VString& path);
    // The textual test plus: the target is not under /dev, /proc or /sys (by its own name or its
    // folder's resolved name), its folder exists, and anything already at the path is a regular
    // file (not a link, folder, FIFO or device). Ask before saving over a path.
    static bool IsSafeSaveTarget(const VString& path);
    // Appends the normalised path to "ipc_open_queue.txt" when it is safe and exists. True when
    // it was queued.
    static bool QueueOpenPath(const VString& path);
    // Takes the oldest request; true when a path was taken.
    [[nodiscard]] static bool PopQueuedOpenPath(VString& path);

    // --- Test seams ---
    // Forgets the data folder, restores the settings' defaults and empties every table.
    static void ResetForTesting();
    // Where the first-run "edition.lang" is looked for in place of the program's folder (empty
    // restores the program's folder).
    static void SetProgramDirForTesting(const VString& dir);
};

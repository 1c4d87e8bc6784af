// Settings: defaults, the first-run language, clamps on load and save, malformed files, the
// file's exact form, and the small shared helpers.
#include "StoreFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace {

using storetest::PythonShape;
using storetest::Str;

// Drives the static PDFStore interface against real files in a private data folder and checks both
// what the getters return and what lands on disk. The store keeps its state between calls, so a
// test that needs a fresh load follows a fixed order: ResetForTesting, write or remove the file,
// Start, then read. Restart is used where a test changes files under a store already in use. The
// fixture supplies the folder and the file helpers; the tests of the plain helper functions need
// no store and use TEST without it.
class StoreConfig : public storetest::StoreTest {};

// The keys of the settings file with their JSON types, in the form PythonShape returns. It is
// compared as one string, so a setting that is added, renamed, moved or given another type has to
// be changed here as well. The two folder keys of the page's JSON are absent because they are not
// saved.
const char* kConfigShape =
    "default_display_mode:str,default_zoom:str,default_theme:str,sidebar_default_tab:str,"
    "inverse_search_cmdline:str,default_export_dir:str,language:str,remember_opened_files:bool,"
    "remember_state_per_document:bool,show_sidebar_by_default:bool,auto_reload_changed_files:bool,"
    "manga_right_to_left:bool,max_file_size_mb:int,window_width:int,window_height:int,window_maximized:bool;";

TEST_F(StoreConfig, FirstRunWritesDefaultsPrivately) {
    VTEST_REQUIRE_TOOL("python3");
    const AppConfig c = PDFStore::GetConfig();  // the first call starts the store
    EXPECT_EQ(Str(c.default_display_mode), "continuous");
    EXPECT_EQ(Str(c.default_zoom), "fit_width");
    EXPECT_EQ(Str(c.default_theme), "normal");
    EXPECT_EQ(Str(c.sidebar_default_tab), "toc");
    EXPECT_EQ(Str(c.inverse_search_cmdline), "");
    // This default is built from the data folder, so it cannot be a constant; the folder itself
    // must exist after the first run, which stat checks below.
    EXPECT_EQ(Str(c.default_export_dir), DataDir() + "/Exported");
    EXPECT_EQ(Str(c.language), "auto");
    EXPECT_TRUE(c.remember_opened_files && c.remember_state_per_document && c.show_sidebar_by_default &&
                c.auto_reload_changed_files && c.manga_right_to_left);
    EXPECT_EQ(c.max_file_size_mb, 256);
    EXPECT_EQ(c.window_width, 1200);
    EXPECT_EQ(c.window_height, 780);
    EXPECT_FALSE(c.window_maximized);
    EXPECT_EQ(PythonShape(DataFile("ovpdf_config.json")), kConfigShape);
    // The folder is open to its owner alone, 0700, and the file is readable and writable by its
    // owner alone, 0600.
    EXPECT_EQ(storetest::ModeOf(DataDir()), 0700u);
    EXPECT_EQ(storetest::ModeOf(DataFile("ovpdf_config.json")), 0600u);
    struct stat st;
    EXPECT_EQ(stat((DataDir() + "/Exported").c_str(), &st), 0);
    EXPECT_EQ(Str(PDFStore::GetDataDir()), DataDir());
    // The page's form adds the two folders at the end.
    const std::string json = Str(PDFStore::GetConfigJson());
    EXPECT_NE(json.find(",\"window_maximized\":false,\"data_dir\":\"" + DataDir() +
                        "\",\"sample_library_dir\":\"" + DataDir() + "/SampleLibrary\"}"),
              std::string::npos)
        << json;
}

TEST_F(StoreConfig, DataFolderFollowsXdgDataHome) {
    // Drops the override of the data folder, which would otherwise win over the environment
    // variable this test is about.
    ASSERT_TRUE(VSetAppDataDirOverride(nullptr));
    vtest::TempDir xdg;
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied before setenv, since the pointer from getenv may no longer be valid once the variable
    // changes. A null pointer is remembered separately, so that an unset variable is unset again
    // at the end and not left empty.
    const std::string saved = old ? old : "";
    ASSERT_EQ(setenv("XDG_DATA_HOME", xdg.Path().c_str(), 1), 0);
    Start();
    EXPECT_EQ(Str(PDFStore::GetDataDir()), xdg.Path() + "/OVPDF");
    EXPECT_EQ(storetest::ModeOf(xdg.Path() + "/OVPDF"), 0700u);
    // The store is reset while the temporary folder still exists and before the variable is put
    // back, so the next test does not inherit a store that points into a deleted folder.
    PDFStore::ResetForTesting();
    if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
}

TEST_F(StoreConfig, FirstRunLanguageFromEditionFile) {
    struct Case {
        const char* besideProgram;  // nullptr: no file
        const char* inResources;
        const char* language;
    };
    // The file beside the program is read first and Resources is the fallback: " zh " wins over
    // en. Case and surrounding blanks are ignored, so EN with a line end gives en. The word must
    // match whole, so enx gives auto, as does having no file at all.
    const Case cases[] = {
        {"EN\r\n", nullptr, "en"},  {" zh ", "en", "zh"},     {nullptr, "zh\n", "zh"},
        {"fr", "en", "auto"},  // a file that says something else is not passed over
        {nullptr, nullptr, "auto"}, {"enx", nullptr, "auto"},
    };
    for (const Case& c : cases) {
        vtest::TempDir program;
        ASSERT_EQ(mkdir(program.File("bin").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(program.File("Resources").c_str(), 0700), 0);
        if (c.besideProgram) {
            ASSERT_TRUE(vtest::WriteFile(program.File("bin/edition.lang"), std::string(c.besideProgram)));
        }
        if (c.inResources) {
            ASSERT_TRUE(vtest::WriteFile(program.File("Resources/edition.lang"), std::string(c.inResources)));
        }
        // The language is chosen on a first run, so each case needs the earlier settings file gone
        // and the store reset before Start. The program folder is set in between and ends in a
        // slash; Resources lies beside bin, not inside it.
        PDFStore::ResetForTesting();
        (void)std::remove(DataFile("ovpdf_config.json").c_str());
        PDFStore::SetProgramDirForTesting(VString((program.File("bin") + "/").c_str()));
        Start();
        EXPECT_EQ(Str(PDFStore::GetConfig().language), c.language)
            << (c.besideProgram ? c.besideProgram : "-");
        // The chosen language must also be in the file already, without a SaveConfig call, so that
        // later starts keep it.
        EXPECT_NE(Read("ovpdf_config.json").find(std::string("\"language\":\"") + c.language + "\""),
                  std::string::npos);
    }
}

TEST_F(StoreConfig, LoadKeepsOnlyValuesInRange) {
    struct Case {
        const char* json;
        int32_t maxMb, width, height;
        const char* language;
    };
    // On load a value out of range gives the default and is not moved to the nearest limit: 8
    // becomes 256, not 16. Fractions are cut, so 16.9 is 16 and in range. A number in quotes is
    // refused, and 1e300 must not be forced into an int32_t. Languages match exactly here, so ZH
    // is refused although the edition file accepts capitals.
    const Case cases[] = {
        {"{\"max_file_size_mb\":8}", 256, 1200, 780, "auto"},
        {"{\"max_file_size_mb\":4096}", 256, 1200, 780, "auto"},
        {"{\"max_file_size_mb\":2048}", 2048, 1200, 780, "auto"},
        {"{\"max_file_size_mb\":16.9}", 16, 1200, 780, "auto"},
        {"{\"max_file_size_mb\":\"512\"}", 256, 1200, 780, "auto"},
        {"{\"max_file_size_mb\":1e300}", 256, 1200, 780, "auto"},
        {"{\"window_width\":639,\"window_height\":4321}", 256, 1200, 780, "auto"},
        {"{\"window_width\":7680,\"window_height\":420}", 256, 7680, 420, "auto"},
        {"{\"language\":\"fr\"}", 256, 1200, 780, "auto"},
        {"{\"language\":\"ZH\"}", 256, 1200, 780, "auto"},
        {"{\"language\":\"en\"}", 256, 1200, 780, "en"},
        {"{\"language\":7}", 256, 1200, 780, "auto"},
    };
    for (const Case& c : cases) {
        // Without the reset a refused value could show the one from the case before: the case
        // after 16.9 expects 256, not 16.
        PDFStore::ResetForTesting();
        Write("ovpdf_config.json", c.json);
        Start();
        const AppConfig got = PDFStore::GetConfig();
        EXPECT_EQ(got.max_file_size_mb, c.maxMb) << c.json;
        EXPECT_EQ(got.window_width, c.width) << c.json;
        EXPECT_EQ(got.window_height, c.height) << c.json;
        EXPECT_EQ(Str(got.language), c.language) << c.json;
    }
}

TEST_F(StoreConfig, TextsAndFlagsOnLoad) {
    Start();
    AppConfig c = PDFStore::GetConfig();
    c.inverse_search_cmdline = "editor %f";
    c.default_zoom = "page";
    c.window_maximized = true;
    ASSERT_TRUE(PDFStore::SaveConfig(c));
    // An empty command line clears the earlier one; an empty zoom leaves the current zoom; a flag
    // that is not a boolean reads as true, window_maximized as false.
    Write("ovpdf_config.json",
          "{\"inverse_search_cmdline\":\"\",\"default_zoom\":\"\",\"remember_opened_files\":0,"
          "\"manga_right_to_left\":false,\"window_maximized\":1,\"unknown\":[1,2]}");
    // The file no longer names the page zoom, so the value expected below is the one saved earlier
    // and carried across the restart. The empty command line differs in that it replaces the old
    // one.
    Restart();
    c = PDFStore::GetConfig();
    EXPECT_EQ(Str(c.inverse_search_cmdline), "");
    EXPECT_EQ(Str(c.default_zoom), "page");
    EXPECT_TRUE(c.remember_opened_files);
    EXPECT_FALSE(c.manga_right_to_left);
    EXPECT_FALSE(c.window_maximized);
}

TEST_F(StoreConfig, SaveClampsFileSizeOnly) {
    VTEST_REQUIRE_TOOL("python3");
    Start();
    // Each pair is the size given and the size stored: saving moves a value to the nearer limit,
    // 16 or 2048, where loading would fall back to the default.
    const std::pair<int32_t, int32_t> cases[] = {{8, 16}, {5000, 2048}, {300, 300}, {-1, 16}};
    for (const auto& [given, stored] : cases) {
        AppConfig c = PDFStore::GetConfig();
        c.max_file_size_mb = given;
        c.window_width = 100;  // window sizes are stored as given
        ASSERT_TRUE(PDFStore::SaveConfig(c));
        EXPECT_EQ(PDFStore::GetConfig().max_file_size_mb, stored);
        EXPECT_EQ(PDFStore::GetConfig().window_width, 100);
        // The comma closes the match, so 300 cannot be found at the start of a longer number such
        // as 3000.
        EXPECT_NE(Read("ovpdf_config.json").find("\"max_file_size_mb\":" + std::to_string(stored) + ","),
                  std::string::npos);
    }
    // Texts that need escaping, and bytes that are not UTF-8, still give a file python reads.
    AppConfig c = PDFStore::GetConfig();
    // Holds quotes, backslashes, a tab, a control character, two bytes that are not UTF-8 and one
    // valid three-byte character. The blanks after the hex escapes also end them, which keeps the
    // compiler from reading further digits into them.
    c.inverse_search_cmdline = "\"C:\\tools\\ed.exe\" -l %l\t\x01 \xff\xfe \xe4\xb8\xad";
    ASSERT_TRUE(PDFStore::SaveConfig(c));
    EXPECT_EQ(PythonShape(DataFile("ovpdf_config.json")), kConfigShape);
    Restart();
    // Each invalid byte comes back as its own replacement character, ef bf bd, so two bytes give
    // two of them; the rest returns unchanged.
    EXPECT_EQ(Str(PDFStore::GetConfig().inverse_search_cmdline),
              "\"C:\\tools\\ed.exe\" -l %l\t\x01 \xef\xbf\xbd\xef\xbf\xbd \xe4\xb8\xad");
}

// Texts past their limits are not stored, whether saved, kept as a view state or found in the
// files: every state reply to the page would carry them.
TEST_F(StoreConfig, OverlongTextsAreRefused) {
    Start();
    const VString huge(std::string(1 << 20, 'z').c_str());
    AppConfig c = PDFStore::GetConfig();
    c.default_zoom = huge;
    c.inverse_search_cmdline = VString(std::string(PDFStore::kMaxCommandBytes + 1, 'x').c_str());
    c.default_theme = "night";  // a field within its limit still changes
    // False means that at least one text was refused, not that nothing was saved: the two overlong
    // fields keep their earlier values while the theme changes.
    EXPECT_FALSE(PDFStore::SaveConfig(c));
    EXPECT_EQ(Str(PDFStore::GetConfig().default_zoom), "fit_width");
    EXPECT_EQ(Str(PDFStore::GetConfig().inverse_search_cmdline), "");
    EXPECT_EQ(Str(PDFStore::GetConfig().default_theme), "night");
    EXPECT_LT(PDFStore::GetConfigJson().Length(), 4096);
    c = PDFStore::GetConfig();
    c.default_zoom = VString(std::string(PDFStore::kMaxNameBytes, 'w').c_str());
    EXPECT_TRUE(PDFStore::SaveConfig(c));  // exactly at the limit

    // The document has to be recorded first, so that the two updates below fail because of their
    // long text and not because the file is unknown. They put it in the display mode and the zoom
    // in turn, since both have a limit.
    ASSERT_TRUE(PDFStore::RecordOpenedFile(VString("/docs/a.pdf"), VString("A"), VString("PDF"), 10, 3));
    EXPECT_FALSE(PDFStore::UpdateViewState(VString("/docs/a.pdf"), 2, VString("single"), huge, 0, 0, 0));
    EXPECT_FALSE(PDFStore::UpdateViewState(VString("/docs/a.pdf"), 2, huge, VString("150"), 0, 0, 0));
    EXPECT_LT(PDFStore::GetFileStatesJson().Length(), 4096);

    Write("ovpdf_config.json", "{\"default_display_mode\":\"" + std::string(100, 'd') + "\"}");
    // An overlong zoom does not cost the whole entry: the document is still found and its zoom
    // reads as the default.
    Write("ovpdf_filestates.json",
          "[{\"file_path\":\"/docs/b.pdf\",\"zoom\":\"" + std::string(100, 'z') + "\"}]");
    Restart();
    EXPECT_EQ(Str(PDFStore::GetConfig().default_display_mode), "continuous");
    FileState state;
    ASSERT_TRUE(PDFStore::FindFileState(VString("/docs/b.pdf"), state));
    EXPECT_EQ(Str(state.zoom), "fit_width");
}

// Damaged settings read as missing keys (or, when empty or too large, as a first run that
// writes the file at once); the next save replaces the file whole.
TEST_F(StoreConfig, MalformedFilesReadAsMissing) {
    VTEST_REQUIRE_TOOL("python3");
    const std::string huge = "{\"default_zoom\":\"" + std::string(300000, 'z') + "\"}";
    // The last text is built with an explicit length, since a constructor that takes a plain C
    // string would stop at the leading NUL and give an empty file.
    const std::string cases[] = {
        "{\"default_zoom\":\"pag",             // truncated
        "[\"default_zoom\",\"page\"]",         // not an object
        "{\"default_zoom\":\"p\xff\xfe\"}",    // not UTF-8
        "{\"default_zoom\":\"page\"}garbage",  // trailing text
        huge,                                  // larger than the cap
        std::string("\0{}", 3),                // empty before its NUL
    };
    for (const std::string& text : cases) {
        PDFStore::ResetForTesting();
        Write("ovpdf_config.json", text);
        Start();
        const AppConfig c = PDFStore::GetConfig();
        EXPECT_EQ(Str(c.default_zoom), "fit_width") << text.substr(0, 40);
        EXPECT_EQ(c.max_file_size_mb, 256);
        EXPECT_TRUE(c.remember_opened_files);
        // Saving after each kind of damage shows that nothing of the old content is left: python
        // must read the complete set of keys again.
        ASSERT_TRUE(PDFStore::SaveConfig(c));
        EXPECT_EQ(PythonShape(DataFile("ovpdf_config.json")), kConfigShape);
    }
}

TEST(StoreHelpers, FormatFileSize) {
    // The unit is chosen from the exact byte count before rounding, so 1048575 is still in KB and
    // shows as 1024.0 KB, one byte short of 1.00 MB. KB has one decimal, MB and GB have two.
    // Negative sizes count as 0. The largest int64_t is about 2^63, and divided by 2^30 it gives
    // 2^33, which is 8589934592 GB.
    const std::pair<int64_t, const char*> cases[] = {
        {-5, "0 B"},
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.00 MB"},
        {1073741823, "1024.00 MB"},
        {1073741824, "1.00 GB"},
        {INT64_MAX, "8589934592.00 GB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(Str(FormatFileSize(n)), text) << n;
}

TEST(StoreHelpers, SanitizeFileName) {
    // Each blank, slash, backslash, colon or control character becomes one underscore, so the
    // length stays the same; dots and bytes of UTF-8 characters are kept. An empty name becomes
    // untitled. Ids such as the pwd one must pass unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"a b/c:d.pdf", "a_b_c_d.pdf"},
        {"", "untitled"},
        {"\xe6\x96\x87\xe6\xa1\xa3.pdf", "\xe6\x96\x87\xe6\xa1\xa3.pdf"},
        {"pwd_1700000000_1001", "pwd_1700000000_1001"},
        {"../x\\y\x7f\x01", ".._x_y__"},
        {std::string("a\0b", 3), "a_b"},
    };
    // The length is passed along so that the name with a NUL inside arrives whole; read as a C
    // string, it would end after the a.
    for (const auto& [in, out] : cases)
        EXPECT_EQ(Str(PDFStore::SanitizeFileName(VString(in.data(), int32_t(in.size())))), out) << in;
}

TEST(StoreHelpers, TimestampForm) {
    const std::string t = Str(CurrentTimestampText());
    // Nineteen characters: a date with slashes at 4 and 7, a blank at 10, and a time with colons
    // at 13 and 16. The length is asserted first because the checks below index into the text.
    ASSERT_EQ(t.size(), 19u) << t;
    for (size_t i : {4u, 7u}) EXPECT_EQ(t[i], '/');
    EXPECT_EQ(t[10], ' ');
    EXPECT_EQ(t[13], ':');
    EXPECT_EQ(t[16], ':');
}

TEST_F(StoreConfig, EnsureDirectoryMakesEveryLevel) {
    // Backslashes separate folders just as slashes do, and a trailing separator is allowed. The
    // check below uses slashes alone, so a folder with a literal backslash in its name would not
    // pass.
    const std::string deep = home.Path() + "\\a\\b/c/";
    PDFStore::EnsureDirectory(VString(deep.c_str()));
    struct stat st;
    EXPECT_EQ(stat((home.Path() + "/a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace

namespace {

// Each reader takes a file of exactly its cap and reads one byte more as missing.
TEST_F(StoreConfig, SizeCapsPerFile) {
    struct Case {
        const char* file;
        uint32_t cap;
        std::string json;  // padded with blanks to the size under test
    };
    const Case cases[] = {
        {"ovpdf_config.json", PDFStore::kConfigFileLimit, "{\"default_zoom\":\"page\"}"},
        {"ovpdf_filestates.json", PDFStore::kFileStatesFileLimit,
         "[{\"file_path\":\"/a.pdf\",\"zoom\":\"page\"}]"},
        {"ovpdf_favorites.json", PDFStore::kFavoritesFileLimit,
         "[{\"id\":\"fav_1_1\",\"file_path\":\"/a.pdf\",\"display_name\":\"page\"}]"},
        {"ovpdf_passwords.json", PDFStore::kPasswordsFileLimit, "[{\"id\":\"pwd_1_1\",\"label\":\"page\"}]"},
    };
    for (const Case& c : cases) {
        // The size above the cap comes last, so the file a case leaves behind reads as missing and
        // cannot supply the word page to the next case.
        for (uint32_t size : {c.cap, c.cap + 1}) {
            PDFStore::ResetForTesting();
            // Blanks after the closing bracket are valid JSON, so the padding changes the size and
            // nothing else.
            Write(c.file, c.json + std::string(size - c.json.size(), ' '));
            Start();
            // Joins the output of all four readers, so one search serves every case. Only the zoom
            // is taken from the settings, and the word page stands for a file that was read.
            const std::string seen =
                Str(PDFStore::GetConfig().default_zoom) + Str(PDFStore::GetFileStatesJson()) +
                Str(PDFStore::GetFavoritesJson(VString())) + Str(PDFStore::GetPasswordsJson());
            EXPECT_EQ(seen.find("page") != std::string::npos, size == c.cap) << c.file << " " << size;
        }
    }
}

}  // namespace

// File states (history and pinning) and favourites: the tables' limits and order, the files'
// exact form, identifiers, and damaged files.
#include "StoreFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using storetest::PythonShape;
using storetest::Str;

// Drives the store's history and favourites through its public calls, then checks the result in
// three places: the FileState struct, the JSON reply, and the JSON file on disk. The fixture
// starts the store in a fresh data folder before each test, so the tables begin empty. Tests that
// restart the store show that order and contents come from the files and not from memory left
// over. Several tests build on earlier steps within the same body, so their calls can't be
// reordered freely.
class StoreHistory : public storetest::StoreTest {
protected:
    // The base SetUp must run first: it redirects the data folder and resets the store, and
    // Start() then reads and writes there.
    void SetUp() override {
        StoreTest::SetUp();
        Start();
    }
    static VString V(const std::string& s) { return VString(s.c_str()); }
    // Title and format are left empty so the store fills in its defaults. The fixed size 1234 is
    // what the reopen test later expects to find kept.
    bool Record(const std::string& path, int32_t pages = 10) {
        return PDFStore::RecordOpenedFile(V(path), VString(), VString(), 1234, pages);
    }
    // Lists the history paths in the order of the JSON reply, newest first. The text is scanned
    // rather than parsed, so a path ends at the next quote and comes back still escaped; use it
    // with paths that need no JSON escaping.
    std::vector<std::string> Order() {
        std::vector<std::string> out;
        std::string json = Str(PDFStore::GetFileStatesJson());
        for (size_t at = json.find("\"file_path\":\""); at != std::string::npos;
             at = json.find("\"file_path\":\"", at + 1)) {
            // 13 is the length of the searched text "file_path":" with its quotes and colon, so
            // start is the first character of the path.
            const size_t start = at + 13;
            out.push_back(json.substr(start, json.find('"', start) - start));
        }
        return out;
    }
};

// Compared as a whole with PythonShape, which ends each object with a semicolon. Equality
// therefore fixes the key order, the value types and the presence of exactly one record.
const char* kFileStateShape =
    "file_path:str,file_name:str,title:str,format:str,file_size:int,page_count:int,last_page:int,"
    "display_mode:str,zoom:str,rotation:int,color_mode:int,open_count:int,is_pinned:bool,"
    "last_opened_time:str,scroll_y:float;";
const char* kFavoriteShape =
    "id:str,file_path:str,file_name:str,page_no:int,display_name:str,created_at:str;";

TEST_F(StoreHistory, NewRecordTakesDefaultsAndFileForm) {
    VTEST_REQUIRE_TOOL("python3");
    // The defaults must be saved before the file is recorded, because a new record copies its zoom
    // and colour mode from the configuration: "sepia" becomes color_mode 2.
    AppConfig c = PDFStore::GetConfig();
    c.default_theme = "sepia";
    c.default_zoom = "page";
    ASSERT_TRUE(PDFStore::SaveConfig(c));
    const std::string path = MakeFile("book one.pdf");
    ASSERT_TRUE(PDFStore::RecordOpenedFile(V(path), VString(), VString(), 1536, 0));
    FileState f;
    ASSERT_TRUE(PDFStore::FindFileState(V(path), f));
    EXPECT_EQ(Str(f.file_name), "book one.pdf");
    EXPECT_EQ(Str(f.title), "book one.pdf");
    EXPECT_EQ(Str(f.format), "PDF");
    // The page count was passed as 0; a record holds at least 1.
    EXPECT_EQ(f.page_count, 1);
    EXPECT_EQ(Str(f.zoom), "page");
    EXPECT_EQ(f.color_mode, 2);
    EXPECT_EQ(PythonShape(DataFile("ovpdf_filestates.json")), kFileStateShape);
    EXPECT_EQ(storetest::ModeOf(DataFile("ovpdf_filestates.json")), 0600u);
    const std::string page = Str(PDFStore::GetFileStatesJson());
    // The reply carries file_size_str and is_missing, which the file's shape above does not have.
    // 1536 / 1024 gives "1.5 KB".
    EXPECT_NE(page.find("\"file_size\":1536,\"file_size_str\":\"1.5 KB\","), std::string::npos) << page;
    EXPECT_NE(page.find("\"is_pinned\":false,\"is_missing\":false,"), std::string::npos) << page;
    // Nothing is recorded between the removal and the next reply, so is_missing has to be worked
    // out when the JSON is built. The record itself stays.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    EXPECT_NE(Str(PDFStore::GetFileStatesJson()).find("\"is_missing\":true"), std::string::npos);
    // Paths are stored normalised and compared byte for byte.
    const std::string twisted = home.Path() + "/./sub/..\\book one.pdf";
    // The backslash becomes a slash, "." is dropped and "sub/.." cancels out. Neither "sub" nor
    // the file exists at this point, so the match rests on the text of the path alone.
    ASSERT_TRUE(PDFStore::FindFileState(V(twisted), f));
}

TEST_F(StoreHistory, SixtyFifthDropsOldestEvenWhenPinned) {
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(Record("/docs/f" + std::to_string(i) + ".pdf"));
    // f0 is the oldest of the 64, and pinning does not move it. Recording f64 pushes it out and
    // leaves f64, f63, down to f1.
    ASSERT_TRUE(PDFStore::TogglePin(V("/docs/f0.pdf")));
    ASSERT_TRUE(Record("/docs/f64.pdf"));
    std::vector<std::string> order = Order();
    ASSERT_EQ(order.size(), 64u);
    EXPECT_EQ(order.front(), "/docs/f64.pdf");
    EXPECT_EQ(order.back(), "/docs/f1.pdf");
    FileState f;
    EXPECT_FALSE(PDFStore::FindFileState(V("/docs/f0.pdf"), f));
    Restart();
    EXPECT_EQ(Order(), order);
}

TEST_F(StoreHistory, ReopenMovesToFrontAndLowersLastPage) {
    ASSERT_TRUE(Record("/docs/a.pdf", 50));
    ASSERT_TRUE(Record("/docs/b.pdf", 5));
    ASSERT_TRUE(PDFStore::UpdateViewState(V("/docs/a.pdf"), 40, V("single"), V("150"), 90, 1, 12.25f));
    // Size 0 and an empty format mean "not known" and keep the stored 1234 and "PDF", while the
    // given title replaces the old one. The document now has 30 pages, so last page 40 comes down
    // to 30; mode, rotation and scroll position survive the reopening.
    ASSERT_TRUE(PDFStore::RecordOpenedFile(V("/docs/a.pdf"), V("Title A"), V(""), 0, 30));
    EXPECT_EQ(Order(), (std::vector<std::string>{"/docs/a.pdf", "/docs/b.pdf"}));
    FileState f;
    ASSERT_TRUE(PDFStore::FindFileState(V("/docs/a.pdf"), f));
    EXPECT_EQ(f.open_count, 2);
    EXPECT_EQ(f.page_count, 30);
    EXPECT_EQ(f.last_page, 30);
    EXPECT_EQ(f.file_size, 1234);
    EXPECT_EQ(Str(f.title), "Title A");
    EXPECT_EQ(Str(f.format), "PDF");
    EXPECT_EQ(Str(f.display_mode), "single");
    EXPECT_EQ(f.rotation, 90);
    EXPECT_FLOAT_EQ(f.scroll_y, 12.25f);
}

TEST_F(StoreHistory, UpdateViewStateRules) {
    ASSERT_TRUE(Record("/docs/a.pdf", 10));
    ASSERT_TRUE(Record("/docs/b.pdf", 10));
    struct Case {
        int32_t lastPage, rotation;
        const char* mode;
        int32_t wantPage, wantRotation;
        const char* wantMode;
    };
    // The cases run against one record, so each starts from what the previous one left. Pages 0
    // and 11 lie outside 1..10 and keep page 5; an empty mode keeps the current one. Rotation is
    // reduced to 0..359: -90 gives 270, 450 gives 90, and INT32_MIN leaves -128, which becomes
    // 232.
    const Case cases[] = {
        {5, -90, "", 5, 270, "continuous"},   {0, 450, "single", 5, 90, "single"},
        {11, 360, "", 5, 0, "single"},        {10, -720, "", 10, 0, "single"},
        {3, INT32_MIN, "", 3, 232, "single"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(PDFStore::UpdateViewState(V("/docs/a.pdf"), c.lastPage, V(c.mode), VString(), c.rotation,
                                              0, 1.0f / 0.0f));
        FileState f;
        ASSERT_TRUE(PDFStore::FindFileState(V("/docs/a.pdf"), f));
        EXPECT_EQ(f.last_page, c.wantPage);
        EXPECT_EQ(f.rotation, c.wantRotation);
        EXPECT_EQ(Str(f.display_mode), c.wantMode);
        EXPECT_EQ(f.scroll_y, 0.0f);  // not finite: stored as 0, so the file stays JSON
    }
    EXPECT_EQ(Order(), (std::vector<std::string>{"/docs/b.pdf", "/docs/a.pdf"}));  // order unchanged
    // An update never creates a record: an unknown path and a network path both return false.
    EXPECT_FALSE(PDFStore::UpdateViewState(V("/docs/none.pdf"), 1, VString(), VString(), 0, 0, 0));
    EXPECT_FALSE(PDFStore::UpdateViewState(V("//server/a.pdf"), 1, VString(), VString(), 0, 0, 0));
    // With this setting off the update is refused even though a.pdf has a record.
    AppConfig c = PDFStore::GetConfig();
    c.remember_state_per_document = false;
    ASSERT_TRUE(PDFStore::SaveConfig(c));
    EXPECT_FALSE(PDFStore::UpdateViewState(V("/docs/a.pdf"), 2, VString(), VString(), 0, 0, 0));
}

TEST_F(StoreHistory, RememberOffLeavesFileUntouched) {
    ASSERT_TRUE(Record("/docs/a.pdf"));
    const std::string before = Read("ovpdf_filestates.json");
    AppConfig c = PDFStore::GetConfig();
    c.remember_opened_files = false;
    ASSERT_TRUE(PDFStore::SaveConfig(c));
    EXPECT_FALSE(Record("/docs/b.pdf"));
    EXPECT_EQ(Read("ovpdf_filestates.json"), before);
    // Unsafe, non-UTF-8 and empty paths are never recorded.
    c.remember_opened_files = true;
    ASSERT_TRUE(PDFStore::SaveConfig(c));
    // The byte \xff cannot occur in UTF-8, and "con" counts as a reserved device name even with an
    // extension.
    for (const char* bad : {"", "//host/share/a.pdf", "https://x/a.pdf", "/docs/\xff.pdf", "/docs/con.pdf"})
        EXPECT_FALSE(Record(bad)) << bad;
    EXPECT_EQ(Order(), (std::vector<std::string>{"/docs/a.pdf"}));
}

TEST_F(StoreHistory, PinRemoveAndClear) {
    for (const char* p : {"/d/1.pdf", "/d/2.pdf", "/d/3.pdf", "/d/4.pdf"}) ASSERT_TRUE(Record(p));
    ASSERT_TRUE(PDFStore::TogglePin(V("/d/3.pdf")));
    ASSERT_TRUE(PDFStore::TogglePin(V("/d/1.pdf")));
    EXPECT_FALSE(PDFStore::TogglePin(V("/d/none.pdf")));
    ASSERT_TRUE(PDFStore::RemoveFileState(V("/d/2.pdf")));
    EXPECT_FALSE(PDFStore::RemoveFileState(V("/d/2.pdf")));
    // Recency alone decides the order: pinning 1 last has not brought it forward.
    EXPECT_EQ(Order(), (std::vector<std::string>{"/d/4.pdf", "/d/3.pdf", "/d/1.pdf"}));
    // True keeps the pinned records in their order; false, further down, drops those as well.
    ASSERT_TRUE(PDFStore::ClearHistory(true));
    EXPECT_EQ(Order(), (std::vector<std::string>{"/d/3.pdf", "/d/1.pdf"}));
    Restart();
    EXPECT_EQ(Order(), (std::vector<std::string>{"/d/3.pdf", "/d/1.pdf"}));
    ASSERT_TRUE(PDFStore::ClearHistory(false));
    // Clearing leaves an empty array in the file rather than removing the file.
    EXPECT_EQ(Read("ovpdf_filestates.json"), "[]");
}

TEST_F(StoreHistory, FavoritesLimitRenameAndIds) {
    VTEST_REQUIRE_TOOL("python3");
    VString first, same, pwd, second;
    ASSERT_TRUE(PDFStore::AddFavorite(V("/d/a.pdf"), 3, VString(), &first));
    ASSERT_TRUE(PDFStore::AddPassword(V("l"), V("secret"), &pwd));
    ASSERT_TRUE(PDFStore::AddFavorite(V("/d/a.pdf"), 4, V("Four"), &second));
    // "fav_<seconds>_<n>" and "pwd_<seconds>_<n>", numbers from kFirstIdentifier, all different.
    auto number = [](const VString& id) { return std::stoll(Str(id).substr(Str(id).rfind('_') + 1)); };
    EXPECT_EQ(Str(first).rfind("fav_", 0), 0u);
    EXPECT_EQ(Str(pwd).rfind("pwd_", 0), 0u);
    for (const VString* id : {&first, &pwd, &second}) {
        EXPECT_GE(number(*id), PDFStore::kFirstIdentifier);
        EXPECT_LE(number(*id), INT32_MAX);
    }
    EXPECT_NE(Str(first), Str(second));
    // The same page again with an empty name keeps the old name and id.
    ASSERT_TRUE(PDFStore::AddFavorite(V("/d/x/../a.pdf"), 3, VString(), &same));
    // "/d/x/../a.pdf" normalises to "/d/a.pdf", so path and page match the first favourite and no
    // second one is added.
    EXPECT_EQ(Str(same), Str(first));
    EXPECT_NE(Str(PDFStore::GetFavoritesJson(VString())).find("\"page_no\":3,\"display_name\":\"Page 3\""),
              std::string::npos);
    EXPECT_FALSE(PDFStore::AddFavorite(V("/d/a.pdf"), 0, VString(), nullptr));
    EXPECT_FALSE(PDFStore::AddFavorite(VString(), 1, VString(), nullptr));
    // Pages 2 to 127 add 126 favourites to the two of a.pdf, which fills the table at 128. Unlike
    // the history, a full table refuses a new entry instead of dropping the oldest.
    for (int i = 2; i < 128; ++i)
        ASSERT_TRUE(PDFStore::AddFavorite(V("/d/b.pdf"), i, VString(), nullptr)) << i;
    const std::string before = Read("ovpdf_favorites.json");
    EXPECT_FALSE(PDFStore::AddFavorite(V("/d/b.pdf"), 500, VString(), nullptr));  // the 129th
    EXPECT_EQ(Read("ovpdf_favorites.json"), before);
    EXPECT_TRUE(
        PDFStore::AddFavorite(V("/d/b.pdf"), 2, V("renamed"), nullptr));  // an existing one still renames
    EXPECT_EQ(PDFStore::CountFavoritesForFile(V("/d/a.pdf")), 2);
    EXPECT_EQ(PDFStore::CountFavoritesForFile(V("\\d\\b.pdf")), 126);
    const std::string shape = PythonShape(DataFile("ovpdf_favorites.json"));
    // The file holds 128 objects, so just the first one's shape is compared.
    EXPECT_EQ(shape.substr(0, std::string(kFavoriteShape).size()), kFavoriteShape);
    EXPECT_EQ(storetest::ModeOf(DataFile("ovpdf_favorites.json")), 0600u);
    ASSERT_TRUE(PDFStore::RemoveFavorite(first));
    EXPECT_FALSE(PDFStore::RemoveFavorite(first));
    ASSERT_TRUE(PDFStore::RemoveFavoriteByPage(V("/d/b.pdf"), 2));
    EXPECT_FALSE(PDFStore::RemoveFavoriteByPage(V("/d/b.pdf"), 2));
    Restart();
    EXPECT_EQ(PDFStore::CountFavoritesForFile(V("/d/a.pdf")), 1);
    EXPECT_EQ(PDFStore::CountFavoritesForFile(V("/d/b.pdf")), 125);
    const std::string filtered = Str(PDFStore::GetFavoritesJson(V("/d/a.pdf")));
    EXPECT_EQ(filtered.find("/d/b.pdf"), std::string::npos);
    EXPECT_NE(filtered.find("\"display_name\":\"Four\""), std::string::npos);
}

// Damaged history files load as empty tables (or skip the damaged records) and the next write
// replaces them.
TEST_F(StoreHistory, MalformedFilesLoadEmpty) {
    VTEST_REQUIRE_TOOL("python3");
    struct Case {
        std::string text;
        size_t records;  // file states loaded
    };
    // Well-formed JSON that is one step past the size limit, so its length is the only ground for
    // rejecting it. The closing {} follows the last comma to keep the array valid.
    std::string huge = "[";
    while (huge.size() <= PDFStore::kFileStatesFileLimit) huge += "{\"file_path\":\"/x.pdf\"},";
    huge += "{}]";
    // In the fifth case one element out of six has a non-empty path and loads. The last case has a
    // usable path but wrong types and out-of-range numbers, which must not cost the record.
    const Case cases[] = {
        {"{\"file_path\":\"/a.pdf\"}", 0},           // an object, not an array
        {"[{\"file_path\":\"/a.pdf\"", 0},           // truncated
        {"[{\"file_path\":\"/\xc3\x28.pdf\"}]", 0},  // not UTF-8
        {huge, 0},                                   // over the cap
        {"[1,\"x\",null,{\"file_path\":\"\"},{\"title\":\"t\"},{\"file_path\":\"/a.pdf\"}]", 1},
        {"[{\"file_path\":\"/a.pdf\",\"page_count\":\"9\",\"last_page\":1e99,\"rotation\":-1e99,"
         "\"scroll_y\":1e300,\"is_pinned\":2,\"format\":5,\"file_size\":-1e30}]",
         1},
    };
    for (const Case& c : cases) {
        Write("ovpdf_filestates.json", c.text);
        Write("ovpdf_favorites.json", c.text);
        Restart();
        EXPECT_EQ(Order().size(), c.records) << c.text.substr(0, 60);
        // None of these texts yields a favourite, not even the two that yield a file state.
        EXPECT_EQ(Str(PDFStore::GetFavoritesJson(VString())), "[]");
        // Forces a write, so the shape check below reads what the store wrote and not the damaged
        // text. It also drops the unpinned record of the fifth case; the last case's record stays
        // because is_pinned 2 reads as true.
        ASSERT_TRUE(PDFStore::ClearHistory(true));
        const std::string shape = PythonShape(DataFile("ovpdf_filestates.json"));
        EXPECT_EQ(shape.find("<error>"), std::string::npos) << shape;
    }
    FileState f;
    ASSERT_TRUE(PDFStore::FindFileState(V("/a.pdf"), f));  // the last case: a pinned record
    // The string "9" is not taken as a number, so the page count falls back to 1. Loading
    // saturates 1e99 and -1e99 to the int32 limits without fitting the page to the count or
    // reducing the rotation; 1e300 does not fit a float and becomes 0.
    EXPECT_EQ(f.page_count, 1);
    EXPECT_EQ(f.last_page, INT32_MAX);
    EXPECT_EQ(f.rotation, INT32_MIN);
    EXPECT_EQ(f.scroll_y, 0.0f);
    EXPECT_TRUE(f.is_pinned);
    EXPECT_EQ(Str(f.format), "PDF");
    EXPECT_EQ(f.file_size, INT64_MIN);  // saturated, not undefined
}

// A normal start removes the built-in samples and their history; a start with a folder of its
// own (the self-test) leaves them.
TEST_F(StoreHistory, NormalStartDropsSamples) {
    const std::string library = Str(PDFStore::GetSampleLibraryDir());
    ASSERT_EQ(library, DataDir() + "/SampleLibrary");
    for (const char* name : {"Orvane_PDF_User_Guide.pdf", ".samples_seeded", "mine.pdf"})
        ASSERT_TRUE(vtest::WriteFile(library + "/" + name, std::string("x")));
    ASSERT_TRUE(Record(library + "/Orvane_PDF_User_Guide.pdf"));
    ASSERT_TRUE(Record("/docs/keep.pdf"));
    ASSERT_TRUE(Record(library + "/mine.pdf"));
    PDFStore::Shutdown();
    // Names the same data folder explicitly. The tables read are the same, and only the non-empty
    // argument makes this start skip the clean-up.
    PDFStore::Init(VString(DataDir().c_str()));
    EXPECT_EQ(Order().size(), 3u);
    PDFStore::Shutdown();
    PDFStore::Init(VString());
    // History under the library folder goes as a whole, including that of mine.pdf, although the
    // checks below show that file itself is kept.
    EXPECT_EQ(Order(), (std::vector<std::string>{"/docs/keep.pdf"}));
    EXPECT_EQ(Read("SampleLibrary/Orvane_PDF_User_Guide.pdf"), "<missing>");
    EXPECT_EQ(Read("SampleLibrary/.samples_seeded"), "<missing>");
    EXPECT_EQ(Read("SampleLibrary/mine.pdf"), "x");
}

}  // namespace

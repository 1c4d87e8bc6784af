// The UI language: dictionary index, translation, modes, the state reply (read back with
// python's json), the escaper against python's json.dumps, the language file and the locale.
#include "velmor/VelmorUI/UIWeb/VI18n.h"

#include "Base/File/VAtomicWriteFile.h"
#include "Base/Path/VPath.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A child started with VELMOR_I18N_PRINT_SYSTEM_LANGUAGE prints the system language and ends
// before any test runs: the language is read once per process, so each locale needs a process.
const bool g_childMode = [] {
    // This runs while globals are initialised, before main, so the child never reaches gtest.
    // Without the variable the value is false and the tests run as usual.
    if (!std::getenv("VELMOR_I18N_PRINT_SYSTEM_LANGUAGE")) return false;
    std::printf("%d", VI18n::SystemLanguage());
    // _exit does not flush stdio buffers, so without this the digit would be lost when stdout is a
    // pipe.
    std::fflush(stdout);
    _exit(0);
}();

// The entries cover plain pairs, an empty English text, characters that JSON must escape and a
// null key. StateJson leaves out the empty text and the null key, so three of the five come back.
const VI18nPair kPairs[] = {
    {"奥凡 PDF", "Orvane PDF"}, {"打开文档", "Open Document"},
    {"只有中文", ""},           {"引号\"与\\反斜杠\n", "Quote \" and \\ backslash\t"},
    {nullptr, "ignored"},
};
constexpr int32_t kPairCount = int32_t(sizeof(kPairs) / sizeof(kPairs[0]));

// Restores the process-wide state after each test.
class I18nTest : public ::testing::Test {
protected:
    // gtest calls this also when a failed ASSERT leaves a test early, so an override cannot leak
    // into the next test.
    void TearDown() override {
        VI18n::SetDictionary(nullptr, 0);
        VI18n::SetLanguage(VI18n::kAuto);
        (void)VSetAppDataDirOverride(nullptr);
        VAtomicWriteSetRandomSourceForTesting(nullptr);
    }
};

std::string Python(const std::string& program, const std::string& input) {
    const vtest::ToolResult r =
        vtest::RunTool({"/usr/bin/python3", "-c", program}, vtest::Bytes(input.begin(), input.end()));
    // EXPECT, because ASSERT needs a function that returns void. After a failure the output is
    // still returned and the caller's comparison fails too.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return std::string(r.out.begin(), r.out.end());
}

TEST_F(I18nTest, TranslatesOnlyInEnglish) {
    VI18n::SetDictionary(kPairs, kPairCount);
    // The size follows the number of pairs passed, unusable ones included: 5 pairs ask for 10
    // slots, rounded up to 16. Counting only the three usable ones would give 8.
    EXPECT_EQ(VI18n::IndexSize(), 16);
    VI18n::SetLanguage(VI18n::kEnglish);
    EXPECT_EQ(VI18n::EffectiveLanguage(), VI18n::kEnglish);
    EXPECT_STREQ(VI18n::Translate("奥凡 PDF"), "Orvane PDF");
    EXPECT_STREQ(VI18n::Translate("打开文档"), "Open Document");
    const char* onlyChinese = "只有中文";
    // EXPECT_EQ on two const char* compares addresses, so here and for the unknown text below the
    // caller must get its own pointer back, not an equal copy.
    EXPECT_EQ(VI18n::Translate(onlyChinese), onlyChinese);  // empty English: the text itself
    const char* failed = "操作失败";
    EXPECT_EQ(VI18n::Translate(failed), failed);
    // The start of a key is not a match; the whole text has to be equal.
    EXPECT_STREQ(VI18n::Translate("奥凡"), "奥凡");
    EXPECT_EQ(VI18n::Translate(nullptr), nullptr);
    EXPECT_STREQ(VI18n::Translate(""), "");
    VI18n::SetLanguage(VI18n::kChinese);
    EXPECT_STREQ(VI18n::Translate("奥凡 PDF"), "奥凡 PDF");
    VI18n::SetLanguage(7);  // unknown modes count as automatic
    EXPECT_EQ(VI18n::Mode(), VI18n::kAuto);
    EXPECT_EQ(VI18n::EffectiveLanguage(), VI18n::SystemLanguage());
}

TEST_F(I18nTest, IndexSizes) {
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; ++i) keys.push_back("键" + std::to_string(i));
    std::vector<VI18nPair> pairs;
    // The pointers are taken only once keys is complete. Growing that vector moves its strings,
    // and short ones keep their characters inside the object, so earlier pointers would dangle.
    for (const auto& k : keys) pairs.push_back({k.c_str(), "value"});
    // The expected sizes are the smallest power of two that is at least twice the count, held
    // between 4 and 4096. 3 asks for 6 and gets 8, 262 asks for 524 and gets 1024, and 3000 would
    // ask for 8192 but stays at 4096.
    struct Case {
        int32_t count;
        int32_t size;
    } cases[] = {{1, 4}, {2, 4}, {3, 8}, {262, 1024}, {2048, 4096}, {3000, 4096}};
    VI18n::SetLanguage(VI18n::kEnglish);
    for (const Case& c : cases) {
        VI18n::SetDictionary(pairs.data(), c.count);
        EXPECT_EQ(VI18n::IndexSize(), c.size) << c.count;
        // Every indexed key is found; with more pairs than slots the rest stay unindexed.
        const int32_t found = [&] {
            int32_t n = 0;
            for (int32_t i = 0; i < c.count; ++i)
                n += std::strcmp(VI18n::Translate(keys[size_t(i)].c_str()), "value") == 0;
            return n;
        }();
        EXPECT_EQ(found, c.count < c.size ? c.count : c.size) << c.count;
    }
    // A count of zero empties the index even though the pointer is not null.
    VI18n::SetDictionary(pairs.data(), 0);
    EXPECT_EQ(VI18n::IndexSize(), 0);
    EXPECT_STREQ(VI18n::Translate("键1"), "键1");
}

TEST_F(I18nTest, ParseLanguage) {
    // The match is exact: case, a trailing space or a region suffix turns the word into automatic
    // (0). Trimming belongs to LoadLanguageFile, not to this parser.
    struct Case {
        const char* text;
        int32_t mode;
    } cases[] = {{"zh", 1},  {"en", 2},    {"auto", 0}, {"EN", 0},
                 {"en ", 0}, {"zh-CN", 0}, {"", 0},     {nullptr, 0}};
    for (const Case& c : cases) EXPECT_EQ(VI18n::ParseLanguage(c.text), c.mode) << (c.text ? c.text : "null");
}

TEST_F(I18nTest, StateJsonReadsBackWithPython) {
    VTEST_REQUIRE_TOOL("/usr/bin/python3");
    VI18n::SetDictionary(kPairs, kPairCount);
    // The hook returns every JSON object as a list of pairs, which keeps order and duplicate keys
    // visible. Only the outer object is then made a dict.
    const std::string dump = "import json,sys\n"
                             "s=json.loads(sys.stdin.read(),object_pairs_hook=lambda p:p)\n"
                             "d=dict(s)\n"
                             "print(d['lang'],d['eff'],json.dumps(d['dict'],ensure_ascii=False))\n";
    VI18n::SetLanguage(VI18n::kChinese);
    // In Chinese nothing needs translating, so the dictionary is sent empty.
    EXPECT_EQ(Python(dump, VI18n::StateJson().Data()), "zh zh []\n");
    VI18n::SetLanguage(VI18n::kEnglish);
    EXPECT_EQ(Python(dump, VI18n::StateJson().Data()),
              "en en [[\"奥凡 PDF\", \"Orvane PDF\"], [\"打开文档\", \"Open Document\"], "
              "[\"引号\\\"与\\\\反斜杠\\n\", \"Quote \\\" and \\\\ backslash\\t\"]]\n");
    VI18n::SetLanguage(VI18n::kAuto);
    const std::string eff = VI18n::SystemLanguage() == VI18n::kChinese ? "zh" : "en";
    // The effective language depends on the machine, so only the start is compared: "auto " is 5
    // characters, the code 2 and the space 1, which makes 8.
    EXPECT_EQ(Python(dump, VI18n::StateJson().Data()).substr(0, 8), "auto " + eff + " ");
}

TEST_F(I18nTest, EscapingAgreesWithPython) {
    VTEST_REQUIRE_TOOL("/usr/bin/python3");
    // Python writes \b and \f for 0x08 and 0x0C, which this escaper writes as \u0008 and \u000c.
    std::string text;
    // Starts at 1 because the text is passed as a C string, which a zero byte would end.
    for (int b = 1; b < 0x80; ++b)
        if (b != 0x08 && b != 0x0C) text += char(b);
    text += "中文";
    VString ours;
    VI18n::AppendJsonEscaped(ours, text.c_str());
    // Python reads raw bytes because text mode would turn \r into \n. The slice drops the quotes
    // json.dumps adds, and write adds no newline as print would.
    const std::string reference = Python("import "
                                         "json,sys\nt=sys.stdin.buffer.read().decode()\nsys.stdout.write("
                                         "json.dumps(t,ensure_ascii=False)[1:-1])",
                                         text);
    EXPECT_EQ(std::string(ours.Data(), size_t(ours.Length())), reference);
    VString two;
    VI18n::AppendJsonEscaped(two, "\x08\x0c");
    EXPECT_STREQ(two.Data(), "\\u0008\\u000c");
}

TEST_F(I18nTest, LanguageFile) {
    vtest::TempDir dir;
    ASSERT_TRUE(VSetAppDataDirOverride(dir.Path().c_str()));
    EXPECT_STREQ(VI18n::LoadLanguageFile("OVPDF").Data(), "auto");  // no folder yet
    EXPECT_STREQ(VI18n::LoadLanguageFile("").Data(), "auto");
    EXPECT_STREQ(VI18n::LoadLanguageFile(nullptr).Data(), "auto");
    ASSERT_TRUE(VI18n::SaveLanguageFile("OVPDF", "en"));
    EXPECT_STREQ(VI18n::LoadLanguageFile("OVPDF").Data(), "en");
    // Space around the word is dropped, and the word ends at white space or a NUL. A file of 16
    // bytes is still read, while one byte more gives "auto". The NUL case passes its length, as
    // the string would otherwise stop at "en".
    struct Case {
        std::string content;
        const char* word;
    } cases[] = {
        {" en\r\n", "en"},
        {"\t\nzh", "zh"},
        {"auto", "auto"},
        {"english", "auto"},
        {"EN", "auto"},
        {std::string(15, ' ') + "en", "auto"},  // 17 bytes
        {std::string(14, ' ') + "en", "en"},    // 16 bytes
        {"zh extra", "zh"},
        {std::string("en\0zz", 5), "en"},
        {"", "auto"},
    };
    const std::string path = dir.File("OVPDF/lang.txt");
    for (const Case& c : cases) {
        ASSERT_TRUE(vtest::WriteFile(path, c.content));
        EXPECT_STREQ(VI18n::LoadLanguageFile("OVPDF").Data(), c.word) << "[" << c.content << "]";
    }
    EXPECT_FALSE(VI18n::SaveLanguageFile("", "en"));
    EXPECT_FALSE(VI18n::SaveLanguageFile("OVPDF", nullptr));
}

TEST_F(I18nTest, FailedSaveLeavesTheOldFile) {
    vtest::TempDir dir;
    ASSERT_TRUE(VSetAppDataDirOverride(dir.Path().c_str()));
    ASSERT_TRUE(VI18n::SaveLanguageFile("OVPDF", "zh"));
    // With no random bytes to be had, the save must fail and leave "zh" in place.
    VAtomicWriteSetRandomSourceForTesting([](void*, int32_t) { return false; });
    EXPECT_FALSE(VI18n::SaveLanguageFile("OVPDF", "en"));
    VAtomicWriteSetRandomSourceForTesting(nullptr);
    EXPECT_STREQ(VI18n::LoadLanguageFile("OVPDF").Data(), "zh");
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.File("OVPDF").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    // Apart from names starting with a dot, lang.txt must be alone, so a leftover from the failed
    // save shows up here.
    EXPECT_EQ(names, std::vector<std::string>{"lang.txt"});
    // A folder where the file should be is never replaced.
    ASSERT_TRUE(VSetAppDataDirOverride(dir.File("other").c_str()));
    ASSERT_EQ(mkdir(dir.File("other").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.File("other/OVPDF").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.File("other/OVPDF/lang.txt").c_str(), 0700), 0);
    EXPECT_FALSE(VI18n::SaveLanguageFile("OVPDF", "en"));
    EXPECT_STREQ(VI18n::LoadLanguageFile("OVPDF").Data(), "auto");
}

TEST_F(I18nTest, SystemLanguageFollowsTheLocaleOfEachProcess) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    // readlink writes no terminator; the buffer was offered one byte short to leave room for it.
    self[n] = '\0';
    // LC_ALL wins over LC_MESSAGES, which wins over LANG. Any of the Chinese locales here gives 1,
    // and no setting at all gives 2.
    struct Case {
        std::vector<std::string> settings;
        const char* language;
    } cases[] = {
        {{"LANG=zh_CN.UTF-8"}, "1"},
        {{"LANG=en_US.UTF-8"}, "2"},
        {{"LANG=C"}, "2"},
        {{}, "2"},
        {{"LANG=en_US.UTF-8", "LC_MESSAGES=zh_TW.UTF-8"}, "1"},
        {{"LANG=zh_CN.UTF-8", "LC_ALL=en_GB.UTF-8"}, "2"},
    };
    for (const Case& c : cases) {
        // The inherited locale variables are removed first, otherwise the settings of whoever runs
        // the tests would decide the answer.
        std::vector<std::string> argv = {"env", "-u", "LANG", "-u", "LC_ALL", "-u", "LC_MESSAGES"};
        argv.insert(argv.end(), c.settings.begin(), c.settings.end());
        argv.push_back("VELMOR_I18N_PRINT_SYSTEM_LANGUAGE=1");
        argv.push_back(self);
        const vtest::ToolResult r = vtest::RunTool(argv);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(std::string(r.out.begin(), r.out.end()), c.language)
            << (c.settings.empty() ? "unset" : c.settings[0]);
    }
    EXPECT_FALSE(g_childMode);
}

// Several threads translating while another switches the language: every answer is one of the
// two forms of its text. Also run under ThreadSanitizer.
TEST(I18nThreads, TranslateWhileTheLanguageChanges) {
    VI18n::SetDictionary(kPairs, kPairCount);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            // Relaxed order is enough: stop only ends the loop and publishes no other data.
            while (!stop.load(std::memory_order_relaxed)) {
                const char* r = VI18n::Translate("奥凡 PDF");
                if (std::strcmp(r, "奥凡 PDF") != 0 && std::strcmp(r, "Orvane PDF") != 0) ++wrong;
                const VString json = VI18n::StateJson();
                if (json.Find("\"eff\":\"") < 0) ++wrong;
            }
        });
    for (int i = 0; i < 2000; ++i) {
        VI18n::SetLanguage(i % 3);
        // At i = 0, 500, 1000 and 1500 the count is 5, 4, 5 and 4. The pair that comes and goes is
        // the null-key one, so the text being translated stays in the dictionary throughout.
        if (i % 500 == 0) VI18n::SetDictionary(kPairs, kPairCount - (i / 500) % 2);
    }
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    // This test does not use the I18nTest fixture, so it restores the shared state itself, after
    // the readers have been joined.
    VI18n::SetDictionary(nullptr, 0);
    VI18n::SetLanguage(VI18n::kAuto);
}

}  // namespace

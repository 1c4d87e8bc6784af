// The program's dictionary and the start-up language choice.
#include "Apps/OVPDF/shell/PDFDictionary.h"

#include "Base/Path/VPath.h"
#include "Base/Text/VUtf.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// Checks the table of Chinese and English text pairs and the choice of interface language made by
// PDFInitLanguage. The first test walks the raw table, the second translates through VI18n and
// compares the JSON state with the table, and the third pits the setting against a saved language
// file. All of them work on static VI18n state, so the fixture resets it after each test.
bool IsCjk(uint32_t c) {
    // Chinese punctuation counts as well as ideographs: a full stop U+3002 or full-width comma
    // U+FF0C left in an English text is enough to fail the table test.
    return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FFFF) ||
           (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF);
}

bool HasCjk(const char* text) {
    const int64_t n = int64_t(std::strlen(text));
    for (int64_t i = 0; i < n;) {
        uint32_t c = 0;
        // The decoder's return value is the step to the next character, and n - i tells it how
        // many bytes remain.
        i += VUtf8DecodeChar(text + i, n - i, &c);
        if (IsCjk(c)) return true;
    }
    return false;
}

class PDFLanguageTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT leaves a test early. A test's local TempDir is already destroyed by
    // then, so the override must not stay behind for the next test.
    void TearDown() override {
        VI18n::SetDictionary(nullptr, 0);
        VI18n::SetLanguage(VI18n::kAuto);
        (void)VSetAppDataDirOverride(nullptr);
    }
};

TEST_F(PDFLanguageTest, TableIsWellFormed) {
    const VI18nPair* pairs = PDFDictionary();
    const int32_t count = PDFDictionaryCount();
    ASSERT_GT(count, 200);
    std::set<std::string> keys;
    for (int32_t i = 0; i < count; ++i) {
        const VI18nPair& p = pairs[i];
        // Must come first and stop the test, since the trace and strlen below read both pointers.
        ASSERT_TRUE(p.chinese && p.english) << i;
        SCOPED_TRACE(p.chinese);
        EXPECT_TRUE(VIsValidUtf8(p.chinese, std::strlen(p.chinese)));
        EXPECT_TRUE(HasCjk(p.chinese));
        EXPECT_TRUE(keys.insert(p.chinese).second) << "duplicate key";
        EXPECT_GT(std::strlen(p.english), 0u);
        EXPECT_TRUE(VIsValidUtf8(p.english, std::strlen(p.english)));
        EXPECT_FALSE(HasCjk(p.english)) << p.english;
        // A placeholder in the key is kept in the English text.
        for (const char* mark : {"{0}", "{1}", "{2}", "{3}", "{4}"})
            EXPECT_EQ(std::strstr(p.chinese, mark) != nullptr, std::strstr(p.english, mark) != nullptr)
                << mark;
    }
    // The messages the native side sends to the page have entries, the generic failure included.
    for (const char* native :
         {"操作失败", "无效或已严重损坏的 PDF 文档", "找不到文件: {0}", "加载文件失败 ({0}): {1}"})
        EXPECT_EQ(keys.count(native), 1u) << native;
}

TEST_F(PDFLanguageTest, TranslatesAndServesTheTable) {
    PDFInitLanguage("en");
    // At least two index slots per entry: 201 entries need 402 or more.
    EXPECT_GE(VI18n::IndexSize(), 2 * PDFDictionaryCount());
    EXPECT_STREQ(VI18n::Translate("奥凡 PDF"), "Orvane PDF");
    EXPECT_STREQ(VI18n::Translate("选择要合并的文档"), "Select Documents to Merge");
    EXPECT_STREQ(VI18n::Translate("操作失败"), "The operation failed");
    for (int32_t i = 0; i < PDFDictionaryCount(); ++i)
        EXPECT_STREQ(VI18n::Translate(PDFDictionary()[i].chinese), PDFDictionary()[i].english);

    // The page's dictionary is the table in table order, read back by python.
    VTEST_REQUIRE_TOOL("/usr/bin/python3");
    // Built in table order, because the script keeps each JSON object as a list of pairs; a plain
    // dict would hide repeated keys.
    std::string expected;
    for (int32_t i = 0; i < PDFDictionaryCount(); ++i)
        expected += std::string(PDFDictionary()[i].chinese) + "\t" + PDFDictionary()[i].english + "\n";
    const VString json = VI18n::StateJson();
    const vtest::ToolResult r = vtest::RunTool(
        {"/usr/bin/python3", "-c",
         "import json,sys\ns=json.loads(sys.stdin.buffer.read().decode(),object_pairs_hook=lambda p:p)\n"
         "d=dict(s)\nassert d['lang']=='en' and d['eff']=='en'\n"
         "sys.stdout.buffer.write(''.join(k+'\\t'+v+'\\n' for k,v in d['dict']).encode())"},
        vtest::Bytes(json.Data(), json.Data() + json.Length()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(std::string(r.out.begin(), r.out.end()), expected);

    // Chinese is the key language, so a text translates to itself and the page gets an empty
    // dictionary.
    PDFInitLanguage("zh");
    EXPECT_STREQ(VI18n::Translate("奥凡 PDF"), "奥凡 PDF");
    EXPECT_STREQ(VI18n::StateJson().Data(), "{\"lang\":\"zh\",\"eff\":\"zh\",\"dict\":{}}");
}

TEST_F(PDFLanguageTest, SettingsWinAndAutoDefersToTheLanguageFile) {
    vtest::TempDir dir;
    ASSERT_TRUE(VSetAppDataDirOverride(dir.Path().c_str()));
    ASSERT_TRUE(VI18n::SaveLanguageFile("OVPDF", "en\n"));
    // "auto", an empty setting and null all take English from the file, whereas the unknown "fr"
    // yields kAuto without consulting it.
    struct Case {
        const char* setting;
        int32_t mode;
    } cases[] = {{"zh", VI18n::kChinese}, {"en", VI18n::kEnglish},    {"auto", VI18n::kEnglish},
                 {"", VI18n::kEnglish},   {nullptr, VI18n::kEnglish}, {"fr", VI18n::kAuto}};
    for (const Case& c : cases) {
        PDFInitLanguage(c.setting);
        EXPECT_EQ(VI18n::Mode(), c.mode) << (c.setting ? c.setting : "null");
    }
    // The changed file must take effect on the next call, here without a trailing line feed; an
    // explicit "en" then still beats its "zh".
    ASSERT_TRUE(VI18n::SaveLanguageFile("OVPDF", "zh"));
    PDFInitLanguage("auto");
    EXPECT_EQ(VI18n::Mode(), VI18n::kChinese);
    PDFInitLanguage("en");
    EXPECT_EQ(VI18n::Mode(), VI18n::kEnglish);
}

}  // namespace

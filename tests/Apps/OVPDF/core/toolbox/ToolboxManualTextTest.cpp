// A real manual through the operations that write every page anew (watermark, split and merge),
// read back page by page with pdftotext: no output page shows a character its source page and the
// watermark do not have, and every word spelled with the ligatures ff, fi or fl reads as the same
// word. The R manual is read where the Debian package r-doc-pdf installs it.
#include "ToolboxDriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace toolboxtest;

const char kManualTextRIntro[] = "/usr/share/R/doc/manual/R-intro.pdf";
const char kManualTextMark[] = "ZQXWATERMARK";

// Characters that read differently without being new, each with the source character it stands
// for there, or with none where pdftotext leaves the glyph out of the source. U+FFFD, the writer's
// stand-in for a character none of its fonts has and no reader would take whole, may stand for
// any character.
struct ManualTextReading {
    const char* output;
    const char* source;
    const char* why;
};
const ManualTextReading kManualTextReadings[] = {
    {"-", "\xE2\x88\x92", "the minus sign of the TeX symbol fonts is read as a hyphen-minus"},
    {"\xE2\x80\xB2", "0", "pdftotext reads the prime of the TeX symbol fonts as 0"},
    {"\xC2\xB4", "\xCC\x81",
     "an acute accent drawn apart from its letter is no longer joined to it by pdftotext"},
    {"\xC2\xA8", "\xCC\x88",
     "a diaeresis drawn apart from its letter is no longer joined to it by pdftotext"},
    {"\xE2\x80\x98", "`", "the backquote glyph of a Type 3 font (named a96) is read as a left quote"},
    {"\xC2\xB8", "\xCC\xA7", "a cedilla drawn apart from its letter is no longer joined to it by pdftotext"},
    {"\xE2\x9F\xA8", "h",
     "pdftotext reads the left angle bracket of a TeX symbol font without a ToUnicode map as h"},
    {"\xE2\x9F\xA9", "i",
     "pdftotext reads the right angle bracket of a TeX symbol font without a ToUnicode map as i"},
    {"\xE2\x84\x93", "`", "pdftotext reads the script l of TeX's maths italic as a backquote"},
    {"\xE2\x83\x9D", "", "pdftotext leaves out the circle of the TeX copyright sign, drawn over a c"},
    {"\xE2\x89\xAA", "", "pdftotext leaves out the much-less-than sign of a TeX symbol font"},
};

std::vector<std::string> ManualTextPages(const std::string& pdf) {
    const vtest::ToolResult r = vtest::RunTool({"pdftotext", "-enc", "UTF-8", pdf, "-"});
    EXPECT_EQ(r.exitCode, 0) << pdf;
    std::vector<std::string> pages;
    std::string text = Out(r);
    size_t start = 0;
    for (size_t at; (at = text.find('\f', start)) != std::string::npos; start = at + 1)
        pages.push_back(text.substr(start, at - start));
    return pages;
}

// The Latin ligatures U+FB00..U+FB06 spelled as their letters, as the writer writes them.
std::string ManualTextSpelled(const std::string& text) {
    static const char* const kLetters[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i + 2 < text.size() && uint8_t(text[i]) == 0xEF && uint8_t(text[i + 1]) == 0xAC &&
            uint8_t(text[i + 2]) <= 0x86) {
            out += kLetters[uint8_t(text[i + 2]) - 0x80];
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

// The characters of UTF-8 text, white space and control characters left out.
std::set<std::string> ManualTextCharacters(const std::string& text) {
    std::set<std::string> characters;
    for (size_t i = 0; i < text.size();) {
        const uint8_t lead = uint8_t(text[i]);
        const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (lead > 0x20 && lead != 0x7F) characters.insert(text.substr(i, length));
        i += length;
    }
    return characters;
}

std::map<std::string, int> ManualTextLigatureWords(const std::string& text) {
    std::map<std::string, int> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        if (word.find("ff") != std::string::npos || word.find("fi") != std::string::npos ||
            word.find("fl") != std::string::npos)
            ++words[word];
    }
    return words;
}

// A page of a manual whose words pdftotext reads apart from ours, and why.
struct ManualTextKnownPage {
    const char* manual;
    int page;
    const char* why;
};
const ManualTextKnownPage kManualTextKnownPages[] = {
    {"R-admin.pdf", 72,
     "pdftotext reads the angle brackets of a TeX symbol font without a ToUnicode map as h and i"},
    {"fullrefman.pdf", 84, "the dots of \". . .\" stand closer than a word space; pdftotext spaces them"},
    {"fullrefman.pdf", 2203, "the backquote glyph of a Type 3 font (named a96) is read as a left quote"},
    {"fullrefman.pdf", 2204, "the backquote glyph of a Type 3 font (named a96) is read as a left quote"},
};

bool ManualTextKnown(const std::string& manual, size_t page) {
    for (const ManualTextKnownPage& known : kManualTextKnownPages) {
        if (manual == known.manual && size_t(known.page) == page) return true;
    }
    return false;
}

class ToolboxManualText : public DriverTest {
protected:
    // Watermarks, splits and merges the manual (merged with itself when twice is set) and checks
    // each output page against its source page; returns the ligature words checked.
    int CheckManual(const std::string& manual, bool twice) {
        std::vector<std::string> source = ManualTextPages(manual);
        EXPECT_GT(source.size(), 10u) << manual;
        if (source.empty()) return 0;
        for (std::string& page : source) page = ManualTextSpelled(page);
        const std::string name = std::filesystem::path(manual).filename().string();

        const std::string path = JsonText(manual);
        const std::map<std::string, std::string> operations = {
            {"watermark", "{\"input_path\":\"" + path + "\",\"watermark_text\":\"" + kManualTextMark + "\"}"},
            {"split", "{\"input_path\":\"" + path + "\",\"page_range\":\"1-\"}"},
            {"merge", "{\"input_paths\":\"" + path + (twice ? "\\n" + path : "") + "\"}"},
        };
        int ligatureWords = 0;
        for (const auto& [op, arguments] : operations) {
            const std::string out = dir.File(op + ".pdf");
            const Reply reply = Run(op, arguments, out);
            EXPECT_TRUE(reply.ok) << name << " " << op << " " << reply.raw;
            const std::vector<std::string> pages = ManualTextPages(out);
            std::filesystem::remove(out);
            const size_t copies = op == "merge" && twice ? 2 : 1;
            EXPECT_EQ(pages.size(), copies * source.size()) << name << " " << op;
            if (pages.size() != copies * source.size()) continue;
            for (size_t i = 0; i < pages.size(); ++i) {
                const size_t at = i % source.size();
                const std::string& original = source[at];
                std::set<std::string> allowed = ManualTextCharacters(original + kManualTextMark);
                allowed.insert("\xEF\xBF\xBD");
                for (const ManualTextReading& reading : kManualTextReadings) {
                    if (!*reading.source || allowed.count(reading.source)) allowed.insert(reading.output);
                }
                for (const std::string& c : ManualTextCharacters(pages[i]))
                    EXPECT_TRUE(allowed.count(c)) << name << " " << op << " page " << i + 1 << ": \"" << c
                                                  << "\" is not on the source page";
                if (ManualTextKnown(name, at + 1)) continue;

                const std::map<std::string, int> expected = ManualTextLigatureWords(original);
                const std::map<std::string, int> read = ManualTextLigatureWords(pages[i]);
                for (const auto& [word, count] : expected) {
                    ligatureWords += count;
                    const auto found = read.find(word);
                    EXPECT_EQ(found == read.end() ? 0 : found->second, count)
                        << name << " " << op << " page " << i + 1 << ": \"" << word << "\"";
                }
            }
        }
        return ligatureWords;
    }
};

TEST_F(ToolboxManualText, RewrittenPagesShowOnlyTheirSourceCharacters) {
    VTEST_REQUIRE_TOOL("pdftotext");
    if (!std::filesystem::exists(kManualTextRIntro))
        GTEST_SKIP() << "no R manuals (Debian package r-doc-pdf); skipping";
    EXPECT_GT(CheckManual(kManualTextRIntro, true), 1500);
}

class ToolboxManualTextLong : public ToolboxManualText {};

// The same check on every other R manual, the 2,415-page reference manual included (refman.pdf,
// its first part, is left out).
TEST_F(ToolboxManualTextLong, EveryRManual) {
    VTEST_REQUIRE_TOOL("pdftotext");
    const std::filesystem::path folder = std::filesystem::path(kManualTextRIntro).parent_path();
    std::vector<std::string> manuals;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() == ".pdf" && name != "R-intro.pdf" && name != "refman.pdf")
            manuals.push_back(entry.path().string());
    }
    if (manuals.empty()) GTEST_SKIP() << "no R manuals (Debian package r-doc-pdf); skipping";
    std::sort(manuals.begin(), manuals.end());
    for (const std::string& manual : manuals) EXPECT_GT(CheckManual(manual, false), 100) << manual;
}

}  // namespace

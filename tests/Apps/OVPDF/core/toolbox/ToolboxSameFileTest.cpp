// No tool-box operation writes over one of its own inputs, however the output is spelt (the same
// name, "in/./b.pdf", a symbolic or a hard link), and a batch never replaces a file already in
// its output folder. Run end to end through the ovpdf-toolbox driver.
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"

#include "ToolboxDriver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace toolboxtest;

vtest::Bytes FileBytes(const std::string& path) {
    vtest::Bytes bytes;
    EXPECT_TRUE(vtest::ReadFile(path, bytes)) << path;
    return bytes;
}

class ToolboxSameFile : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        MakePdf(dir.File("a.pdf"), 3, "Alpha");
        std::filesystem::create_directory(dir.File("in"));
        MakePdf(dir.File("in/b.pdf"), 2, "Beta");
        std::filesystem::create_symlink(dir.File("a.pdf"), dir.File("link.pdf"));
        std::filesystem::create_hard_link(dir.File("in/b.pdf"), dir.File("hard.pdf"));
    }
};

TEST_F(ToolboxSameFile, EveryOperationRefusesToWriteOverItsInput) {
    const std::string a = dir.File("a.pdf"), b = dir.File("in/b.pdf");
    const std::string aJson = JsonText(a), bJson = JsonText(b);
    struct Case {
        const char* op;
        std::string arguments;
        std::string output;  // relative names are taken in dir
    };
    const std::vector<Case> cases = {
        {"split", "{\"input_path\":\"" + aJson + "\",\"page_range\":\"1\"}", a},
        {"watermark", "{\"input_path\":\"" + aJson + "\",\"watermark_text\":\"X\"}", "link.pdf"},
        {"encrypt", "{\"input_path\":\"" + bJson + "\",\"user_password\":\"pw\"}", "hard.pdf"},
        {"redact", "{\"input_path\":\"in/b.pdf\",\"keywords\":\"Beta\"}", "in/./b.pdf"},
        {"compress", "{\"input_path\":\"" + aJson + "\"}", "in/../a.pdf"},
        {"merge", "{\"input_paths\":\"" + aJson + "|" + bJson + "\"}", "a.pdf"},
        {"merge", "{\"input_paths\":\"" + aJson + "|" + bJson + "\"}", "in/b.pdf"},
        {"invoice_nup", "{\"input_paths\":\"" + aJson + "|" + bJson + "\"}", b},
        {"pdf_to_office", "{\"input_path\":\"" + aJson + "\",\"target_format\":\"docx\"}", a},
        {"export", "{\"input_path\":\"" + aJson + "\",\"export_format\":\"txt\"}", a},
        {"repair", "{\"input_path\":\"" + aJson + "\"}", a},
        {"organize", "{\"input_path\":\"" + aJson + "\",\"page_order\":\"3,2,1\"}", a},
        {"esign", "{\"input_path\":\"" + aJson + "\",\"sign_mode\":\"seal\"}", a},
        {"esign",
         "{\"input_path\":\"" + aJson + "\",\"sign_mode\":\"seal\",\"seal_image\":\"" + bJson + "\"}", b},
        {"edit_content", "{\"input_path\":\"" + aJson + "\",\"find_text\":\"Alpha\",\"replace_text\":\"Z\"}",
         a},
        {"edit_content",
         "{\"input_path\":\"" + aJson + "\",\"find_text\":\"Alpha\",\"new_image_path\":\"" + bJson + "\"}",
         b},
    };
    const vtest::Bytes aBefore = FileBytes(a), bBefore = FileBytes(b);
    for (const Case& c : cases) {
        const Reply reply = Run(c.op, c.arguments, c.output, dir.Path());
        EXPECT_TRUE(reply.parsed) << c.op << " " << reply.raw;
        EXPECT_FALSE(reply.ok) << c.op << " -> " << c.output;
        EXPECT_EQ(reply.error, PDFToolbox::kOutputIsInputMessage) << c.op << " -> " << c.output;
        EXPECT_EQ(FileBytes(a), aBefore) << c.op << " -> " << c.output;
        EXPECT_EQ(FileBytes(b), bBefore) << c.op << " -> " << c.output;
    }
    // The CSV written beside the sheets is an output too.
    const std::string sheets = dir.File("in/sheets.pdf");
    std::filesystem::create_hard_link(b, dir.File("in/sheets_summary.csv"));
    const Reply csv = Run("invoice_nup", "{\"input_paths\":\"" + bJson + "\"}", sheets);
    EXPECT_FALSE(csv.ok) << csv.raw;
    EXPECT_EQ(FileBytes(b), bBefore);
    EXPECT_FALSE(std::filesystem::exists(sheets));

    // A different file is still written.
    const Reply fine =
        Run("split", "{\"input_path\":\"" + aJson + "\",\"page_range\":\"1\"}", dir.File("one.pdf"));
    EXPECT_TRUE(fine.ok) << fine.raw;
}

TEST_F(ToolboxSameFile, BatchNumbersNamesThatExist) {
    const std::string out = dir.File("out");
    std::filesystem::create_directory(out);
    ASSERT_TRUE(vtest::WriteFile(out + "/a_wm.pdf", std::string("earlier result")));
    // Two inputs with one stem: the second must not replace the first's output either.
    std::filesystem::create_directory(dir.File("other"));
    MakePdf(dir.File("other/a.pdf"), 1, "Other");
    const std::string list = JsonText(dir.File("a.pdf") + "|" + dir.File("other/a.pdf"));
    const Reply reply =
        Run("batch", "{\"input_paths\":\"" + list + "\",\"batch_action\":\"watermark\"}", out);
    ASSERT_TRUE(reply.ok) << reply.raw;
    const vtest::Bytes earlier = FileBytes(out + "/a_wm.pdf");
    EXPECT_EQ(std::string(earlier.begin(), earlier.end()), "earlier result");
    EXPECT_NE(reply.raw.find(JsonText(out + "/a_wm_2.pdf")), std::string::npos) << reply.raw;
    EXPECT_NE(reply.raw.find(JsonText(out + "/a_wm_3.pdf")), std::string::npos) << reply.raw;
    EXPECT_EQ(PageTexts(out + "/a_wm_2.pdf").size(), 3u);
    EXPECT_EQ(PageTexts(out + "/a_wm_3.pdf").size(), 1u);
}

}  // namespace

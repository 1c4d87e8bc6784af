// The full writer's line dash patterns, read back as mupdf draws them.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The dash attribute of every stroked path mutool traces on page 1, in order ("" when solid).
std::vector<std::string> TracedDashes(const std::string& pdf) {
    const vtest::ToolResult r = vtest::RunTool({"mutool", "trace", pdf, "1"});
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one; after a failed run the caller's count check stops the test.
    EXPECT_EQ(r.exitCode, 0) << pdf;
    std::vector<std::string> dashes;
    std::istringstream in(std::string(r.out.begin(), r.out.end()));
    std::string line;
    while (std::getline(in, line)) {
        // The tag and its dash attribute are looked for on the same line of the trace.
        if (line.find("<stroke_path") == std::string::npos) continue;
        const size_t at = line.find(" dash=\"");
        // The 7 skips the length of ` dash="`, so ` dash="6 4"` yields "6 4".
        dashes.push_back(at == std::string::npos ? "" : line.substr(at + 7, line.find('"', at + 7) - at - 7));
    }
    return dashes;
}

TEST(PdfWriterDash, PatternsReachTheFileAndInvalidOnesStaySolid) {
    VTEST_REQUIRE_TOOL("mutool");
    const struct {
        float on, off;
        // Compared as exact text, so 2.5f has to come back as "2.5" without padding zeros.
        const char* traced;
    } cases[] = {
        {6, 4, "6 4"},
        {2.5f, 0, "2.5 0"},
        {0, 3, "0 3"},
        {0, 0, ""},  // solid
        // ISO 32000-1 §8.4.3.6: no negative length, not all zero; such patterns are not written.
        {-1, 4, ""},
        {NAN, 4, ""},
        {INFINITY, 4, ""},
    };
    VPdfFile pdf;
    ASSERT_TRUE(pdf.CreateNew("Dashes", "test"));
    const int32_t index = pdf.AddBlankPage(595, 842);
    ASSERT_GE(index, 0);
    VPdfPage& page = *pdf.GetPage(index);
    float y = 50;
    for (const auto& c : cases) {
        VPdfPath path;
        path.dashOn = c.on;
        path.dashOff = c.off;
        // Stroke is not set here, so the line shows up in the trace only if paths are stroked by
        // default.
        ASSERT_TRUE(path.MoveTo(50, y) && path.LineTo(500, y));
        ASSERT_TRUE(page.AddPath(path));
        // Seven lines at y = 50 to 290 fit on the 842-point page, in table order.
        y += 40;
    }
    const vtest::TempDir dir;
    const std::string file = dir.File("dashes.pdf");
    const VByteBuffer bytes = pdf.Serialize();
    ASSERT_GT(bytes.Size(), 0u);
    ASSERT_TRUE(vtest::WriteFile(file, bytes.Data(), bytes.Size()));
    const std::vector<std::string> dashes = TracedDashes(file);
    // A solid line still adds an empty entry, so a path lost in writing changes the count;
    // stopping here also keeps the index below within the table.
    ASSERT_EQ(dashes.size(), std::size(cases));
    for (size_t i = 0; i < dashes.size(); ++i)
        EXPECT_EQ(dashes[i], cases[i].traced) << cases[i].on << " " << cases[i].off;
}

}  // namespace

// The page the web view loads: the shared script inlined safely, the logo as a data URI, and the
// carried page's scripts valid for a JavaScript engine.
#include "Apps/OVPDF/shell/PDFBridge.h"
#include "Apps/OVPDF/shell/PDFPageAssets.h"
#include "Base/Buffer/VByteBuffer.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace {

std::string Assemble(const std::string& html, const std::string& script, const std::string& logo) {
    const VByteBuffer bytes = VByteBuffer::FromBytes(logo.data(), uint32_t(logo.size()));
    const VString page = PDFBridge::AssemblePage(VString(html.data(), int32_t(html.size())),
                                                 VString(script.data(), int32_t(script.size())), bytes);
    return std::string(page.Data(), size_t(page.Length()));
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

const char kTag[] = "<script src=\"shared/ov-common.js\"></script>";

}  // namespace

TEST(PageAssembly, ScriptBlocksAndLogoReferences) {
    struct Case {
        std::string html, script, logo, expected;
    } cases[] = {
        // Named twice: two blocks.
        {std::string("a") + kTag + "b" + kTag, "x()", "",
         "a<script>\nx()\n</script>b<script>\nx()\n</script>"},
        // The closing tag inside a string, in any letter case, gets its backslash.
        {kTag, "s='</SCRIPT>';t=\"</sCrIpT \"", "", "<script>\ns='<\\/SCRIPT>';t=\"<\\/sCrIpT \"\n</script>"},
        // A script without one is inlined unchanged; an HTML without the tag stays as it is.
        {kTag, "a</scrip b", "", "<script>\na</scrip b\n</script>"},
        {"<script src='shared/ov-common.js'></script>", "x", "",
         "<script src='shared/ov-common.js'></script>"},
        // Logo: both kinds of exact reference; quoted differently or with blanks they stay.
        {"<link href=\"logo.png\"><img src=\"logo.png\"><img src='logo.png'><img src = \"logo.png\">", "",
         "M",
         "<link href=\"data:image/png;base64,TQ==\"><img src=\"data:image/png;base64,TQ==\">"
         "<img src='logo.png'><img src = \"logo.png\">"},
        // An empty logo leaves every reference.
        {"<img src=\"logo.png\"><link href=\"logo.png\">", "", "",
         "<img src=\"logo.png\"><link href=\"logo.png\">"},
        {"", "x", "M", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Assemble(c.html, c.script, c.logo), c.expected) << c.html;
}

TEST(PageAssembly, CarriedPageIsCompleteAndItsScriptsParse) {
    // The carried logo is a 256 x 256 PNG.
    ASSERT_GT(kOVLogoPngSize, 33u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kOVLogoPng) + 1, 3), "PNG");
    const uint8_t* ihdr = kOVLogoPng + 16;
    EXPECT_EQ((ihdr[0] << 24) | (ihdr[1] << 16) | (ihdr[2] << 8) | ihdr[3], 256);
    EXPECT_EQ((ihdr[4] << 24) | (ihdr[5] << 16) | (ihdr[6] << 8) | ihdr[7], 256);

    const VString assembled = PDFBridge::AssemblePageHtml();
    const std::string page(assembled.Data(), size_t(assembled.Length()));
    EXPECT_EQ(page.find("shared/ov-common.js"), std::string::npos);
    EXPECT_EQ(page.find("\"logo.png\""), std::string::npos);
    EXPECT_NE(page.find("src=\"data:image/png;base64,iVBORw0KGgo"), std::string::npos);
    EXPECT_NE(page.find("id=\"titlebar\""), std::string::npos);

    // Every inline script: no closing tag inside it in any letter case, and node accepts it.
    const std::string lower = Lower(page);
    vtest::TempDir dir;
    int scripts = 0;
    for (size_t at = lower.find("<script"); at != std::string::npos; at = lower.find("<script", at + 1)) {
        const size_t open = lower.find('>', at);
        ASSERT_NE(open, std::string::npos);
        const size_t close = lower.find("</script", open);
        ASSERT_NE(close, std::string::npos);
        const std::string body = page.substr(open + 1, close - open - 1);
        EXPECT_EQ(Lower(body).find("</script"), std::string::npos);
        const std::string file = dir.File("script" + std::to_string(scripts++) + ".js");
        ASSERT_TRUE(vtest::WriteFile(file, body));
        if (vtest::HaveTool("node")) {
            const vtest::ToolResult r = vtest::RunTool({"node", "--check", file});
            EXPECT_EQ(r.exitCode, 0) << r.err;
        }
    }
    EXPECT_EQ(scripts, 3);  // the shared library, the reader and the tool box with its dialogs
    if (!vtest::HaveTool("node")) GTEST_SKIP() << "node is not installed: the scripts were not parsed";
}

// The print path run without a dialog: the print operation writes the sheets it would send to a
// printer into a PDF file, which poppler reads back and draws beside the source pages.
#include "Apps/OVPDF/core/document/PDFDocument.h"
#include "Apps/OVPDF/shell/BridgeFixture.h"
#include "File/Document/VPdfFile/RenderCompare.h"
#include "velmor/VelmorUI/UIWeb/VPrintPages.h"

#include <cmath>
#include <regex>

namespace bridgetest {
namespace {

class X11Print : public BridgeTest {
protected:
    VString OpenShapes() {
        const std::string reply = S(PDFDocument::OpenDocumentJson(V(Pdf("shapes.pdf")), VString(), false));
        std::smatch m;
        EXPECT_TRUE(std::regex_search(reply, m, std::regex("\"doc_id\":\"([^\"]+)\""))) << reply;
        return m.empty() ? VString() : V(m[1].str());
    }
};

// Every page's size as shown: pdfinfo's "size" turned by its "rot".
std::vector<std::pair<double, double>> PageSizes(const std::string& pdf) {
    const std::string info = vtest::OutText(vtest::RunTool({"pdfinfo", "-f", "1", "-l", "99", pdf}));
    std::vector<std::pair<double, double>> sizes;
    const std::regex line("Page +\\d+ size: +([0-9.]+) x ([0-9.]+) pts[^\\n]*\\nPage +\\d+ rot: +(\\d+)");
    for (std::sregex_iterator it(info.begin(), info.end(), line), end; it != end; ++it) {
        const double w = std::stod((*it)[1].str()), h = std::stod((*it)[2].str());
        const int rot = std::stoi((*it)[3].str());
        sizes.emplace_back(rot % 180 ? h : w, rot % 180 ? w : h);
    }
    return sizes;
}

rendertest::Pnm Draw(const vtest::TempDir& dir, const std::string& pdf, int page, const std::string& name) {
    const std::string stem = dir.File(name);
    const auto r = vtest::RunTool({"pdftoppm", "-r", "40", "-f", std::to_string(page), "-l",
                                   std::to_string(page), "-singlefile", pdf, stem});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return rendertest::ReadPnm(stem + ".ppm");
}

TEST_F(X11Print, ExportedSheetsArePopplersPagesAtTheirSizes) {
    VTEST_REQUIRE_TOOL("pdfinfo");
    VTEST_REQUIRE_TOOL("pdftoppm");
    const VString id = OpenShapes();
    ASSERT_FALSE(id.IsEmpty());
    const std::string source = Pdf("shapes.pdf");
    const std::string printed = home.File("printed.pdf");
    ASSERT_EQ(PDFBridge::ExportDocumentForPrint(id, 0, V(printed), 150), VPrintPages::kPrinted);

    // One sheet per page, each the size of its page as shown (the turned page lies wide).
    const auto want = PageSizes(source), got = PageSizes(printed);
    ASSERT_EQ(want.size(), 3u);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(got[i].first, want[i].first, 1.0) << "sheet " << i + 1;
        EXPECT_NEAR(got[i].second, want[i].second, 1.0) << "sheet " << i + 1;
    }

    // Each sheet shows its page as poppler draws it: judged on the pixels either side inks, so that
    // a blank or shifted sheet cannot pass on its white paper.
    for (int page = 1; page <= 3; ++page) {
        const rendertest::Pnm a = Draw(home, source, page, "src" + std::to_string(page));
        const rendertest::Pnm b = Draw(home, printed, page, "out" + std::to_string(page));
        ASSERT_EQ(a.channels, 3);
        ASSERT_EQ(b.channels, 3);
        ASSERT_LE(std::abs(a.width - b.width), 1);
        ASSERT_LE(std::abs(a.height - b.height), 1);
        int64_t inked = 0, agree = 0;
        for (int32_t y = 0; y < std::min(a.height, b.height); ++y)
            for (int32_t x = 0; x < std::min(a.width, b.width); ++x) {
                const uint8_t* p = &a.samples[(size_t(y) * a.width + x) * 3];
                const uint8_t* q = &b.samples[(size_t(y) * b.width + x) * 3];
                const bool ink = std::min({p[0], p[1], p[2], q[0], q[1], q[2]}) < 200;
                if (!ink) continue;
                ++inked;
                agree +=
                    std::abs(p[0] - q[0]) <= 48 && std::abs(p[1] - q[1]) <= 48 && std::abs(p[2] - q[2]) <= 48;
            }
        ASSERT_GT(inked, 500) << "page " << page;
        EXPECT_GE(double(agree) / double(inked), 0.9) << "page " << page << ": " << agree << " of " << inked;
    }

    // The document's extra rotation turns every sheet with its page.
    const std::string turned = home.File("turned.pdf");
    ASSERT_EQ(PDFBridge::ExportDocumentForPrint(id, 90, V(turned), 72), VPrintPages::kPrinted);
    const auto sideways = PageSizes(turned);
    ASSERT_EQ(sideways.size(), 3u);
    for (size_t i = 0; i < sideways.size(); ++i) {
        EXPECT_NEAR(sideways[i].first, want[i].second, 1.0);
        EXPECT_NEAR(sideways[i].second, want[i].first, 1.0);
    }

    // A document that is not open prints nothing.
    EXPECT_EQ(PDFBridge::ExportDocumentForPrint(VString("doc_none"), 0, V(home.File("none.pdf")), 150),
              VPrintPages::kFailed);
}

}  // namespace
}  // namespace bridgetest

// Outline items and links against pikepdf (qpdf) on real manuals: pdfTeX and hyperref write their
// targets as named destinations, so these documents exercise the /Dests name tree. For every
// outline item and link the target page must be the one pdf_destinations.py resolves, for at least
// 99 % of them over the R manuals (r-doc-pdf; without the two reference manuals, which the
// benchmark loads) and five LaTeX manuals (texlive-latex-base-doc). An outline item without a page
// target goes to page 0 in our model, where the script says -1.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "PdfTestFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using pdftest::PdfFilesUnder;

const std::string kDestinationScript =
    std::string(VELMOR_SOURCE_DIR) + "/tests/File/Document/VPdfFile/pdf_destinations.py";

constexpr double kAgreementFloor = 0.99;

struct Tally {
    long items = 0;
    long agreed = 0;
};

// Our targets in the script's order and form.
std::vector<std::string> OurTargets(const VPdfFile& doc) {
    std::vector<std::string> lines;
    for (const VPdfOutlineEntry& entry : doc.outline)
        lines.push_back("outline " + std::to_string(entry.pageIndex));
    for (const VPdfPage& page : doc.pages) {
        for (const VPdfLink& link : page.links) lines.push_back("link " + std::to_string(link.destPageIndex));
    }
    return lines;
}

void Compare(const std::string& path, Tally& tally) {
    vtest::Bytes bytes;
    ASSERT_TRUE(vtest::ReadFile(path, bytes)) << path;
    VPdfFile doc;
    ASSERT_TRUE(doc.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), "")) << path;
    const vtest::ToolResult result = vtest::RunTool({"/usr/bin/python3", kDestinationScript, path});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::istringstream in(std::string(result.out.begin(), result.out.end()));
    std::vector<std::string> reference;
    for (std::string line; std::getline(in, line);) {
        if (line == "outline -1") line = "outline 0";
        reference.push_back(line);
    }
    const std::vector<std::string> ours = OurTargets(doc);
    ASSERT_EQ(ours.size(), reference.size()) << path << ": outline items and links";
    long agreed = 0;
    for (size_t i = 0; i < ours.size(); ++i) agreed += ours[i] == reference[i] ? 1 : 0;
    printf("[ targets  ] %ld of %zu agree: %s\n", agreed, ours.size(), path.c_str());
    tally.items += long(ours.size());
    tally.agreed += agreed;
}

TEST(DestinationReference, ManualsResolveAsPikepdfDoes) {
    VTEST_REQUIRE_TOOL("python3");
    if (vtest::RunTool({"/usr/bin/python3", "-c", "import pikepdf"}).exitCode != 0)
        GTEST_SKIP() << "no pikepdf (Debian package python3-pikepdf); skipping";
    std::vector<std::string> files = PdfFilesUnder("/usr/share/R/doc/manual");
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const std::string& f) { return f.find("refman") != std::string::npos; }),
                files.end());
    const std::vector<std::string> latex = pdftest::TexliveLatexManuals();
    for (size_t i = 0; i < latex.size() && i < 5 * 7; i += 7) files.push_back(latex[i]);
    if (files.empty()) GTEST_SKIP() << "no R or LaTeX manuals (r-doc-pdf, texlive-latex-base-doc); skipping";
    Tally tally;
    for (const std::string& file : files) Compare(file, tally);
    ASSERT_GT(tally.items, 0);
    const double share = double(tally.agreed) / double(tally.items);
    printf("[ targets  ] %ld of %ld outline items and links agree (%.4f)\n", tally.agreed, tally.items,
           share);
    EXPECT_GE(share, kAgreementFloor);
}

}  // namespace

// Incremental saves of real files checked by other readers. Every unencrypted file of the shared
// PDF corpus and the smaller R manuals that loads and that qpdf --check passes without a warning
// gets page 1 rotated, a highlight and a note on page 1, its first text field and first button
// set, and (with two or more pages) its last page deleted; then
//   - the original bytes are an unchanged prefix of the output,
//   - qpdf --check passes with no warning,
//   - pdfinfo shows the new page count and page 1's new rotation,
//   - qpdf --json shows the new annotations and the field values,
//   - pages 2 to 4 (unchanged) render pixel-identical with pdftoppm -r 50 -hide-annotations.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "support/TestSupport.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using pdftest::Num;
using pdftest::PdfFilesUnder;

using vtest::OutText;

// The value after "key" on the first line of text that starts with it, blanks trimmed.
std::string Field(const std::string& text, const std::string& key) {
    const size_t at =
        text.rfind("\n" + key) != std::string::npos ? text.rfind("\n" + key) + 1 : text.find(key);
    if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return "";
    size_t from = at + key.size();
    while (from < text.size() && text[from] == ' ') ++from;
    return text.substr(from, text.find('\n', from) - from);
}

bool QpdfClean(const std::string& path, std::string* message) {
    const vtest::ToolResult r = vtest::RunTool({"qpdf", "--check", path});
    *message = OutText(r) + r.err;
    return r.exitCode == 0 && message->find("WARNING") == std::string::npos;
}

using pdftest::Render;

// The file's corpus, without damaged and encrypted files (the loader reads those; the update
// refuses them or they fail qpdf beforehand).
std::vector<std::string> Corpus() {
    std::vector<std::string> files;
    const std::string shared = vtest::SharedPath("corpus/pdf");
    if (!shared.empty()) files = PdfFilesUnder(shared);
    for (const char* manual : {"R-FAQ.pdf", "R-data.pdf", "R-intro.pdf"}) {
        const std::string path = std::string("/usr/share/doc/r-doc-pdf/manual/") + manual;
        if (std::filesystem::exists(path)) files.push_back(path);
    }
    return files;
}

TEST(PdfIncrementalCorpus, EditedFilesKeepTheirBytesAndPassTheReferences) {
    VTEST_REQUIRE_TOOL("qpdf");
    VTEST_REQUIRE_TOOL("pdfinfo");
    VTEST_REQUIRE_TOOL("pdftoppm");
    const std::vector<std::string> files = Corpus();
    if (files.empty()) GTEST_SKIP() << "neither the shared PDF corpus nor r-doc-pdf is present; skipping";
    vtest::TempDir dir;
    int saved = 0, compared = 0, fieldsSet = 0;
    for (const std::string& path : files) {
        std::string message;
        if (!QpdfClean(path, &message)) continue;
        vtest::Bytes input;
        ASSERT_TRUE(vtest::ReadFile(path, input));
        VPdfFile doc;
        if (!doc.LoadFromBuffer(input.data(), int32_t(input.size()), "") || doc.info.encrypted) continue;
        SCOPED_TRACE(path);

        const int32_t pages = doc.PageCount();
        const int32_t rotation = (doc.GetPage(0)->rotation + 90) % 360;
        ASSERT_TRUE(doc.RotatePage(0, 90));
        VPdfAnnotation highlight;
        highlight.type = kVPdfAnnotHighlight;
        highlight.x = 40;
        highlight.y = 40;
        highlight.contents = "incr highlight";
        ASSERT_TRUE(doc.AddAnnotation(0, highlight));
        VPdfAnnotation note;
        note.type = kVPdfAnnotText;
        note.subtype = "Text";
        note.x = 80;
        note.y = 80;
        note.contents = "incr note";
        ASSERT_TRUE(doc.AddAnnotation(0, note));
        bool text = false, button = false;
        for (const VPdfFormField& f : doc.formFields) {
            if (f.readOnly) continue;
            if (!text && f.fieldType == "Tx") text = doc.SetFieldValue(f.name.Data(), "incr-value");
            else if (!button && f.fieldType == "Btn") button = doc.SetFieldValue(f.name.Data(), "Yes");
        }
        fieldsSet += text;
        const bool deleted = pages > 1 && doc.DeletePage(pages - 1);

        const VByteBuffer bytes = doc.SaveIncremental();
        ASSERT_GT(bytes.Size(), input.size());
        ASSERT_EQ(memcmp(bytes.Data(), input.data(), input.size()), 0) << "the base is not a prefix";
        const std::string out = dir.File("out.pdf");
        ASSERT_TRUE(vtest::WriteFile(out, bytes.Data(), bytes.Size()));
        ++saved;
        EXPECT_TRUE(QpdfClean(out, &message)) << message;

        const std::string info = OutText(vtest::RunTool({"pdfinfo", "-f", "1", "-l", "1", out}));
        EXPECT_EQ(Field(info, "Pages:"), Num(pages - deleted));
        EXPECT_EQ(Field(info, "Page    1 rot:"), Num(rotation));

        const std::string json = OutText(vtest::RunTool({"qpdf", "--json", out}));
        EXPECT_NE(json.find("incr highlight"), std::string::npos);
        EXPECT_NE(json.find("incr note"), std::string::npos);
        if (text) {
            EXPECT_NE(json.find("incr-value"), std::string::npos);
        }

        const int last = std::min(4, pages - (deleted ? 1 : 0));
        if (last < 2) continue;
        const std::vector<std::string> a = Render(path, 2, last, dir.File("a"));
        const std::vector<std::string> b = Render(out, 2, last, dir.File("b"));
        ASSERT_EQ(a.size(), size_t(last - 1));
        ASSERT_EQ(b.size(), a.size());
        for (size_t k = 0; k < a.size(); ++k) EXPECT_TRUE(a[k] == b[k]) << "page " << k + 2 << " changed";
        ++compared;
    }
    EXPECT_GT(saved, 0);
    printf("[ incremental ] %d files saved, %d with unchanged pages compared, %d text fields set\n", saved,
           compared, fieldsSet);
}

}  // namespace

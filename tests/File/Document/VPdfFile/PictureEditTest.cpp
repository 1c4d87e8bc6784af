// Picture edits on carried pages: one picture of a page's own content is replaced, deleted or
// moved, found by where it stands (the n-th of those placed in the same box); the others, the
// drawing and the text stay. The written file is read back by our loader (the pictures' boxes
// and sizes) and by qpdf --check. A picture inside a form is changed in a copy of the form made for
// that one use (a form drawn twice, a form within a form).
#include "File/Document/VPdfFile/VPdfCarryWriter.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "PdfTestFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One page (600 x 800): the same 1 x 1 grey picture drawn twice in the box 10 20 110 70 (as /A,
// then /B), a 1 x 1 inline image in 300 300 320 320, a line, the text "Hello", a form /F that
// draws /A inside it, drawn at 400 400 410 410 and again at 500 500 510 510, and a form /G that
// draws /F, at 200 600 210 610.
std::string PicturePage() {
    PdfBuilder b;
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.AddObject(3,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 800] /Contents 4 0 R /Resources << /XObject "
                "<< /A 5 0 R /B 5 0 R /F 6 0 R /G 8 0 R >> /Font << /F1 7 0 R >> >> >>");
    b.AddStream(4, "",
                "BT /F1 12 Tf 72 700 Td (Hello) Tj ET\n0 0 m 50 50 l S\n"
                "q 100 0 0 50 10 20 cm /A Do Q\nq 100 0 0 50 10 20 cm /B Do Q\n"
                "q 20 0 0 20 300 300 cm BI /W 1 /H 1 /CS /G /BPC 8 ID \x80 EI Q\n"
                "q 1 0 0 1 400 400 cm /F Do Q q 1 0 0 1 500 500 cm /F Do Q q 1 0 0 1 200 600 cm /G Do Q");
    b.AddStream(
        5, "/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8",
        "\x40");
    b.AddStream(6, "/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /A 5 0 R >> >>",
                "q 10 0 0 10 0 0 cm /A Do Q");
    b.AddObject(7, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    b.AddStream(8, "/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /F 6 0 R >> >>",
                "/F Do");
    b.FinishClassic("/Root 1 0 R");
    return b.File();
}

struct Placed {
    float x0, y0, x1, y1;  // default user space
    int32_t pixelWidth;
};

// The pictures of the written page as our loader places them (y up, as in the content).
std::vector<Placed> Pictures(const VByteBuffer& pdf, std::string* text) {
    std::vector<Placed> out;
    VPdfFile doc;
    if (!doc.LoadFromBuffer(pdf.Data(), int32_t(pdf.Size()), "")) return out;
    const VPdfPage* page = doc.GetPage(0);
    if (page == nullptr) return out;
    for (int32_t i = 0; i < page->images.Count(); ++i) {
        const VPdfImage& m = page->images[i];
        out.push_back({m.x, page->height - m.y - m.height, m.x + m.width, page->height - m.y, m.pixelWidth});
    }
    *text = page->text.Data();
    return out;
}

TEST(PdfPictureEdit, OnlyTheNamedPictureChanges) {
    const std::string source = PicturePage();
    VPdfCarrySource opened;
    ASSERT_EQ(opened.Open(reinterpret_cast<const uint8_t*>(source.data()), int32_t(source.size()), nullptr),
              VPdfCarryStatus::kOk);
    const VPdfRedactBox twice{10, 20, 110, 70}, inlineBox{300, 300, 320, 320}, inForm{400, 400, 410, 410};
    struct Case {
        const char* what;
        int32_t action;
        VPdfRedactBox placed;
        int32_t nth;
        float matrix[6];
        VPdfCarryStatus status;
        std::vector<Placed> pictures;  // in drawing order
    } const cases[] = {
        {"second of two in one box replaced",
         VPdfPictureEdit::kReplace,
         twice,
         1,
         {1, 0, 0, 1, 0, 0},
         VPdfCarryStatus::kOk,
         {{10, 20, 110, 70, 1},
          {10, 20, 110, 70, 2},
          {300, 300, 320, 320, 1},
          {400, 400, 410, 410, 1},
          {500, 500, 510, 510, 1},
          {200, 600, 210, 610, 1}}},
        {"first deleted",
         VPdfPictureEdit::kDelete,
         twice,
         0,
         {1, 0, 0, 1, 0, 0},
         VPdfCarryStatus::kOk,
         {{10, 20, 110, 70, 1},
          {300, 300, 320, 320, 1},
          {400, 400, 410, 410, 1},
          {500, 500, 510, 510, 1},
          {200, 600, 210, 610, 1}}},
        {"inline image doubled about its corner",
         VPdfPictureEdit::kTransform,
         inlineBox,
         0,
         {2, 0, 0, 2, -300, -300},
         VPdfCarryStatus::kOk,
         {{10, 20, 110, 70, 1},
          {10, 20, 110, 70, 1},
          {300, 300, 340, 340, 1},
          {400, 400, 410, 410, 1},
          {500, 500, 510, 510, 1},
          {200, 600, 210, 610, 1}}},
        {"first moved up 100",
         VPdfPictureEdit::kTransform,
         twice,
         0,
         {1, 0, 0, 1, 0, 100},
         VPdfCarryStatus::kOk,
         {{10, 120, 110, 170, 1},
          {10, 20, 110, 70, 1},
          {300, 300, 320, 320, 1},
          {400, 400, 410, 410, 1},
          {500, 500, 510, 510, 1},
          {200, 600, 210, 610, 1}}},
        {"a third in that box",
         VPdfPictureEdit::kDelete,
         twice,
         2,
         {1, 0, 0, 1, 0, 0},
         VPdfCarryStatus::kPictureNotFound,
         {}},
        {"drawn inside a form: deleted from a copy of it",
         VPdfPictureEdit::kDelete,
         inForm,
         0,
         {1, 0, 0, 1, 0, 0},
         VPdfCarryStatus::kOk,
         {{10, 20, 110, 70, 1},
          {10, 20, 110, 70, 1},
          {300, 300, 320, 320, 1},
          {500, 500, 510, 510, 1},
          {200, 600, 210, 610, 1}}},
        {"drawn inside a form: replaced in a copy of it (its /A taken too)",
         VPdfPictureEdit::kReplace,
         inForm,
         0,
         {1, 0, 0, 1, 0, 0},
         VPdfCarryStatus::kOk,
         {{10, 20, 110, 70, 1},
          {10, 20, 110, 70, 1},
          {300, 300, 320, 320, 1},
          {400, 400, 410, 410, 2},
          {500, 500, 510, 510, 1},
          {200, 600, 210, 610, 1}}},
        {"the second use of a form drawn twice: replaced in a copy for that use",
         VPdfPictureEdit::kReplace,
         {500, 500, 510, 510},
         0,
         {1, 0, 0, 1, 0, 0},
         VPdfCarryStatus::kOk,
         {{10, 20, 110, 70, 1},
          {10, 20, 110, 70, 1},
          {300, 300, 320, 320, 1},
          {400, 400, 410, 410, 1},
          {500, 500, 510, 510, 2},
          {200, 600, 210, 610, 1}}},
        {"inside a form within a form: moved in copies of both",
         VPdfPictureEdit::kTransform,
         {200, 600, 210, 610},
         0,
         {1, 0, 0, 1, 30, 0},
         VPdfCarryStatus::kOk,
         {{10, 20, 110, 70, 1},
          {10, 20, 110, 70, 1},
          {300, 300, 320, 320, 1},
          {400, 400, 410, 410, 1},
          {500, 500, 510, 510, 1},
          {230, 600, 240, 610, 1}}},
    };
    for (const Case& c : cases) {
        VPdfCarrySource* sources[] = {&opened};
        VPdfCarryWriter writer(sources, 1);
        const VByteBuffer wide = VByteBuffer::FromBytes("\x00\xff", 2);
        VPdfPictureEdit edit;
        edit.action = c.action;
        edit.placed = c.placed;
        edit.nth = c.nth;
        for (int i = 0; i < 6; ++i) edit.matrix[i] = c.matrix[i];
        edit.name = "A";  // taken: the writer finds a free name
        edit.object = writer.AddSharedObject(VString("/Type /XObject /Subtype /Image /Width 2 /Height 1 "
                                                     "/ColorSpace /DeviceGray /BitsPerComponent 8"),
                                             &wide);
        VPdfCarryPage page;
        page.pictures = writer.AddPictureEdits(&edit, 1);
        ASSERT_GE(page.pictures, 0) << c.what;
        ASSERT_TRUE(writer.AddPage(page)) << c.what;
        VByteBuffer out;
        ASSERT_EQ(writer.WriteToBuffer(out, VPdfCarryOptions()), c.status) << c.what;
        if (c.status != VPdfCarryStatus::kOk) continue;
        std::string text;
        const std::vector<Placed> got = Pictures(out, &text);
        EXPECT_NE(text.find("Hello"), std::string::npos) << c.what;
        ASSERT_EQ(got.size(), c.pictures.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].x0, c.pictures[i].x0, 0.01) << c.what << " " << i;
            EXPECT_NEAR(got[i].y0, c.pictures[i].y0, 0.01) << c.what << " " << i;
            EXPECT_NEAR(got[i].x1, c.pictures[i].x1, 0.01) << c.what << " " << i;
            EXPECT_NEAR(got[i].y1, c.pictures[i].y1, 0.01) << c.what << " " << i;
            EXPECT_EQ(got[i].pixelWidth, c.pictures[i].pixelWidth) << c.what << " " << i;
        }
        if (vtest::HaveTool("qpdf")) {
            vtest::TempDir dir;
            const std::string path = dir.File("out.pdf");
            ASSERT_TRUE(
                vtest::WriteFile(path, std::string(reinterpret_cast<const char*>(out.Data()), out.Size())));
            const vtest::ToolResult check = vtest::RunTool({"qpdf", "--check", path});
            EXPECT_EQ(check.exitCode, 0) << c.what << "\n" << vtest::OutText(check) << check.err;
        }
    }
}

}  // namespace

// What an incremental save must leave alone: on a file with a text field, a check box, radio
// groups (one field, several widget kids with appearance streams), a file attachment, a note with
// its pop-up, an embedded file in the catalog's name tree and a three-level outline (made by
// make_keep_fixture.py), qpdf --json of the file before and after a save shows exactly the
// objects the edit touched as changed and nothing removed; poppler draws filled-in values like
// it draws the same values set by pikepdf.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "support/TestSupport.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace {

using pdftest::Bytes;
using pdftest::kScripts;

std::string Out(const vtest::ToolResult& r) { return std::string(r.out.begin(), r.out.end()); }

class PdfIncrementalKeep : public ::testing::Test {
protected:
    void SetUp() override {
        VTEST_REQUIRE_TOOL("qpdf");
        original_ = dir_.File("keep.pdf");
        const vtest::ToolResult made =
            vtest::RunTool({"/usr/bin/python3", kScripts + "make_keep_fixture.py", original_});
        if (made.exitCode != 0)
            GTEST_SKIP() << "fixture not made (python3-reportlab, python3-pikepdf): " << made.err;
        vtest::Bytes bytes;
        ASSERT_TRUE(vtest::ReadFile(original_, bytes));
        bytes_.assign(bytes.begin(), bytes.end());
        ASSERT_TRUE(
            doc_.LoadFromBuffer(reinterpret_cast<const uint8_t*>(bytes_.data()), int32_t(bytes_.size()), ""));
    }

    // The document saved incrementally to name; its path.
    std::string Save(const std::string& name) {
        const std::string saved = Bytes(doc_.SaveIncremental());
        EXPECT_FALSE(saved.empty());
        EXPECT_EQ(saved.compare(0, bytes_.size(), bytes_), 0) << "the original bytes are a prefix";
        const std::string path = dir_.File(name);
        EXPECT_TRUE(vtest::WriteFile(path, saved));
        const vtest::ToolResult check = vtest::RunTool({"qpdf", "--check", path});
        EXPECT_EQ(check.exitCode, 0) << Out(check) << check.err;
        EXPECT_EQ(Out(check).find("WARNING"), std::string::npos) << Out(check);
        return path;
    }

    // "changed N G R" / "removed …" / "added …" lines between the original and path.
    std::set<std::string> Diff(const std::string& path) {
        const vtest::ToolResult r =
            vtest::RunTool({"/usr/bin/python3", kScripts + "qpdf_object_diff.py", original_, path});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::set<std::string> lines;
        std::istringstream in(Out(r));
        for (std::string line; std::getline(in, line);) lines.insert(line);
        return lines;
    }

    // A query of the file's qpdf --json answered by python: the printed result.
    std::string Ask(const std::string& path, const std::string& expression) {
        const std::string program =
            "import json,subprocess,sys\n"
            "j=json.loads(subprocess.run(['qpdf','--json',sys.argv[1]],check=True,"
            "capture_output=True).stdout)\n"
            "o=j['qpdf'][1]\n"
            "def value(r): return o['obj:'+r]['value'] if isinstance(r,str) else r\n"
            "def annots(i): return len(value(value(j['pages'][i]['object']).get('/Annots',[])))\n"
            "def tree(e): return [[x['title'], tree(x['kids'])] for x in e]\n"
            "print(" +
            expression + ")\n";
        const vtest::ToolResult r = vtest::RunTool({"/usr/bin/python3", "-c", program, path});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return Out(r);
    }

    int32_t PageObject(int32_t k) { return doc_.GetPage(k)->sourceObjectNumber; }
    std::string Changed(int32_t number) { return "changed " + std::to_string(number) + " 0 R"; }

    vtest::TempDir dir_;
    std::string original_;
    std::string bytes_;
    VPdfFile doc_;
};

TEST_F(PdfIncrementalKeep, AddingAHighlightRewritesOnlyItsPage) {
    VPdfAnnotation highlight;
    highlight.x = 72;
    highlight.y = 100;
    ASSERT_TRUE(doc_.AddAnnotation(0, highlight));
    const std::string saved = Save("highlight.pdf");
    std::set<std::string> diff = Diff(saved);
    ASSERT_EQ(diff.count(Changed(PageObject(0))), 1u) << "page 1 lists the new annotation";
    diff.erase(Changed(PageObject(0)));
    ASSERT_EQ(diff.size(), 1u);
    EXPECT_EQ(diff.begin()->rfind("added ", 0), 0u) << *diff.begin();
    // The same in reader terms: every widget, the attachment, the pop-up, the name tree and the
    // nesting of the outline are still there.
    EXPECT_EQ(Ask(saved, "[annots(i) for i in range(len(j['pages']))], len(j['acroform']['fields']), "
                         "list(j['attachments']), tree(j['outlines'])"),
              Ask(original_, "[annots(i) + (i == 0) for i in range(len(j['pages']))], "
                             "len(j['acroform']['fields']), list(j['attachments']), tree(j['outlines'])"));
}

TEST_F(PdfIncrementalKeep, EditingANoteKeepsItsPopupAndAppearance) {
    VPdfAnnotation* note = nullptr;
    for (VPdfAnnotation& a : doc_.GetPage(0)->annotations) {
        if (a.id == "note-1") note = &a;
    }
    ASSERT_NE(note, nullptr);
    note->contents = "edited";
    const int32_t number = note->sourceObjectNumber;
    const std::string saved = Save("note.pdf");
    EXPECT_EQ(Diff(saved), std::set<std::string>{Changed(number)});
    EXPECT_EQ(Ask(saved, "sorted(j['qpdf'][1]['obj:" + std::to_string(number) + " 0 R']['value'])"),
              "['/Contents', '/NM', '/Popup', '/Rect', '/Subtype', '/T', '/Type']\n");

    // Deleting it takes it off its page, and nothing else goes.
    ASSERT_TRUE(doc_.DeleteAnnotation(0, "note-1"));
    EXPECT_EQ(Diff(Save("deleted.pdf")), std::set<std::string>{Changed(PageObject(0))});
}

TEST_F(PdfIncrementalKeep, DeletingAPageKeepsRadioKidsAndTheOutlineNesting) {
    ASSERT_TRUE(doc_.DeletePage(1));
    const std::string saved = Save("deleted-page.pdf");
    for (const std::string& line : Diff(saved))
        EXPECT_EQ(line.rfind("removed", 0), std::string::npos) << line;
    EXPECT_EQ(Ask(saved, "len(j['pages']), annots(0), tree(j['outlines'])"),
              Ask(original_, "1, annots(0), tree(j['outlines'])"));
}

TEST_F(PdfIncrementalKeep, FilledValuesAreDrawnByPoppler) {
    VTEST_REQUIRE_TOOL("pdftoppm");
    ASSERT_TRUE(doc_.SetFieldValue("name", "Grace"));
    ASSERT_TRUE(doc_.SetFieldValue("size", "large"));
    ASSERT_TRUE(doc_.SetFieldValue("agree", "Yes"));
    const std::string saved = Save("filled.pdf");
    const std::string reference = dir_.File("reference.pdf");
    ASSERT_EQ(vtest::RunTool({"/usr/bin/python3", kScripts + "make_keep_fixture.py", reference, "--filled"})
                  .exitCode,
              0);
    // The radio group's three kids stay three, each in its new state.
    EXPECT_EQ(Ask(saved, "[(f['fullname'], f['value']) for f in j['acroform']['fields']], "
                         "j['qpdf'][1]['trailer']['value'].get('/Root')"),
              Ask(reference, "[(f['fullname'], f['value']) for f in j['acroform']['fields']], "
                             "j['qpdf'][1]['trailer']['value'].get('/Root')"));
    auto render = [&](const std::string& path) {
        const vtest::ToolResult r = vtest::RunTool({"pdftoppm", "-r", "60", "-f", "1", "-l", "1", path});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return Out(r);
    };
    const std::string drawn = render(saved);
    EXPECT_FALSE(drawn.empty());
    const std::string before = render(original_);
    EXPECT_NE(drawn, before) << "the new values show";
    // The reference asks poppler to make every appearance (/NeedAppearances); the save brings
    // the text field's own: poppler reads the same value from both, and not the old one.
    const auto text = [](const std::string& path) {
        return Out(vtest::RunTool({"pdftotext", "-q", "-f", "1", "-l", "1", path, "-"}));
    };
    const std::string read = text(saved);
    EXPECT_NE(read.find("Grace"), std::string::npos) << read;
    EXPECT_EQ(read.find("Ada"), std::string::npos) << read;
    EXPECT_NE(text(reference).find("Grace"), std::string::npos);
}

}  // namespace

// The loader against reference tools on real files: pdfinfo (pages, crop size and rotation of each
// page, /Info strings, encryption), mutool (outline titles, levels and explicit targets), pikepdf
// (form fields) and qpdf --json (annotation subtypes per page), all gathered by one run of
// pdf_load_reference.py. Files: the R manuals (r-doc-pdf, without the 3,000-page refman.pdf,
// which the benchmark loads), every seventh LaTeX base document (texlive-latex-base-doc), every
// fourth file of the qpdf corpus, object-stream and linearised rewrites made by qpdf, and a form
// fixture made by reportlab. Damaged files of the qpdf corpus and cut or looped variants must load
// or fail without crashing.
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "support/TestSupport.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using pdftest::kScripts;

using vtest::Str;

// A folder that is missing or can't be opened gives an empty list, not a failure, so each test
// decides for itself whether to skip, fail or go on.
std::vector<std::string> PdfFilesIn(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            // The length test has to come first: for a short entry such as "." the unsigned
            // name.size() - 4 would wrap round and compare() would throw. "a.pdf" passes, a file
            // named just ".pdf" does not.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pdf") == 0)
                out.push_back(folder + "/" + name);
        }
        closedir(dir);
    }
    // readdir returns entries in no fixed order. Sorting keeps the files picked by EveryNth and by
    // files.front() the same from run to run.
    std::sort(out.begin(), out.end());
    return out;
}

using pdftest::EveryNth;

// True for the empty string too, so a value missing on one side is still compared with the other.
// Tabs, line feeds and bytes from 0x7F up make it false, whether char is signed or not.
bool IsAscii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// An absent key and a value that is not a string both read as "", so callers can't tell them from
// an empty string.
std::string JsonString(const VJsonValue* object, const char* key) {
    const VJsonValue* v = VJsonValue::Find(object, key);
    return v != nullptr && VJsonValue::Type(v) == VJsonValue::kString ? VJsonValue::String(v) : "";
}

// Our load of one file against the reference facts of that file.
void Compare(const VJsonValue* ref, const char* password, bool explicitTargets) {
    const std::string path = JsonString(ref, "path");
    SCOPED_TRACE(path);
    const VJsonValue* pagesValue = VJsonValue::Find(ref, "pages");
    if (pagesValue == nullptr) return;  // the reference could not read it either
    vtest::Bytes bytes;
    // A failed ASSERT returns from Compare only. CompareAll then goes on with the next file, and
    // the trace above names the file that failed.
    ASSERT_TRUE(vtest::ReadFile(path, bytes));
    VPdfFile doc;
    ASSERT_TRUE(doc.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), password));
    const int32_t pages = int32_t(VJsonValue::Number(pagesValue));
    ASSERT_EQ(doc.PageCount(), pages);
    EXPECT_EQ(doc.info.encrypted, VJsonValue::GetBool(ref, "encrypted", false));

    const VJsonValue* list = VJsonValue::Find(ref, "page_list");
    // Both bounds are needed: the page count was checked above, but the reference list may be
    // shorter than it, and pages past its end are not compared.
    for (int32_t i = 0; list != nullptr && i < pages && uint64_t(i) < VJsonValue::ItemCount(list); ++i) {
        const VJsonValue* page = VJsonValue::Item(list, uint64_t(i));
        const VPdfPage* ours = doc.GetPage(i);
        // The sides may differ by just over a hundredth of a unit. A key missing from the
        // reference reads as -1, so it shows up as a mismatch and does not pass unnoticed.
        EXPECT_NEAR(ours->width, VJsonValue::GetNumber(page, "width", -1), 0.011) << "page " << i;
        EXPECT_NEAR(ours->height, VJsonValue::GetNumber(page, "height", -1), 0.011) << "page " << i;
        EXPECT_EQ(ours->rotation, int32_t(VJsonValue::GetNumber(page, "rotation", -1))) << "page " << i;
    }

    const VJsonValue* info = VJsonValue::Find(ref, "info");
    // The map points into doc.info and copies nothing, so doc has to outlive it.
    const std::map<std::string, const VString*> texts = {{"Title", &doc.info.title},
                                                         {"Author", &doc.info.author},
                                                         {"Subject", &doc.info.subject},
                                                         {"Keywords", &doc.info.keywords},
                                                         {"Creator", &doc.info.creator},
                                                         {"Producer", &doc.info.producer},
                                                         {"CreationDate", &doc.info.creationDate},
                                                         {"ModDate", &doc.info.modDate}};
    for (const auto& [key, ours] : texts) {
        const std::string want = JsonString(info, key.c_str());
        // pdfinfo maps PDFDocEncoding bytes and trims the value; compare the plain ASCII ones.
        std::string got = Str(*ours);
        while (!got.empty() && (got.back() == ' ' || got.back() == '\n' || got.back() == '\r'))
            got.pop_back();
        while (!got.empty() && got.front() == ' ') got.erase(got.begin());
        // Both sides must be plain for the key to count. If we lose a title altogether, our empty
        // string still passes IsAscii and fails against a plain reference title.
        if (IsAscii(want) && IsAscii(got)) {
            EXPECT_EQ(got, want) << key;
        }
    }

    if (const VJsonValue* outline = VJsonValue::Find(ref, "outline")) {
        EXPECT_EQ(uint64_t(doc.outline.Count()), VJsonValue::ItemCount(outline));
        // Entries are matched by position, so one entry too many or too few shifts all that
        // follow. The count above is only an EXPECT, hence the bound on both lists here.
        for (int32_t i = 0; i < doc.outline.Count() && uint64_t(i) < VJsonValue::ItemCount(outline); ++i) {
            const VJsonValue* entry = VJsonValue::Item(outline, uint64_t(i));
            const std::string title = JsonString(entry, "title");
            // A title with a backslash or non-ASCII bytes is left out of the text comparison only;
            // the entry's level and target are still checked.
            if (IsAscii(title) && title.find('\\') == std::string::npos) {
                EXPECT_EQ(Str(doc.outline[i].title), title) << "outline " << i;
            }
            EXPECT_EQ(doc.outline[i].level, int32_t(VJsonValue::GetNumber(entry, "level", -1)))
                << "outline " << i;
            const int32_t target = int32_t(VJsonValue::GetNumber(entry, "page", -1));
            // Named destinations are not resolved: those entries go to the first page.
            if (explicitTargets || doc.outline[i].pageIndex != 0) {
                // Without explicitTargets a page index of 0 on our side passes whatever the
                // reference says: with reference page 5, our 0 is let through but our 4 fails.
                // With it, 0 has to match as well.
                EXPECT_EQ(doc.outline[i].pageIndex, target) << i;
            }
        }
    }

    if (const VJsonValue* fields = VJsonValue::Find(ref, "fields")) {
        // The check runs from the reference to our fields: each reference field must be found by
        // name, while extra fields on our side go unnoticed. The ASSERT below also ends the
        // comparison of this file's annotations.
        for (uint64_t i = 0; i < VJsonValue::ItemCount(fields); ++i) {
            const VJsonValue* field = VJsonValue::Item(fields, i);
            const std::string name = JsonString(field, "name");
            VString value;
            ASSERT_TRUE(doc.GetFieldValue(name.c_str(), value)) << name;
            const std::string want = JsonString(field, "value");
            if (IsAscii(want)) {
                EXPECT_EQ(Str(value), want) << name;
            }
            for (const VPdfFormField& ours : doc.formFields) {
                if (Str(ours.name) == name) {
                    EXPECT_EQ(Str(ours.fieldType), JsonString(field, "type")) << name;
                }
            }
        }
    }

    if (const VJsonValue* annotations = VJsonValue::Find(ref, "annotations")) {
        // The reference gives one list per page, an empty one included, so that index i means the
        // same page on both sides.
        ASSERT_EQ(VJsonValue::ItemCount(annotations), uint64_t(pages));
        for (int32_t i = 0; i < pages; ++i) {
            const VJsonValue* kinds = VJsonValue::Item(annotations, uint64_t(i));
            // Subtypes are counted, so the order of annotations on a page does not matter: two
            // links and a highlight give {Highlight: 2 entries' worth} no more than their numbers,
            // Highlight 1 and Link 2.
            std::map<std::string, int> want;
            for (uint64_t k = 0; k < VJsonValue::ItemCount(kinds); ++k) {
                const std::string kind = VJsonValue::String(VJsonValue::Item(kinds, k));
                int32_t type = 0;
                // Subtypes that VPdfAnnotTypeFromName does not accept are dropped from the
                // expected counts. Link is let in by name because links are counted from their own
                // list below.
                if (kind == "Link" || VPdfAnnotTypeFromName(kind.c_str(), &type)) ++want[kind];
            }
            std::map<std::string, int> got;
            for (const VPdfAnnotation& a : doc.GetPage(i)->annotations) ++got[Str(a.subtype)];
            // Links are kept apart from the other annotations. The entry is made only for a count
            // above zero, since "Link" with 0 would differ from a reference map that has no such
            // key.
            if (doc.GetPage(i)->links.Count() > 0) got["Link"] = doc.GetPage(i)->links.Count();
            EXPECT_EQ(got, want) << "page " << i;
        }
    }
}

// One run of the script serves the whole list, and its password applies to all of it, so files
// with different passwords need separate calls. Each result carries its own path, which Compare
// uses to open the file.
void CompareAll(const std::vector<std::string>& files, const char* password, bool explicitTargets) {
    std::vector<std::string> argv = {"/usr/bin/python3", kScripts + "pdf_load_reference.py"};
    if (password != nullptr) argv.insert(argv.end(), {"--password", password});
    argv.insert(argv.end(), files.begin(), files.end());
    const vtest::ToolResult result = vtest::RunTool(argv);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The tool's output is copied into a string because Parse is given a null-terminated text.
    const std::string text(result.out.begin(), result.out.end());
    VJsonValue root;
    VJsonValue::Init(&root);
    ASSERT_EQ(VJsonValue::Parse(&root, text.c_str()), 0);
    // The script has to report on each file, even one it could not read; such an entry has no
    // "pages" and Compare leaves it at once.
    ASSERT_EQ(VJsonValue::ItemCount(&root), files.size());
    for (uint64_t i = 0; i < VJsonValue::ItemCount(&root); ++i)
        Compare(VJsonValue::Item(&root, i), password, explicitTargets);
    // The items handed to Compare belong to root, so it is cleared only after the loop. A failed
    // ASSERT inside Compare does not keep control from getting here.
    VJsonValue::Clear(&root);
}

// The Python process starts only when the three command-line tools were found, and it exits with
// an error if either module can't be imported.
bool HaveReferenceTools() {
    return vtest::HaveTool("pdfinfo") && vtest::HaveTool("mutool") && vtest::HaveTool("qpdf") &&
           vtest::RunTool({"/usr/bin/python3", "-c", "import pikepdf, reportlab"}).exitCode == 0;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would end the helper and the test body would run on.
#define REQUIRE_REFERENCE_TOOLS()                                                                            \
    if (!HaveReferenceTools())                                                                               \
    GTEST_SKIP() << "reference tools pdfinfo, mutool, qpdf, python3-pikepdf or python3-reportlab missing"

TEST(PdfLoadReference, ManualsAndTheirRewrites) {
    REQUIRE_REFERENCE_TOOLS();
    std::vector<std::string> files;
    for (const std::string& f : PdfFilesIn("/usr/share/doc/r-doc-pdf/manual")) {
        if (f.find("refman") == std::string::npos) files.push_back(f);
    }
    for (const std::string& f : EveryNth(PdfFilesIn("/usr/share/doc/texlive-doc/latex/base"), 7))
        files.push_back(f);
    // Either package alone is enough; the test skips only when both folders gave nothing.
    if (files.empty()) GTEST_SKIP() << "r-doc-pdf and texlive-latex-base-doc are not installed";
    vtest::TempDir dir;
    const std::string source = files.front();
    const std::string objstm = dir.File("objstm.pdf");
    const std::string linear = dir.File("linear.pdf");
    // The first rewrite packs objects into object streams and the second orders the file for
    // linearised reading, so the same content is also loaded through these two layouts.
    ASSERT_EQ(vtest::RunTool({"qpdf", "--object-streams=generate", source, objstm}).exitCode, 0);
    ASSERT_EQ(vtest::RunTool({"qpdf", "--linearize", source, linear}).exitCode, 0);
    files.push_back(objstm);
    files.push_back(linear);
    CompareAll(files, nullptr, false);

    // Compare does not look at the linearized flag, so the rewrite is loaded once more to check
    // it.
    vtest::Bytes bytes;
    ASSERT_TRUE(vtest::ReadFile(linear, bytes));
    VPdfFile doc;
    ASSERT_TRUE(doc.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), nullptr));
    EXPECT_TRUE(doc.info.linearized);
}

TEST(PdfLoadReference, QpdfCorpus) {
    REQUIRE_REFERENCE_TOOLS();
    VTEST_REQUIRE_SHARED(folder, "corpus/pdf/qpdf");
    std::vector<std::string> good;
    for (const std::string& f : PdfFilesIn(folder)) {
        // Files named with "U=" need their user password (pdfinfo reads some of them anyway when
        // only their attachments are encrypted; the loader asks for the password first).
        if (f.find("/bad") == std::string::npos && f.find("U=") == std::string::npos) good.push_back(f);
    }
    // The damaged and password files are removed before every fourth file is taken, so they don't
    // use up places in the sample.
    CompareAll(EveryNth(good, 4), nullptr, false);
}

TEST(PdfLoadReference, EncryptedCorpusWithPasswords) {
    REQUIRE_REFERENCE_TOOLS();
    VTEST_REQUIRE_SHARED(folder, "corpus/pdf/qpdf");
    // "U=..." in a file name is its user password.
    std::map<std::string, std::vector<std::string>> byPassword;
    for (const std::string& f : PdfFilesIn(folder)) {
        const size_t at = f.find("U=");
        if (at == std::string::npos || f.find("attachment") != std::string::npos) continue;
        // The password runs from after "U=" to the next comma or dot: "x,U=view.pdf" gives "view".
        // The search can't fail, because each path ends in ".pdf", but a password holding a comma
        // or dot would be cut there.
        const size_t end = f.find_first_of(",.", at);
        byPassword[f.substr(at + 2, end - at - 2)].push_back(f);
    }
    if (byPassword.empty()) GTEST_SKIP() << "no encrypted files named with their password";
    for (const auto& [password, files] : byPassword) {
        CompareAll(files, password.c_str(), false);
        for (const std::string& f : files) {
            vtest::Bytes bytes;
            ASSERT_TRUE(vtest::ReadFile(f, bytes));
            VPdfFile doc;
            // A refused load still fills in info, which lets a caller tell a file that needs
            // another password from one that can't be read.
            EXPECT_FALSE(doc.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), "not the password")) << f;
            EXPECT_TRUE(doc.info.encrypted) << f;
            EXPECT_FALSE(doc.info.unlocked) << f;
        }
    }
}

TEST(PdfLoadReference, ReportlabFormsLinksAndOutline) {
    REQUIRE_REFERENCE_TOOLS();
    vtest::TempDir dir;
    const std::string file = dir.File("interactive.pdf");
    ASSERT_EQ(vtest::RunTool({"/usr/bin/python3", kScripts + "make_interactive_fixture.py", file}).exitCode,
              0);
    // The fixture is compared with explicitTargets set, so outline entries that lead to the first
    // page are checked too.
    CompareAll({file}, nullptr, true);

    vtest::Bytes bytes;
    ASSERT_TRUE(vtest::ReadFile(file, bytes));
    VPdfFile doc;
    ASSERT_TRUE(doc.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), nullptr));
    // The exact count guards the indexing below, which relies on the order of the links on the
    // page. Page indexes start at 0, so destPageIndex 2 is the third page.
    ASSERT_EQ(doc.GetPage(0)->links.Count(), 3);
    EXPECT_EQ(Str(doc.GetPage(0)->links[0].uri), "https://example.org/a?b=c");
    EXPECT_EQ(Str(doc.GetPage(0)->links[1].uriScheme), "javascript");
    EXPECT_EQ(doc.GetPage(0)->links[2].destPageIndex, 2);
    VPdfFormField city;
    for (const VPdfFormField& f : doc.formFields) {
        if (Str(f.name) == "city") city = f;
    }
    EXPECT_TRUE(city.readOnly);
}

TEST(PdfLoadReference, DamagedFilesNeverCrash) {
    VTEST_REQUIRE_SHARED(folder, "corpus/pdf/qpdf");
    std::vector<std::string> files;
    for (const std::string& f : PdfFilesIn(folder)) {
        if (f.find("/bad") != std::string::npos || f.find("loop") != std::string::npos) files.push_back(f);
    }
    // Without this, a corpus folder holding no damaged files would let the test pass having loaded
    // nothing.
    ASSERT_FALSE(files.empty());
    // A single file may fail to load; only the total is judged, at three quarters or more. With 20
    // files, 15 must load, since 15 * 4 = 60 = 20 * 3.
    int loaded = 0;
    for (const std::string& f : files) {
        vtest::Bytes bytes;
        ASSERT_TRUE(vtest::ReadFile(f, bytes));
        VPdfFile doc;
        if (doc.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), nullptr)) ++loaded;
        // Checked for refused files as well: the count in info and the page list must agree
        // whatever the load returned.
        EXPECT_EQ(doc.info.pageCount, doc.PageCount()) << f;
        // Cut-off copies: every eighth of the file.
        for (size_t cut = bytes.size() / 8; cut < bytes.size(); cut += bytes.size() / 8 + 1) {
            // For a file of 800 bytes the cuts fall at 100, 201, 302 and so on up to 706, seven
            // copies in all. The + 1 in the step keeps the loop moving for files under 8 bytes. A
            // copy may be refused, but one that loads must have a page.
            VPdfFile part;
            if (part.LoadFromBuffer(bytes.data(), int32_t(cut), nullptr)) {
                EXPECT_GE(part.PageCount(), 1);
            }
        }
    }
    // The scan finds the pages of most damaged files.
    EXPECT_GE(loaded * 4, int(files.size()) * 3);
}

}  // namespace

// The test sources are compiled in batches: their macros end with them.
#undef REQUIRE_REFERENCE_TOOLS

// A form made elsewhere (qpdf's appearances-1.pdf): the choice fields' options (ISO 32000-1
// §12.7.4.4), the radio groups' flags and the names of their buttons' "on" states, one per
// widget in order (§12.7.4.2.3), and a check box's own state name.
TEST(PdfLoadReference, FormChoicesAndButtonStates) {
    VTEST_REQUIRE_SHARED(folder, "corpus/pdf/qpdf");
    vtest::Bytes bytes;
    if (!vtest::ReadFile(folder + "/appearances-1.pdf", bytes))
        GTEST_SKIP() << "appearances-1.pdf is missing";
    VPdfFile doc;
    ASSERT_TRUE(doc.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), nullptr));
    std::map<std::string, VPdfFormField> fields;
    // Fields are copied under their full name; if two shared a name, the later one would stay.
    for (const VPdfFormField& f : doc.formFields) fields[Str(f.name)] = f;
    // ISO 32000-1 numbers flag bits from 1, so 1 << 17 is bit 18 (Combo), 1 << 18 is Edit, 1 << 14
    // NoToggleToOff and 1 << 15 Radio. Options and on states are joined by line feeds. The check
    // box is off, so its value "Off" is not among its on states.
    const struct {
        const char* name;
        int32_t flags;
        const char* options;
        const char* onStates;
        const char* value;
    } cases[] = {
        {"drop1", 1 << 17, "nine\nten\nelephant\ntwelve", "", "elephant"},
        {"combodrop1", (1 << 17) | (1 << 18), "alpha\nbeta\ngamma\ndelta", "", "delta"},
        {"r1", (1 << 14) | (1 << 15), "", "1\n2\n3", "2"},
        {"checkbox1", 0, "", "Yes", "Off"},
        {"text", 0, "", "", "abc"},
    };
    for (const auto& c : cases) {
        // Checked before the lookup, as operator[] would add an empty field for a missing name and
        // the comparisons below would report that instead.
        ASSERT_EQ(fields.count(c.name), 1u) << c.name;
        const VPdfFormField& f = fields[c.name];
        EXPECT_EQ(f.flags, c.flags) << c.name;
        EXPECT_EQ(Str(f.options), c.options) << c.name;
        EXPECT_EQ(Str(f.onStates), c.onStates) << c.name;
        EXPECT_EQ(Str(f.value), c.value) << c.name;
    }
}

// A file that encrypts only its attachments (/EFF, strings and streams under the Identity crypt
// filter): its pages open without the password, as pdftotext reads them; with the password it
// is unlocked as well. A file whose streams are encrypted still asks.
TEST(PdfLoadReference, OnlyAttachmentsEncryptedOpensWithoutPassword) {
    VTEST_REQUIRE_SHARED(folder, "corpus/pdf/qpdf");
    vtest::Bytes bytes;
    if (!vtest::ReadFile(folder + "/enc-XI-R6,V5,U=attachment,encrypted-attachments.pdf", bytes))
        GTEST_SKIP() << "enc-XI-R6,V5,U=attachment,encrypted-attachments.pdf is missing";
    VPdfFile doc;
    ASSERT_TRUE(doc.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), nullptr));
    EXPECT_TRUE(doc.info.encrypted);
    EXPECT_FALSE(doc.info.unlocked);
    // An ASSERT, because the text of page index 29, the last of the 30, is read below.
    ASSERT_EQ(doc.PageCount(), 30);
    EXPECT_EQ(Str(doc.GetPageText(0)), "Potato 0");
    VPdfFile unlocked;
    ASSERT_TRUE(unlocked.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), "attachment"));
    EXPECT_TRUE(unlocked.info.unlocked);
    // The password must change only the unlocked state here: the last page reads the same with it
    // and without it.
    EXPECT_EQ(Str(unlocked.GetPageText(29)), Str(doc.GetPageText(29)));

    // A plain return, not a skip, because the checks above have already run and should count.
    if (!vtest::ReadFile(folder + "/enc-XI-R6,V5,U=view,attachments,cleartext-metadata.pdf", bytes)) return;
    VPdfFile locked;
    EXPECT_FALSE(locked.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), nullptr));
}

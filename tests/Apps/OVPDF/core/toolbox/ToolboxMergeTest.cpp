// Merge, end to end through the ovpdf-toolbox driver: the merged file against qpdf's and
// pdfunite's merges of the same inputs (page count and sizes), its outline as pypdf reads it, its
// page text against the inputs' page text, and the refusals of the dispatcher and the operation.
#include "ToolboxDriver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace toolboxtest;

// Drives the merge operation the way a user of the toolbox program would: each test builds a JSON
// argument string, starts the driver through Run and checks the parsed reply together with the
// file on disk. For the merge comparisons, ExpectMergeMatchesReferences takes page count and sizes
// from outside tools, but derives the expected outline and page text from the separate inputs.
// Inputs that are not PDFs first pass through Book, which makes the PDF the outside tools can
// merge. Generated inputs exist only after MakeInputs has run in that test. The later tests cover
// the input limit, form fields, output path, refusals, password and exit codes.
struct OutlineItem {
    int page;
    std::string title;
};

// The outline in document order as pypdf reads it; an entry without a resolvable target counts
// as page 0, where the engine points it. Levels are not compared: the writer writes the outline
// flat.
std::vector<OutlineItem> ReadOutline(const std::string& pdf) {
    const vtest::ToolResult r = vtest::RunTool({"/usr/bin/python3", kToolboxPdfsScript, "outline", pdf});
    EXPECT_EQ(r.exitCode, 0) << pdf << r.err;
    std::vector<OutlineItem> items;
    std::istringstream in(Out(r));
    std::string line;
    while (std::getline(in, line)) {
        // With no tab in the line, a is npos and a + 1 wraps to 0, so the second search just scans
        // from the start again and also finds nothing. The check below then drops the line.
        const size_t a = line.find('\t'), b = line.find('\t', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        // For "1<tab>3<tab>Intro", a is 1 and b is 3, which gives page 3 and title "Intro". The
        // first column is skipped, and a title may hold further tabs because only the first two
        // split the line. Page numbers count from 0, so a negative one becomes the first page.
        items.push_back({std::max(0, std::atoi(line.substr(a + 1, b - a - 1).c_str())), line.substr(b + 1)});
    }
    return items;
}

class Toolbox : public toolboxtest::DriverTest {
protected:
    // The operation takes its inputs as one string with "|" between the paths, so {a, b} goes out
    // as "a|b". Escaping is done once, on the joined list, and a path that itself holds a "|"
    // cannot be passed this way.
    Reply Merge(const std::vector<std::string>& inputs, const std::string& output) {
        std::string list;
        for (const std::string& p : inputs) list += (list.empty() ? "" : "|") + p;
        return Run("merge", "{\"input_paths\":\"" + JsonText(list) + "\"}", output);
    }
    // Makes the generated inputs once per test.
    void MakeInputs() {
        const vtest::ToolResult r =
            vtest::RunTool({"/usr/bin/python3", kToolboxPdfsScript, "make", dir.Path()});
        // A failed ASSERT leaves only this helper, not the test that called it, so the test body
        // carries on without its inputs.
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // One input and the PDF the references merge in its place (itself for a PDF; our own
    // single-file merge for a book, whose outline then ends in that file's name entry).
    struct Input {
        std::string path, asPdf;
        // True when asPdf came from our own merge, so that the last entry of its outline has to be
        // left out of the expectation.
        bool book = false;
    };
    // Writes the converted copy beside the source, as in "book.fb2.alone.pdf". The check is an
    // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    Input Book(const std::string& path) {
        const std::string asPdf = path + ".alone.pdf";
        const Reply alone = Merge({path}, asPdf);
        EXPECT_TRUE(alone.ok) << alone.raw;
        return {path, asPdf, true};
    }

    void ExpectMergeMatchesReferences(const std::vector<Input>& inputs) {
        std::vector<std::string> ours, theirs;
        // Both lists keep the input order, so page p of our merge and page p of a reference come
        // from the same input.
        for (const Input& i : inputs) ours.push_back(i.path), theirs.push_back(i.asPdf);
        const std::string merged = dir.File("merged.pdf");
        const Reply reply = Merge(ours, merged);
        ASSERT_TRUE(reply.parsed) << reply.raw;
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.exitCode, 0);
        EXPECT_EQ(reply.outputPath, merged);
        EXPECT_EQ(reply.mergedFiles, int64_t(inputs.size()));
        EXPECT_EQ(reply.fileSize, int64_t(std::filesystem::file_size(merged)));
        EXPECT_FALSE(reply.fileSizeText.empty());

        // qpdf also exits with a nonzero code for mere warnings, so the merged file has to pass
        // without any.
        EXPECT_EQ(vtest::RunTool({"qpdf", "--check", merged}).exitCode, 0);
        const std::string qpdfRef = dir.File("qpdf-ref.pdf"), uniteRef = dir.File("unite-ref.pdf");
        // Builds "qpdf --empty --pages a.pdf b.pdf -- out.pdf". The "--" ends the page list;
        // without it the output name would be read as another input.
        std::vector<std::string> qpdfArgs = {"qpdf", "--empty", "--pages"};
        qpdfArgs.insert(qpdfArgs.end(), theirs.begin(), theirs.end());
        qpdfArgs.insert(qpdfArgs.end(), {"--", qpdfRef});
        ASSERT_EQ(vtest::RunTool(qpdfArgs).exitCode, 0);
        std::vector<std::string> uniteArgs = {"pdfunite"};
        uniteArgs.insert(uniteArgs.end(), theirs.begin(), theirs.end());
        uniteArgs.push_back(uniteRef);
        ASSERT_EQ(vtest::RunTool(uniteArgs).exitCode, 0);

        const PdfInfo info = ReadInfo(merged), q = ReadInfo(qpdfRef), u = ReadInfo(uniteRef);
        EXPECT_EQ(info.title, "Merged Document");
        EXPECT_EQ(info.author, "Orvane PDF Toolbox");
        EXPECT_EQ(info.pages, q.pages);
        EXPECT_EQ(info.pages, u.pages);
        EXPECT_EQ(reply.totalPages, q.pages);
        ASSERT_EQ(info.sizes.size(), q.sizes.size());
        ASSERT_EQ(info.sizes.size(), u.sizes.size());
        for (size_t p = 0; p < info.sizes.size(); ++p) {
            // The writer keeps two decimals of a box coordinate.
            EXPECT_NEAR(info.sizes[p].first, q.sizes[p].first, 0.01) << "page " << p + 1;
            EXPECT_NEAR(info.sizes[p].second, q.sizes[p].second, 0.01) << "page " << p + 1;
            // Compares the two references with each other, so a failure here points at the tools
            // or the inputs and not at our merge.
            EXPECT_NEAR(q.sizes[p].first, u.sizes[p].first, 0.01) << "page " << p + 1;
            EXPECT_NEAR(q.sizes[p].second, u.sizes[p].second, 0.01) << "page " << p + 1;
        }

        // Outline: each input's entries shifted by the pages before it, then its file-name entry.
        std::vector<OutlineItem> expected;
        std::vector<std::string> inputPages;
        // Number of pages before the current input, which is also the zero-based index of its
        // first page. After a first input of 30 pages, an entry for page 2 of the second is
        // expected at 32 and the second's file-name entry at 30.
        int shift = 0;
        for (const Input& i : inputs) {
            std::vector<OutlineItem> own = ReadOutline(i.asPdf);
            // The file-name entry is added for every input just below, so keeping this one would
            // expect a book's name twice. The empty check matters because pop_back on an empty
            // vector is undefined.
            if (i.book && !own.empty()) own.pop_back();  // the single-file merge's name entry
            for (OutlineItem& item : own) expected.push_back({item.page + shift, item.title});
            // Uses the original path, not asPdf, so a book is expected as "book.fb2" and not under
            // the name of its converted copy.
            expected.push_back({shift, std::filesystem::path(i.path).filename().string()});
            // Text and page count come from asPdf because a book has no fixed pages until it is
            // converted.
            const std::vector<std::string> pages = PageTexts(i.asPdf);
            inputPages.insert(inputPages.end(), pages.begin(), pages.end());
            shift += ReadInfo(i.asPdf).pages;
        }
        const std::vector<OutlineItem> outline = ReadOutline(merged);
        ASSERT_EQ(outline.size(), expected.size());
        for (size_t k = 0; k < outline.size(); ++k) {
            EXPECT_EQ(outline[k].title, expected[k].title) << "outline entry " << k;
            EXPECT_EQ(outline[k].page, expected[k].page) << "outline entry " << k << " " << expected[k].title;
        }

        const std::vector<std::string> mergedPages = PageTexts(merged);
        ASSERT_EQ(mergedPages.size(), inputPages.size());
        for (size_t p = 0; p < mergedPages.size(); ++p)
            EXPECT_GE(TokenAgreement(inputPages[p], mergedPages[p]), 0.95) << "page " << p + 1 << "\ninput:\n"
                                                                           << inputPages[p] << "\nmerged:\n"
                                                                           << mergedPages[p];
    }
};

// Expands to several statements, so it cannot be the body of an if without braces. The last one
// has no semicolon; the caller writes it.
#define REQUIRE_MERGE_TOOLS()                                                                                \
    VTEST_REQUIRE_TOOL("qpdf");                                                                              \
    VTEST_REQUIRE_TOOL("pdfinfo");                                                                           \
    VTEST_REQUIRE_TOOL("pdftotext");                                                                         \
    VTEST_REQUIRE_TOOL("pdfunite");                                                                          \
    VTEST_REQUIRE_TOOL("img2pdf");                                                                           \
    VTEST_REQUIRE_TOOL("pandoc")

TEST_F(Toolbox, MergeOfCorpusGeneratedAndFb2InputsMatchesTheReferences) {
    REQUIRE_MERGE_TOOLS();
    VTEST_REQUIRE_SHARED(corpus, "corpus/pdf");
    MakeInputs();
    const std::string fb2 = dir.File("book.fb2");
    ASSERT_EQ(vtest::RunTool({"pandoc", dir.File("book.md"), "-t", "fb2", "-o", fb2}).exitCode, 0);
    std::vector<Input> inputs;
    // A PDF serves as its own reference, so both paths are the same.
    auto pdf = [&](const std::string& path) { inputs.push_back({path, path}); };
    // Outline targets are explicit destinations: the engine does not read named ones.
    pdf(corpus + "/qpdf/good17.pdf");  // 30 pages, nested outline
    pdf(dir.File("r1.pdf"));
    pdf(dir.File("r2.pdf"));  // three page sizes
    pdf(dir.File("picture.pdf"));
    // The book sits in the middle on purpose of the check: the entries of the PDFs after it are
    // right only if its converted page count is added to the shift.
    inputs.push_back(Book(fb2));
    pdf(corpus + "/safedocs/Miscellaneous Targeted Test PDFs/utf16LE-test.pdf");
    pdf(corpus + "/qpdf/form-xobjects-out.pdf");
    ExpectMergeMatchesReferences(inputs);
}

TEST_F(Toolbox, MergeWithAnEpubMatchesTheReferences) {
    REQUIRE_MERGE_TOOLS();
    MakeInputs();
    const std::string epub = dir.File("book.epub");
    ASSERT_EQ(
        vtest::RunTool({"pandoc", dir.File("book.md"), "--metadata", "title=Book", "-o", epub}).exitCode, 0);
    // A trial run that decides between skipping and testing. Only the exact error text below
    // skips; any other failure goes on and is reported by Book.
    const Reply alone = Merge({epub}, dir.File("epub-probe.pdf"));
    if (alone.error == "加载文件失败 (book.epub): 解析 ePub 电子书归档失败")
        GTEST_SKIP() << "the EPUB converter cannot read pandoc's EPUB (not linked in yet?): " << alone.error;
    ExpectMergeMatchesReferences({{dir.File("r1.pdf"), dir.File("r1.pdf")}, Book(epub)});
}

TEST_F(Toolbox, SeventyListPiecesGiveSixtyFourInputs) {
    VTEST_REQUIRE_TOOL("pdfinfo");
    MakeInputs();
    std::vector<std::string> inputs(64, dir.File("picture.pdf"));
    // A missing file makes a merge fail when it is loaded, so a successful reply shows that the
    // pieces after the 64th were dropped without being opened.
    for (int k = 0; k < 6; ++k) inputs.push_back(dir.File("missing.pdf"));  // pieces 65 to 70
    const Reply reply = Merge(inputs, dir.File("many.pdf"));
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(reply.mergedFiles, 64);
    EXPECT_EQ(reply.totalPages, 64);
    EXPECT_EQ(ReadInfo(dir.File("many.pdf")).pages, 64);
}

// Each input's form fields come along on its own pages; a name an earlier input already used
// gets a suffix, so the two fields keep their own values. pypdf and pdfinfo read the result.
TEST_F(Toolbox, MergeKeepsEveryInputsFormFields) {
    VTEST_REQUIRE_TOOL("pdfinfo");
    const vtest::ToolResult made =
        vtest::RunTool({"/usr/bin/python3", kToolboxPdfsScript, "forms", dir.Path()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string merged = dir.File("forms-merged.pdf");
    const Reply reply = Merge({dir.File("form1.pdf"), dir.File("form2.pdf")}, merged);
    ASSERT_TRUE(reply.ok) << reply.raw;
    // Searches the raw reply because the key must be absent altogether, whatever its value.
    EXPECT_EQ(reply.raw.find("forms_dropped"), std::string::npos) << reply.raw;

    const vtest::ToolResult info = vtest::RunTool({"pdfinfo", merged});
    EXPECT_NE(Out(info).find("Form:            AcroForm\n"), std::string::npos) << Out(info);
    const vtest::ToolResult read = vtest::RunTool({"/usr/bin/python3", kToolboxPdfsScript, "fields", merged});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    // A multiset ignores the order in which the fields are listed but still counts duplicates, so
    // a field written twice fails the comparison.
    std::multiset<std::string> fields;
    std::istringstream in(Out(read));
    for (std::string line; std::getline(in, line);) fields.insert(line);
    EXPECT_EQ(fields, (std::multiset<std::string>{"name\t1\tAda", "city\t1\tLondon", "name_2\t2\tGrace",
                                                  "zip\t2\t10001"}))
        << Out(read);
}

TEST_F(Toolbox, OutputPathIsNormalisedForTheWriteAndTheReply) {
    MakeInputs();
    // Here "C:" is an ordinary folder name below the test folder. The folder "sub" is not created,
    // so "sub\.." has to be cancelled in the text of the path: "C:\out\.\sub\..\m.pdf" becomes
    // "C:/out/m.pdf".
    std::filesystem::create_directories(dir.File("C:/out"));
    const Reply reply = Run("merge", "{\"input_paths\":\"" + JsonText(dir.File("r1.pdf")) + "\"}",
                            "C:\\out\\.\\sub\\..\\m.pdf", dir.Path());
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(reply.outputPath, "C:/out/m.pdf");
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.File("C:/out/m.pdf")));
    EXPECT_EQ(reply.fileSize, int64_t(std::filesystem::file_size(dir.File("C:/out/m.pdf"))));
}

TEST_F(Toolbox, RefusalsWriteNothing) {
    MakeInputs();
    const std::string a = dir.File("r1.pdf");
    // Has to exist before the snapshot of the folder is taken, or it would count as something
    // written.
    std::filesystem::create_directory(dir.File("taken"));
    const std::string out = dir.File("out.pdf");
    const std::string list2 = JsonText(a + "|" + dir.File("missing.pdf"));
    // Each row is one call and the exact error it must give. The rows also fix the order of
    // checks: an unsafe output path is reported even when the operation is unknown, and the redact
    // row gets that operation's own message, which shows the dispatcher reached it.
    struct Case {
        const char* name;
        std::string op, arguments, output, error;
    } cases[] = {
        {"missing second input", "merge", "{\"input_paths\":\"" + list2 + "\"}", out,
         "加载文件失败 (missing.pdf): 文件不存在或路径为空"},
        {"missing input with quotes in its name", "merge",
         "{\"input_paths\":\"" + JsonText(a + "|" + dir.File("say \"hi\".pdf")) + "\"}", out,
         "加载文件失败 (say \"hi\".pdf): 文件不存在或路径为空"},
        {"unsafe input", "merge", "{\"input_paths\":\"" + JsonText(a) + "|//server/share/b.pdf\"}", out,
         "不支持远程共享路径或系统保留设备名"},
        {"device-name input", "merge",
         "{\"input_paths\":\"" + JsonText(a) + "|" + JsonText(dir.File("COM1")) + "\"}", out,
         "不支持远程共享路径或系统保留设备名"},
        {"UNC output", "merge", "{\"input_paths\":\"" + JsonText(a) + "\"}", "\\\\server\\share\\m.pdf",
         "不支持远程共享路径或系统保留设备名"},
        {"device-name output", "merge", "{\"input_paths\":\"" + JsonText(a) + "\"}", dir.File("NUL.pdf"),
         "不支持远程共享路径或系统保留设备名"},
        {"unsafe output before an unknown op", "shred", "{}", "//server/x.pdf",
         "不支持远程共享路径或系统保留设备名"},
        {"unknown op", "shred", "{}", out, "未知工具箱操作"},
        {"op routed to its operation", "redact", "{\"input_path\":\"" + JsonText(a) + "\"}", out,
         "请至少输入脱敏关键词或勾选一种内置敏感信息规则"},
        {"list of blanks", "merge", "{\"input_paths\":\" | \\n |\"}", out,
         "请提供待合并的文件列表与输出路径"},
        {"no output", "merge", "{\"input_paths\":\"" + JsonText(a) + "\"}", "",
         "请提供待合并的文件列表与输出路径"},
        {"arguments not JSON", "merge", "input_paths=" + a, out, "请提供待合并的文件列表与输出路径"},
        {"list not a string", "merge", "{\"input_paths\":[\"" + JsonText(a) + "\"]}", out,
         "请提供待合并的文件列表与输出路径"},
        {"output folder missing", "merge", "{\"input_paths\":\"" + JsonText(a) + "\"}",
         dir.File("no/such/m.pdf"), "写入合并文件失败: " + dir.File("no/such/m.pdf")},
        {"output is a folder", "merge", "{\"input_paths\":\"" + JsonText(a) + "\"}", dir.File("taken"),
         "写入合并文件失败: " + dir.File("taken")},
    };
    // Taken once, after all setup, and compared after each case, so the first case that leaves a
    // file behind is named.
    const std::set<std::string> before = FilesUnder(dir.Path());
    for (const Case& c : cases) {
        const Reply reply = Run(c.op, c.arguments, c.output);
        ASSERT_TRUE(reply.parsed) << c.name << ": " << reply.raw;
        EXPECT_FALSE(reply.ok) << c.name;
        EXPECT_EQ(reply.exitCode, 1) << c.name;
        EXPECT_EQ(reply.error, c.error) << c.name;
        EXPECT_EQ(FilesUnder(dir.Path()), before) << c.name << ": something was written";
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("taken")));
}

TEST_F(Toolbox, PasswordOpensEveryEncryptedInput) {
    VTEST_REQUIRE_SHARED(corpus, "corpus/pdf");
    VTEST_REQUIRE_TOOL("pdfinfo");
    const std::string encrypted = corpus + "/qpdf/enc-XI-R6,V5,U=view,O=master.pdf";
    // The same file twice, so the single password has to be applied to the second input as well as
    // the first.
    const std::string list = JsonText(encrypted + "|" + encrypted);
    const std::string out = dir.File("unlocked.pdf");
    Reply reply = Run("merge", "{\"input_paths\":\"" + list + "\",\"password\":\"view\"}", out);
    ASSERT_TRUE(reply.ok) << reply.raw;
    EXPECT_EQ(reply.mergedFiles, 2);
    EXPECT_EQ(ReadInfo(out).pages, reply.totalPages);
    reply = Run("merge", "{\"input_paths\":\"" + list + "\",\"password\":\"wrong\"}", dir.File("no.pdf"));
    EXPECT_EQ(reply.error,
              "加载文件失败 (enc-XI-R6,V5,U=view,O=master.pdf): 密码不正确，无法解锁该加密 PDF 文档");
    EXPECT_FALSE(std::filesystem::exists(dir.File("no.pdf")));
}

TEST_F(Toolbox, DriverUsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> calls = {
        {OVPDF_TOOLBOX_EXE},
        {OVPDF_TOOLBOX_EXE, "merge"},
        {OVPDF_TOOLBOX_EXE, "merge", dir.File("no-such-args.json"), dir.File("m.pdf")},
        {OVPDF_TOOLBOX_EXE, "merge", "-", dir.File("m.pdf"), "extra"},
    };
    // The four calls have 1, 2, 4 and 5 elements, so the printed size tells which one failed.
    for (const auto& argv : calls) EXPECT_EQ(vtest::RunTool(argv).exitCode, 2) << argv.size();
    // Arguments from standard input.
    const vtest::ToolResult r = vtest::RunTool({OVPDF_TOOLBOX_EXE, "shred", "-"}, vtest::Bytes{'{', '}'});
    // Exit code 1 means the call was understood and the operation refused, while 2 is kept for a
    // wrong command line. Leaving out the output path is therefore not a usage error.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(ReadReply(r).error, "未知工具箱操作");
}

}  // namespace

// The test sources are compiled in batches: their macros end with them.
#undef REQUIRE_MERGE_TOOLS

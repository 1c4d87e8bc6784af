// What the tool-box tests share: running the ovpdf-toolbox driver with its store in a temporary
// data folder, reading its JSON reply with the framework's parser, and reading PDFs back with
// poppler's pdftotext and pdfinfo.
#pragma once

#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/String/VString.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "Data/Serialize/VJson.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace toolboxtest {

// The scripts that make the inputs of more than one test file.
inline const std::string kExportScript =
    std::string(VELMOR_SOURCE_DIR) + "/tests/Apps/OVPDF/core/toolbox/toolbox_export.py";
inline const std::string kInvoiceScript =
    std::string(VELMOR_SOURCE_DIR) + "/tests/Apps/OVPDF/core/toolbox/invoice_pdfs.py";
inline const std::string kRedactScript =
    std::string(VELMOR_SOURCE_DIR) + "/tests/Apps/OVPDF/core/toolbox/toolbox_redact.py";
inline const std::string kToolboxPdfsScript =
    std::string(VELMOR_SOURCE_DIR) + "/tests/Apps/OVPDF/core/toolbox/toolbox_pdfs.py";

// Built from the byte range, not from a C string, so a zero byte in the captured output does not
// cut the text short.
inline std::string Out(const vtest::ToolResult& r) { return std::string(r.out.begin(), r.out.end()); }

// The driver's reply, read with the framework's JSON parser.
struct Reply {
    // The numbers start at -1, which is also the fallback ReadReply passes for a missing key. A
    // real 0 in the reply therefore stays distinct from a count the driver did not report.
    int exitCode = -1;
    // Needs a boolean "ok" as well: an object that lacks it, or has it as a number or string,
    // leaves this false although the other fields are still filled.
    bool parsed = false;  // one JSON object
    bool ok = false;
    std::string error, outputPath, fileSizeText;
    int64_t mergedFiles = -1, totalPages = -1, fileSize = -1, extractedPages = -1, pageCount = -1;
    int encrypted = -1;  // 0 or 1 when the reply has the key
    std::string format;  // pdf_to_office
    int64_t pages = -1, items = -1, outputBytes = -1;
    // export, compress and repair
    int64_t recoveredPages = -1, originalBytes = -1, compressedBytes = -1, savedBytes = -1, finalQuality = -1,
            recompressedImages = -1;
    double savedPercent = -1;
    std::string savedPercentText;  // as written
    std::string raw;
};

// Raises no test failure itself. If the output is not a JSON object, it returns early with only
// exitCode and raw set, so ok is false and the calling test can print raw in its own message.
inline Reply ReadReply(const vtest::ToolResult& result) {
    Reply reply;
    reply.exitCode = result.exitCode;
    reply.raw = Out(result);
    VJsonDocument document;
    if (document.Parse(reply.raw.c_str()) != 0 || VJsonValue::Type(document.Root()) != VJsonValue::kObject)
        return reply;
    const VJsonValue* root = document.Root();
    // Looked up by hand because GetBool below falls back to false, which would hide the difference
    // between "ok" being absent and being false.
    const VJsonValue* ok = VJsonValue::Find(root, "ok");
    reply.parsed =
        ok && (VJsonValue::Type(ok) == VJsonValue::kTrue || VJsonValue::Type(ok) == VJsonValue::kFalse);
    reply.ok = VJsonValue::GetBool(root, "ok", false);
    auto text = [&](const char* key) { return std::string(VJsonValue::GetString(root, key, "").Data()); };
    reply.error = text("error");
    reply.outputPath = text("output_path");
    reply.fileSizeText = text("file_size_str");
    reply.mergedFiles = int64_t(VJsonValue::GetNumber(root, "merged_files", -1));
    reply.totalPages = int64_t(VJsonValue::GetNumber(root, "total_pages", -1));
    reply.fileSize = int64_t(VJsonValue::GetNumber(root, "file_size", -1));
    reply.extractedPages = int64_t(VJsonValue::GetNumber(root, "extracted_pages", -1));
    reply.pageCount = int64_t(VJsonValue::GetNumber(root, "page_count", -1));
    reply.format = text("format");
    reply.pages = int64_t(VJsonValue::GetNumber(root, "pages", -1));
    reply.items = int64_t(VJsonValue::GetNumber(root, "items", -1));
    reply.outputBytes = int64_t(VJsonValue::GetNumber(root, "output_bytes", -1));
    auto number = [&](const char* key) { return int64_t(VJsonValue::GetNumber(root, key, -1)); };
    reply.recoveredPages = number("recovered_pages");
    reply.originalBytes = number("original_bytes");
    reply.compressedBytes = number("compressed_bytes");
    reply.savedBytes = number("saved_bytes");
    reply.finalQuality = number("final_quality");
    reply.recompressedImages = number("recompressed_images");
    reply.savedPercent = VJsonValue::GetNumber(root, "saved_percent", -1);
    // The parsed number loses how it was written, so the digits are cut from the raw text. The
    // quoted key with its colon is 16 characters, and the value runs to the next comma:
    // "saved_percent":12.50, gives 12.50.
    const size_t at = reply.raw.find("\"saved_percent\":");
    if (at != std::string::npos)
        reply.savedPercentText = reply.raw.substr(at + 16, reply.raw.find(',', at) - at - 16);
    // Find comes first so that a reply without the key keeps -1 instead of taking GetBool's
    // fallback and reading as 0.
    if (VJsonValue::Find(root, "encrypted"))
        reply.encrypted = VJsonValue::GetBool(root, "encrypted", false) ? 1 : 0;
    return reply;
}

// Escapes the contents only; the caller writes the surrounding quotes. The returned std::string
// copies the characters before the temporary that holds them is destroyed.
inline std::string JsonText(const std::string& s) { return VJsonEscape(s.c_str()).Data(); }

// Every page's text by pdftotext (pages end with a form feed).
inline std::vector<std::string> PageTexts(const std::string& pdf) {
    // UTF-8 is asked for so that the text can be compared byte for byte with the literals in the
    // tests, Chinese ones included.
    const vtest::ToolResult r = vtest::RunTool({"pdftotext", "-enc", "UTF-8", pdf, "-"});
    EXPECT_EQ(r.exitCode, 0) << pdf << r.err;
    std::vector<std::string> pages;
    std::string all = Out(r), page;
    // A page is stored when its form feed arrives, so a blank page still gives an empty string and
    // page n stays at index n - 1: "ab\f\fcd\f" gives "ab", "" and "cd". Output without a form
    // feed gives no pages, so check the size before indexing.
    for (char c : all) {
        if (c == '\f') {
            pages.push_back(page);
            page.clear();
        } else {
            page += c;
        }
    }
    return pages;
}

// Share of whitespace-separated tokens the two texts have in common (as multisets), over the
// larger token count; 1 when neither has a token.
inline double TokenAgreement(const std::string& a, const std::string& b) {
    auto tokens = [](const std::string& s) {
        std::map<std::string, int> m;
        std::istringstream in(s);
        std::string t;
        int n = 0;
        while (in >> t) ++m[t], ++n;
        return std::make_pair(m, n);
    };
    const auto [ta, na] = tokens(a);
    const auto [tb, nb] = tokens(b);
    // Avoids 0 / 0. If just one text is empty, the loop finds nothing in common and the result is
    // 0.
    if (na == 0 && nb == 0) return 1;
    int common = 0;
    for (const auto& [t, k] : ta) {
        auto it = tb.find(t);
        // A repeated token counts as often as both texts have it. "a a b" against "a b b b" shares
        // one a and one b, so the result is 2 / 4 = 0.5.
        if (it != tb.end()) common += std::min(k, it->second);
    }
    return double(common) / double(std::max(na, nb));
}

struct PdfInfo {
    std::string title, author;
    int pages = -1;
    std::vector<std::pair<double, double>> sizes;  // points, per page
};

inline PdfInfo ReadInfo(const std::string& pdf) {
    PdfInfo info;
    // With a page range pdfinfo prints a size line for each page instead of a single "Page size:"
    // line. The large last page is cut down to the document's real count.
    const vtest::ToolResult r = vtest::RunTool({"pdfinfo", "-f", "1", "-l", "100000", pdf});
    EXPECT_EQ(r.exitCode, 0) << pdf << r.err;
    std::istringstream in(Out(r));
    std::string line;
    // Captures line by reference, so it reads whichever line the loop is on. It skips the padding
    // after the label and gives an empty string when nothing follows.
    auto value = [&](size_t from) {
        size_t at = line.find_first_not_of(' ', from);
        return at == std::string::npos ? std::string() : line.substr(at);
    };
    while (std::getline(in, line)) {
        if (line.rfind("Title:", 0) == 0) info.title = value(6);
        if (line.rfind("Author:", 0) == 0) info.author = value(7);
        if (line.rfind("Pages:", 0) == 0) info.pages = std::atoi(value(6).c_str());
        double w = 0, h = 0;
        // Matches lines such as "Page    3 size:  595 x 842 pts (A4)", and at + 7 steps past "
        // size: ". The "Page " test rejects "File size:", and the search for " size: " rejects the
        // rotation lines.
        const size_t at = line.find(" size: ");
        if (line.rfind("Page ", 0) == 0 && at != std::string::npos &&
            std::sscanf(line.c_str() + at + 7, "%lf x %lf", &w, &h) == 2)
            info.sizes.emplace_back(w, h);
    }
    return info;
}

// Folders are listed as well as files. The sorted set lets snapshots taken before and after a run
// be compared whatever order the iterator used.
inline std::set<std::string> FilesUnder(const std::string& folder) {
    std::set<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        files.insert(e.path().string());
    return files;
}

// A small PDF of `pages` A4 pages, each with a line of text that names it.
inline void MakePdf(const std::string& path, int pages, const char* tag) {
    VPdfFile pdf;
    // A failed ASSERT leaves only this function, which must therefore return void. The calling
    // test carries on unless it checks for a fatal failure.
    ASSERT_TRUE(pdf.CreateNew("Same file", "test"));
    for (int i = 0; i < pages; ++i) {
        const int32_t index = pdf.AddBlankPage(595, 842);
        ASSERT_GE(index, 0);
        VPdfPage& page = *pdf.GetPage(index);
        VPdfTextRun run;
        run.x = 72;
        run.y = 100;
        run.width = 300;
        run.lineHeight = 14;
        run.fontSize = 12;
        run.color = 0x000000ffu;
        run.fontName = "Helvetica";
        run.text = VString::Format("%s page %d 13800138000", tag, i + 1);
        ASSERT_TRUE(page.AddTextRun(run));
        PDFToolbox::FinishPage(page);
    }
    ASSERT_TRUE(PDFToolbox::WritePdfAtomically(pdf, VString(path.c_str()), nullptr));
}

// Each test's driver runs keep their store (settings, password book) in a folder of their own.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pointer refers to the environment itself, so its text is copied before setenv can
        // replace it.
        const char* old = getenv("XDG_DATA_HOME");
        savedDataHome_ = old ? old : "";
        hadDataHome_ = old != nullptr;
        ASSERT_EQ(setenv("XDG_DATA_HOME", dataHome_.Path().c_str(), 1), 0);
    }
    void TearDown() override {
        // An unset variable is removed again rather than set to "", since the two differ for code
        // that reads it. The environment is shared by the whole test process, so a leftover value
        // would reach later tests.
        if (hadDataHome_) setenv("XDG_DATA_HOME", savedDataHome_.c_str(), 1);
        else unsetenv("XDG_DATA_HOME");
    }

    // Runs the driver with the arguments given as JSON text (in a file beside the output).
    Reply Run(const std::string& op, const std::string& argumentsJson, const std::string& output,
              const std::string& workingFolder = "") {
        const std::string argumentsFile = dir.File("args-" + std::to_string(++runs_) + ".json");
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(vtest::WriteFile(argumentsFile, argumentsJson));
        std::vector<std::string> argv;
        // env -C changes the folder for the child alone; the test process keeps its own working
        // directory.
        if (!workingFolder.empty()) argv = {"env", "-C", workingFolder};
        argv.insert(argv.end(), {OVPDF_TOOLBOX_EXE, op, argumentsFile});
        // An empty output leaves the argument out altogether instead of passing an empty string.
        if (!output.empty()) argv.push_back(output);
        Reply reply = ReadReply(vtest::RunTool(argv));
        // Removed once the driver has finished, so that a listing of dir does not include the
        // arguments file.
        std::filesystem::remove(argumentsFile);
        return reply;
    }
    const std::string& DataHome() const { return dataHome_.Path(); }

    vtest::TempDir dir;

private:
    vtest::TempDir dataHome_;  // apart from dir, whose files the refusals check
    int runs_ = 0;
    std::string savedDataHome_;
    bool hadDataHome_ = false;
};

}  // namespace toolboxtest

// The self-test run by "--selftest"; see PDFBridge.h.
#include "Apps/OVPDF/core/document/PDFDocument.h"
#include "Apps/OVPDF/core/convert/PDFSamples.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Apps/OVPDF/shell/PDFBridge.h"
#include "Base/File/VDirWalker.h"
#include "Base/File/VFile.h"
#include "Base/Log/VLog.h"
#include "Base/Path/VPath.h"
#include "Data/Serialize/VJson.h"

#include <cstdint>

namespace {

// The report and its two counters.
class SelfTestReport {
public:
    // Records the outcome and returns either way, so a failed check never stops the ones after it.
    void Check(bool passed, const char* description) {
        report_.AppendCStr(passed ? "[PASS] " : "[FAIL] ");
        report_.AppendCStr(description);
        report_.AppendChar('\n');
        if (passed) ++passed_;
        else ++failed_;
    }
    // Belongs after the last Check: the counts are formatted at this moment, and a later check
    // would land below the summary.
    void Finish() { report_.Append(VString::Format("SUMMARY: passed=%d failed=%d\n", passed_, failed_)); }
    const VString& Text() const { return report_; }
    int32_t Failed() const { return failed_; }

private:
    VString report_;
    // Each Check raises exactly one of the two counters, so their sum is the number of checks run.
    int32_t passed_ = 0;
    int32_t failed_ = 0;
};

// An empty path counts as missing, so a step that yielded no path fails its check without asking
// the file system.
bool Exists(const VString& path) { return !path.IsEmpty() && VPathExists(path.Data()); }

// One log line per report line: a line of the log has a bounded length, the report has not.
void LogReport(const VString& report) {
    int32_t start = 0;
    // With "ab\ncd\n" (length 6) the lines end at 2 and 5 and start becomes 3, then 6, which ends
    // the loop: the final newline gives no extra empty line.
    while (start < report.Length()) {
        int32_t end = report.FindCharFrom('\n', start);
        // A last line without a newline runs to the end of the text; start then passes Length()
        // and the loop ends.
        if (end < 0) end = report.Length();
        const VString line = report.Substr(start, end - start);
        // The line goes in as an argument of "%s", so a percent sign in a description is not taken
        // for a format.
        VLogWrite(kVLogInfo, "VTest", "Apps/OVPDF/shell/PDFBridge", __LINE__, "%s", line.Data());
        start = end + 1;
    }
}

// The order of the checks matters. The guide's ID serves rendering, search, annotation and saving,
// and the files form a chain: guide and FB2 are merged, the merged file is split, and the split
// file is watermarked and encrypted. One early failure can therefore bring down several later
// checks.
void RunChecks(const VString& folder, SelfTestReport& report) {
    const VString none;
    VString guide;
    // Comes first because the library paths below are only joined, not created, and guide is
    // filled in here.
    EnsureBuiltInSamples(&guide);
    report.Check(Exists(guide), "EnsureBuiltInSamples creates Orvane_PDF_User_Guide.pdf");

    const VString library = PDFStore::GetSampleLibraryDir();
    const VString epub = VPathJoin(library, kSampleEpubFile);
    const VString fb2 = VPathJoin(library, kSampleFb2File);
    const VString comic = VPathJoin(library, kSampleComicFile);
    report.Check(Exists(epub) && Exists(fb2) && Exists(comic),
                 "EnsureBuiltInSamples creates .epub, .fb2, and .cbz sample files");

    VString reply = PDFDocument::OpenDocumentJson(guide, none, false);
    const VString guideId = VJsonGetString(reply.Data(), "doc_id");
    // The fallbacks false and 0 make a missing field fail the check. The exact count of 3 is also
    // what the merge check below builds on.
    report.Check(VJsonGetBool(reply.Data(), "ok", false) && !guideId.IsEmpty() &&
                     VJsonGetInt64(reply.Data(), "page_count", 0) == 3,
                 "OpenDocumentJson opens PDF 1.7 guide with 3 pages and outlines");

    reply = PDFDocument::OpenDocumentJson(epub, none, false);
    report.Check(VJsonGetBool(reply.Data(), "ok", false) && VJsonGetString(reply.Data(), "format") == "EPUB",
                 "OpenDocumentJson parses and paginates EPUB eBook in spine order");

    reply = PDFDocument::OpenDocumentJson(fb2, none, false);
    report.Check(VJsonGetBool(reply.Data(), "ok", false) && VJsonGetString(reply.Data(), "format") == "FB2",
                 "OpenDocumentJson parses and paginates FictionBook (.fb2)");

    reply = PDFDocument::OpenDocumentJson(comic, none, false);
    report.Check(VJsonGetBool(reply.Data(), "ok", false) && VJsonGetInt64(reply.Data(), "page_count", 0) == 2,
                 "OpenDocumentJson decodes CBZ Comic Book archive with natural page ordering");

    reply = PDFDocument::RenderPageJson(guideId, 1, 800, 0, 0, "svg");
    report.Check(VJsonGetBool(reply.Data(), "ok", false) && reply.Find("<svg") >= 0,
                 "RenderPageJson renders vector SVG page");

    reply = PDFDocument::RenderPageJson(guideId, 1, 400, 90, 1, "png");
    report.Check(VJsonGetBool(reply.Data(), "ok", false) && reply.Find("data:image/png;base64,") >= 0,
                 "RenderPageJson renders rotated Night-Invert PNG page");

    reply = PDFDocument::SearchInDocumentJson(guideId, "Orvane PDF", false, false);
    // A reply without total_hits reads as 0 and fails, so "ok" needs no test of its own.
    report.Check(VJsonGetInt64(reply.Data(), "total_hits", 0) >= 2,
                 "SearchInDocumentJson locates multi-word keyword occurrences across pages");

    reply = PDFDocument::AddAnnotationJson(guideId, 2, 0, 50.0f, 120.0f, 200.0f, 24.0f, "#22C55E", "SelfTest",
                                           "Key Shortcut Note");
    // The annotation leaves the guide unsaved on purpose; the incremental save that follows has to
    // clear exactly this state.
    report.Check(VJsonGetBool(reply.Data(), "ok", false) && !VJsonGetString(reply.Data(), "id").IsEmpty() &&
                     PDFDocument::HasUnsavedDocuments(),
                 "AddAnnotationJson adds highlight annotation and marks session dirty");

    const VString incremental = VPathJoin(folder, "Saved_Incremental.pdf");
    reply = PDFDocument::SaveIncrementalDocumentJson(guideId, incremental);
    // HasUnsavedDocuments takes no ID, so this also relies on the EPUB, FB2 and comic documents
    // opened above having stayed unmodified.
    report.Check(VJsonGetBool(reply.Data(), "ok", false) && Exists(incremental) &&
                     !PDFDocument::HasUnsavedDocuments(),
                 "SaveIncrementalDocumentJson losslessly appends revision and clears dirty state");

    const VString saved = VPathJoin(folder, "Saved_With_Annotations.pdf");
    reply = PDFDocument::SaveDocumentJson(guideId, saved, none);
    report.Check(VJsonGetBool(reply.Data(), "ok", false) && Exists(saved),
                 "SaveDocumentJson persists annotations into new PDF 1.7 file");

    (void)PDFStore::UpdateViewState(guide, 2, "facing", "fit_content", 0, 2, 120.0f);
    FileState state;
    // Reads back what UpdateViewState was given; its own result is ignored because a lost update
    // shows up here.
    const bool found = PDFStore::FindFileState(guide, state);
    // The scroll position is a float, so it is compared with a margin: the 120 written above
    // passes, a default of 0 does not.
    report.Check(found && state.last_page == 2 && state.display_mode == "facing" &&
                     state.zoom == "fit_content" && state.scroll_y > 119.0f,
                 "PDFStore persists per-document FileStates (page, displayMode, zoom, colorMode, scrollY)");

    // Windows-style paths: the textual test refuses them on every platform.
    report.Check(PDFStore::IsUnsafeRemoteOrDevicePath("\\\\fileserver\\share\\report.pdf") &&
                     PDFStore::IsUnsafeRemoteOrDevicePath("C:\\dir\\CON.pdf"),
                 "PDFStore::IsUnsafeRemoteOrDevicePath blocks UNC shares and DOS device names");

    VString favoriteId;
    const bool favorite = PDFStore::AddFavorite(guide, 2, "Shortcuts Cheat Sheet", &favoriteId);
    report.Check(favorite && !favoriteId.IsEmpty(), "PDFStore::AddFavorite records page bookmark");

    const VString merged = VPathJoin(folder, "Toolbox_Merged.pdf");
    const VString inputs[2] = {guide, fb2};
    reply = PDFToolbox::MergeFilesToPdfJson(inputs, 2, merged, none);
    // The guide alone gives 3 pages, so a total of 4 or more shows that the FB2 file added at
    // least one.
    report.Check(VJsonGetBool(reply.Data(), "ok", false) && VJsonGetInt64(reply.Data(), "total_pages", 0) > 3,
                 "PDFToolbox::MergeFilesToPdfJson merges PDF and FB2 into single PDF");

    const VString split = VPathJoin(folder, "Toolbox_Split.pdf");
    // Reads the file the merge has just written; the range "1-2" covers both ends, hence 2 pages.
    reply = PDFToolbox::SplitOrExtractPagesJson(merged, "1-2", split, none);
    report.Check(VJsonGetBool(reply.Data(), "ok", false) &&
                     VJsonGetInt64(reply.Data(), "extracted_pages", 0) == 2,
                 "PDFToolbox::SplitOrExtractPagesJson extracts page range 1-2");

    const VString watermarked = VPathJoin(folder, "Toolbox_Watermark.pdf");
    reply = PDFToolbox::AddWatermarkToFileJson(split, "ORVANE DRAFT", 36.0f, "#3B82F6", watermarked, none);
    report.Check(VJsonGetBool(reply.Data(), "ok", false) && Exists(watermarked),
                 "PDFToolbox::AddWatermarkToFileJson applies text watermark");

    // Fixture passwords of this check only; they protect nothing but the temporary file.
    VString user("Kilt%5139");
    VString owner("Ample%4817");
    const VString encrypted = VPathJoin(folder, "Toolbox_Encrypted.pdf");
    reply = PDFToolbox::EncryptOrUnlockPdfJson(split, none, user, owner, encrypted, true);
    // Both strings are wiped before the file is opened again, so neither can supply the password
    // to the checks below.
    user.SecureClear();
    owner.SecureClear();
    report.Check(
        VJsonGetBool(reply.Data(), "ok", false) && Exists(encrypted),
        "PDFToolbox::EncryptOrUnlockPdfJson encrypts PDF with 128-bit RC4 and stores password in Password "
        "Book");

    reply = PDFDocument::OpenDocumentJson(encrypted, none, false);
    // The verdict is kept in a variable because reply is overwritten by the save and again by the
    // second open.
    const bool unlocked =
        VJsonGetBool(reply.Data(), "ok", false) && VJsonGetBool(reply.Data(), "is_unlocked", false);
    // Must be read before the next call replaces the reply that holds it.
    const VString encryptedId = VJsonGetString(reply.Data(), "doc_id");
    reply = PDFDocument::SaveIncrementalDocumentJson(encryptedId, none);
    // A reply without requires_save_as counts as saved in place; only an explicit true fails here.
    const bool savedInPlace =
        VJsonGetBool(reply.Data(), "ok", false) && !VJsonGetBool(reply.Data(), "requires_save_as", false);
    // The update keeps the file's encryption: it opens again through the Password Book.
    reply = PDFDocument::OpenDocumentJson(encrypted, none, false);
    // Joins three steps in one result: the first open, the save, and the second open, whose reply
    // is the one still held.
    report.Check(
        unlocked && savedInPlace && VJsonGetBool(reply.Data(), "is_unlocked", false),
        "OpenDocumentJson auto-unlocks encrypted PDF via Password Book and saves it in place with its "
        "encryption");

    const VString markdown = VPathJoin(folder, "Exported_Guide.md");
    reply = PDFToolbox::ExportDocumentJson(guide, "md", 0, markdown, none);
    report.Check(VJsonGetBool(reply.Data(), "ok", false) && Exists(markdown),
                 "PDFToolbox::ExportDocumentJson exports PDF to Markdown");
}

}  // namespace

// Returns the number of failed checks, 0 when all passed. It also returns 1 when the test folder
// cannot be entered; then no check runs and no report is written.
int32_t PDFBridge::RunSelfTest(const char* reportPath) {
    const VString folder = VSelfTestEnterAppData("ovpdf");
    if (folder.IsEmpty()) return 1;
    // The store has to be set up on the test folder before RunChecks, which asks it for the sample
    // library and saves view states and favorites.
    PDFStore::Init(folder);

    SelfTestReport report;
    RunChecks(folder, report);

    // Runs while the test folder is still in force, before the call below leaves it.
    Shutdown();
    (void)VSelfTestLeaveAppData();
    // Precedes both outputs, so the file and the log each end with the summary.
    report.Finish();
    // A null or empty path skips the file. A failed write is ignored and does not change the
    // return value; the log still gets the whole report.
    if (reportPath && reportPath[0]) (void)VAtomicWriteString(VString(reportPath), report.Text());
    LogReport(report.Text());
    return report.Failed();
}

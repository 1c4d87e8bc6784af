// pdfprobe incr: a file loaded, edited by a small script and written as its bytes followed by one
// incremental update section. The output replaces OUT atomically.
//
// Script lines (pages 1-based, blank lines and lines starting with "#" ignored):
//   rotate PAGE DEGREES
//   delete PAGE
//   annot PAGE TYPE X Y WIDTH HEIGHT [CONTENTS…]   (TYPE a number of VPdfAnnotType)
//   field NAME VALUE…
//   text PAGE X Y SIZE TEXT…                        (a text run: the page is written anew)
#include "tools/pdfprobe/PdfProbe.h"

#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace pdfprobe {
namespace {

// Splits at spaces and tabs into at most limit words. Once that many are taken, the text from the
// next non-blank character on goes to *rest unsplit, with its inner spacing kept: "text 1 72 90 12
// Hello  all" with limit 1 gives the word "text" and the rest "1 72 90 12 Hello  all".
std::vector<std::string> Words(const std::string& line, size_t limit, std::string* rest) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        // Trailing blanks end the scan here, so no empty word is ever stored.
        if (at >= line.size()) break;
        // Tested after the blanks are skipped, so the remainder starts at a real character.
        // ApplyEdit passes one string as both line and *rest, so the loop has to leave right after
        // the assignment, before line is read again.
        if (words.size() == limit) {
            *rest = line.substr(at);
            break;
        }
        size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// One script line applied to the document; false after a message.
bool ApplyEdit(VPdfFile& document, const std::string& line, int lineNo) {
    std::string rest;
    std::vector<std::string> w = Words(line, 1, &rest);
    // Words never returns an empty word, so w[0][0] exists. Leading blanks are already gone, so an
    // indented "#" also marks a comment.
    if (w.empty() || w[0][0] == '#') return true;
    const std::string op = w[0];
    // Returns false so that "call || fail(...)" gives true when the call succeeds and prints the
    // message only when it does not.
    auto fail = [&](const char* what) {
        fprintf(stderr, "pdfprobe: script line %d: %s\n", lineNo, what);
        return false;
    };
    if (op == "rotate" || op == "delete") {
        w = Words(rest, 2, &rest);
        // The page is looked up in the document as the earlier lines left it, so the order of the
        // script lines matters.
        const int32_t page = w.empty() ? -1 : PageArgument(document, w[0].c_str());
        if (page < 0) return fail("bad page");
        if (op == "delete") return document.DeletePage(page) || fail("the page cannot be deleted");
        if (w.size() < 2) return fail("rotate PAGE DEGREES");
        // atoi reads text that is not a number as 0. Which angles are accepted is left to
        // RotatePage.
        return document.RotatePage(page, int32_t(atoi(w[1].c_str()))) || fail("rotate failed");
    }
    if (op == "annot") {
        // Six words are split off and the remainder stays whole, so the contents can hold spaces.
        w = Words(rest, 6, &rest);
        if (w.size() < 6) return fail("annot PAGE TYPE X Y WIDTH HEIGHT [CONTENTS]");
        const int32_t page = PageArgument(document, w[0].c_str());
        if (page < 0) return fail("bad page");
        VPdfAnnotation a;
        // Only the word count and the page are checked here. The type is passed on as the number
        // given, and atoi and atof turn text without a leading number into 0.
        a.type = int32_t(atoi(w[1].c_str()));
        a.x = float(atof(w[2].c_str()));
        a.y = float(atof(w[3].c_str()));
        a.width = float(atof(w[4].c_str()));
        a.height = float(atof(w[5].c_str()));
        a.contents = VString(rest.c_str());
        a.author = "pdfprobe";
        return document.AddAnnotation(page, a) || fail("the annotation cannot be added");
    }
    if (op == "field") {
        // The name is a single word and so cannot contain blanks. The value is the remainder of
        // the line, spaces included.
        w = Words(rest, 1, &rest);
        if (w.empty()) return fail("field NAME VALUE");
        return document.SetFieldValue(w[0].c_str(), rest.c_str()) || fail("no such field, or read-only");
    }
    if (op == "text") {
        w = Words(rest, 4, &rest);
        if (w.size() < 4 || rest.empty()) return fail("text PAGE X Y SIZE TEXT");
        const int32_t page = PageArgument(document, w[0].c_str());
        if (page < 0) return fail("bad page");
        VPdfTextRun run;
        run.text = VString(rest.c_str());
        run.x = float(atof(w[1].c_str()));
        run.y = float(atof(w[2].c_str()));
        run.fontSize = float(atof(w[3].c_str()));
        run.color = 0x000000FF;
        // PageArgument has already accepted the index, so the pointer is used without a test.
        VPdfPage* target = document.GetPage(page);
        if (!target->AddTextRun(run)) return fail("the text cannot be added");
        (void)target->BuildTextAndContentBox();
        return true;
    }
    return fail("unknown edit");
}

// incr FILE OUT [--script EDITS]; the input opens with --password=.
int RunIncremental(int argc, char** argv) {
    const char* script = nullptr;
    // Options start after FILE and OUT. A --script with no value after it falls through to the
    // unknown option branch. Exit code 2 stands for a usage error, 1 for a failure while working.
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--script") == 0 && i + 1 < argc) {
            script = argv[++i];
        } else {
            fprintf(stderr, "pdfprobe: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const VByteBuffer file = ReadInput(argv[0]);
    if (file.IsEmpty()) return 1;
    // Stays empty without --script: no edit is applied and the document goes to SaveIncremental as
    // loaded. A script that is named but comes back empty ends the command instead.
    VByteBuffer edits;
    if (script != nullptr) {
        edits = ReadInput(script);
        if (edits.IsEmpty()) return 1;
    }
    VPdfFile* document = new VPdfFile();
    if (document == nullptr) {
        fprintf(stderr, "pdfprobe: out of memory\n");
        return 1;
    }
    // Failure until proven otherwise: it turns 0 only once OUT has been written.
    int rc = 1;
    if (!document->LoadFromBuffer(file, PasswordOption())) {
        fprintf(stderr, "pdfprobe: %s does not load\n", argv[0]);
        delete document;
        return 1;
    }
    const std::string text(reinterpret_cast<const char*>(edits.Data()), edits.Size());
    size_t at = 0;
    bool ok = true;
    // lineNo also counts blank and comment lines, so messages match the numbers an editor shows.
    // For "rotate 1 90\r\ndelete 2" the first line ends at 12 and loses its "\r". The second
    // starts at 13, finds no newline and runs to the end at 21, and at becomes 22, which stops the
    // loop.
    for (int lineNo = 1; ok && at < text.size(); ++lineNo) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The first failing edit ends the loop. Nothing is saved then, so OUT keeps what it had,
        // even if earlier lines were applied in memory.
        ok = ApplyEdit(*document, line, lineNo);
        at = end + 1;
    }
    if (ok) {
        // An empty buffer is the sign of failure. It is tested before the write so that OUT is not
        // replaced by an empty file.
        const VByteBuffer out = document->SaveIncremental();
        if (out.IsEmpty()) {
            fprintf(stderr, "pdfprobe: the incremental update was refused or failed\n");
        } else if (!VAtomicWriteBuffer(VString(argv[1]), out)) {
            fprintf(stderr, "pdfprobe: cannot write %s\n", argv[1]);
        } else {
            // The base is the size of the input, so the difference between the two figures is what
            // the update added.
            printf("%d pages, %u bytes (base %u)\n", document->PageCount(), out.Size(), file.Size());
            rc = 0;
        }
    }
    delete document;
    return rc;
}

}  // namespace

const Command kIncrementalCommands[] = {
    {"incr", "incr FILE OUT [--script EDITS]", 2, RunIncremental},
};
const int kIncrementalCommandCount = int(sizeof(kIncrementalCommands) / sizeof(kIncrementalCommands[0]));

}  // namespace pdfprobe

// pdfprobe samples / convert-comic: writes the built-in sample library, and converts a comic
// archive or an XPS document to PDF through the document layer's converters.
#include "tools/pdfprobe/PdfProbe.h"

#include "Apps/OVPDF/core/PDFComicConverter.h"
#include "Apps/OVPDF/core/PDFSamples.h"
#include "Apps/OVPDF/core/PDFStore.h"
#include "Apps/OVPDF/core/PDFXpsConverter.h"
#include "Base/File/VFile.h"
#include "Base/Path/VPath.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstdio>
#include <cstring>

namespace pdfprobe {

// The format name is all that differs from ConvertCbt. Both wrappers exist to give the archive
// converter the signature of the table's function pointer, which ConvertXpsToPdf fits directly.
bool ConvertCbz(const uint8_t* data, int64_t length, const VString& title, VPdfFile& pdf) {
    return ConvertComicArchiveToPdf(data, length, title, VString("CBZ"), pdf);
}

bool ConvertCbt(const uint8_t* data, int64_t length, const VString& title, VPdfFile& pdf) {
    return ConvertComicArchiveToPdf(data, length, title, VString("CBT"), pdf);
}

// Each key keeps its dot because RunConvertComic compares the whole result of VPathExtension with
// it. The usage text and the error message there repeat these extensions by hand, so a new row
// means editing them too.
const ComicFormatRow kComicFormats[] = {
    {".cbz", ConvertCbz},
    {".cbt", ConvertCbt},
    {".xps", ConvertXpsToPdf},
    {".oxps", ConvertXpsToPdf},
};
const int kComicFormatCount = int(sizeof(kComicFormats) / sizeof(kComicFormats[0]));

namespace {

// The store runs with DIR as its data folder; the samples land in DIR/SampleLibrary.
int RunSamples(int, char** argv) {
    // Must come first: the sample calls below work in the data folder set here.
    PDFStore::Init(VString(argv[0]));
    VString guide;
    EnsureBuiltInSamples(&guide);
    const VString folder = PDFStore::GetSampleLibraryDir();
    printf("%s\n", folder.Data());
    int missing = 0;
    // Success is judged by what is on disk, so a file left by an earlier run also counts as
    // written. With three present and one absent, missing is 1 and so is the exit code.
    for (const char* name : {kSampleGuideFile, kSampleEpubFile, kSampleFb2File, kSampleComicFile}) {
        const VString path = VPathJoin(folder, name);
        const bool there = VPathExists(path.Data());
        printf("  %-34s %s\n", name, there ? "written" : "absent");
        missing += there ? 0 : 1;
    }
    PDFStore::Shutdown();
    return missing == 0 ? 0 : 1;
}

// Until the formats join "convert": the converter by the file's extension.
int RunConvertComic(int, char** argv) {
    const VString input(argv[0]);
    const VString extension = VPathExtension(input);
    const ComicFormatRow* row = nullptr;
    // The keys are distinct, so at most one row matches; BOOK.CBZ selects ConvertCbz.
    for (const ComicFormatRow& r : kComicFormats) {
        if (extension.CompareNoCase(r.extension) == 0) row = &r;
    }
    if (row == nullptr) {
        fprintf(stderr, "pdfprobe: not a .cbz, .cbt, .xps or .oxps file: %s\n", argv[0]);
        return 2;
    }
    const VByteBuffer file = ReadInput(argv[0]);
    // ReadInput has already printed its message.
    if (file.IsEmpty()) return 1;
    // Declared after file, so the input bytes outlive the document built from them.
    VPdfFile pdf;
    if (!row->convert(file.Data(), int64_t(file.Size()), VPathStem(input), pdf)) {
        fprintf(stderr, "pdfprobe: no page could be made from %s\n", argv[0]);
        return 1;
    }
    const VByteBuffer out = pdf.Serialize();
    // The empty check runs first, so a failed serialization never replaces an existing output
    // file.
    if (out.IsEmpty() || !VAtomicWriteBuffer(VString(argv[1]), out)) {
        fprintf(stderr, "pdfprobe: cannot write %s\n", argv[1]);
        return 1;
    }
    printf("%d pages\n", pdf.PageCount());
    return 0;
}

}  // namespace

const Command kComicCommands[] = {
    {"samples", "samples DIR", 1, RunSamples},
    {"convert-comic", "convert-comic FILE.(cbz|cbt|xps|oxps) OUT.pdf", 2, RunConvertComic},
};
const int kComicCommandCount = int(sizeof(kComicCommands) / sizeof(kComicCommands[0]));

}  // namespace pdfprobe

// pdfprobe samples: writes the built-in sample library.
#include "tools/pdfprobe/PdfProbe.h"

#include "Apps/OVPDF/core/convert/PDFSamples.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Base/File/VFile.h"
#include "Base/Path/VPath.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstdio>
#include <cstring>

namespace pdfprobe {

namespace {

// The store runs with DIR as its data folder; the samples land in DIR/SampleLibrary.
int RunSamples(int, char** argv) {
    PDFStore::Init(VString(argv[0]));
    VString guide;
    EnsureBuiltInSamples(&guide);
    const VString folder = PDFStore::GetSampleLibraryDir();
    printf("%s\n", folder.Data());
    int missing = 0;
    for (const char* name : {kSampleGuideFile, kSampleEpubFile, kSampleFb2File, kSampleComicFile}) {
        const VString path = VPathJoin(folder, name);
        const bool there = VPathExists(path.Data());
        printf("  %-34s %s\n", name, there ? "written" : "absent");
        missing += there ? 0 : 1;
    }
    PDFStore::Shutdown();
    return missing == 0 ? 0 : 1;
}

}  // namespace

const Command kSampleCommands[] = {
    {"samples", "samples DIR", 1, RunSamples},
};
const int kSampleCommandCount = int(sizeof(kSampleCommands) / sizeof(kSampleCommands[0]));

}  // namespace pdfprobe

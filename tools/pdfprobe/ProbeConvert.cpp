// pdfprobe convert: e-books, comics, XPS, Markdown and plain text turned into the page model by their
// converter (chosen by the file's extension) and written through the full writer. The same conversion stands
// behind the other subcommands, so "text", "images" and "trace" read these files too.
#include "tools/pdfprobe/PdfProbe.h"

#include "Apps/OVPDF/core/convert/PDFComicConverter.h"
#include "Apps/OVPDF/core/convert/PDFEpubConverter.h"
#include "Apps/OVPDF/core/convert/PDFFb2Converter.h"
#include "Apps/OVPDF/core/convert/PDFMobiConverter.h"
#include "Apps/OVPDF/core/convert/PDFTextLayout.h"
#include "Apps/OVPDF/core/convert/PDFXpsConverter.h"
#include "Base/File/VAtomicWriteFile.h"
#include "Base/Platform/VSysFileMap.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstdio>
#include <cstring>

namespace pdfprobe {
namespace {

// Fills a freshly constructed document from the whole file; true when it has pages.
using ConvertFunction = bool (*)(const uint8_t* data, int64_t length, const VString& title, VPdfFile& pdf);

bool LayOutText(const uint8_t* data, int64_t length, const VString& title, const char* format,
                VPdfFile& pdf) {
    if (length > VString::kMaxLength) return false;
    const VString text(reinterpret_cast<const char*>(data), int32_t(length));
    LayoutTextAsPdf(title, VString("Text Document"), VString(format), text, pdf);
    return pdf.PageCount() > 0;
}
bool ConvertPlainText(const uint8_t* data, int64_t length, const VString& title, VPdfFile& pdf) {
    return LayOutText(data, length, title, "TXT", pdf);
}
bool ConvertMarkdown(const uint8_t* data, int64_t length, const VString& title, VPdfFile& pdf) {
    return LayOutText(data, length, title, "MD", pdf);
}
bool ConvertCbz(const uint8_t* data, int64_t length, const VString& title, VPdfFile& pdf) {
    return ConvertComicArchiveToPdf(data, length, title, VString("CBZ"), pdf);
}
bool ConvertCbt(const uint8_t* data, int64_t length, const VString& title, VPdfFile& pdf) {
    return ConvertComicArchiveToPdf(data, length, title, VString("CBT"), pdf);
}

// File endings (ASCII case-insensitive) and their converters.
const struct {
    const char* extension;
    ConvertFunction convert;
} kConverters[] = {
    {".txt", ConvertPlainText},     {".log", ConvertPlainText},  {".md", ConvertMarkdown},
    {".markdown", ConvertMarkdown}, {".epub", ConvertEpubToPdf}, {".fb2", ConvertFb2ToPdf},
    {".fb2z", ConvertFb2ToPdf},     {".mobi", ConvertMobiToPdf}, {".prc", ConvertMobiToPdf},
    {".azw", ConvertMobiToPdf},     {".cbz", ConvertCbz},        {".cbt", ConvertCbt},
    {".xps", ConvertXpsToPdf},      {".oxps", ConvertXpsToPdf},
};

ConvertFunction FindConverter(const VString& path) {
    for (const auto& row : kConverters)
        if (EndsWithNoCase(path, row.extension)) return row.convert;
    return nullptr;
}

// The file name without its extension, or the whole file name when that leaves nothing.
VString TitleOf(const VString& path) {
    int32_t start = 0;
    for (int32_t i = 0; i < path.Length(); ++i)
        if (path.CharAt(i) == '/' || path.CharAt(i) == '\\') start = i + 1;
    const VString name = path.SubstrFrom(start);
    const int32_t dot = name.ReverseFindChar('.');
    return dot > 0 ? name.Left(dot) : name;
}

int RunConvert(int, char** argv) {
    if (!FindConverter(VString(argv[0]))) {
        fprintf(stderr, "pdfprobe: no converter for %s\n", argv[0]);
        return 1;
    }
    VPdfFile* document = LoadDocument(argv[0]);
    if (document == nullptr) return 1;
    const VByteBuffer bytes = document->Serialize();
    const int32_t pages = document->PageCount();
    delete document;
    if (bytes.IsEmpty()) {
        fprintf(stderr, "pdfprobe: the converted document could not be written\n");
        return 1;
    }
    if (!VAtomicWriteFile(argv[1], bytes.Data(), bytes.Size(), false)) {
        fprintf(stderr, "pdfprobe: cannot write %s\n", argv[1]);
        return 1;
    }
    printf("%d pages\n", pages);
    return 0;
}

}  // namespace

VPdfFile* LoadDocument(const char* path, bool pictures) {
    const VString name(path);
    const ConvertFunction convert = FindConverter(name);
    if (convert == nullptr && !pictures) {
        // Read in place from a mapping of the file: the load brings in only what it reads, so the
        // text of a large scan costs neither its size in memory nor the reading of its pictures.
        VSysFileMap map;
        if (!MapInput(path, map)) return nullptr;
        VPdfFile* document = new VPdfFile();
        if (document == nullptr) return nullptr;
        if (!document->LoadWithoutPictures(map.Data(), int32_t(map.Size()), "")) {
            fprintf(stderr, "pdfprobe: %s did not load\n", path);
            delete document;
            return nullptr;
        }
        return document;
    }
    const VByteBuffer file = ReadInput(path);
    if (file.IsEmpty()) return nullptr;
    VPdfFile* document = new VPdfFile();
    if (document == nullptr) return nullptr;
    bool ok;
    if (convert != nullptr) {
        ok = convert(file.Data(), int64_t(file.Size()), TitleOf(name), *document);
    } else {
        ok = document->LoadFromBuffer(file, "");
    }
    if (!ok) {
        fprintf(stderr, "pdfprobe: %s did not load\n", path);
        delete document;
        return nullptr;
    }
    return document;
}

const Command kConvertCommands[] = {
    {"convert", "convert FILE OUT.pdf  (.txt .md .epub .fb2 .fb2z .mobi .prc .azw .cbz .cbt .xps .oxps)", 2,
     RunConvert},
};
const int kConvertCommandCount = int(sizeof(kConvertCommands) / sizeof(kConvertCommands[0]));

}  // namespace pdfprobe

// Comic archive conversion; see PDFComicConverter.h.
#include "Apps/OVPDF/core/PDFComicConverter.h"
#include "Apps/OVPDF/core/PDFEpubConverter.h"

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VGrowArray.h"
#include "Base/Path/VPath.h"
#include "Data/Archive/VTarFile.h"
#include "Data/Archive/VZipFile.h"
#include "File/Image/VImageDecoder.h"
#include "VClasses/File/Document/VPdfFile/VPdfFile.h"

#include <cstring>

namespace {

// One collected picture: its entry name (sorting, extension and outline title only) and index.
struct Picture {
    VString name;
    // Position in the archive, by which the bytes are fetched after sorting has changed the order.
    int32_t index = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Gives the byte used for ordering: ASCII letters in lower case, and a backslash as '/', so that
// both separator styles sort alike. The result is unsigned, which places bytes from 0x80 up after
// ASCII whatever the sign of char.
uint8_t Fold(char c) {
    if (c >= 'A' && c <= 'Z') return uint8_t(c - 'A' + 'a');
    if (c == '\\') return uint8_t('/');
    return uint8_t(c);
}

// Collects up to kComicMaxPictures pictures whose declared sizes are within the entry limit.
bool CollectZip(const VZipIndex& zip, VGrowArray<Picture>& pictures) {
    const int32_t count = zip.Count();
    // The limit applies to pictures kept, not entries seen: folders, other files and oversized
    // entries do not use it up.
    const int32_t wanted = count < kComicMaxPictures ? count : kComicMaxPictures;
    for (int32_t i = 0; i < count && pictures.Count() < wanted; ++i) {
        VZipEntry entry;
        if (!zip.GetEntry(i, &entry) || entry.directory || !IsComicImageName(entry.name)) continue;
        // Tested on the declared sizes, before anything is unpacked; AddPicturePage checks the
        // actual size again.
        if (entry.compressedSize > kComicMaxEntryBytes || entry.uncompressedSize > kComicMaxEntryBytes)
            continue;
        Picture picture;
        picture.name = entry.name;
        picture.index = i;
        if (!pictures.Push(picture)) return false;
    }
    return true;
}

// The tar counterpart of CollectZip, with the same limits. Type '5' marks a directory in tar.
bool CollectTar(const VTarFile& tar, VGrowArray<Picture>& pictures) {
    const int32_t count = tar.EntryCount();
    const int32_t wanted = count < kComicMaxPictures ? count : kComicMaxPictures;
    for (int32_t i = 0; i < count && pictures.Count() < wanted; ++i) {
        VTarEntry entry;
        if (!tar.GetEntryInfo(i, &entry) || entry.typeFlag == '5' || entry.size > kComicMaxEntryBytes)
            continue;
        const VString name(entry.name);
        if (!IsComicImageName(name)) continue;
        Picture picture;
        picture.name = name;
        picture.index = i;
        if (!pictures.Push(picture)) return false;
    }
    return true;
}

// Stable insertion sort: an element moves before its predecessor only while that one compares
// greater, so equal names keep archive order.
void SortPictures(VGrowArray<Picture>& pictures) {
    for (int32_t i = 1; i < pictures.Count(); ++i) {
        for (int32_t j = i; j > 0 && NaturalCompare(pictures[j - 1].name, pictures[j].name) > 0; --j) {
            // An exchange by hand: the next assignment overwrites element j, so its name and index
            // are saved first.
            VString name = pictures[j].name;
            const int32_t index = pictures[j].index;
            pictures[j] = pictures[j - 1];
            pictures[j - 1].name = name;
            pictures[j - 1].index = index;
        }
    }
}

// kNext covers a page added as well as a picture skipped, so one bad picture does not end the
// conversion.
enum class Step { kNext, kStop };

// Decodes one picture file and adds its page. kStop when the pixel budget or the page limit ends
// the conversion.
Step AddPicturePage(const VByteBuffer& file, const VString& name, bool zip, VPdfFile& pdf) {
    // Also keeps an entry that gave no bytes away from the decoder.
    if (file.Size() < 1 || file.Size() > kComicMaxEntryBytes) return Step::kNext;
    int32_t width = 0, height = 0;
    VByteBuffer pixels;
    if (!VImageDecoder::Decode(file.Data(), int32_t(file.Size()), VPathExtension(name), &width, &height,
                               &pixels))
        return Step::kNext;
    if (width < 1 || height < 1 || width > kComicMaxPictureSide || height > kComicMaxPictureSide)
        return Step::kNext;
    // In 64 bits, since width * height * 4 can exceed an int32_t. The decoder's buffer must hold
    // at least this much, four bytes per pixel.
    const int64_t bytes = int64_t(width) * height * 4;
    if (int64_t(pixels.Size()) < bytes) return Step::kNext;
    // Asked before the page is created, so stopping here leaves no blank page at the end.
    if (!pdf.imageBudget.Fits(bytes)) return Step::kStop;

    float pageWidth = float(width), pageHeight = float(height);
    // One pixel normally becomes one point. A small picture is enlarged to kComicSmallPageWidth,
    // with the height scaled by the same factor to keep its proportions. A low height alone
    // triggers this only for zip archives.
    if (width < kComicSmallPicture || (zip && height < kComicSmallPicture)) {
        const float scale = kComicSmallPageWidth / float(width);
        pageWidth *= scale;
        pageHeight *= scale;
    }
    const int32_t pageIndex = pdf.AddBlankPage(pageWidth, pageHeight);
    VPdfPage* page = pdf.GetPage(pageIndex);
    if (page == nullptr) return Step::kNext;

    VPdfImage image;
    // The image takes the size of the page itself, so it fills the page.
    image.width = page->width;
    image.height = page->height;
    image.pixelWidth = width;
    image.pixelHeight = height;
    // The pixels are moved, not copied; the local buffer must not be used afterwards.
    image.pixels = std::move(pixels);
    const uint8_t* d = file.Data();
    // FF D8 FF opens every JPEG file. Such a picture also carries its original bytes, whatever its
    // extension says.
    if (file.Size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) image.jpeg = file;
    // Out of memory for the image record leaves the page blank; the walk goes on.
    if (pdf.imageBudget.Admit(image)) (void)page->AddImage(image);
    page->BuildTextAndContentBox();
    // Only pages from zip archives get an outline entry, titled with the file name without its
    // folders.
    if (zip) {
        VPdfOutlineEntry entry;
        entry.title = VPathFileName(name);
        entry.pageIndex = pageIndex;
        (void)pdf.AddOutlineEntry(entry);
    }
    return Step::kNext;
}

}  // namespace

// Goes by the extension alone, in any letter case; the content is first examined when the picture
// is decoded.
bool IsComicImageName(const VString& name) {
    static const char* const kExtensions[] = {".png", ".jpg",  ".jpeg", ".bmp",
                                              ".gif", ".webp", ".qoi",  ".tga"};
    for (const char* extension : kExtensions) {
        if (EndsWithNoCase(name, extension)) return true;
    }
    return false;
}

// Orders names with digit runs compared as numbers: "page2" comes before "page10", because a run
// of one digit is shorter than one of two. Leading zeros do not count, so "p007" and "p7" give 0,
// as do names differing only in ASCII case or slash style; the stable sort then keeps their
// archive order.
int NaturalCompare(const VString& a, const VString& b) {
    const char* x = a.Data();
    const char* y = b.Data();
    int32_t i = 0, j = 0;
    const int32_t n = a.Length(), m = b.Length();
    while (i < n && j < m) {
        if (!IsDigit(x[i]) || !IsDigit(y[j])) {
            const uint8_t p = Fold(x[i]), q = Fold(y[j]);
            if (p != q) return p < q ? -1 : 1;
            ++i;
            ++j;
            continue;
        }
        while (i < n && x[i] == '0') ++i;
        while (j < m && y[j] == '0') ++j;
        // With the zeros gone, the longer run is the larger number, and runs of equal length
        // compare digit by digit. Nothing is converted to an integer, so a run of any length
        // works. A run of zeros only has length 0 here.
        int32_t runX = 0, runY = 0;
        while (i + runX < n && IsDigit(x[i + runX])) ++runX;
        while (j + runY < m && IsDigit(y[j + runY])) ++runY;
        if (runX != runY) return runX < runY ? -1 : 1;
        for (int32_t k = 0; k < runX; ++k) {
            if (x[i + k] != y[j + k]) return uint8_t(x[i + k]) < uint8_t(y[j + k]) ? -1 : 1;
        }
        i += runX;
        j += runY;
    }
    if (i >= n && j >= m) return 0;
    // The name that ends first is a prefix of the other under these rules and sorts before it.
    return i >= n ? -1 : 1;
}

// Creates the document, collects and sorts the pictures, then adds a page for each one that
// decodes. pdf is already a new document when data turns out to be missing or unreadable, so after
// false its content is not a usable result.
bool ConvertComicArchiveToPdf(const uint8_t* data, int64_t length, const VString& title,
                              const VString& formatLabel, VPdfFile& pdf) {
    if (!pdf.CreateNew(title.Data(), "Comic Archive")) return false;
    VPdfDocumentInfo info = pdf.info;
    info.subject = VString("Comic Book Archive (") + formatLabel + ")";
    pdf.SetDocumentInfo(info);
    if (data == nullptr || length <= 0) return false;

    // The length is tested before it is narrowed to 32 bits. Whatever lacks a zip signature is
    // tried as tar.
    const bool zip = length <= int64_t(UINT32_MAX) && VZipFile::HasZipSignature(data, uint32_t(length));
    VZipIndex index;
    VTarFile tar;
    VGrowArray<Picture> pictures;
    if (zip) {
        if (!index.Open(data, uint32_t(length)) || index.Count() < 1) return false;
        if (!CollectZip(index, pictures)) return false;
    } else {
        if (length > int64_t(INT32_MAX) || !tar.Parse(data, int32_t(length)) || tar.EntryCount() < 1)
            return false;
        if (!CollectTar(tar, pictures)) return false;
    }
    if (pictures.Count() == 0) return false;
    SortPictures(pictures);

    // The limit counts pages made, so skipped pictures do not use it up.
    for (int32_t i = 0; i < pictures.Count() && pdf.PageCount() < kComicMaxPages; ++i) {
        const Picture& picture = pictures[i];
        VByteBuffer file = zip ? index.ExtractEntry(picture.index, nullptr, nullptr, nullptr)
                               : tar.GetEntryData(picture.index);
        if (AddPicturePage(file, picture.name, zip, pdf) == Step::kStop) break;
    }
    // Stopping early at a limit still counts as success once there is a page.
    return pdf.PageCount() > 0;
}

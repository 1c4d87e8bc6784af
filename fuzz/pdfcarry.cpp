// Fuzzes the carrying writer: the input is opened as a source and its pages are written to
// memory: every page (the second with an overlay, the third and later ones redacted under two
// boxes, every other one only its glyphs taken out, the fourth with an overlay too), the first
// again redacted, then a sheet drawing the first as a form; encrypted every other run, the
// outline cut to the carried pages in half of them; then the first page with one of its pictures
// edited; then the whole document with its catalog.
// What comes out must open again as a source with as many pages as were written.
#include "File/Document/VPdfFile/VPdfCarryWriter.h"
#include "File/Document/VPdfFile/VPdfSecurity.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 22)) return 0;
    VPdfCarrySource source;
    if (source.Open(data, int32_t(size), nullptr) != VPdfCarryStatus::kOk) return 0;
    VPdfCarrySource* sources[] = {&source};
    VPdfCarryWriter writer(sources, 1);
    const float box[4] = {0, 0, 100, 100};
    const VByteBuffer content = VByteBuffer::FromBytes("0 0 10 10 re f", 14);
    const int32_t overlay = writer.AddOverlay(content, VString("<< >>"), box);
    // A box over the lower left quarter of a letter page and one over a band across its middle.
    const VPdfRedactBox boxes[2] = {{0, 0, 306, 396}, {0, 380, 612, 420}};
    const int32_t redaction = writer.AddRedaction(boxes, 2, 0x000000);
    const int32_t erase = writer.AddRedaction(boxes, 2, 0x000000, true);
    int32_t pages = 0;
    for (int32_t i = 0; i < source.PageCount() && i < 64; ++i) {
        (void)source.PageContentSound(i);
        VPdfCarryPage page;
        page.pageIndex = i;
        page.overlay = i == 1 || i == 3 ? overlay : -1;
        page.redaction = i >= 2 ? (i % 2 == 1 ? erase : redaction) : -1;
        page.addRotation = 90 * i;
        if (writer.AddPage(page)) ++pages;
    }
    // The first page again, redacted: most inputs have a page or two.
    VPdfCarryPage again;
    again.redaction = redaction;
    if (writer.AddPage(again)) ++pages;
    // Sheets drawing the first page as a form, as the n-up sheets do; on the A4 sheets' way, the
    // page's annotations go with it, turned a quarter (on the second sheet again: copies).
    const int32_t form = writer.AddPageForm(0, 0);
    const VByteBuffer draw = VByteBuffer::FromBytes("q 0.5 0 0 0.5 0 0 cm /P Do Q", 28);
    VPdfCarryPlacement placed;
    const double turned[6] = {0, -0.5, 0.5, 0, 0, 400};
    for (int32_t i = 0; i < 6; ++i) placed.matrix[i] = turned[i];
    if (size % 2 == 0) {
        placed.clip[2] = 300;
        placed.clip[3] = 200;
    }
    for (int32_t n = 0; n < 3; ++n) {
        if (form >= 0 &&
            writer.AddSheet(300, 400, draw, VString::Format("<< /XObject << /P @Page%d@ >> >>", form),
                            n == 0 ? nullptr : &placed))
            ++pages;
    }
    VPdfEncryptionSettings settings;
    if (size % 2 == 1) (void)settings.Set("u", "o", -4, 128, 6);
    VPdfCarryOptions options;
    options.encryption = &settings;
    options.flateLevel = size % 3 == 0 ? 9 : 0;
    options.mergeDuplicateStreams = size % 5 == 0;
    options.objectStreams = size % 7 != 0;
    options.outlineOfCarriedPages = size % 4 < 2;
    // Pictures decoded and offered to a coder every sixth run (its bytes need not be a picture).
    VPdfCarryPictureCoder coder;
    coder.encode = [](void*, const uint8_t*, int32_t, int32_t, VByteBuffer* jpeg, int32_t* w, int32_t* h) {
        *jpeg = VByteBuffer::FromBytes("\xFF\xD8\xFF\xD9", 4);
        *w = 1;
        *h = 1;
        return true;
    };
    if (size % 6 == 0) options.pictures = &coder;
    VByteBuffer out;
    if (writer.WriteToBuffer(out, options) != VPdfCarryStatus::kOk) return 0;
    VPdfCarrySource reread;
    if (reread.Open(out.Data(), int32_t(out.Size()), "u") != VPdfCarryStatus::kOk) abort();
    if (reread.PageCount() != pages) abort();

    // Picture edits on the first page: the picture drawn over the whole letter page (a scan)
    // moved, the first one in its upper half replaced, and an inline image at 0 0 1 1 deleted. A
    // page that draws none of them is refused; otherwise the output must open again.
    {
        VPdfCarryWriter edited(sources, 1);
        VPdfPictureEdit edits[3];
        edits[0].action = VPdfPictureEdit::kTransform;
        edits[0].placed = {0, 0, 612, 792};
        edits[0].matrix[5] = 10;
        edits[1].placed = {0, 396, 612, 792};
        edits[1].name = "Im";
        edits[1].object = edited.AddSharedObject(VString("/Type /XObject /Subtype /Image /Width 1 /Height 1 "
                                                         "/ColorSpace /DeviceGray /BitsPerComponent 8"),
                                                 &content);
        edits[2].action = VPdfPictureEdit::kDelete;
        edits[2].placed = {0, 0, 1, 1};
        VPdfCarryPage first;
        first.pictures = edited.AddPictureEdits(edits + size % 3, 1);
        if (first.pictures >= 0 && edited.AddPage(first)) {
            const VPdfCarryStatus status = edited.WriteToBuffer(out, VPdfCarryOptions());
            VPdfCarrySource editedRead;
            if (status == VPdfCarryStatus::kOk &&
                (editedRead.Open(out.Data(), int32_t(out.Size()), nullptr) != VPdfCarryStatus::kOk ||
                 editedRead.PageCount() != 1))
                abort();
        }
    }

    // The whole document with its catalog, as a save writes it.
    if (source.PageCount() > 256) return 0;
    VPdfCarryWriter whole(sources, 1);
    if (!whole.AddAllPages(0)) return 0;
    VPdfCarryOptions wholeOptions;
    wholeOptions.wholeDocument = true;
    wholeOptions.objectStreams = size % 3 != 0;
    if (whole.WriteToBuffer(out, wholeOptions) != VPdfCarryStatus::kOk) return 0;
    VPdfCarrySource wholeRead;
    if (wholeRead.Open(out.Data(), int32_t(out.Size()), nullptr) != VPdfCarryStatus::kOk) abort();
    if (wholeRead.PageCount() != source.PageCount()) abort();
    return 0;
}

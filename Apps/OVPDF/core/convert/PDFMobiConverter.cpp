// MOBI and PalmDOC conversion; see PDFMobiConverter.h.
#include "Apps/OVPDF/core/convert/PDFMobiConverter.h"

#include "Apps/OVPDF/core/convert/PDFConvertLimits.h"
#include "Apps/OVPDF/core/convert/PDFFb2Converter.h"
#include "Apps/OVPDF/core/convert/PDFFb2Encodings.h"
#include "Apps/OVPDF/core/convert/PDFHtmlText.h"
#include "Apps/OVPDF/core/convert/PDFTextLayout.h"
#include "Base/Buffer/VByteOrder.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstring>

namespace {

using namespace PDFConvertLimits;

// Palm database header (all numbers big-endian).
constexpr int64_t kNameLength = 32;
constexpr int64_t kTypeOffset = 60;
constexpr int64_t kRecordCountOffset = 76;
// Each entry of the record list is 8 bytes, of which the code reads the first four: the record's
// offset from the start of the file. Entry i starts at 78 + 8 * i.
constexpr int64_t kRecordListOffset = 78;
constexpr int64_t kRecordEntryBytes = 8;
// Record 0: the PalmDOC header, then (in MOBI books) the MOBI header.
constexpr int64_t kPalmDocHeaderBytes = 16;
constexpr int64_t kMobiMagicOffset = 16;
// Counted from the start of record 0, like the magic. The field is four bytes long, so record 0
// must hold at least 32 bytes before it is read.
constexpr int64_t kMobiEncodingOffset = 28;
constexpr uint32_t kCodePage1252 = 1252;

}  // namespace

// Reads one control byte at a time and tells four cases by its value: a literal run, a plain byte,
// a back reference into the output so far, or a space pair. Damaged input never fails the call;
// what was decoded up to that point is returned.
VByteBuffer DecompressPalmDoc(const uint8_t* data, int32_t length) {
    if (!data || length <= 0) return VByteBuffer();
    // Each input byte yields at most five output bytes (a two-byte back reference copies ten).
    const int64_t room =
        int64_t(length) * 5 < kMaxPalmDocRecordOutput + 1 ? int64_t(length) * 5 : kMaxPalmDocRecordOutput + 1;
    VByteBuffer out;
    if (!out.Allocate(uint32_t(room))) return VByteBuffer();
    uint8_t* o = out.MutableData();
    int32_t n = 0;
    int32_t i = 0;
    while (i < length && n < kMaxPalmDocRecordOutput) {
        const uint8_t b = data[i++];
        // The control byte is the run length itself. The run is clamped to the input left and to
        // the output limit, so a truncated record yields a shorter run and no read past the end.
        if (b >= 1 && b <= 8) {
            int32_t run = b;
            if (run > length - i) run = length - i;
            if (run > kMaxPalmDocRecordOutput - n) run = kMaxPalmDocRecordOutput - n;
            memcpy(o + n, data + i, size_t(run));
            n += run;
            i += run;
        } else if (b <= 0x7F) {
            o[n++] = b;
        } else if (b <= 0xBF) {
            if (i >= length) break;
            // The low 14 bits of the pair hold an 11-bit distance and a 3-bit count. Bytes 0x80
            // 0x1B give 0x001B = 27, so distance 3 and count 3 + 3 = 6: after "abc" this appends
            // "abcabc".
            const uint32_t pair = ((uint32_t(b) << 8) | data[i++]) & 0x3FFF;
            const int32_t distance = int32_t(pair >> 3);
            const int32_t count = int32_t(pair & 7) + 3;
            if (distance == 0 || distance > n) continue;
            // The copy goes byte by byte because the count may exceed the distance; it then reads
            // bytes this same loop has just written, which memcpy could not do.
            for (int32_t k = 0; k < count && n < kMaxPalmDocRecordOutput; ++k, ++n) o[n] = o[n - distance];
        } else {
            // 0xE1 becomes a space and 'a' (0x61). The limit is tested just at the head of the
            // loop, so this pair can end one byte past it, which is why the buffer has one extra
            // byte.
            o[n++] = ' ';
            o[n++] = uint8_t(b ^ 0x80);
        }
    }
    out.Truncate(uint32_t(n));
    return out;
}

bool ConvertMobiToPdf(const uint8_t* data, int64_t length, const VString& title, VPdfFile& pdf) {
    if (!data || length < kMobiMinFileBytes) return false;
    if (memcmp(data + kTypeOffset, "BOOKMOBI", 8) != 0 && memcmp(data + kTypeOffset, "TEXtREAd", 8) != 0)
        return false;
    const char* name = reinterpret_cast<const char*>(data);
    const void* nameEnd = memchr(name, 0, size_t(kNameLength));
    const int64_t nameLength = nameEnd ? static_cast<const char*>(nameEnd) - name : kNameLength;

    const int64_t recordCount = VLoadBe16(data + kRecordCountOffset);
    // Record 0 holds the headers, so a book needs at least one more record for text. This check
    // also covers the whole record list, so recordOffset may read the entry of any index below
    // recordCount.
    if (recordCount < 2 || length < kRecordListOffset + kRecordEntryBytes * recordCount) return false;
    auto recordOffset = [&](int64_t i) -> int64_t {
        return VLoadBe32(data + kRecordListOffset + kRecordEntryBytes * i);
    };
    // A record has no stored length: it runs to the start of the next one, and the last runs to
    // the end of the file. Offsets may be out of order or too large, so callers compare both ends
    // with length.
    auto recordEnd = [&](int64_t i) -> int64_t { return i + 1 < recordCount ? recordOffset(i + 1) : length; };
    const int64_t header = recordOffset(0);
    if (header > length || length - header < kPalmDocHeaderBytes) return false;

    const uint16_t compression = VLoadBe16(data + header);
    int64_t textRecords = VLoadBe16(data + header + 8);
    // A missing or impossible count falls back to every record after the header: with 10 records,
    // a count of 0 or 10 becomes 9.
    if (textRecords == 0 || textRecords >= recordCount) textRecords = recordCount - 1;
    // The MOBI header's text encoding, read only where record 0 really holds it.
    const int64_t headerEnd = recordEnd(0) < length ? recordEnd(0) : length;
    const bool codePage1252 = headerEnd > header && headerEnd - header >= kMobiEncodingOffset + 4 &&
                              memcmp(data + header + kMobiMagicOffset, "MOBI", 4) == 0 &&
                              VLoadBe32(data + header + kMobiEncodingOffset) == kCodePage1252;

    VString raw;
    // Text left out at a limit (a record past the record size, records past the text budget)
    // marks the book cut, as a PDF cut at its page limit is.
    bool cut = false;
    for (int64_t i = 1; i < recordCount && i <= textRecords; ++i) {
        // Tested before a record is added, so the text may pass the budget by one record's output
        // but no more.
        if (raw.Length() >= kMaxMobiTextBytes) {
            cut = true;
            break;
        }
        const int64_t start = recordOffset(i);
        const int64_t end = recordEnd(i);
        if (start >= length || end <= start || end > length) continue;
        if (end - start > kMaxMobiRecordBytes) {
            cut = true;
            continue;
        }
        const uint8_t* record = data + start;
        const int32_t size = int32_t(end - start);
        // With any other compression value nothing is appended, so raw stays empty and the
        // conversion fails below.
        if (compression == 2) {
            const VByteBuffer text = DecompressPalmDoc(record, size);
            raw.AppendBytes(text.Data(), int32_t(text.Size()));
        } else if (compression == 1) {
            raw.AppendBytes(record, size);
        }
    }
    if (raw.IsEmpty()) return false;

    VString bookTitle = title;
    if (codePage1252) {
        raw = DecodeSingleByteText(raw.Data(), raw.Length(), fb2enc::kWindows1252);
        if (nameLength > 0) bookTitle = DecodeSingleByteText(name, nameLength, fb2enc::kWindows1252);
    } else if (nameLength > 0) {
        // An empty database name leaves the caller's title in place.
        bookTitle = VString(name, int32_t(nameLength));
    }
    const VString plain = HtmlToPlainText(raw.Data(), raw.Length());
    raw.Reset();
    if (plain.IsEmpty()) return false;
    LayoutTextAsPdf(bookTitle, VString("MOBI eBook"), VString("MOBI"), plain, pdf);
    if (cut) pdf.info.cutAtLimit |= kVPdfCutText;
    return pdf.PageCount() > 0;
}

// FictionBook conversion; see PDFFb2Converter.h.
#include "Apps/OVPDF/core/convert/PDFFb2Converter.h"

#include "Apps/OVPDF/core/convert/PDFConvertLimits.h"
#include "Apps/OVPDF/core/convert/PDFFb2Encodings.h"
#include "Apps/OVPDF/core/convert/PDFHtmlText.h"
#include "Apps/OVPDF/core/convert/PDFTextLayout.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Base/Memory/VMemory.h"
#include "Base/Text/VGb18030.h"
#include "Base/Text/VUtf.h"
#include "Data/Archive/VZipFile.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstring>

namespace {

constexpr uint64_t kEntryMax = PDFConvertLimits::kMaxZipEntryBytes;  // one ZIP entry, recorded and extracted
// Single-byte text grows at most threefold into UTF-8; larger books are cut to fit a VString.
constexpr int64_t kDecodeMax = VString::kMaxLength / 3;
// How far into the book the XML declaration is looked for.
constexpr int64_t kPrologMax = 512;

enum class Encoding { kUtf8, kWindows1251, kWindows1252, kLatin1, kKoi8R, kGb18030 };

// The encoding named in "<?xml ... encoding="..."?>" at the start of the book.
Encoding DeclaredEncoding(const char* bytes, int64_t length) {
    int64_t n = length < kPrologMax ? length : kPrologMax;
    if (n >= 3 && memcmp(bytes, "\xEF\xBB\xBF", 3) == 0) return Encoding::kUtf8;  // byte-order mark wins
    const int64_t declStart = VFindBytes(bytes, n, "<?xml", 5);
    if (declStart < 0) return Encoding::kUtf8;
    const int64_t declEnd = VFindBytes(bytes + declStart, n - declStart, "?>", 2);
    if (declEnd < 0) return Encoding::kUtf8;
    const char* decl = bytes + declStart;
    const int64_t at = VFindBytes(decl, declEnd, "encoding", 8);
    if (at < 0) return Encoding::kUtf8;
    int64_t i = at + 8;
    while (i < declEnd && (decl[i] == ' ' || decl[i] == '=' || decl[i] == '\t')) ++i;
    if (i >= declEnd || (decl[i] != '"' && decl[i] != '\'')) return Encoding::kUtf8;
    const char quote = decl[i++];
    int64_t end = i;
    while (end < declEnd && decl[end] != quote) ++end;
    if (end >= declEnd) return Encoding::kUtf8;
    const VString name(decl + i, int32_t(end - i));
    if (name.CompareNoCase("windows-1251") == 0) return Encoding::kWindows1251;
    if (name.CompareNoCase("windows-1252") == 0) return Encoding::kWindows1252;
    if (name.CompareNoCase("iso-8859-1") == 0) return Encoding::kLatin1;
    if (name.CompareNoCase("koi8-r") == 0) return Encoding::kKoi8R;
    if (name.CompareNoCase("gb18030") == 0 || name.CompareNoCase("gbk") == 0) return Encoding::kGb18030;
    return Encoding::kUtf8;
}

VString DecodeGb18030(const char* bytes, int64_t length) {
    // One UTF-16 unit per byte at most; the byte count handed on must fit 32 bits.
    if (length > int64_t(UINT32_MAX / 2 - 1)) length = int64_t(UINT32_MAX / 2 - 1);
    const size_t units = VGb18030Utf16Length(bytes, size_t(length));
    if (units == 0) return VString();
    char16_t* buffer = static_cast<char16_t*>(VMalloc((units + 1) * sizeof(char16_t)));
    if (!buffer) return VString();
    char16_t* end = VGb18030ToUtf16(bytes, size_t(length), buffer, units);
    *end = 0;
    VString out = VUtf16ToUtf8(buffer, uint32_t(size_t(end - buffer) * sizeof(char16_t)));
    VFree(buffer);
    return out;
}

// Text between the first open tag and the first close tag after it, its entities decoded ("A &amp;
// B" is "A & B"); false when either tag is missing.
bool Between(const VString& text, const char* open, const char* close, VString* out) {
    const int32_t start = text.Find(open);
    if (start < 0) return false;
    const int32_t contentStart = start + int32_t(strlen(open));
    const int32_t end = text.Find(close);
    if (end < contentStart) return false;
    *out = HtmlToPlainText(text.Data() + contentStart, end - contentStart);
    return true;
}

}  // namespace

VString DecodeSingleByteText(const char* bytes, int64_t length, const uint16_t* high) {
    VString out;
    char utf8[4];
    for (int64_t i = 0; i < length; ++i) {
        const uint8_t b = uint8_t(bytes[i]);
        if (b < 0x80) {
            out.AppendChar(char(b));
            continue;
        }
        const uint32_t codePoint = high ? high[b - 0x80] : b;
        const int n = VUtf8EncodeChar(codePoint, utf8);
        out.AppendBytes(utf8, n);
    }
    return out;
}

VString DecodeFb2Text(const char* bytes, int64_t length, bool* cut) {
    if (!bytes || length <= 0) return VString();
    const void* nul = memchr(bytes, 0, size_t(length));
    if (nul) length = static_cast<const char*>(nul) - bytes;
    if (length > kDecodeMax) {
        length = kDecodeMax;
        if (cut) *cut = true;
    }
    switch (DeclaredEncoding(bytes, length)) {
    case Encoding::kWindows1251: return DecodeSingleByteText(bytes, length, fb2enc::kWindows1251);
    case Encoding::kWindows1252: return DecodeSingleByteText(bytes, length, fb2enc::kWindows1252);
    case Encoding::kLatin1: return DecodeSingleByteText(bytes, length, nullptr);
    case Encoding::kKoi8R: return DecodeSingleByteText(bytes, length, fb2enc::kKoi8R);
    case Encoding::kGb18030: return DecodeGb18030(bytes, length);
    case Encoding::kUtf8: break;
    }
    return RepairUtf8(VString(bytes, int32_t(length)));
}

bool ConvertFb2ToPdf(const uint8_t* data, int64_t length, const VString& title, VPdfFile& pdf) {
    if (!data || length <= 0) return false;
    VByteBuffer extracted;
    bool cut = false;
    const char* book = reinterpret_cast<const char*>(data);
    int64_t bookLength = length;
    if (length <= int64_t(UINT32_MAX) && VZipFile::HasZipSignature(data, uint32_t(length))) {
        const uint32_t zipLength = uint32_t(length);
        bookLength = 0;
        const int32_t count = VZipFile::GetEntryCount(data, zipLength, nullptr, nullptr);
        for (int32_t i = 0; i < count; ++i) {
            VZipEntry entry;
            if (!VZipFile::GetEntry(data, zipLength, i, &entry) || entry.directory) continue;
            // An entry past the size limit may be the book: what opens is then marked cut.
            if (entry.compressedSize > kEntryMax || entry.uncompressedSize > kEntryMax) {
                cut = true;
                continue;
            }
            bool ok = false;
            VByteBuffer bytes = VZipFile::ExtractEntry(data, zipLength, i, nullptr, &ok, nullptr);
            if (!ok || bytes.Size() < 1 || bytes.Size() > kEntryMax) continue;
            extracted = static_cast<VByteBuffer&&>(bytes);
            book = reinterpret_cast<const char*>(extracted.Data());
            bookLength = extracted.Size();
            break;
        }
    }
    if (bookLength <= 0) return false;

    const VString text = DecodeFb2Text(book, bookLength, &cut);
    if (text.Find("<FictionBook") < 0 && text.Find("<body>") < 0) return false;

    VString bookTitle = title;
    VString value;
    if (Between(text, "<book-title>", "</book-title>", &value)) bookTitle = value;
    VString author = "FictionBook Author";
    if (Between(text, "<first-name>", "</first-name>", &value)) {
        author = value;
        if (Between(text, "<last-name>", "</last-name>", &value)) {
            author.AppendChar(' ');
            author.Append(value);
        }
    }

    VString body;
    const int32_t bodyStart = text.Find("<body");
    const int32_t bodyEnd = text.Find("</body>");
    const VString& markup =
        (bodyStart >= 0 && bodyEnd > bodyStart) ? (body = text.Substr(bodyStart, bodyEnd - bodyStart)) : text;
    const VString plain = HtmlToPlainText(markup.Data(), markup.Length());
    if (plain.Length() == 0) return false;
    LayoutTextAsPdf(bookTitle, author, VString("FB2"), plain, pdf);
    if (cut) pdf.info.cutAtLimit |= kVPdfCutText;
    return pdf.PageCount() > 0;
}

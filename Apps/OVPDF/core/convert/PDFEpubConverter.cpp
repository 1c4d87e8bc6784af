// EPUB conversion; see PDFEpubConverter.h.
#include "Apps/OVPDF/core/convert/PDFEpubConverter.h"

#include "Apps/OVPDF/core/convert/PDFConvertLimits.h"
#include "Apps/OVPDF/core/convert/PDFHtmlText.h"
#include "Apps/OVPDF/core/convert/PDFTextLayout.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VFnv.h"
#include "Base/Container/VGrowArray.h"
#include "Data/Archive/VZipFile.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfLexer.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace PDFConvertLimits;

constexpr const char* kChapterSeparator = "\n---PAGE---\n";
constexpr int32_t kChapterSeparatorLength = 12;

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool EqualsNoCase(const char* a, int32_t aLength, const char* b, int32_t bLength) {
    if (aLength != bLength) return false;
    for (int32_t i = 0; i < aLength; ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

// FNV-1a of the ASCII-folded bytes, with backslashes as forward slashes (entry-name matching).
uint32_t FoldedPathHash(const char* bytes, int32_t length) {
    uint32_t hash = 0x811C9DC5u;
    for (int32_t i = 0; i < length; ++i) {
        const char c = bytes[i] == '\\' ? '/' : FoldAscii(bytes[i]);
        hash = (hash ^ uint8_t(c)) * 16777619u;
    }
    return hash;
}

VString ForwardSlashes(const VString& name) {
    VString out = name;
    for (int32_t i = 0; i < out.Length(); ++i)
        if (out.CharAt(i) == '\\') out.SetAt(i, '/');
    return out;
}

// The package text up to its first NUL (searches follow C-string rules), searched by range.
struct PackageText {
    const char* data;
    int32_t length;

    // First index of needle in [from, to), or -1.
    int32_t Find(const char* needle, int32_t from, int32_t to) const {
        if (from < 0 || from >= to) return -1;
        const int64_t at = VFindBytes(data + from, to - from, needle, int64_t(strlen(needle)));
        return at < 0 ? -1 : int32_t(from + at);
    }
    int32_t Find(const char* needle, int32_t from) const { return Find(needle, from, length); }
};

// Finds the next tag opened by primary, or by secondary where no further primary exists. Once
// primary is known to be absent after some point it is not searched again, so a document written
// with the secondary spelling costs one pass.
class TagFinder {
public:
    TagFinder(const PackageText& text, const char* primary, const char* secondary, int32_t end)
        : text_(text), primary_(primary), secondary_(secondary), end_(end) {}

    int32_t Next(int32_t from) {
        if (!primaryGone_) {
            const int32_t at = text_.Find(primary_, from, end_);
            if (at >= 0) return at;
            primaryGone_ = true;
        }
        return text_.Find(secondary_, from, end_);
    }

private:
    const PackageText& text_;
    const char* primary_;
    const char* secondary_;
    int32_t end_;
    bool primaryGone_ = false;
};

// Positions by a 32-bit hash of their key: (hash << 32 | position) values sorted, so the
// candidates of one hash stand together in position order and the first match is the first by
// position. A full table falls back to answering "absent".
class HashIndex {
public:
    [[nodiscard]] bool Add(uint32_t hash, int32_t position) {
        return keys_.Push((uint64_t(hash) << 32) | uint32_t(position));
    }
    void Seal() { std::sort(keys_.Data(), keys_.Data() + keys_.Count()); }

    // The first position with this hash that match accepts, or -1.
    template <typename Match> int32_t First(uint32_t hash, Match match) const {
        const uint64_t* begin = keys_.Data();
        const uint64_t* end = begin + keys_.Count();
        for (const uint64_t* at = std::lower_bound(begin, end, uint64_t(hash) << 32);
             at != end && uint32_t(*at >> 32) == hash; ++at) {
            if (match(int32_t(uint32_t(*at)))) return int32_t(uint32_t(*at));
        }
        return -1;
    }

private:
    VGrowArray<uint64_t> keys_;
};

struct ManifestItem {
    VString id;
    VString path;
};

class EpubReader {
public:
    explicit EpubReader(const VZipIndex& zip) : zip_(zip) {}

    // The entry is usable: described, not a folder, both recorded sizes within the entry limit.
    bool Usable(int32_t index, VZipEntry* entry) const {
        return zip_.GetEntry(index, entry) && !entry->directory &&
               entry->compressedSize <= kMaxZipEntryBytes && entry->uncompressedSize <= kMaxZipEntryBytes;
    }
    // The entry's bytes when the extraction counts (1 byte to the entry limit).
    bool Extract(int32_t index, VByteBuffer* out) const {
        bool ok = false;
        *out = zip_.ExtractEntry(index, nullptr, &ok, nullptr);
        return ok && out->Size() >= 1 && uint64_t(out->Size()) <= kMaxZipEntryBytes;
    }

    bool FindPackage();
    void ReadMetadata(VString* title, VString* author) const;
    void ReadManifest();
    void ReadSpine();
    void CollectSpine();
    void CollectArchiveOrder();

    uint64_t budget_ = 0;  // bytes extracted so far, the package document included
    VString text_;
    int32_t chapters_ = 0;
    bool cut_ = false;  // a limit ended the collection with chapters left

private:
    // Takes one entry as a chapter; false when a limit ends the collection.
    bool TakeChapter(int32_t index, const VZipEntry& entry);
    // The first usable entry whose name (backslashes as "/") equals path case-insensitively.
    int32_t FindEntry(const VString& path);

    const VZipIndex& zip_;
    VByteBuffer package_;
    PackageText packageText_{"", 0};
    VString packageFolder_;
    VGrowArray<ManifestItem> manifest_;
    VGrowArray<VString> spine_;
    HashIndex entryIndex_;
    bool entryIndexBuilt_ = false;
};

bool EpubReader::FindPackage() {
    VZipEntry entry;
    for (int32_t i = 0; i < zip_.Count(); ++i) {
        if (!Usable(i, &entry) || !EndsWithNoCase(entry.name, ".opf")) continue;
        VByteBuffer bytes;
        if (!Extract(i, &bytes)) continue;
        package_ = static_cast<VByteBuffer&&>(bytes);
        budget_ = package_.Size();
        const char* data = reinterpret_cast<const char*>(package_.Data());
        const void* nul = memchr(data, 0, package_.Size());
        packageText_ = {data, nul ? int32_t(static_cast<const char*>(nul) - data) : int32_t(package_.Size())};
        const VString name = ForwardSlashes(entry.name);
        packageFolder_ = name.Left(name.ReverseFindChar('/') + 1);
        return true;
    }
    return false;
}

void EpubReader::ReadMetadata(VString* title, VString* author) const {
    const PackageText& t = packageText_;
    struct Field {
        const char* open;
        const char* close;
        VString* out;
    } fields[] = {{"<dc:title", "</dc:title>", title}, {"<dc:creator", "</dc:creator>", author}};
    for (const Field& f : fields) {
        const int32_t open = t.Find(f.open, 0);
        if (open < 0) continue;
        const int32_t gt = t.Find(">", open);
        if (gt < 0) continue;
        const int32_t close = t.Find(f.close, gt + 1);
        // An empty element keeps the default: a book is never shown with no title at all.
        // The element's text is XML: "A &amp; B" is the title "A & B".
        if (close > gt + 1) *f.out = HtmlToPlainText(t.data + gt + 1, close - gt - 1);
    }
}

void EpubReader::ReadManifest() {
    const PackageText& t = packageText_;
    if (!manifest_.Reserve(32)) return;
    TagFinder items(t, "<item ", "<opf:item ", t.length);
    int32_t pos = 0;
    while (manifest_.Count() < kMaxEpubManifestItems) {
        const int32_t open = items.Next(pos);
        if (open < 0) break;
        const int32_t close = t.Find(">", open);
        if (close < 0) break;
        pos = close + 1;
        const VString tag(t.data + open, close - open + 1);
        VString id = GetXmlAttributeValue(tag, "id");
        const VString href = DecodeUrlPath(GetXmlAttributeValue(tag, "href"));
        if (id.IsEmpty() || href.IsEmpty()) continue;
        ManifestItem* item = manifest_.Emplace();
        if (!item) break;
        item->id = static_cast<VString&&>(id);
        if (href.CharAt(0) == '/') {
            item->path = href.SubstrFrom(1);
        } else {
            item->path = packageFolder_;
            item->path.Append(href);
        }
    }
}

void EpubReader::ReadSpine() {
    const PackageText& t = packageText_;
    int32_t start = t.Find("<spine", 0);
    if (start < 0) start = t.Find("<opf:spine", 0);
    if (start < 0) return;
    int32_t end = t.Find("</spine>", start);
    if (end < 0) end = t.Find("</opf:spine>", start);
    if (end < 0) end = t.length;

    HashIndex ids;
    for (int32_t i = 0; i < manifest_.Count(); ++i) {
        const VString& id = manifest_[i].id;
        if (!ids.Add(VFnv1a32(id.Data(), id.Length()), i)) return;
    }
    ids.Seal();
    if (!spine_.Reserve(32)) return;

    TagFinder itemrefs(t, "<itemref", "<opf:itemref", end);
    int32_t pos = start;
    while (spine_.Count() < kMaxEpubSpineItems) {
        const int32_t open = itemrefs.Next(pos);
        if (open < 0) break;
        const int32_t close = t.Find(">", open, end);
        if (close < 0) break;
        pos = close + 1;
        const VString tag(t.data + open, close - open + 1);
        if (GetXmlAttributeValue(tag, "linear").CompareNoCase("no") == 0) continue;
        const VString idref = GetXmlAttributeValue(tag, "idref");
        const int32_t item = ids.First(VFnv1a32(idref.Data(), idref.Length()),
                                       [&](int32_t i) { return VString::Equals(manifest_[i].id, idref); });
        if (item < 0) continue;
        if (!spine_.Push(manifest_[item].path)) break;
    }
}

int32_t EpubReader::FindEntry(const VString& path) {
    if (!entryIndexBuilt_) {
        entryIndexBuilt_ = true;
        VZipEntry entry;
        for (int32_t i = 0; i < zip_.Count(); ++i) {
            if (!Usable(i, &entry)) continue;
            if (!entryIndex_.Add(FoldedPathHash(entry.name.Data(), entry.name.Length()), i)) break;
        }
        entryIndex_.Seal();
    }
    return entryIndex_.First(FoldedPathHash(path.Data(), path.Length()), [&](int32_t i) {
        VZipEntry entry;
        if (!zip_.GetEntry(i, &entry)) return false;
        const VString name = ForwardSlashes(entry.name);
        return EqualsNoCase(name.Data(), name.Length(), path.Data(), path.Length());
    });
}

bool EpubReader::TakeChapter(int32_t index, const VZipEntry& entry) {
    if (budget_ + entry.uncompressedSize > kMaxEpubBookBytes) return !(cut_ = true);
    VByteBuffer bytes;
    if (!Extract(index, &bytes)) return true;
    budget_ += bytes.Size();
    if (budget_ > kMaxEpubBookBytes) return !(cut_ = true);
    const VString chapter =
        HtmlToPlainText(reinterpret_cast<const char*>(bytes.Data()), int32_t(bytes.Size()));
    bytes.Reset();
    // Markup of nothing but tags and white space gives nothing, and no page break for it.
    bool blank = true;
    for (int32_t i = 0; i < chapter.Length() && blank; ++i) {
        const char c = chapter.CharAt(i);
        blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    }
    if (blank) return true;
    const int64_t separator = chapters_ > 0 ? kChapterSeparatorLength : 0;
    if (int64_t(text_.Length()) + separator + chapter.Length() > kMaxEpubTextBytes) return !(cut_ = true);
    const int32_t before = text_.Length();
    if (separator) text_.AppendBytes(kChapterSeparator, kChapterSeparatorLength);
    text_.Append(chapter);
    if (text_.Length() != before + separator + chapter.Length()) {
        // Out of memory: keep the chapters that fitted and stop.
        text_ = text_.Left(before);
        return !(cut_ = true);
    }
    ++chapters_;
    return true;
}

void EpubReader::CollectSpine() {
    for (int32_t s = 0; s < spine_.Count() && chapters_ < kMaxEpubChapters; ++s) {
        const int32_t index = FindEntry(spine_[s]);
        if (index < 0) continue;
        VZipEntry entry;
        if (!Usable(index, &entry)) continue;
        if (!TakeChapter(index, entry)) return;
    }
}

void EpubReader::CollectArchiveOrder() {
    const bool fewEntries = zip_.Count() <= 3;
    VZipEntry entry;
    for (int32_t i = 0; i < zip_.Count() && chapters_ < kMaxEpubChapters; ++i) {
        if (!Usable(i, &entry)) continue;
        const VString& name = entry.name;
        if (!EndsWithNoCase(name, ".xhtml") && !EndsWithNoCase(name, ".html") &&
            !EndsWithNoCase(name, ".htm"))
            continue;
        if (!fewEntries && name.Find("nav") >= 0) continue;
        if (!TakeChapter(i, entry)) return;
    }
}

}  // namespace

bool EndsWithNoCase(const VString& text, const char* suffix) {
    if (!suffix || !*suffix) return false;
    const int32_t n = int32_t(strlen(suffix));
    if (text.Length() < n) return false;
    return EqualsNoCase(text.Data() + text.Length() - n, n, suffix, n);
}

VString DecodeUrlPath(const VString& href) {
    int32_t length = href.Length();
    const char* bytes = href.Data();
    for (int32_t i = 0; i < length; ++i) {
        if (bytes[i] == '#') {
            length = i;
            break;
        }
    }
    for (int32_t i = 0; i < length; ++i) {
        if (bytes[i] == '?') {
            length = i;
            break;
        }
    }
    VString out;
    out.Reserve(length);
    for (int32_t i = 0; i < length; ++i) {
        const char c = bytes[i];
        if (c == '%' && i + 2 < length) {
            const int32_t high = VPdfHexValue(uint8_t(bytes[i + 1]));
            const int32_t low = VPdfHexValue(uint8_t(bytes[i + 2]));
            if (high >= 0 && low >= 0) {
                out.AppendChar(char(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.AppendChar(c == '\\' ? '/' : c);
    }
    return out;
}

VString GetXmlAttributeValue(const VString& tag, const char* name) {
    if (tag.IsEmpty() || !name || !*name) return VString();
    const int64_t nameLength = int64_t(strlen(name));
    for (const char quote : {'"', '\''}) {
        VString needle(name);
        needle.AppendChar('=');
        needle.AppendChar(quote);
        const int64_t at = VFindBytes(tag.Data(), tag.Length(), needle.Data(), needle.Length());
        if (at < 0) continue;
        const int32_t start = int32_t(at + nameLength + 2);
        for (int32_t end = start; end < tag.Length(); ++end)
            if (tag.CharAt(end) == quote) return tag.Substr(start, end - start);
    }
    return VString();
}

bool ConvertEpubToPdf(const uint8_t* data, int64_t length, const VString& title, VPdfFile& pdf) {
    if (!data || length <= 0 || length > int64_t(UINT32_MAX)) return false;
    VZipIndex zip;
    if (!zip.Open(data, uint32_t(length)) || zip.Count() < 1) return false;

    VString bookTitle = title;
    VString author = "ePub Author";
    VString text;
    bool cut = false;
    {
        // The package, manifest and spine are released before the layout runs.
        EpubReader reader(zip);
        if (reader.FindPackage()) {
            reader.ReadMetadata(&bookTitle, &author);
            reader.ReadManifest();
            reader.ReadSpine();
            reader.CollectSpine();
        }
        // No package document (the budget is then still 0), or a spine that gave no chapter (the
        // budget keeps the package and whatever was extracted).
        if (reader.chapters_ == 0) reader.CollectArchiveOrder();
        text = static_cast<VString&&>(reader.text_);
        cut = reader.cut_;
    }
    zip.Close();
    if (text.IsEmpty()) return false;
    LayoutTextAsPdf(bookTitle, author, VString("EPUB"), text, pdf);
    // A book cut at a limit is reported like a PDF cut at its page limit, and not saved as whole.
    if (cut) pdf.info.cutAtLimit |= kVPdfCutText;
    return pdf.PageCount() > 0;
}

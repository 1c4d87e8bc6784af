// The annotation, form and page-edit replies; see PDFDocument.h. Each runs under the session lock,
// changes only the session's document and marks the session dirty when it succeeds.
#include "Apps/OVPDF/core/document/PDFDocument.h"

#include "Apps/OVPDF/core/document/PDFDocumentReply.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Base/Thread/VMutex.h"
#include "Base/Time/VTime.h"
#include "File/Document/VPdfFile/VPdfWriter.h"

#include <cstdio>

namespace {

using namespace pdfreply;

// Packed as 0xRRGGBBAA, so the opacity is the low byte, A0. AddAnnotationJson falls back to this
// when the colour text is empty or shorter than six digits.
constexpr uint32_t kDefaultAnnotationColor = 0xFACC15A0;  // yellow, translucent
// Colour text supplies only red, green and blue; this fills the fourth byte, so "#FF0000" becomes
// 0xFF0000CC.
constexpr uint32_t kGivenColorAlpha = 0xCC;
constexpr float kSmallestSide = 8;  // a side of this or less takes the default below
constexpr float kDefaultWidth = 140;
constexpr float kDefaultHeight = 24;

// A character that is not a hex digit counts as 0 rather than failing, so ParseAnnotationColor
// rejects text by its length alone: "#GG0000" reads as black.
int32_t HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// Keeps the annotation's two colour fields in step: color holds RGBA, rgb the same value without
// its alpha byte. 0xFACC15A0 gives rgb 0xFACC15. Setting one field alone would let them disagree.
void SetColor(VPdfAnnotation& annotation, uint32_t rgba) {
    annotation.color = rgba;
    annotation.rgb = rgba >> 8;
}

// An edit or a list of the whole document works on every page: a page-first open brings the
// others in first, so that what the open file held is known before anything changes (the
// incremental save writes what changed since). A page past the load's work budgets marks the
// document cut, which refuses the saves.
void BringInEveryPage(DocumentSession& session) { (void)session.pdf.EnsureAllPages(); }

}  // namespace

// Reads "RRGGBB" with or without a leading '#'. Digits after the sixth are ignored, so "#11223344"
// gives 0x112233CC and an alpha in the text has no effect.
uint32_t PDFDocument::ParseAnnotationColor(const VString& text, uint32_t fallback) {
    if (text.IsEmpty()) return fallback;
    const char* digits = text.Data();
    int32_t length = text.Length();
    if (digits[0] == '#') {
        ++digits;
        --length;
    }
    // Measured after the '#' is dropped, so the loop below can read six characters without passing
    // the end; a short form such as "#FC0" takes the fallback.
    if (length < 6) return fallback;
    uint32_t rgb = 0;
    // Each digit pushes the earlier ones up four bits, so the first ends in the top half of the
    // red byte.
    for (int32_t i = 0; i < 6; ++i) rgb = (rgb << 4) | uint32_t(HexDigit(digits[i]));
    return (rgb << 8) | kGivenColorAlpha;
}

// pageNo is 1-based and is tested only by the model's AddAnnotation; when that refuses, the
// session is left unmarked.
VString PDFDocument::AddAnnotationJson(const VString& docId, int32_t pageNo, int32_t type, float x, float y,
                                       float width, float height, const VString& color, const VString& author,
                                       const VString& contents) {
    // Held until the reply is built, because the session pointer and the pages reached through it
    // are used up to the last line.
    VLockGuard guard(SessionLock());
    DocumentSession* session = FindDocumentSession(docId);
    if (!session) return NoSession();
    BringInEveryPage(*session);
    VPdfAnnotation annotation;
    // The time alone would repeat for two annotations added within one second; the counter tells
    // them apart. Update and delete find an annotation by this id.
    annotation.id = VString::Format("annot_%lld_%d", (long long)VNowUnixSeconds(), NextCounter());
    annotation.type = type;
    annotation.x = x;
    annotation.y = y;
    // The comparison is strict: a width of 8 becomes 140 while 8.5 is kept. Zero, negative and NaN
    // sizes fail it too and take the default.
    annotation.width = width > kSmallestSide ? width : kDefaultWidth;
    annotation.height = height > kSmallestSide ? height : kDefaultHeight;
    SetColor(annotation, ParseAnnotationColor(color, kDefaultAnnotationColor));
    annotation.author = author.IsEmpty() ? VString("Reader") : author;
    annotation.contents = contents;
    annotation.modifiedDate = VPdfDateNow();
    if (!session->pdf.AddAnnotation(pageNo - 1, annotation)) return Failure("添加批注失败，页码无效");
    session->is_dirty = true;
    return VString::Format(
        "{\"ok\":true,\"id\":\"%s\",\"page_no\":%d,\"annot_total\":%lld,\"is_dirty\":true}",
        Esc(annotation.id).Data(), pageNo, (long long)session->pdf.CountAnnotations());
}

// Empty colour text leaves the colour alone, but contents is always written, so an empty string
// clears the annotation's text. A caller changing only the colour must send the present text
// again.
VString PDFDocument::UpdateAnnotationJson(const VString& docId, int32_t pageNo, const VString& id,
                                          const VString& color, const VString& contents) {
    VLockGuard guard(SessionLock());
    DocumentSession* session = FindDocumentSession(docId);
    if (!session) return NoSession();
    BringInEveryPage(*session);
    VPdfPage* page = session->pdf.GetPage(pageNo - 1);
    if (!page) return Failure("页码无效");
    VPdfAnnotation* found = nullptr;
    // The !found condition ends the search at the first match, so with duplicate ids only the
    // earliest annotation on the page changes.
    for (int32_t i = 0; i < page->annotations.Count() && !found; ++i) {
        if (VString::Equals(page->annotations.At(i)->id, id)) found = page->annotations.At(i);
    }
    if (!found) return Failure("未找到指定批注");
    if (!color.IsEmpty()) {
        // Taken before SetColor overwrites it, as the comparison below decides whether the stored
        // appearance still matches.
        const uint32_t before = found->color;
        // With the present colour as fallback, text too short to parse changes nothing. Parsed
        // text always brings alpha CC, so sending "#FACC15" for the default 0xFACC15A0 still
        // counts as a change.
        SetColor(*found, ParseAnnotationColor(color, found->color));
        // The file's appearance shows the old colour (a save drops it): the model draws it now.
        if (found->color != before) page->DropAppearances(found->sourceObjectNumber);
    }
    found->contents = contents;
    found->modifiedDate = VPdfDateNow();
    session->is_dirty = true;
    return VString("{\"ok\":true,\"is_dirty\":true}");
}

VString PDFDocument::DeleteAnnotationJson(const VString& docId, int32_t pageNo, const VString& id) {
    VLockGuard guard(SessionLock());
    DocumentSession* session = FindDocumentSession(docId);
    if (!session) return NoSession();
    BringInEveryPage(*session);
    if (!session->pdf.DeleteAnnotation(pageNo - 1, id.Data())) return Failure("未找到要删除的批注");
    session->is_dirty = true;
    return VString::Format("{\"ok\":true,\"annot_total\":%lld,\"is_dirty\":true}",
                           (long long)session->pdf.CountAnnotations());
}

// A pageNo of 0 or less lists the whole document; a number past the last page gives an empty list,
// not a failure. The session is not marked dirty, since no annotation is altered.
VString PDFDocument::ListAnnotationsJson(const VString& docId, int32_t pageNo) {
    VLockGuard guard(SessionLock());
    DocumentSession* session = FindDocumentSession(docId);
    if (!session) return NoSession();
    BringInEveryPage(*session);
    const VPdfFile& pdf = session->pdf;
    VString list("[");
    bool first = true;
    for (int32_t k = 0; k < pdf.PageCount(); ++k) {
        if (pageNo > 0 && k != pageNo - 1) continue;
        const VPdfPage& page = *pdf.GetPage(k);
        for (int32_t i = 0; i < page.annotations.Count(); ++i) {
            const VPdfAnnotation& a = *page.annotations.At(i);
            // A flag is needed because i restarts on every page and pages may have no annotations,
            // so neither index tells whether something was already written.
            if (!first) list.AppendChar(',');
            first = false;
            list.Append(VString::Format(
                "{\"id\":\"%s\",\"page_no\":%d,\"type\":%d,\"x\":%.1f,\"y\":%.1f,\"width\":%.1f,\"height\":%."
                "1f,"
                "\"color\":\"%s\",\"author\":\"%s\",\"contents\":\"%s\",\"modified_date\":\"%s\"}",
                Esc(a.id).Data(), k + 1, a.type, Num(a.x), Num(a.y), Num(a.width), Num(a.height),
                ColorText(a.color).Data(), Esc(a.author).Data(), Esc(a.contents).Data(),
                Esc(a.modifiedDate).Data()));
        }
    }
    list.AppendChar(']');
    // total comes from the whole document even when pageNo narrows the list, so it can exceed the
    // number of entries.
    VString out = VString::Format("{\"ok\":true,\"doc_id\":\"%s\",\"total\":%lld,\"annotations\":",
                                  Esc(session->doc_id).Data(), (long long)pdf.CountAnnotations());
    out.Append(list);
    out.AppendChar('}');
    return out;
}

namespace {

// A JSON array of the lines of text ("" gives []).
VString LinesJson(const VString& text) {
    VString out("[");
    if (!text.IsEmpty()) {
        int32_t from = 0;
        // Runs one step past the last character so that a final line without a newline is closed
        // too. "A\nB" gives two entries; "A\n" gives "A" and an empty string.
        for (int32_t i = 0; i <= text.Length(); ++i) {
            if (i < text.Length() && text.CharAt(i) != '\n') continue;
            // from is 0 only until the first line is closed, so an empty first line still gets its
            // comma after it.
            if (from > 0) out.AppendChar(',');
            out.AppendChar('"');
            out.Append(Esc(text.Substr(from, i - from)));
            out.AppendChar('"');
            from = i + 1;
        }
    }
    out.AppendChar(']');
    return out;
}

// The field's widgets as a JSON array: each one's page (1-based), box, "on" state and whether the
// page draws it from its appearance stream (then the page shows its value itself).
VString WidgetsJson(const VPdfFile& pdf, const VPdfFormField& f) {
    VString out("[");
    int32_t from = 0, line = 0;
    for (int32_t i = 0; i <= f.widgets.Length(); ++i) {
        if (i < f.widgets.Length() && f.widgets.CharAt(i) != '\n') continue;
        const VString text = f.widgets.Substr(from, i - from);
        from = i + 1;
        int32_t page = -1, number = 0;
        float x = 0, y = 0, width = 0, height = 0;
        // Counted before a line can be skipped, so that k keeps pointing at the matching line of
        // onStates after an unreadable widget.
        const int32_t k = line++;
        // A line holds page, x, y, width, height and object number: "0 72 700 100 20 15" is
        // reported with page_no 1. Empty widgets text makes one pass, fails here and leaves [].
        if (sscanf(text.Data(), "%d %f %f %f %f %d", &page, &x, &y, &width, &height, &number) != 6 ||
            page < 0)
            continue;
        // The "on" state of this widget: the k-th line of onStates.
        VString state;
        int32_t at = 0;
        // Steps over k newlines. For "Yes\nNo" and k = 1, at moves to 4 and the state is "No";
        // with too few lines at becomes -1 and the state stays empty.
        for (int32_t n = 0; n < k && at >= 0; ++n) {
            const int32_t next = f.onStates.FindCharFrom('\n', at);
            at = next < 0 ? -1 : next + 1;
        }
        if (at >= 0 && at <= f.onStates.Length()) {
            const int32_t end = f.onStates.FindCharFrom('\n', at);
            state = f.onStates.Substr(at, (end < 0 ? f.onStates.Length() : end) - at);
        }
        bool drawn = false;
        if (const VPdfPage* holder = pdf.GetPage(page)) {
            // Object number 0 or less never matches, so a widget without a number of its own is
            // not taken for one with an appearance.
            for (const VPdfAppearance& a : holder->appearances)
                drawn = drawn || (number > 0 && a.objectNumber == number);
        }
        // Tests what was written, not the loop index, because earlier widgets may have been
        // skipped; a length of 1 is the bare bracket.
        if (out.Length() > 1) out.AppendChar(',');
        out.Append(VString::Format("{\"page_no\":%d,\"x\":%.1f,\"y\":%.1f,\"width\":%.1f,\"height\":%.1f,"
                                   "\"state\":\"%s\",\"drawn\":%s}",
                                   page + 1, double(x), double(y), double(width), double(height),
                                   Esc(state).Data(), Bool(drawn)));
    }
    out.AppendChar(']');
    return out;
}

}  // namespace

VString PDFDocument::ListFormFieldsJson(const VString& docId) {
    VLockGuard guard(SessionLock());
    DocumentSession* session = FindDocumentSession(docId);
    if (!session) return NoSession();
    BringInEveryPage(*session);
    const VPdfFile& pdf = session->pdf;
    const int32_t count = pdf.formFields.Count();
    VString list("[");
    VPdfFormField f;
    for (int32_t i = 0; i < count; ++i) {
        if (!pdf.GetFormField(i, f)) continue;
        if (i > 0) list.AppendChar(',');
        list.Append(VString::Format("{\"index\":%d,\"name\":\"%s\",\"field_type\":\"%s\",\"value\":\"%s\","
                                    "\"page_no\":%d,\"read_only\":%s,"
                                    "\"x\":%.1f,\"y\":%.1f,\"width\":%.1f,\"height\":%.1f,\"flags\":%d,"
                                    "\"options\":%s,\"on_states\":%s,\"widgets\":%s}",
                                    i, Esc(f.name).Data(), Esc(f.fieldType).Data(), Esc(f.value).Data(),
                                    f.pageIndex + 1, Bool(f.readOnly), Num(f.x), Num(f.y), Num(f.width),
                                    Num(f.height), f.flags, LinesJson(f.options).Data(),
                                    LinesJson(f.onStates).Data(), WidgetsJson(pdf, f).Data()));
    }
    list.AppendChar(']');
    VString out = VString::Format(
        "{\"ok\":true,\"doc_id\":\"%s\",\"total\":%d,\"fields\":", Esc(session->doc_id).Data(), count);
    out.Append(list);
    out.AppendChar('}');
    return out;
}

// Fields are addressed by name here, not by the index that ListFormFieldsJson reports. The reply
// echoes the requested value rather than reading it back from the model.
VString PDFDocument::SetFormFieldValueJson(const VString& docId, const VString& name, const VString& value) {
    VLockGuard guard(SessionLock());
    DocumentSession* session = FindDocumentSession(docId);
    if (!session) return NoSession();
    BringInEveryPage(*session);
    if (!session->pdf.SetFieldValue(name.Data(), value.Data()))
        return Failure("未找到指定表单字段或该字段为只读");
    session->is_dirty = true;
    return VString::Format("{\"ok\":true,\"name\":\"%s\",\"value\":\"%s\",\"is_dirty\":true}",
                           Esc(name).Data(), Esc(value).Data());
}

VString PDFDocument::DeletePageJson(const VString& docId, int32_t pageNo) {
    VLockGuard guard(SessionLock());
    DocumentSession* session = FindDocumentSession(docId);
    if (!session) return NoSession();
    BringInEveryPage(*session);
    if (!session->pdf.DeletePage(pageNo - 1)) return Failure("删除页面失败（文档至少需保留 1 页）");
    session->is_dirty = true;
    // The count is read after the deletion, so it is the new upper bound for 1-based page numbers.
    return VString::Format("{\"ok\":true,\"page_count\":%d,\"is_dirty\":true}", session->pdf.PageCount());
}

// With allPages set, pageNo does not limit the turn and only picks the page whose rotation is
// reported. Negative multiples such as -90 pass the quarter-turn test.
VString PDFDocument::RotatePageJson(const VString& docId, int32_t pageNo, int32_t deltaDegrees,
                                    bool allPages) {
    VLockGuard guard(SessionLock());
    DocumentSession* session = FindDocumentSession(docId);
    if (!session) return NoSession();
    BringInEveryPage(*session);
    VPdfFile& pdf = session->pdf;
    // A page turns only by quarter turns; anything else would be written as an invalid /Rotate.
    if (deltaDegrees % 90 != 0) return Failure("旋转角度必须是 90 的倍数");
    // Skipped for allPages, so callers may then pass 0. For a single page it runs before pageNo -
    // 1 is used as an index.
    if (!allPages && (pageNo < 1 || pageNo > pdf.PageCount())) return Failure("页码超出范围");
    const bool turned =
        allPages ? pdf.RotateAllPages(deltaDegrees) : pdf.RotatePage(pageNo - 1, deltaDegrees);
    if (!turned) return Failure("旋转页面失败");
    session->is_dirty = true;
    // Reads the rotation after the turn, from the first page when pageNo is 0 or less. The null
    // test below covers an allPages call whose pageNo matches no page, which reports 0.
    const VPdfPage* shown = pdf.GetPage(pageNo > 0 ? pageNo - 1 : 0);
    return VString::Format("{\"ok\":true,\"page_no\":%d,\"rotation\":%d,\"is_dirty\":true}", pageNo,
                           shown ? shown->rotation : 0);
}

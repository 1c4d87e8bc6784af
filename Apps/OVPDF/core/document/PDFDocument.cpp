// The session table and the document replies; see PDFDocument.h.
#include "Apps/OVPDF/core/document/PDFDocument.h"

#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/document/PDFDocumentReply.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/core/store/PDFStoreState.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Base/Number/VNumberText.h"
#include "Base/Path/VPath.h"
#include "Base/Thread/VMutex.h"
#include "Data/Serialize/VJson.h"

#include <cmath>
#include <new>
#include <sys/stat.h>

namespace {

using namespace pdfreply;

constexpr int32_t kDefaultPixelWidth = 720;  // below kSmallestTargetWidth
constexpr int32_t kSmallestTargetWidth = 120;
constexpr int32_t kLargestPixelWidth = 2800;
constexpr int32_t kDefaultThumbnails = 12;
constexpr int32_t kMaxThumbnails = 36;
// Every hit is listed, so that "next" reaches each one; the first pass has room for this many,
// a larger result is searched again with room for all (up to kMaxListedHits, a bound on the reply).
constexpr int32_t kFirstHitRoom = 2048;
constexpr int32_t kMaxListedHits = 200000;
constexpr float kFallbackWidth = 595;
constexpr float kFallbackHeight = 842;

// The table: sessions in opening order, index 0 the oldest, no gaps.
struct SessionTable {
    VMutex lock;
    DocumentSession* sessions[PDFDocument::kMaxSessions] = {};
    int32_t count = 0;
    int32_t counter = PDFDocument::kFirstCounter;
};

SessionTable& Table() {
    static SessionTable table;
    return table;
}

int64_t ModificationTime(const VString& path) {
    struct stat st;
    if (stat(path.Data(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return int64_t(st.st_mtime);
}

// "%d" as VString::Format writes it.
void AppendInt(VString& out, int64_t value) {
    char text[24];
    char* end = text + sizeof text;
    const uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
    char* first = end - VWriteUInt64Digits(magnitude, end);
    if (value < 0) *--first = '-';
    out.AppendBytes(first, int32_t(end - first));
}

// "%.1f" of a finite value as VString::Format writes it (no sign for a negative zero).
void AppendFixed1(VString& out, double value) {
    // Whole numbers (page sizes mostly) are their digits and ".0".
    if (value == std::trunc(value) && std::fabs(value) < 1e15) {
        AppendInt(out, int64_t(value));
        out.AppendBytes(".0", 2);
        return;
    }
    char text[128];
    int32_t length = 0;
    if (std::signbit(value) && value != 0) text[length++] = '-';
    const int digits =
        std::isfinite(value) ? VFormatDoubleFixedInto(std::fabs(value), 1, text + length, 128 - length) : -1;
    if (digits < 0) {
        out.Append(VString::Format("%.1f", value));
        return;
    }
    out.AppendBytes(text, length + digits);
}

VString DocumentTitle(const DocumentSession& session) {
    return session.pdf.info.title.IsEmpty() ? session.file_name : session.pdf.info.title;
}

void RecordOpening(const DocumentSession& session) {
    PDFStore::RecordOpenedFile(session.file_path, DocumentTitle(session), session.format, session.file_size,
                               session.pdf.PageCount());
}

// Removes the session at index i and closes the gap.
void RemoveAt(SessionTable& table, int32_t i) {
    delete table.sessions[i];
    for (int32_t j = i; j + 1 < table.count; ++j) table.sessions[j] = table.sessions[j + 1];
    table.sessions[--table.count] = nullptr;
}

DocumentSession* FindSessionByPath(SessionTable& table, const VString& normalised) {
    for (int32_t i = 0; i < table.count; ++i) {
        if (VString::Equals(table.sessions[i]->file_path, normalised)) return table.sessions[i];
    }
    return nullptr;
}

// The first session without unsaved changes (the one a full table gives up), or -1.
int32_t FirstCleanSession(const SessionTable& table) {
    for (int32_t i = 0; i < table.count; ++i) {
        if (!table.sessions[i]->is_dirty) return i;
    }
    return -1;
}

bool HasRoomForSession(const SessionTable& table) {
    return table.count < PDFDocument::kMaxSessions || FirstCleanSession(table) >= 0;
}

VString LinksJson(const VPdfPage& page) {
    VString out("[");
    for (int32_t i = 0; i < page.links.Count(); ++i) {
        const VPdfLink& l = *page.links.At(i);
        if (i > 0) out.AppendChar(',');
        out.Append(VString::Format("{\"x\":%.1f,\"y\":%.1f,\"width\":%.1f,\"height\":%.1f,\"dest_page\":%d,"
                                   "\"dest_y\":%.1f,\"uri\":\"%s\"}",
                                   Num(l.x), Num(l.y), Num(l.width), Num(l.height), l.destPageIndex + 1,
                                   Num(l.destY), Esc(l.uri).Data()));
    }
    out.AppendChar(']');
    return out;
}

VString AnnotsJson(const VPdfPage& page) {
    VString out("[");
    for (int32_t i = 0; i < page.annotations.Count(); ++i) {
        const VPdfAnnotation& a = *page.annotations.At(i);
        if (i > 0) out.AppendChar(',');
        out.Append(VString::Format(
            "{\"id\":\"%s\",\"type\":%d,\"x\":%.1f,\"y\":%.1f,\"width\":%.1f,\"height\":%.1f,"
            "\"color\":\"%s\",\"author\":\"%s\",\"contents\":\"%s\",\"modified_date\":\"%s\"}",
            Esc(a.id).Data(), a.type, Num(a.x), Num(a.y), Num(a.width), Num(a.height),
            ColorText(a.color).Data(), Esc(a.author).Data(), Esc(a.contents).Data(),
            Esc(a.modifiedDate).Data()));
    }
    out.AppendChar(']');
    return out;
}

int32_t ColorModeForTheme(const VString& theme) {
    if (theme.Compare("night") == 0) return 1;
    if (theme.Compare("sepia") == 0) return 2;
    if (theme.Compare("green") == 0) return 3;
    return 0;
}

// The page of the file at path that the reader shows first (0-based): the remembered one, else
// the first. -1 when every page is wanted at once: a view that fits the pages' content lays each
// page out by its content box, which only an imported page has.
int32_t PageShownFirst(const VString& path) {
    const AppConfig settings = PDFStore::GetConfig();
    FileState state;
    const bool remembered = settings.remember_state_per_document && PDFStore::FindFileState(path, state);
    const VString& zoom = remembered ? state.zoom : settings.default_zoom;
    if (zoom.Compare("fit_content") == 0) return -1;
    return remembered && state.last_page > 1 ? state.last_page - 1 : 0;
}

}  // namespace

int32_t pdfreply::SessionCountLocked() { return Table().count; }

DocumentSession* pdfreply::SessionAtLocked(int32_t i) {
    SessionTable& table = Table();
    return i >= 0 && i < table.count ? table.sessions[i] : nullptr;
}

DocumentSession::~DocumentSession() { password.SecureClear(); }

VMutex& PDFDocument::SessionLock() { return Table().lock; }

int32_t PDFDocument::NextCounter() {
    SessionTable& table = Table();
    VLockGuard guard(table.lock);
    return ++table.counter;
}

DocumentSession* PDFDocument::FindDocumentSession(const VString& docId) {
    SessionTable& table = Table();
    for (int32_t i = 0; i < table.count; ++i) {
        if (VString::Equals(table.sessions[i]->doc_id, docId)) return table.sessions[i];
    }
    return nullptr;
}

VString PDFDocument::OpenDocumentJson(const VString& path, const VString& password, bool forceReload) {
    if (path.IsEmpty()) return Failure("文件路径不能为空");
    if (PDFStore::IsUnsafeRemoteOrDevicePath(path)) return Failure("不支持远程共享路径或系统保留设备名");
    const VString normalised = VPathNormalize(path);
    // Only a regular file is opened: a FIFO or a device could block the reader for ever.
    if (!PDFStore::IsOpenableRegularFile(normalised))
        return VString::Format("{\"ok\":false,\"error\":\"找不到文件: %s\"}", Esc(normalised).Data());

    SessionTable& table = Table();
    {
        VLockGuard guard(table.lock);
        DocumentSession* open = FindSessionByPath(table, normalised);
        // A document already open was recorded when it was loaded: showing it again is no new
        // opening (the page reopens the tabs the native side holds at its start, a file given on
        // the command line among them).
        if (open && !forceReload && open->is_unlocked) return GetDocumentInfoJson(*open);
        if (!open && !HasRoomForSession(table))
            return Failure("已打开标签页均包含未保存修改，请先另存或关闭部分标签页");
    }

    // The file is read and parsed without the session lock: a long load holds up no other
    // document (renders, edits and closing go on meanwhile). The path was found to be a regular
    // file above: the loader opens it once, for its size, modification time and bytes alike.
    VPdfFile pdf;
    VString format;
    VString error;
    VString used;
    DocumentFileFacts facts;
    // The page the reader shows comes in first; the others as they are shown, searched or saved.
    const bool loaded = LoadCheckedDocumentAsPdf(normalised, password, pdf, &format, &error, &used, facts,
                                                 PageShownFirst(normalised));
    const int64_t mtime = facts.opened ? facts.mtime : ModificationTime(normalised);

    VLockGuard guard(table.lock);
    DocumentSession* session = FindSessionByPath(table, normalised);
    bool created = false;
    if (!session) {
        if (!HasRoomForSession(table)) {
            used.SecureClear();
            return Failure("已打开标签页均包含未保存修改，请先另存或关闭部分标签页");
        }
        if (table.count >= kMaxSessions) RemoveAt(table, FirstCleanSession(table));
        session = new DocumentSession();
        if (!session) {
            used.SecureClear();
            return Failure("内存不足，无法创建文档会话");
        }
        table.sessions[table.count++] = session;
        session->doc_id = VString::Format("doc_%d", ++table.counter);
        created = true;
    }

    session->file_path = normalised;
    session->file_name = VPathFileName(normalised);
    session->is_dirty = false;
    // The session's former document goes with pdf, after the lock is released.
    session->pdf.Swap(pdf);
    session->file_size = facts.size;
    session->mtime = mtime;
    if (loaded) {
        session->format = format;
        session->is_encrypted = session->pdf.info.encrypted;
        session->is_unlocked = true;
        session->password.SecureClear();
        session->password = used.IsEmpty() ? password : used;
        used.SecureClear();
        RecordOpening(*session);
        return GetDocumentInfoJson(*session);
    }
    used.SecureClear();
    if (error.Compare("PASSWORD_REQUIRED") == 0 ||
        (session->pdf.info.encrypted && !session->pdf.info.unlocked)) {
        session->format = "PDF";
        session->is_encrypted = true;
        session->is_unlocked = false;
        return VString::Format(
            "{\"ok\":false,\"password_required\":true,\"doc_id\":\"%s\",\"file_path\":\"%s\","
            "\"file_name\":\"%s\",\"error\":\"%s\"}",
            Esc(session->doc_id).Data(), Esc(session->file_path).Data(), Esc(session->file_name).Data(),
            VJsonEscape("该 PDF 文档受密码保护，请输入密码解锁").Data());
    }
    if (created) RemoveAt(table, table.count - 1);
    return Failure(error.Data());
}

bool PDFDocument::CloseDocument(const VString& docId) {
    SessionTable& table = Table();
    VLockGuard guard(table.lock);
    for (int32_t i = 0; i < table.count; ++i) {
        if (VString::Equals(table.sessions[i]->doc_id, docId)) {
            RemoveAt(table, i);
            return true;
        }
    }
    return false;
}

void PDFDocument::CloseAllDocuments() {
    SessionTable& table = Table();
    VLockGuard guard(table.lock);
    while (table.count > 0) RemoveAt(table, table.count - 1);
}

bool PDFDocument::HasUnsavedDocuments() {
    SessionTable& table = Table();
    VLockGuard guard(table.lock);
    for (int32_t i = 0; i < table.count; ++i) {
        if (table.sessions[i]->is_dirty) return true;
    }
    return false;
}

int32_t PDFDocument::SessionCount() {
    SessionTable& table = Table();
    VLockGuard guard(table.lock);
    return table.count;
}

VString PDFDocument::GetOpenTabsJson() {
    SessionTable& table = Table();
    VLockGuard guard(table.lock);
    VString out("[");
    for (int32_t i = 0; i < table.count; ++i) {
        const DocumentSession& s = *table.sessions[i];
        if (i > 0) out.AppendChar(',');
        out.Append(VString::Format(
            "{\"doc_id\":\"%s\",\"file_path\":\"%s\",\"file_name\":\"%s\",\"title\":\"%s\","
            "\"format\":\"%s\",\"page_count\":%d,\"is_dirty\":%s}",
            Esc(s.doc_id).Data(), Esc(s.file_path).Data(), Esc(s.file_name).Data(),
            Esc(DocumentTitle(s)).Data(), Esc(s.format).Data(), s.pdf.PageCount(), Bool(s.is_dirty)));
    }
    out.AppendChar(']');
    return out;
}

namespace {

// The outline as the page lists it: [{"title":…,"page_no":…,"target_y":…,"level":…,"uri":…},…].
VString OutlinesJson(const VPdfFile& pdf) {
    VString outlines("[");
    outlines.Reserve(96 * pdf.outline.Count());
    for (int32_t i = 0; i < pdf.outline.Count(); ++i) {
        const VPdfOutlineEntry& e = *pdf.GetOutlineEntry(i);
        outlines.AppendCStr(i > 0 ? ",{\"title\":\"" : "{\"title\":\"");
        outlines.Append(Esc(e.title));
        outlines.AppendCStr("\",\"page_no\":");
        AppendInt(outlines, int64_t(e.pageIndex) + 1);
        outlines.AppendCStr(",\"target_y\":");
        AppendFixed1(outlines, Num(e.targetY));
        outlines.AppendCStr(",\"level\":");
        AppendInt(outlines, e.level);
        outlines.AppendCStr(",\"uri\":\"");
        outlines.Append(Esc(e.uri));
        outlines.AppendCStr("\"}");
    }
    outlines.AppendChar(']');
    return outlines;
}

// "page_no":…,"width_pt":…,"height_pt":…,"rotation":… of page index i, as pages_meta lists them.
void AppendPagePlace(VString& out, int32_t i, const VPdfPage& p) {
    out.AppendCStr("\"page_no\":");
    AppendInt(out, int64_t(i) + 1);
    out.AppendCStr(",\"width_pt\":");
    AppendFixed1(out, Num(p.width));
    out.AppendCStr(",\"height_pt\":");
    AppendFixed1(out, Num(p.height));
    out.AppendCStr(",\"rotation\":");
    AppendInt(out, p.rotation);
}

// Pages that came in with another size, corner or rotation than the open gave them (a page-first
// open gives the pages whose dictionary it did not read their neighbour's size), each listed once:
// ,"sizes_changed":[{"page_no":…,"width_pt":…,"height_pt":…,"rotation":…},…]; nothing when none.
void AppendSizesChanged(VPdfFile& pdf, VString& out) {
    bool first = true;
    for (int32_t i = 0; i < pdf.PageCount(); ++i) {
        VPdfPage& p = *pdf.GetPage(i);
        if (!p.sizeChanged) continue;
        p.sizeChanged = false;
        out.AppendCStr(first ? ",\"sizes_changed\":[{" : ",{");
        first = false;
        AppendPagePlace(out, i, p);
        out.AppendChar('}');
    }
    if (!first) out.AppendChar(']');
}

}  // namespace

VString PDFDocument::GetDocumentInfoJson(const DocumentSession& session) {
    const AppConfig settings = PDFStore::GetConfig();
    FileState state;
    if (!(settings.remember_state_per_document && PDFStore::FindFileState(session.file_path, state))) {
        state.last_page = 1;
        state.display_mode = settings.default_display_mode;
        state.zoom = settings.default_zoom;
        state.rotation = 0;
        state.color_mode = ColorModeForTheme(settings.default_theme);
        state.scroll_y = 0;
    }
    const VPdfFile& pdf = session.pdf;

    // The lists are written piece by piece: a large document has thousands of entries, and one
    // format per entry costs more than the entry.
    const VString outlines = OutlinesJson(pdf);

    VString fonts("[");
    fonts.Reserve(128 * pdf.fonts.Count());
    for (int32_t i = 0; i < pdf.fonts.Count(); ++i) {
        const VPdfFontInfo& f = *pdf.GetFont(i);
        fonts.AppendCStr(i > 0 ? ",{\"name\":\"" : "{\"name\":\"");
        fonts.Append(Esc(f.name));
        fonts.AppendCStr("\",\"type\":\"");
        fonts.Append(Esc(f.subtype));
        fonts.AppendCStr("\",\"encoding\":\"");
        fonts.Append(Esc(f.encoding));
        fonts.AppendCStr("\",\"embedded\":");
        fonts.AppendCStr(Bool(f.embedded));
        fonts.AppendCStr(",\"subset\":");
        fonts.AppendCStr(Bool(f.subset));
        fonts.AppendChar('}');
    }
    fonts.AppendChar(']');

    VString pages("[");
    pages.Reserve(192 * pdf.PageCount());
    for (int32_t i = 0; i < pdf.PageCount(); ++i) {
        const VPdfPage& p = *pdf.GetPage(i);
        // A page not brought in yet (a page-first open) has its size but no content box: the whole
        // page stands for it, as the page takes a box it does not know.
        const bool pending = p.pendingEntry >= 0;
        const VPdfRect box = pending ? VPdfRect{0, 0, p.width, p.height} : p.contentBox;
        pages.AppendCStr(i > 0 ? ",{" : "{");
        AppendPagePlace(pages, i, p);
        pages.AppendCStr(",\"content_x\":");
        AppendFixed1(pages, Num(box.x));
        pages.AppendCStr(",\"content_y\":");
        AppendFixed1(pages, Num(box.y));
        pages.AppendCStr(",\"content_w\":");
        AppendFixed1(pages, Num(box.width));
        pages.AppendCStr(",\"content_h\":");
        AppendFixed1(pages, Num(box.height));
        pages.AppendCStr(",\"annot_count\":");
        AppendInt(pages, p.annotations.Count());
        pages.AppendChar('}');
    }
    pages.AppendChar(']');

    const VPdfDocumentInfo& info = pdf.info;
    VString out = VString::Format(
        "{\"ok\":true,\"doc_id\":\"%s\",\"file_path\":\"%s\",\"file_name\":\"%s\",\"format\":\"%s\","
        "\"file_size\":%lld,\"file_size_str\":\"%s\",\"is_dirty\":%s,\"is_encrypted\":%s,\"is_unlocked\":%s,",
        Esc(session.doc_id).Data(), Esc(session.file_path).Data(), Esc(session.file_name).Data(),
        Esc(session.format).Data(), (long long)session.file_size,
        Esc(FormatFileSize(session.file_size)).Data(), Bool(session.is_dirty), Bool(session.is_encrypted),
        Bool(session.is_unlocked));
    out.Append(VString::Format(
        "\"version\":\"%s\",\"title\":\"%s\",\"author\":\"%s\",\"subject\":\"%s\",\"keywords\":\"%s\","
        "\"creator\":\"%s\",\"producer\":\"%s\",\"creation_date\":\"%s\",\"mod_date\":\"%s\",",
        Esc(info.version).Data(), Esc(DocumentTitle(session)).Data(), Esc(info.author).Data(),
        Esc(info.subject).Data(), Esc(info.keywords).Data(), Esc(info.creator).Data(),
        Esc(info.producer).Data(), Esc(info.creationDate).Data(), Esc(info.modDate).Data()));
    out.Append(VString::Format(
        "\"page_count\":%d,\"annot_total\":%lld,\"fav_count\":%d,\"last_page\":%d,\"display_mode\":\"%s\","
        "\"zoom\":\"%s\",\"rotation\":%d,\"color_mode\":%d,\"scroll_y\":%.1f,\"outlines\":",
        pdf.PageCount(), (long long)pdf.CountAnnotations(),
        PDFStore::CountFavoritesForFile(session.file_path), state.last_page, Esc(state.display_mode).Data(),
        Esc(state.zoom).Data(), state.rotation, state.color_mode, Num(state.scroll_y)));
    out.Append(outlines);
    // A page-first open leaves the outline for later: the page asks for it (GetOutlineJson) once
    // the first page is drawn.
    if (pdf.HasPendingOutline()) out.AppendCStr(",\"outline_pending\":true");
    // Pages whose own size the open did not read show a neighbour's until they come in; the
    // replies that follow list those that then differ ("sizes_changed").
    bool sizesPending = false;
    for (int32_t i = 0; i < pdf.PageCount() && !sizesPending; ++i) sizesPending = pdf.GetPage(i)->sizePending;
    if (sizesPending) out.AppendCStr(",\"sizes_pending\":true");
    if (info.cutAtLimit != 0) {
        // The load left part of the file out: the page shows the notice, and saves are refused.
        out.AppendCStr(",\"cut_at_limit\":[");
        const char* const kParts[] = {"pages",    "links", "annotations", "fields",
                                      "pictures", "text",  "file_changed"};
        const uint32_t kBits[] = {kVPdfCutPages,    kVPdfCutLinks, kVPdfCutAnnotations, kVPdfCutFields,
                                  kVPdfCutPictures, kVPdfCutText,  kVPdfCutFileChanged};
        bool first = true;
        for (int32_t i = 0; i < 7; ++i) {
            if ((info.cutAtLimit & kBits[i]) == 0) continue;
            out.AppendCStr(first ? "\"" : ",\"");
            out.AppendCStr(kParts[i]);
            out.AppendChar('"');
            first = false;
        }
        out.AppendCStr("],\"declared_page_count\":");
        AppendInt(out, info.declaredPageCount);
        out.AppendCStr(",\"cut_notice\":\"");
        out.Append(Esc(CutDocumentRefusal(pdf)));
        out.AppendChar('"');
    }
    out.AppendCStr(",\"fonts\":");
    out.Append(fonts);
    out.AppendCStr(",\"pages_meta\":");
    out.Append(pages);
    out.AppendChar('}');
    return out;
}

VString PDFDocument::RenderPageJson(const VString& docId, int32_t pageNo, int32_t targetWidth,
                                    int32_t extraRotation, int32_t colorMode, const VString& renderMode,
                                    float deviceScale) {
    VLockGuard guard(SessionLock());
    DocumentSession* session = FindDocumentSession(docId);
    if (!session) return NoSession();
    VPdfFile& pdf = session->pdf;
    // A page past the load's work budgets keeps what it got (the document is marked cut); one whose
    // file changed under the document is not read at all.
    if (pageNo >= 1 && !pdf.EnsurePage(pageNo - 1) && (pdf.info.cutAtLimit & kVPdfCutFileChanged) != 0 &&
        pdf.GetPage(pageNo - 1) != nullptr && pdf.GetPage(pageNo - 1)->pendingEntry >= 0)
        return Failure(kFileChangedText);
    const VPdfPage* page = pageNo >= 1 ? pdf.GetPage(pageNo - 1) : nullptr;
    if (!page) return Failure("页码超出范围");

    const int32_t rotation = (int32_t((int64_t(extraRotation) + page->rotation) % 360) + 360) % 360;
    const bool turned = rotation == 90 || rotation == 270;
    float widthPt = StoreFiniteFloat(double(turned ? page->height : page->width));
    float heightPt = StoreFiniteFloat(double(turned ? page->width : page->height));
    if (widthPt < 1) widthPt = kFallbackWidth;
    if (heightPt < 1) heightPt = kFallbackHeight;
    int32_t pixelWidth = targetWidth < kSmallestTargetWidth ? kDefaultPixelWidth : targetWidth;
    if (pixelWidth > kLargestPixelWidth) pixelWidth = kLargestPixelWidth;
    const float scaled = heightPt / widthPt * float(pixelWidth) + 0.5f;
    // A very tall page would overflow the integer; the renderer refuses such a size anyway.
    const int32_t pixelHeight = scaled < 2.0e9f ? int32_t(scaled) : 2000000000;

    const VString links = LinksJson(*page);
    const VString annots = AnnotsJson(*page);
    const bool png = renderMode.Compare("png") == 0;
    VString out = VString::Format(
        "{\"ok\":true,\"doc_id\":\"%s\",\"page_no\":%d,\"render_mode\":\"%s\",\"width_pt\":%.1f,\"height_"
        "pt\":%.1f,"
        "\"pixel_width\":%d,\"pixel_height\":%d,\"rotation\":%d,\"content_x\":%.1f,\"content_y\":%.1f,"
        "\"content_w\":%.1f,\"content_h\":%.1f,",
        Esc(session->doc_id).Data(), pageNo, png ? "png" : "svg", Num(widthPt), Num(heightPt), pixelWidth,
        pixelHeight, rotation, Num(page->contentBox.x), Num(page->contentBox.y), Num(page->contentBox.width),
        Num(page->contentBox.height));
    if (png) {
        VByteBuffer bytes;
        if (!pdf.RenderPagePng(pageNo - 1, pixelWidth, pixelHeight, extraRotation, colorMode, bytes) ||
            bytes.Size() == 0)
            return Failure("光栅化页面为 PNG 失败");
        out.AppendCStr("\"data_uri\":\"data:image/png;base64,");
        out.Append(bytes.ToBase64());
        out.AppendChar('"');
    } else {
        const VString svg = pdf.RenderPageSvg(pageNo - 1, extraRotation, colorMode, true, deviceScale);
        out.AppendCStr("\"svg\":\"");
        out.Append(Esc(svg));
        out.AppendChar('"');
    }
    out.AppendCStr(",\"links\":");
    out.Append(links);
    out.AppendCStr(",\"annots\":");
    out.Append(annots);
    AppendSizesChanged(pdf, out);
    out.AppendChar('}');
    return out;
}

VString PDFDocument::GetOutlineJson(const VString& docId) {
    VLockGuard guard(SessionLock());
    DocumentSession* session = FindDocumentSession(docId);
    if (!session) return NoSession();
    // An outline past the work budgets keeps what it got, as a page does; the document is then
    // marked cut.
    (void)session->pdf.EnsureOutline();
    VString out("{\"ok\":true,\"outlines\":");
    out.Append(OutlinesJson(session->pdf));
    out.AppendChar('}');
    return out;
}

bool PDFDocument::ImportPendingPagesStep(const VString& docId, int32_t maxPages) {
    VLockGuard guard(SessionLock());
    DocumentSession* session = FindDocumentSession(docId);
    if (!session || !session->pdf.HasPendingPages()) return false;
    VPdfFile& pdf = session->pdf;
    int32_t& next = session->next_pending;
    if (next >= pdf.PageCount()) next = 0;
    for (int32_t done = 0; next < pdf.PageCount() && done < maxPages; ++next) {
        if (pdf.GetPage(next)->pendingEntry < 0) continue;
        // A page past the work budgets keeps what it got and marks the document cut; the import
        // stops there (no later page could come in either).
        if (!pdf.EnsurePage(next)) return false;
        ++done;
    }
    return pdf.HasPendingPages();
}

VString PDFDocument::GetThumbnailsJson(const VString& docId, int32_t startPage, int32_t count,
                                       int32_t colorMode, float deviceScale) {
    VLockGuard guard(SessionLock());
    DocumentSession* session = FindDocumentSession(docId);
    if (!session) return NoSession();
    VPdfFile& pdf = session->pdf;
    const int32_t first = startPage < 1 ? 1 : startPage;
    int32_t n = count < 1 ? kDefaultThumbnails : count;
    if (n > kMaxThumbnails) n = kMaxThumbnails;
    int64_t last = int64_t(first) + n - 1;
    if (last > pdf.PageCount()) last = pdf.PageCount();

    VString thumbs("[");
    for (int32_t no = first; no <= last; ++no) {
        (void)pdf.EnsurePage(no - 1);
        const VPdfPage* page = pdf.GetPage(no - 1);
        const VString svg = pdf.RenderPageSvg(no - 1, 0, colorMode, true, deviceScale);
        if (no > first) thumbs.AppendChar(',');
        thumbs.Append(VString::Format(
            "{\"page_no\":%d,\"width_pt\":%.1f,\"height_pt\":%.1f,\"annot_count\":%d,\"svg\":\"", no,
            page ? Num(page->width) : double(kFallbackWidth),
            page ? Num(page->height) : double(kFallbackHeight), page ? page->annotations.Count() : 0));
        thumbs.Append(Esc(svg));
        thumbs.AppendCStr("\"}");
    }
    thumbs.AppendChar(']');
    VString out = VString::Format("{\"ok\":true,\"doc_id\":\"%s\",\"total_pages\":%d,\"thumbnails\":",
                                  Esc(session->doc_id).Data(), pdf.PageCount());
    out.Append(thumbs);
    out.AppendChar('}');
    return out;
}

VString PDFDocument::GetPageTextJson(const VString& docId, int32_t pageNo) {
    VLockGuard guard(SessionLock());
    DocumentSession* session = FindDocumentSession(docId);
    if (!session) return NoSession();
    if (pageNo < 0 || pageNo > session->pdf.PageCount()) return Failure("页码超出范围");
    (void)(pageNo > 0 ? session->pdf.EnsurePage(pageNo - 1) : session->pdf.EnsureAllPages());
    const VString text = pageNo > 0 ? session->pdf.GetPageText(pageNo - 1) : session->pdf.GetAllText();
    VString out = VString::Format("{\"ok\":true,\"doc_id\":\"%s\",\"page_no\":%d,\"text\":\"",
                                  Esc(session->doc_id).Data(), pageNo);
    out.Append(Esc(text));
    out.AppendCStr("\"}");
    return out;
}

VString PDFDocument::SearchInDocumentJson(const VString& docId, const VString& keyword, bool matchCase,
                                          bool wholeWord) {
    VLockGuard guard(SessionLock());
    DocumentSession* session = FindDocumentSession(docId);
    if (!session) return NoSession();
    if (keyword.IsEmpty()) return VString("{\"ok\":true,\"total_hits\":0,\"hits\":[]}");
    (void)session->pdf.EnsureAllPages();
    int32_t room = kFirstHitRoom;
    VPdfSearchHit* hits = new (std::nothrow) VPdfSearchHit[room];
    if (!hits) return Failure("内存不足，无法分配检索缓冲");
    int32_t total = session->pdf.Search(keyword.Data(), matchCase, wholeWord, hits, room);
    if (total > room) {
        delete[] hits;
        room = total < kMaxListedHits ? total : kMaxListedHits;
        hits = new (std::nothrow) VPdfSearchHit[room];
        if (!hits) return Failure("内存不足，无法分配检索缓冲");
        total = session->pdf.Search(keyword.Data(), matchCase, wholeWord, hits, room);
    }
    const int32_t listed = total < room ? total : room;
    VString list("[");
    for (int32_t i = 0; i < listed; ++i) {
        const VPdfSearchHit& h = hits[i];
        if (i > 0) list.AppendChar(',');
        // The snippet also comes in three parts, so that the list can show the match itself.
        const int32_t at = h.snippetOffset < h.snippet.Length() ? h.snippetOffset : h.snippet.Length();
        const int32_t matched =
            h.snippetLength < h.snippet.Length() - at ? h.snippetLength : h.snippet.Length() - at;
        list.Append(VString::Format("{\"index\":%d,\"page_no\":%d,\"x\":%.1f,\"y\":%.1f,\"width\":%.1f,"
                                    "\"height\":%.1f,\"snippet\":\"%s\",\"snippet_before\":\"%s\","
                                    "\"snippet_match\":\"%s\",\"snippet_after\":\"%s\"}",
                                    i, h.pageIndex + 1, Num(h.x), Num(h.y), Num(h.width), Num(h.height),
                                    Esc(h.snippet).Data(), Esc(h.snippet.Left(at)).Data(),
                                    Esc(h.snippet.Substr(at, matched)).Data(),
                                    Esc(h.snippet.SubstrFrom(at + matched)).Data()));
    }
    list.AppendChar(']');
    delete[] hits;
    VString out = VString::Format(
        "{\"ok\":true,\"keyword\":\"%s\",\"total_hits\":%d,\"listed_hits\":%d,\"hits\":", Esc(keyword).Data(),
        total, listed);
    out.Append(list);
    out.AppendChar('}');
    return out;
}

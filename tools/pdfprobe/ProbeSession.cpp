// pdfprobe session: drives document sessions from a script of JSON requests, one per line, and
// prints each reply on its own line exactly as the document layer returned it. Requests: "op" one
// of open, render, thumbs, text, search, info, outline, close, tabs; add_annot, update_annot, delete_annot,
// annots, fields, set_field, delete_page, rotate (pages 1-based in "page"); save_as, save_incremental
// ("path", "password") and auto_reload (answers {"reloaded":false} when nothing was reloaded).
#include "tools/pdfprobe/PdfProbe.h"

#include "Apps/OVPDF/core/document/PDFDocument.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Base/Thread/VMutex.h"
#include "Data/Serialize/VJson.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace pdfprobe {

namespace {

int32_t Int(const char* line, const char* key, int32_t fallback) {
    const int64_t value = VJsonGetInt64(line, key, fallback);
    return value < INT32_MIN || value > INT32_MAX ? fallback : int32_t(value);
}

// "device_scale": the screen's device pixels per CSS pixel the reader's pages are drawn for.
float DeviceScale(const char* line) {
    return float(VJsonGetDouble(line, "device_scale", PDFDocument::kDefaultDeviceScale));
}

VString AnswerEdit(const VString& op, const VString& docId, const char* line);

// The reply to one request line; an unknown op answers {"ok":false,"error":"unknown op"}.
VString Answer(const char* line) {
    const VString op = VJsonGetString(line, "op");
    const VString docId = VJsonGetString(line, "doc_id");
    if (op.Compare("open") == 0) {
        VString password = VJsonGetString(line, "password");
        VString reply = PDFDocument::OpenDocumentJson(VJsonGetString(line, "path"), password,
                                                      VJsonGetBool(line, "force_reload", false));
        password.SecureClear();
        return reply;
    }
    if (op.Compare("render") == 0)
        return PDFDocument::RenderPageJson(docId, Int(line, "page", 1), Int(line, "width", 0),
                                           Int(line, "rotation", 0), Int(line, "color_mode", 0),
                                           VJsonGetString(line, "mode"), DeviceScale(line));
    if (op.Compare("thumbs") == 0)
        return PDFDocument::GetThumbnailsJson(docId, Int(line, "start", 1), Int(line, "count", 0),
                                              Int(line, "color_mode", 0), DeviceScale(line));
    if (op.Compare("text") == 0) return PDFDocument::GetPageTextJson(docId, Int(line, "page", 0));
    if (op.Compare("search") == 0)
        return PDFDocument::SearchInDocumentJson(docId, VJsonGetString(line, "keyword"),
                                                 VJsonGetBool(line, "match_case", false),
                                                 VJsonGetBool(line, "whole_word", false));
    if (op.Compare("outline") == 0) return PDFDocument::GetOutlineJson(docId);
    if (op.Compare("info") == 0) {
        VLockGuard guard(PDFDocument::SessionLock());
        const DocumentSession* session = PDFDocument::FindDocumentSession(docId);
        return session ? PDFDocument::GetDocumentInfoJson(*session)
                       : VString("{\"ok\":false,\"error\":\"文档会话不存在\"}");
    }
    if (op.Compare("close") == 0)
        return VString::Format("{\"ok\":%s}", PDFDocument::CloseDocument(docId) ? "true" : "false");
    if (op.Compare("tabs") == 0) return PDFDocument::GetOpenTabsJson();
    return AnswerEdit(op, docId, line);
}

float Float(const char* line, const char* key) {
    VJsonDocument doc;
    if (doc.Parse(line) != 0) return 0;
    return float(VJsonValue::GetNumber(doc.Root(), key, 0));
}

// The edit, save and reload requests.
VString AnswerEdit(const VString& op, const VString& docId, const char* line) {
    const int32_t page = Int(line, "page", 0);
    if (op.Compare("add_annot") == 0)
        return PDFDocument::AddAnnotationJson(docId, page, Int(line, "type", 0), Float(line, "x"),
                                              Float(line, "y"), Float(line, "width"), Float(line, "height"),
                                              VJsonGetString(line, "color"), VJsonGetString(line, "author"),
                                              VJsonGetString(line, "contents"));
    if (op.Compare("update_annot") == 0)
        return PDFDocument::UpdateAnnotationJson(docId, page, VJsonGetString(line, "id"),
                                                 VJsonGetString(line, "color"),
                                                 VJsonGetString(line, "contents"));
    if (op.Compare("delete_annot") == 0)
        return PDFDocument::DeleteAnnotationJson(docId, page, VJsonGetString(line, "id"));
    if (op.Compare("annots") == 0) return PDFDocument::ListAnnotationsJson(docId, page);
    if (op.Compare("fields") == 0) return PDFDocument::ListFormFieldsJson(docId);
    if (op.Compare("set_field") == 0)
        return PDFDocument::SetFormFieldValueJson(docId, VJsonGetString(line, "name"),
                                                  VJsonGetString(line, "value"));
    if (op.Compare("delete_page") == 0) return PDFDocument::DeletePageJson(docId, page);
    if (op.Compare("rotate") == 0)
        return PDFDocument::RotatePageJson(docId, page, Int(line, "delta", 0),
                                           VJsonGetBool(line, "all_pages", false));
    if (op.Compare("save_as") == 0) {
        VString password = VJsonGetString(line, "password");
        VString reply = PDFDocument::SaveDocumentJson(docId, VJsonGetString(line, "path"), password);
        password.SecureClear();
        return reply;
    }
    if (op.Compare("save_incremental") == 0)
        return PDFDocument::SaveIncrementalDocumentJson(docId, VJsonGetString(line, "path"));
    if (op.Compare("auto_reload") == 0) {
        VString reply;
        const bool reloaded = PDFDocument::AutoReloadChangedDocumentJson(reply);
        return reloaded ? reply : VString("{\"reloaded\":false}");
    }
    return VString("{\"ok\":false,\"error\":\"unknown op\"}");
}

// session SCRIPT [DATADIR]: the store runs in DATADIR when given (else the user's data folder).
int RunSession(int argc, char** argv) {
    FILE* script = strcmp(argv[0], "-") == 0 ? stdin : fopen(argv[0], "rb");
    if (!script) {
        fprintf(stderr, "cannot open %s\n", argv[0]);
        return 1;
    }
    PDFStore::Init(VString(argc > 1 ? argv[1] : ""));
    std::string line;
    int c;
    bool more = true;
    while (more) {
        line.clear();
        while ((c = fgetc(script)) != EOF && c != '\n') line.push_back(char(c));
        more = c != EOF;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const VString reply = Answer(line.c_str());
        fwrite(reply.Data(), 1, size_t(reply.Length()), stdout);
        fputc('\n', stdout);
    }
    if (script != stdin) fclose(script);
#if defined(__SANITIZE_ADDRESS__)
    // The leak checker expects every block back.
    PDFDocument::CloseAllDocuments();
#else
        // Closing writes nothing, and the process ends here: its memory goes back as a whole rather
        // than the open documents' models block by block.
#endif
    PDFStore::Shutdown();
    return 0;
}

}  // namespace

const Command kSessionCommands[] = {
    {"session", "session SCRIPT.jsonl [DATADIR]   (SCRIPT - reads standard input)", 1, RunSession},
};
const int kSessionCommandCount = int(sizeof(kSessionCommands) / sizeof(kSessionCommands[0]));

}  // namespace pdfprobe

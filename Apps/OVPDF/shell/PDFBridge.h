// PDFBridge: the application shell's side of the page. For now it holds the tool-box dispatcher,
// which the worker runs as the body of a tool-box job: it reads an operation's argument keys from
// the request's JSON text once, calls the matching PDFToolbox operation and hands its reply back
// unchanged.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

class VByteBuffer;
class VWebReply;
class VWebShellWin;
class PDFAppHost;

// The document layer's edit replies the bridge methods call (rotate, delete page, annotations,
// form fields), in one table so that they can be linked in or stood in for.
struct PDFBridgeEditCalls {
    VString (*rotatePage)(const VString& docId, int32_t pageNo, int32_t deltaDegrees, bool allPages);
    VString (*deletePage)(const VString& docId, int32_t pageNo);
    VString (*listAnnotations)(const VString& docId, int32_t pageNo);
    VString (*addAnnotation)(const VString& docId, int32_t pageNo, int32_t type, float x, float y, float width,
                             float height, const VString& color, const VString& author, const VString& contents);
    VString (*updateAnnotation)(const VString& docId, int32_t pageNo, const VString& id, const VString& color,
                                const VString& contents);
    VString (*deleteAnnotation)(const VString& docId, int32_t pageNo, const VString& id);
    VString (*listFormFields)(const VString& docId);
    VString (*setFormFieldValue)(const VString& docId, const VString& name, const VString& value);
};

class PDFBridge {
public:
    // Runs tool-box operation op with the request's arguments (a JSON object's text) and the output
    // path the user chose (empty for operations that write nothing). A non-empty output path that
    // is a share, a URL or a device name is refused before anything runs; an op outside the table
    // is answered "未知工具箱操作". Password arguments are wiped once the operation has returned.
    static VString RunToolboxOperation(const VString& op, const VString& argumentsJson,
                                       const VString& outputPath);
    // --- Bridge methods (PDFBridgeMethods.cpp) ---

    // Stores the host, clears the force-close flag and, when shell is not null, fills its method
    // table: the built-in window methods, then every method of the page in a fixed order.
    static void RegisterMethods(VWebShellWin* shell, PDFAppHost* host);
    // The reply of "pdf.getState" and "pdf.closeDocument": app identity and addresses, settings,
    // file states, favourites, the password-book list and the open tabs.
    static VString AppStateJson();
    // Installs the dictionary and the language the settings (else "lang.txt") ask for.
    static void InitLanguage();
    // The edit replies the methods call; null restores the built-in table, which answers
    // {"ok":false,"error":"此功能尚未提供"} until the document layer's edit replies are linked.
    static void SetEditCalls(const PDFBridgeEditCalls* calls);

    // Handlers: (argument JSON text or null, reply, user data).
    static void OnAppI18n(const char* arguments, VWebReply reply, void* userData);
    static void OnAppSetLang(const char* arguments, VWebReply reply, void* userData);
    static void OnAppForceClose(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfGetState(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfOpenDocument(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfCloseDocument(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfPickAndOpenDocument(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfRenderPage(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfGetThumbnails(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfGetPageText(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfSearchDocument(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfRotatePage(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfDeletePage(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfListAnnotations(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfAddAnnotation(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfUpdateAnnotation(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfDeleteAnnotation(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfListFormFields(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfSetFormFieldValue(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfSaveDocument(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfSaveIncremental(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfPickAndSaveAsPdf(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfUpdateViewState(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfTogglePinDoc(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfRemoveDocHistory(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfClearHistory(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfAddFavorite(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfRemoveFavorite(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfSaveConfig(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfAddPassword(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfDeletePassword(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfPickToolboxFile(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfPickToolboxFiles(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfPickToolboxImage(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfToolboxRunPro(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfToolboxMerge(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfToolboxSplit(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfToolboxWatermark(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfToolboxEncrypt(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfToolboxExport(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfToolboxRepair(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfToolboxCreateFromMarkdown(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfGetCrashStatus(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfClearCrashStatus(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfCopyText(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfRevealPath(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfOpenExternalUrl(const char* arguments, VWebReply reply, void* userData);
    static void OnPdfRunInverseSearch(const char* arguments, VWebReply reply, void* userData);

    // --- Page assembly (PDFPageAssembly.cpp) ---

    // The carried page with the shared script inlined (every "</script", in any letter case,
    // written "<\/script") and the logo references turned into data URIs.
    static VString AssemblePageHtml();
    // The same steps for given parts.
    static VString AssemblePage(const VString& html, const VString& script, const VByteBuffer& logo);
};

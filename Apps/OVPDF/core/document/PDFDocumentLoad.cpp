// Loading any supported document as a PDF model; see PDFDocumentLoad.h.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"

#include "Apps/OVPDF/core/convert/PDFComicConverter.h"
#include "Apps/OVPDF/core/convert/PDFEpubConverter.h"
#include "Apps/OVPDF/core/convert/PDFFb2Converter.h"
#include "Apps/OVPDF/core/convert/PDFMobiConverter.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/core/convert/PDFTextLayout.h"
#include "Apps/OVPDF/core/convert/PDFXpsConverter.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VFile.h"
#include "Base/Path/VPath.h"
#include "Data/Archive/VZipFile.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstring>
#include <sys/stat.h>

namespace {

constexpr int32_t kDefaultFileSizeMb = 256;       // when the setting is below 1
constexpr int64_t kLargestReadable = 2147483647;  // the whole-file reader's bound
constexpr int64_t kPalmNameOffset = 60;           // type and creator of a Palm database header
constexpr int64_t kPalmHeaderBytes = 68;          // enough header to hold them
// A PDF whose content would cost more decoding or interpreting than a load may spend.
constexpr const char* kTooComplexText = "文档过于复杂，超出可处理的解码与排版工作量，无法打开";

struct EndingFormat {
    const char* ending;  // compared without regard to ASCII case
    const char* format;
};
constexpr EndingFormat kEndings[] = {
    {".pdf", "PDF"},  {".epub", "EPUB"}, {".fb2", "FB2"},     {".fb2z", "FB2"}, {".mobi", "MOBI"},
    {".prc", "MOBI"}, {".azw", "MOBI"},  {".cbz", "CBZ"},     {".cbt", "CBT"},  {".xps", "XPS"},
    {".oxps", "XPS"}, {".md", "MD"},     {".markdown", "MD"}, {".txt", "TXT"},  {".log", "TXT"},
};

void SetText(VString* out, const VString& text) {
    if (out) *out = text;
}

// Tries every password-book entry on an encrypted file opened without a password.
bool UnlockFromPasswordBook(const VByteBuffer& bytes, VPdfFile& pdf, VString* usedPasswordOut) {
    const int32_t count = PDFStore::GetPasswordCount();
    for (int32_t i = 0; i < count; ++i) {
        PasswordBookEntry entry;
        VString password;
        if (!PDFStore::GetPassword(i, entry, password)) {
            password.SecureClear();
            continue;
        }
        const bool opened = pdf.LoadFromBuffer(bytes, password.Data());
        if (opened) {
            if (usedPasswordOut) usedPasswordOut->Assign(password);
            password.SecureClear();
            PDFStore::NotePasswordUsed(entry.id);
            return true;
        }
        password.SecureClear();
    }
    return false;
}

bool LoadPdf(const VByteBuffer& bytes, const VString& password, VPdfFile& pdf, VString* errorOut,
             VString* usedPasswordOut, int32_t firstPage) {
    const char* given = password.IsEmpty() ? nullptr : password.Data();
    if (firstPage >= 0 ? pdf.LoadPageFirst(bytes, given, firstPage) : pdf.LoadFromBuffer(bytes, given)) {
        if (usedPasswordOut && !password.IsEmpty()) usedPasswordOut->Assign(password);
        return true;
    }
    const bool locked = pdf.info.encrypted && !pdf.info.unlocked;
    if (locked && password.IsEmpty()) {
        if (UnlockFromPasswordBook(bytes, pdf, usedPasswordOut)) return true;
        SetText(errorOut, VString("PASSWORD_REQUIRED"));
        return false;
    }
    if (locked) {
        SetText(errorOut, VString("密码不正确，无法解锁该加密 PDF 文档"));
        return false;
    }
    // A load stopped at its work budgets is not damage: a repair would load it the same way
    // again, and rebuilding it from its strings would present a different document.
    if (pdf.ErrorCode() == VFormatFile::kErrorLimit) {
        SetText(errorOut, VString(kTooComplexText));
        return false;
    }
    const int32_t length = int32_t(bytes.Size());
    if (VPdfFile::IsPdfData(bytes.Data(), length)) {
        VByteBuffer repaired;
        if (VPdfFile::RepairBytes(bytes.Data(), length, repaired, nullptr) && repaired.Size() > 0 &&
            pdf.Parse(repaired.Data(), int32_t(repaired.Size())))
            return true;
    }
    SetText(errorOut, VString("无效或已严重损坏的 PDF 文档"));
    return false;
}

}  // namespace

VString DetectDocumentFormat(const VString& path, const uint8_t* bytes, int64_t length) {
    for (const EndingFormat& e : kEndings) {
        if (EndsWithNoCase(path, e.ending)) return VString(e.format);
    }
    if (bytes && length >= 8 &&
        !VPdfFile::IsPdfData(bytes, length > INT32_MAX ? INT32_MAX : int32_t(length))) {
        if (length >= kPalmHeaderBytes && (memcmp(bytes + kPalmNameOffset, "BOOKMOBI", 8) == 0 ||
                                           memcmp(bytes + kPalmNameOffset, "TEXtREAd", 8) == 0))
            return VString("MOBI");
        if (VZipFile::HasZipSignature(bytes, length > UINT32_MAX ? UINT32_MAX : uint32_t(length)))
            return VString("EPUB");
    }
    return VString("PDF");
}

int64_t GetFileSize(const VString& path) {
    if (path.IsEmpty()) return 0;
    VFile file;
    if (!file.OpenRead(VPathNormalize(path).Data())) return 0;
    const int64_t size = file.Size();
    return size > 0 ? size : 0;
}

namespace {

// The file's bytes through one descriptor: its size (checked against the size setting before
// anything is read) and modification time come from the same open file. An unreadable, empty or
// too large file gives false with the message for the user.
bool ReadDocumentFile(const VString& path, VByteBuffer& bytes, DocumentFileFacts& facts, VString* errorOut) {
    VFile file;
    if (file.OpenRead(VPathNormalize(path).Data())) {
        facts.opened = true;
        const int64_t size = file.Size();
        facts.size = size > 0 ? size : 0;
        struct stat st;
        if (fstat(int(file.Handle()), &st) == 0 && S_ISREG(st.st_mode)) facts.mtime = int64_t(st.st_mtime);
    }
    const int64_t size = facts.size;
    if (size <= 0) {
        SetText(errorOut, VString("无法读取文件内容或文件为空"));
        return false;
    }
    int32_t limitMb = PDFStore::GetConfig().max_file_size_mb;
    if (limitMb < 1) limitMb = kDefaultFileSizeMb;
    const int64_t limit = int64_t(limitMb) * 1048576;
    if (size > limit || size > kLargestReadable) {
        SetText(errorOut, VString::Format("文件体积超出最大允许限制 (%d MB)", limitMb));
        return false;
    }
    // Exactly the size just checked is read (a large file as a mapped view of that size), however
    // the file changes meanwhile.
    bytes = VFileBytesToKeep(file, size);
    if (bytes.Size() != uint32_t(size)) {
        bytes.Reset();
        SetText(errorOut, VString("无法读取文件内容或文件为空"));
        return false;
    }
    return true;
}

// The document from its bytes, by the format that the path or the bytes give.
bool LoadReadDocument(const VString& path, const VByteBuffer& bytes, const VString& password, VPdfFile& pdf,
                      VString* formatOut, VString* errorOut, VString* usedPasswordOut, int32_t firstPage) {
    const VString format = DetectDocumentFormat(path, bytes.Data(), int64_t(bytes.Size()));
    SetText(formatOut, format);
    const VString fileName = VPathFileName(path);
    VString title = VPathStem(fileName);
    if (title.IsEmpty()) title = fileName;
    const uint8_t* data = bytes.Data();
    const int64_t length = int64_t(bytes.Size());

    const char* failure = nullptr;
    bool loaded = false;
    if (format.Compare("PDF") == 0) {
        return LoadPdf(bytes, password, pdf, errorOut, usedPasswordOut, firstPage);
    } else if (format.Compare("EPUB") == 0) {
        loaded = ConvertEpubToPdf(data, length, title, pdf);
        failure = "解析 ePub 电子书归档失败";
    } else if (format.Compare("FB2") == 0) {
        loaded = ConvertFb2ToPdf(data, length, title, pdf);
        failure = "解析 FictionBook (.fb2) 电子书失败";
    } else if (format.Compare("MOBI") == 0) {
        loaded = ConvertMobiToPdf(data, length, title, pdf);
        failure = "解析 MOBI / PalmDOC 电子书失败";
    } else if (format.Compare("CBZ") == 0 || format.Compare("CBT") == 0) {
        loaded = ConvertComicArchiveToPdf(data, length, title, format, pdf);
        failure = "漫画归档中未找到可解码的页面图像";
    } else if (format.Compare("XPS") == 0) {
        loaded = ConvertXpsToPdf(data, length, title, pdf);
        failure = "解析 XPS / OpenXPS 文档失败";
    } else {
        // Text and Markdown: a failed layout leaves no page and no message.
        LayoutTextAsPdf(title, VString("Text Document"), format, VString::FromBytes(data, int32_t(length)),
                        pdf);
        return pdf.PageCount() > 0;
    }
    if (!loaded) SetText(errorOut, VString(failure));
    return loaded;
}

}  // namespace

VString DescribeCutDocument(const VPdfFile& pdf) {
    const uint32_t cut = pdf.info.cutAtLimit;
    VString text;
    auto add = [&text](const VString& part) {
        if (!text.IsEmpty()) text.AppendCStr("；");
        text.Append(part);
    };
    if (cut & kVPdfCutPages) {
        if (pdf.info.declaredPageCount > pdf.PageCount())
            add(VString::Format("文档共 %d 页，超出 %d 页的上限，只打开了前 %d 页",
                                pdf.info.declaredPageCount, pdf.info.pageLimit, pdf.PageCount()));
        else
            add(VString::Format("文档页数超出 %d 页的上限，只打开了前 %d 页", pdf.info.pageLimit,
                                pdf.PageCount()));
        if (cut & kVPdfCutText) add(VString("电子书内容超出转换上限，其余章节未能载入"));
    } else if (cut & kVPdfCutText) {
        // A page brought in after a page-first open passed the work budgets the whole load would
        // have failed at.
        add(VString("文档过于复杂，部分页面超出可处理的解码与排版工作量，未能载入"));
    }
    if (cut & kVPdfCutLinks) add(VString("部分链接超出上限，未能全部载入"));
    if (cut & kVPdfCutAnnotations) add(VString("部分注释超出上限，未能全部载入"));
    if (cut & kVPdfCutFields) add(VString("部分表单域超出上限，未能全部载入"));
    if (cut & kVPdfCutPictures)
        add(VString::Format("共 %d 张图片，超出图片内存上限，只转换了前 %d 页", pdf.info.declaredPageCount,
                            pdf.PageCount()));
    if (cut & kVPdfCutFileChanged) add(VString(kFileChangedText));
    return text;
}

VString CutDocumentRefusal(const VPdfFile& pdf) {
    VString text = DescribeCutDocument(pdf);
    if (!text.IsEmpty()) text += "。为免丢失其余内容，此文档只能阅读，不能保存或改写";
    return text;
}

bool LoadDocumentAsPdf(const VString& path, const VString& password, VPdfFile& pdf, VString* formatOut,
                       VString* errorOut, VString* usedPasswordOut) {
    if (usedPasswordOut) usedPasswordOut->SecureClear();
    if (errorOut) errorOut->Clear();
    pdf.Clear();

    if (!path.IsEmpty() && PDFStore::IsUnsafeRemoteOrDevicePath(path)) {
        SetText(errorOut, VString("不支持远程共享路径或系统保留设备名"));
        return false;
    }
    // Only a regular file counts as existing: reading a FIFO or a device could block for ever.
    if (path.IsEmpty() || !PDFStore::IsOpenableRegularFile(path)) {
        SetText(errorOut, VString("文件不存在或路径为空"));
        return false;
    }
    DocumentFileFacts facts;
    return LoadCheckedDocumentAsPdf(path, password, pdf, formatOut, errorOut, usedPasswordOut, facts);
}

bool LoadCheckedDocumentAsPdf(const VString& path, const VString& password, VPdfFile& pdf, VString* formatOut,
                              VString* errorOut, VString* usedPasswordOut, DocumentFileFacts& facts,
                              int32_t firstPage) {
    facts = DocumentFileFacts();
    if (usedPasswordOut) usedPasswordOut->SecureClear();
    if (errorOut) errorOut->Clear();
    pdf.Clear();
    VByteBuffer bytes;
    if (!ReadDocumentFile(path, bytes, facts, errorOut)) return false;
    return LoadReadDocument(path, bytes, password, pdf, formatOut, errorOut, usedPasswordOut, firstPage);
}

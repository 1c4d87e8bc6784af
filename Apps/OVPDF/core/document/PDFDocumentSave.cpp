// Saving and the automatic reload; see PDFDocument.h. The open file is never replaced by a full
// rewrite: a save as a copy refuses the document's own file, and only the incremental save, whose
// output begins with the bytes the document was loaded from, may write over it (an encrypted
// file's update is encrypted with the file's own key). Every write goes through the atomic file
// writer (temporary file, flush, rename, folder flush), so a crash leaves the old file or the new
// one, whole.
#include "Apps/OVPDF/core/document/PDFDocument.h"

#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/document/PDFDocumentReply.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Base/File/VAtomicWriteFile.h"
#include "Base/File/VFile.h"
#include "Base/Path/VPath.h"
#include "Base/Platform/VSysMappedBytes.h"
#include "Base/Thread/VMutex.h"
#include "File/Document/VPdfFile/VPdfWriter.h"

#include <cstring>
#include <sys/stat.h>

namespace {

using namespace pdfreply;

constexpr int32_t kSavePermissions = -4;
constexpr int32_t kSaveKeyBits = 256;  // AES-256, revision 6 (ISO 32000-2 §7.6.4)
constexpr int32_t kSaveRevision = 6;

// Size and modification time of a regular file; false for anything else.
bool RegularFileFacts(const VString& path, int64_t* size, int64_t* mtime) {
    struct stat st;
    if (path.IsEmpty() || stat(path.Data(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *size = int64_t(st.st_size);
    *mtime = int64_t(st.st_mtime);
    return true;
}

// True when both paths name one existing file (a different spelling through a link or a linked
// folder): renaming a copy over it would replace the open file.
bool SameExistingFile(const VString& a, const VString& b) {
    struct stat sa, sb;
    if (a.IsEmpty() || b.IsEmpty() || stat(a.Data(), &sa) != 0 || stat(b.Data(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// True when the file at path begins with the bytes the document was loaded from. An update
// written over its own file must keep every byte the file has: a document read through repair, or
// a file another program rewrote since it was loaded, would otherwise lose its original bytes.
bool FileStartsWithLoadedBytes(const VString& path, const VPdfFile& pdf) {
    const VByteBuffer& base = pdf.loadedBytes;
    if (base.IsEmpty() || pdf.loadedXrefOffset <= 0) return false;
    const VByteBuffer file = VReadFileBytes(path.Data());
    return file.Size() >= base.Size() && memcmp(file.Data(), base.Data(), base.Size()) == 0;
}

// The refusal of an in-place save over a file that changed on disk: the page offers to reload
// the file or to save a copy.
VString ChangedOnDiskFailure() {
    return "{\"ok\":false,\"changed_on_disk\":true,\"error\":\"文件已被其他程序修改，"
           "请重新加载或另存为副本\"}";
}

bool WriteWhole(const VString& target, const VByteBuffer& bytes) {
    return VAtomicWriteFile(target.Data(), bytes.Data(), bytes.Size(), false);
}

VString WriteFailure(const VString& target) {
    return VString::Format("{\"ok\":false,\"error\":\"%s\"}",
                           Esc(VString::Format("写入文件失败: %s", target.Data())).Data());
}

}  // namespace

VString PDFDocument::PdfSaveTarget(const VString& path) {
    VString target = VPathNormalize(path);
    const int32_t n = target.Length();
    if (n < 4 || VString(target.Data() + n - 4).CompareNoCase(".pdf") != 0) target.Append(".pdf");
    return target;
}

VString PDFDocument::SaveDocumentJson(const VString& docId, const VString& target, const VString& password) {
    VLockGuard guard(SessionLock());
    DocumentSession* session = FindDocumentSession(docId);
    if (!session) return NoSession();
    // Every page of a page-first open comes in before the writers read the model.
    (void)session->pdf.EnsureAllPages();
    if (session->pdf.info.cutAtLimit != 0) return Failure(CutDocumentRefusal(session->pdf).Data());
    if (target.IsEmpty())
        return SaveAsFailure(
            "为避免覆盖原 PDF 中的内嵌字体、矢量蒙版与数字签名，请使用“另存为副本”保存到新文件");
    if (PDFStore::IsUnsafeRemoteOrDevicePath(target)) return Failure("不支持远程共享路径或系统保留设备名");
    const VString path = PdfSaveTarget(target);
    const VString& own = session->file_path;
    if (!own.IsEmpty() && (path.CompareNoCase(own.Data()) == 0 || SameExistingFile(path, own)))
        return SaveAsFailure("不能直接原地覆盖当前打开的原文件，请另存为新文件名以保留原文档无损内容");

    VPdfFile& pdf = session->pdf;
    // A large file is read through a mapped view: rewritten in place since, its bytes are no longer
    // those the document was made from, and nothing may be written from them.
    if (VSysMappedBytesChanged(pdf.loadedBytes)) return ChangedOnDiskFailure();
    // A password given for this save protects the copy with it; otherwise an encrypted file's copy
    // keeps the file's own encryption (handler, revision, key length, permissions and both
    // passwords), so that a save never weakens it. The protect tool is where they are changed.
    if (!password.IsEmpty()) {
        pdf.SetEncryption(password.Data(), password.Data(), kSavePermissions, kSaveKeyBits, kSaveRevision);
    } else if (!pdf.encryption.KeepLoaded()) {
        if (session->password.IsEmpty()) pdf.ClearEncryption();
        else
            pdf.SetEncryption(session->password.Data(), session->password.Data(), kSavePermissions,
                              kSaveKeyBits, kSaveRevision);
    }

    pdf.info.modDate = VPdfDateNow();
    // A loaded PDF is written as a carried copy: what was not edited keeps the file's own objects
    // (fonts, pictures, forms and the rest), written out as they are read. The model's rewrite
    // remains for documents made from other formats and updates refused. An encrypted file is read
    // back with the password that unlocked it.
    int64_t size = 0;
    const int32_t carried = pdf.WriteCarriedCopy(path.Data(), &size, session->password.Data());
    if (carried == VPdfFile::kCarryWriteFailed) return WriteFailure(path);
    if (carried != VPdfFile::kCarryWritten) {
        const VByteBuffer bytes = pdf.Serialize();
        if (bytes.IsEmpty()) return Failure("序列化生成 PDF 1.7 字节流失败");
        if (!WriteWhole(path, bytes)) return WriteFailure(path);
        size = int64_t(bytes.Size());
    }
    session->is_dirty = false;
    return VString::Format(
        "{\"ok\":true,\"saved_path\":\"%s\",\"file_size\":%lld,\"file_size_str\":\"%s\",\"is_dirty\":false}",
        Esc(path).Data(), static_cast<long long>(size), Esc(FormatFileSize(size)).Data());
}

VString PDFDocument::SaveIncrementalDocumentJson(const VString& docId, const VString& target) {
    VLockGuard guard(SessionLock());
    DocumentSession* session = FindDocumentSession(docId);
    if (!session) return NoSession();
    VPdfFile& pdf = session->pdf;
    (void)pdf.EnsureAllPages();
    if (pdf.info.cutAtLimit != 0) return Failure(CutDocumentRefusal(pdf).Data());
    // An encrypted file's update is encrypted as the file is (handler, key, permissions and both
    // passwords unchanged); one whose encryption cannot be written again is saved as a copy.
    const bool encrypted = session->is_encrypted || pdf.info.encrypted;
    if (session->format.Compare("PDF") != 0 || (encrypted && !pdf.encryption.KeepLoaded()))
        return SaveAsFailure("加密文档或非原生 PDF 格式不支持原地增量保存，请另存为新 PDF 文件");
    if (!target.IsEmpty() && PDFStore::IsUnsafeRemoteOrDevicePath(target))
        return Failure("不支持远程共享路径或系统保留设备名");
    const VString given = target.IsEmpty() ? session->file_path : VPathNormalize(target);
    if (given.IsEmpty()) return Failure("增量保存目标路径不能为空");
    const VString path = PdfSaveTarget(given);

    const bool ownFile =
        VString::Equals(path, session->file_path) || SameExistingFile(path, session->file_path);
    // Another program may have saved the file since it was loaded, as editors do by appending an
    // update: the file still starts with the loaded bytes, so only its size and time tell.
    // Writing "loaded bytes + this update" over it would throw that program's changes away.
    int64_t size = 0;
    int64_t mtime = 0;
    if ((ownFile &&
         (!RegularFileFacts(path, &size, &mtime) || size != session->file_size || mtime != session->mtime)) ||
        VSysMappedBytesChanged(pdf.loadedBytes))
        return ChangedOnDiskFailure();
    pdf.info.modDate = VPdfDateNow();
    const VByteBuffer bytes = pdf.SaveIncremental();
    if (bytes.IsEmpty() || (ownFile && !FileStartsWithLoadedBytes(path, pdf)))
        return SaveAsFailure("生成 PDF 增量保存字节流失败，请使用另存为副本");
    if (!WriteWhole(path, bytes)) return WriteFailure(path);
    session->is_dirty = false;
    if (VString::Equals(path, session->file_path)) {
        // The session takes this file as its own, so the automatic reload does not see this save
        // as a change made by another program.
        session->file_size = int64_t(bytes.Size());
        session->mtime = RegularFileFacts(path, &size, &mtime) ? mtime : 0;
    }
    return VString::Format("{\"ok\":true,\"incremental\":true,\"saved_path\":\"%s\",\"file_size\":%u,"
                           "\"file_size_str\":\"%s\",\"is_dirty\":false}",
                           Esc(path).Data(), bytes.Size(), Esc(FormatFileSize(int64_t(bytes.Size()))).Data());
}

bool PDFDocument::AutoReloadChangedDocumentJson(VString& out) {
    out.Reset();
    if (!PDFStore::GetConfig().auto_reload_changed_files) return false;
    VLockGuard guard(SessionLock());
    for (int32_t i = 0; i < pdfreply::SessionCountLocked(); ++i) {
        DocumentSession& session = *pdfreply::SessionAtLocked(i);
        int64_t size = 0;
        int64_t mtime = 0;
        if (session.is_dirty || session.file_path.IsEmpty()) continue;
        if (!RegularFileFacts(session.file_path, &size, &mtime) || size == 0) continue;
        if (mtime == session.mtime && size == session.file_size) continue;

        VPdfFile* fresh = new VPdfFile();
        if (!fresh) return false;
        VString format;
        VString error;
        VString used;
        VString password = session.password;
        const bool loaded = LoadDocumentAsPdf(session.file_path, password, *fresh, &format, &error, &used);
        password.SecureClear();
        if (!loaded) {
            // A file still being written, or one now locked with another password: tried again at
            // the next poll, since the session's size and time stay as they were.
            used.SecureClear();
            delete fresh;
            continue;
        }
        session.pdf.Swap(*fresh);
        delete fresh;
        session.format = format;
        session.file_size = size;
        session.mtime = mtime;
        if (!used.IsEmpty()) {
            session.password.SecureClear();
            session.password = used;
        }
        used.SecureClear();
        out = GetDocumentInfoJson(session);
        return true;
    }
    return false;
}

// The whole save of a loaded document as a carried copy: the loaded bytes followed by the update
// section the incremental writer makes (ISO 32000-1 §7.5.6) are read as one file, and every page
// of it is carried into a new file with the catalog whole. What the user did not edit is written
// as the file had it (content streams, fonts and their programs, pictures in their own encodings,
// shadings, forms, structure); what was edited comes from the update. A large file's bytes are a
// mapped view, and the section is placed after them in a second view of the same file, so the
// file is neither copied into memory nor held resident while it is written out.
#include "File/Document/VPdfFile/VPdfFile.h"

#include "Base/Platform/VSysMappedBytes.h"
#include "File/Document/VPdfFile/VPdfCarryWriter.h"
#include "File/Document/VPdfFile/VPdfWriter.h"

namespace {

// The update section of an encrypted document in the file's own encryption (which the section
// must share with the bytes it follows), whatever the save's settings are; they are put back.
bool EncryptedUpdateSection(VPdfFile& pdf, VByteBuffer& section) {
    VPdfEncryptionSettings& settings = pdf.encryption;
    if (settings.keepLoaded) return pdf.WriteUpdateSection(section);
    VString user = settings.userPassword, owner = settings.ownerPassword;
    const int32_t permissions = settings.P, bits = settings.keyBits, revision = settings.revision;
    const bool active = settings.IsActive();
    if (!settings.KeepLoaded()) return false;
    const bool written = pdf.WriteUpdateSection(section);
    if (active) (void)settings.Set(user.Data(), owner.Data(), permissions, bits, revision);
    else settings.Clear();
    user.SecureClear();
    owner.SecureClear();
    return written;
}

}  // namespace

int32_t VPdfFile::WriteCarriedCopy(const char* path, int64_t* size, const char* password) {
    if (size != nullptr) *size = 0;
    if (path == nullptr || *path == '\0' || IsIncomplete() || loadedBytes.IsEmpty() || loadedXrefOffset <= 0)
        return kCarryNotPossible;
    VByteBuffer section;
    if (!(info.encrypted ? EncryptedUpdateSection(*this, section) : WriteUpdateSection(section)))
        return kCarryNotPossible;
    VByteBuffer joined;
    if (loadedBytes.IsForeign()) {
        joined = VSysMappedBytesWithTail(loadedBytes, section.Data(), int64_t(section.Size()));
    } else if (int64_t(loadedBytes.Size()) + section.Size() <= int64_t(VByteBuffer::kMaxSize)) {
        joined = loadedBytes;
        if (!VPdfAppendBytes(joined, section.Data(), int32_t(section.Size()))) joined.Reset();
    }
    section.Reset();
    if (joined.IsEmpty()) return kCarryNotPossible;

    VPdfCarrySource* source = new VPdfCarrySource();
    if (source == nullptr) return kCarryNotPossible;
    int32_t result = kCarryNotPossible;
    if (source->Open(joined.Data(), int32_t(joined.Size()), info.encrypted ? password : nullptr) ==
            VPdfCarryStatus::kOk &&
        source->Encrypted() == info.encrypted && source->PageCount() == PageCount()) {
        VPdfCarrySource* const sources[] = {source};
        VPdfCarryWriter writer(sources, 1);
        if (writer.AddAllPages(0)) {
            VPdfCarryOptions options;
            options.wholeDocument = true;
            options.encryption = encryption.IsActive() ? &encryption : nullptr;
            VPdfCarryReport report;
            const VPdfCarryStatus status = writer.WriteToFile(path, options, &report);
            if (status == VPdfCarryStatus::kOk) {
                result = kCarryWritten;
                if (size != nullptr) *size = report.bytes;
            } else if (status == VPdfCarryStatus::kWriteFailed) {
                result = kCarryWriteFailed;
            }
        }
    }
    delete source;
    return result;
}

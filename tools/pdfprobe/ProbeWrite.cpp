// pdfprobe save and repair: a file loaded and written anew by the full writer (optionally
// encrypted), and a damaged file repaired. The output replaces OUT atomically.
#include "tools/pdfprobe/PdfProbe.h"

#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pdfprobe {
namespace {

// Reports a failed write on standard error itself, so callers only choose the exit code.
bool WriteOutput(const char* path, const VByteBuffer& bytes) {
    if (!VAtomicWriteBuffer(VString(path), bytes)) {
        fprintf(stderr, "pdfprobe: cannot write %s\n", path);
        return false;
    }
    return true;
}

// save FILE OUT [--user U] [--owner O] [--bits 40|128|256]; the input opens with --password=.
int RunSave(int argc, char** argv) {
    const char* user = nullptr;
    const char* owner = nullptr;
    int32_t bits = 128;
    for (int i = 2; i < argc; ++i) {
        // An option standing last without its value falls through to the unknown option branch:
        // "save a.pdf b.pdf --user" ends with 2 before any file is read.
        const bool hasValue = i + 1 < argc;
        if (strcmp(argv[i], "--user") == 0 && hasValue) {
            user = argv[++i];
        } else if (strcmp(argv[i], "--owner") == 0 && hasValue) {
            owner = argv[++i];
        } else if (strcmp(argv[i], "--bits") == 0 && hasValue) {
            bits = int32_t(atoi(argv[++i]));
            if (bits != 40 && bits != 128 && bits != 256) {
                fprintf(stderr, "pdfprobe: --bits takes 40, 128 or 256\n");
                return 2;
            }
        } else {
            fprintf(stderr, "pdfprobe: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const VByteBuffer file = ReadInput(argv[0]);
    // ReadInput has already printed the reason, so nothing more is said here.
    if (file.IsEmpty()) return 1;
    VPdfFile* document = new VPdfFile();
    if (document == nullptr) {
        fprintf(stderr, "pdfprobe: out of memory\n");
        return 1;
    }
    // Stays 1 through each failing branch and becomes 0 only after OUT has been written, so every
    // path from here can share the one delete below.
    int rc = 1;
    if (!document->LoadFromBuffer(file.Data(), int32_t(file.Size()), PasswordOption())) {
        fprintf(stderr, "pdfprobe: %s does not load%s\n", argv[0],
                document->info.encrypted ? " (encrypted: --password=...)" : "");
    } else if (document->info.cutAtLimit != 0) {
        // A document cut at a limit is refused because the writer works from what was loaded;
        // writing it would produce a file that lacks the parts left out.
        fprintf(stderr, "pdfprobe: %s was cut at a limit (%s left out; %d pages loaded): not written\n",
                argv[0], CutPartsJson(*document).Data(), document->PageCount());
    } else {
        // One password is enough to turn encryption on, and the other is then passed as null. With
        // neither given this call is skipped, so --bits alone changes nothing.
        if (user != nullptr || owner != nullptr) document->SetEncryption(user, owner, -4, bits, 6);
        const VByteBuffer out = document->Serialize();
        if (out.IsEmpty()) {
            fprintf(stderr, "pdfprobe: the writer failed\n");
        } else if (WriteOutput(argv[1], out)) {
            printf("%d pages, %u bytes\n", document->PageCount(), out.Size());
            rc = 0;
        }
    }
    delete document;
    return rc;
}

// The argument count is ignored because the command table asks for at least 2 arguments, which
// main checks before the call.
int RunRepair(int, char** argv) {
    const VByteBuffer file = ReadInput(argv[0]);
    if (file.IsEmpty()) return 1;
    VByteBuffer out;
    int32_t pages = 0;
    // Works on the raw bytes without loading a document first, and the --password= option is not
    // used here.
    if (!VPdfFile::RepairBytes(file.Data(), int32_t(file.Size()), out, &pages)) {
        fprintf(stderr, "pdfprobe: %s cannot be repaired\n", argv[0]);
        return 1;
    }
    if (!WriteOutput(argv[1], out)) return 1;
    printf("%d pages, %u bytes\n", pages, out.Size());
    return 0;
}

}  // namespace

// The number in each row is the least count of arguments after the command name. Both handlers
// read argv[0] and argv[1] unchecked and rely on it.
const Command kWriteCommands[] = {
    {"save", "save FILE OUT [--user U] [--owner O] [--bits 40|128|256]", 2, RunSave},
    {"repair", "repair FILE OUT", 2, RunRepair},
};
const int kWriteCommandCount = int(sizeof(kWriteCommands) / sizeof(kWriteCommands[0]));

}  // namespace pdfprobe

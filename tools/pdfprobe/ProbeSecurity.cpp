// pdfprobe key, and the password option of the commands that read an encrypted file's strings and
// streams.
#include "tools/pdfprobe/PdfProbe.h"

#include "File/Document/VPdfFile/VPdfSecurity.h"
#include "File/Document/VPdfFile/VPdfXref.h"

#include <cstdio>

namespace pdfprobe {
namespace {

const char* g_password = nullptr;

// One handler per run: a probe opens one file. It outlives every parser the run makes and wipes
// its key when the program ends.
VPdfSecurityHandler& Handler() {
    static VPdfSecurityHandler handler;
    return handler;
}

// R, V, key length, P, method and the file key in hex, for the password as given (no fallback to
// the empty password, so that the key belongs to exactly that password).
int RunKey(int argc, char** argv) {
    const VByteBuffer file = ReadInput(argv[0]);
    if (file.IsEmpty()) return 1;
    VPdfParser* parser = OpenParser(file);
    if (parser == nullptr) return 1;
    const char* password = argc > 1 ? argv[1] : (g_password ? g_password : "");
    VPdfSecurityHandler& h = Handler();
    int rc = 1;
    if (!VPdfSecurityHandler::ReadEncryptDictionary(&h, parser)) {
        fprintf(stderr, "pdfprobe: %s is not encrypted\n", argv[0]);
    } else if (!VPdfSecurityHandler::Authenticate(&h, password)) {
        fprintf(stderr, "pdfprobe: the password does not open %s\n", argv[0]);
    } else {
        printf("R %d\nV %d\nkey length %d\nP %d\nmethod %s\nkey ", h.R, h.V, h.keyLength, h.P,
               h.MethodName());
        for (int32_t i = 0; i < h.keyLength && i < VPdfSecurityHandler::kFileKeySize; ++i)
            printf("%02x", h.fileKey[i]);
        printf("\n");
        rc = 0;
    }
    h.ClearKey();
    delete parser;
    return rc;
}

}  // namespace

void SetPasswordOption(const char* password) { g_password = password; }
const char* PasswordOption() { return g_password ? g_password : ""; }

bool UnlockParser(VPdfParser* parser) {
    VPdfSecurityHandler& h = Handler();
    if (!VPdfSecurityHandler::ReadEncryptDictionary(&h, parser)) return true;
    if (!VPdfSecurityHandler::AuthenticateOrEmpty(&h, g_password ? g_password : "")) {
        fprintf(stderr,
                "pdfprobe: the file is encrypted and the password does not open it (--password=...)\n");
        return false;
    }
    parser->securityHandler = &h;
    return true;
}

const Command kSecurityCommands[] = {
    {"key", "key FILE [PASSWORD]", 1, RunKey},
};
const int kSecurityCommandCount = int(sizeof(kSecurityCommands) / sizeof(kSecurityCommands[0]));

}  // namespace pdfprobe

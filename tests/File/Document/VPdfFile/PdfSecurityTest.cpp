// The standard security handler against qpdf: file keys of every scheme qpdf writes, the entries
// our save settings produce (checked by letting qpdf open them), the corpus's encrypted files, and
// the per-object encryption with its AES block-fill rules.
#include "File/Document/VPdfFile/VPdfSecurity.h"

#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfXref.h"
#include "PdfSecurityTestSupport.h"

#include <cstring>

using namespace pdfsec;

namespace {

#define REQUIRE_REFERENCE_TOOLS()                                                                            \
    if (!HaveReferenceTools()) GTEST_SKIP() << "qpdf or python3-pikepdf is not installed; skipping"

bool KeyIsZero(const VPdfSecurityHandler& h) {
    for (uint8_t b : h.fileKey)
        if (b) return false;
    return true;
}

VByteBuffer Crypt(const VPdfSecurityHandler& h, int32_t object, const std::string& data, bool decrypt) {
    return VPdfSecurityHandler::CryptObjectData(&h, object, 0, reinterpret_cast<const uint8_t*>(data.data()),
                                                int32_t(data.size()), decrypt);
}
using vtest::Str;

// Authenticates and compares the key with qpdf's; a "-" from qpdf means the password is wrong.
void ExpectKeyLikeQpdf(const Reference& ref, const std::string& password, const std::string& qpdfKey) {
    VPdfSecurityHandler h;
    FillHandler(&h, ref);
    const bool ok = VPdfSecurityHandler::Authenticate(&h, password.c_str());
    if (qpdfKey == "-") {
        EXPECT_FALSE(ok) << ref.path << " password \"" << password << "\"";
        EXPECT_TRUE(KeyIsZero(h));
        EXPECT_FALSE(h.keyReady);
        return;
    }
    ASSERT_TRUE(ok) << ref.path << " password \"" << password << "\"";
    EXPECT_TRUE(h.keyReady);
    EXPECT_EQ(KeyHex(h), qpdfKey) << ref.path << " password \"" << password << "\"";
}

struct Scheme {
    const char* label;  // our method name
    const char* bits;   // qpdf's key length argument
    const char* aes;    // qpdf --use-aes value, or null
    bool forceR5;
    bool clearMetadata;
    int32_t V, R;
};

const Scheme kSchemes[] = {
    {"RC4-40", "40", nullptr, false, false, 1, 2},  {"RC4-128", "128", "n", false, false, 2, 3},
    {"RC4-128", "128", "n", false, true, 4, 4},     {"AES-128", "128", "y", false, false, 4, 4},
    {"AES-128", "128", "y", false, true, 4, 4},     {"AES-256", "256", nullptr, true, false, 5, 5},
    {"AES-256", "256", nullptr, true, true, 5, 5},  {"AES-256", "256", nullptr, false, false, 5, 6},
    {"AES-256", "256", nullptr, false, true, 5, 6},
};

bool QpdfEncrypt(const std::string& in, const std::string& out, const Scheme& s, const std::string& user,
                 const std::string& owner, bool objectStreams = false) {
    std::vector<std::string> argv = {"qpdf", "--allow-weak-crypto"};
    if (objectStreams) argv.push_back("--object-streams=generate");
    argv.insert(argv.end(), {"--encrypt", user, owner, s.bits});
    if (s.aes) argv.push_back(std::string("--use-aes=") + s.aes);
    if (s.forceR5) argv.push_back("--force-R5");
    if (s.clearMetadata) argv.push_back("--cleartext-metadata");
    argv.insert(argv.end(), {"--", in, out});
    vtest::ToolResult r = vtest::RunTool(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.exitCode == 0;
}

bool SameBytes(const VByteBuffer& a, const VByteBuffer& b) {
    return a.Size() == b.Size() && (a.Size() == 0 || std::memcmp(a.Data(), b.Data(), a.Size()) == 0);
}

// The handler read from /Encrypt by the parser holds the values pikepdf reports.
void ExpectSameDictionary(const VPdfSecurityHandler& h, const Reference& ref) {
    VPdfSecurityHandler expected;
    FillHandler(&expected, ref);
    EXPECT_EQ(h.V, expected.V);
    EXPECT_EQ(h.R, expected.R);
    EXPECT_EQ(h.P, expected.P);
    EXPECT_EQ(h.keyLength, expected.keyLength);
    EXPECT_EQ(h.aes, expected.aes);
    EXPECT_EQ(h.encryptMetadata, expected.encryptMetadata);
    EXPECT_GT(h.encryptObjectNumber, 0);
    EXPECT_TRUE(SameBytes(h.O, expected.O) && SameBytes(h.U, expected.U) && SameBytes(h.OE, expected.OE) &&
                SameBytes(h.UE, expected.UE) && SameBytes(h.Perms, expected.Perms) &&
                SameBytes(h.ID, expected.ID));
}

// Loads the file through the parser: the handler read from /Encrypt must hold the values pikepdf
// reports, the password must open it, and every stream and the /Info title must decrypt to what
// qpdf decodes.
void ExpectParserDecryptsLikeQpdf(const std::string& path, const Reference& ref,
                                  const std::string& password) {
    SCOPED_TRACE(path);
    vtest::Bytes file;
    ASSERT_TRUE(vtest::ReadFile(path, file));
    VPdfParser parser(file.data(), int32_t(file.size()));
    parser.ReadCrossReference();
    VPdfSecurityHandler h;
    ASSERT_TRUE(VPdfSecurityHandler::ReadEncryptDictionary(&h, &parser));
    ExpectSameDictionary(h, ref);
    ASSERT_TRUE(VPdfSecurityHandler::AuthenticateOrEmpty(&h, password.c_str()));
    parser.securityHandler = &h;
    // The dictionary's own strings are never decrypted.
    const VPdfObject* encrypt = parser.Resolve(parser.trailer.DictFind("Encrypt"));
    ASSERT_NE(encrypt, nullptr);
    EXPECT_TRUE(SameBytes(parser.GetStringBytes(*parser.Resolve(encrypt->DictFind("U"))), h.U));
    ASSERT_FALSE(ref.streams.empty());
    for (const auto& [number, data] : ref.streams) {
        if (data == "!") continue;  // qpdf cannot decode it either
        const VPdfObject* stream = parser.GetObject(number);
        ASSERT_NE(stream, nullptr) << number;
        ASSERT_TRUE(stream->IsStream()) << number;
        const VByteBuffer ours = parser.LoadStreamData(*stream);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ours.Data()), ours.Size()), data)
            << "stream " << number;
    }
    const VPdfObject* info = parser.Resolve(parser.trailer.DictFind("Info"));
    const VPdfObject* title = info ? parser.Resolve(info->DictFind("Title")) : nullptr;
    if (title != nullptr && title->IsString()) {
        const VByteBuffer plain = parser.GetStringBytes(*title);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.Data()), plain.Size()), ref.title);
    }
}

// Every scheme qpdf writes, with a user and an owner password and with an empty user password,
// metadata encrypted or not, objects in object streams or not: our key must be qpdf's for every
// password, wrong ones are refused, and through the parser every stream and string decrypts to
// what qpdf reads.
TEST(PdfSecurityHandler, FileKeysAndDataMatchQpdfForEveryScheme) {
    REQUIRE_REFERENCE_TOOLS();
    vtest::TempDir dir;
    const std::string src = dir.File("src.pdf");
    ASSERT_TRUE(vtest::WriteFile(src, MakeSourcePdf("0123456789abcdef")));
    std::vector<std::pair<std::string, std::vector<std::string>>> files;
    std::vector<const Scheme*> schemes;
    int n = 0;
    for (const Scheme& s : kSchemes) {
        for (const char* user : {"user pw", "", "in objstm"}) {
            const std::string out = dir.File("enc" + std::to_string(n++) + ".pdf");
            const bool objectStreams = user[0] == 'i';
            ASSERT_TRUE(QpdfEncrypt(src, out, s, user, "the owner", objectStreams));
            files.push_back({out, {"the owner", user, "wrong", user[0] ? "" : "user pw"}});
            schemes.push_back(&s);
        }
    }
    const std::vector<Reference> refs = DumpReferences(files, true);
    ASSERT_EQ(refs.size(), files.size());
    for (size_t i = 0; i < refs.size(); ++i) {
        const Reference& ref = refs[i];
        const Scheme& s = *schemes[i];
        VPdfSecurityHandler h;
        FillHandler(&h, ref);
        EXPECT_STREQ(h.MethodName(), s.label) << ref.path;
        EXPECT_EQ(h.V, s.V) << ref.path;
        EXPECT_EQ(h.R, s.R) << ref.path;
        EXPECT_EQ(h.encryptMetadata, s.clearMetadata ? 0 : 1) << ref.path;
        ASSERT_EQ(ref.keys.size(), 4u);
        EXPECT_NE(ref.keys[0].second, "-") << "qpdf refused the owner password of " << ref.path;
        EXPECT_NE(ref.keys[1].second, "-") << "qpdf refused the user password of " << ref.path;
        for (const auto& [password, key] : ref.keys) ExpectKeyLikeQpdf(ref, password, key);
        ExpectParserDecryptsLikeQpdf(files[i].first, ref, files[i].second[1]);
        EXPECT_EQ(ref.title, "A title");
    }
}

// /O and /U of revisions 2 to 4 come out as qpdf writes them for the same passwords.
TEST(PdfSecurityHandler, OwnerAndUserEntriesMatchQpdf) {
    REQUIRE_REFERENCE_TOOLS();
    vtest::TempDir dir;
    const std::string src = dir.File("src.pdf");
    ASSERT_TRUE(vtest::WriteFile(src, MakeSourcePdf("ID of sixteen b.")));
    struct Case {
        Scheme scheme;
        const char* user;
        const char* owner;
    } cases[] = {
        {kSchemes[0], "user", "owner"}, {kSchemes[0], "", "owner"},
        {kSchemes[1], "user", "owner"}, {kSchemes[1], "a user password longer than thirty-two bytes", "o"},
        {kSchemes[3], "", "x"},         {kSchemes[2], "u", "o"},
    };
    std::vector<std::pair<std::string, std::vector<std::string>>> files;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const std::string out = dir.File("e" + std::to_string(i) + ".pdf");
        ASSERT_TRUE(QpdfEncrypt(src, out, cases[i].scheme, cases[i].user, cases[i].owner));
        files.push_back({out, {cases[i].owner}});
    }
    const std::vector<Reference> refs = DumpReferences(files);
    ASSERT_EQ(refs.size(), files.size());
    for (size_t i = 0; i < refs.size(); ++i) {
        VPdfSecurityHandler h;
        FillHandler(&h, refs[i]);
        uint8_t o[32];
        VPdfSecurityHandler::ComputeOwnerEntry(cases[i].owner, cases[i].user, h.R, h.keyLength, o);
        EXPECT_EQ(Hex(o, 32), refs[i].Value("O")) << i;
        uint8_t padded[32], key[16], u[32];
        VPdfSecurityHandler::PadPassword(cases[i].user, -1, padded);
        VPdfSecurityHandler::ComputeFileKey(padded, &h, key);
        EXPECT_EQ(Hex(key, size_t(h.keyLength)), refs[i].keys[0].second) << i;
        VPdfSecurityHandler::ComputeUserEntry(&h, key, u);
        const size_t compared = h.R >= 3 ? 16 : 32;
        EXPECT_EQ(Hex(u, compared), refs[i].Value("U").substr(0, 2 * compared)) << i;
    }
}

// A first /ID element longer than 60 bytes still goes whole into the file key and /U: the files
// other writers make with such an identifier open with their passwords.
TEST(PdfSecurityHandler, LongIdentifierIsHashedWhole) {
    REQUIRE_REFERENCE_TOOLS();
    vtest::TempDir dir;
    const std::string src = dir.File("src.pdf");
    ASSERT_TRUE(vtest::WriteFile(src, MakeSourcePdf(std::string(100, 'I'))));
    std::vector<std::pair<std::string, std::vector<std::string>>> files;
    for (int s : {0, 1, 3}) {
        const std::string out = dir.File("long" + std::to_string(s) + ".pdf");
        ASSERT_TRUE(QpdfEncrypt(src, out, kSchemes[s], "user", "owner"));
        files.push_back({out, {"owner", "user"}});
    }
    for (const Reference& ref : DumpReferences(files)) {
        EXPECT_EQ(ref.Value("ID").size(), 200u);
        for (const auto& [password, key] : ref.keys) ExpectKeyLikeQpdf(ref, password, key);
    }
}

// The corpus's encrypted files: the passwords their names give (empty otherwise) open them with
// qpdf's key; other passwords are refused with the key left zero.
TEST(PdfSecurityHandler, CorpusFilesOpenWithTheirPasswords) {
    REQUIRE_REFERENCE_TOOLS();
    VTEST_REQUIRE_SHARED(dir, "corpus/pdf/qpdf");
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"V4-aes-clearmeta.pdf", {"", "wrong"}},
        {"V4-aes.pdf", {"", "wrong"}},
        {"V4-clearmeta.pdf", {"", "wrong"}},
        {"V4.pdf", {"", "wrong"}},
        {"bad-encryption-length.pdf", {"", "wrong"}},
        {"enc-R2,V1,O=master.pdf", {"master", "", "wrong"}},
        {"enc-R2,V1,U=view,O=master.pdf", {"master", "view", "", "viewx"}},
        {"enc-R2,V1,U=view,O=view.pdf", {"view", "", "master"}},
        {"enc-R2,V1.pdf", {"", "x"}},
        {"enc-R3,V2,O=master.pdf", {"master", "", "wrong"}},
        {"enc-R3,V2,U=view,O=master.pdf", {"master", "view", "", "vie"}},
        {"enc-R3,V2,U=view,O=view.pdf", {"view", "", "master"}},
        {"enc-R3,V2.pdf", {"", "x"}},
        {"enc-XI-R6,V5,O=master.pdf", {"master", "", "wrong"}},
        {"enc-XI-R6,V5,U=attachment,encrypted-attachments.pdf", {"attachment", "", "wrong"}},
        {"enc-XI-R6,V5,U=view,O=master.pdf", {"master", "view", "", "master "}},
        {"enc-XI-R6,V5,U=view,attachments,cleartext-metadata.pdf", {"view", "", "wrong"}},
        {"enc-XI-R6,V5,U=wwwww,O=wwwww.pdf", {"wwwww", "", "wwww"}},
        {"encrypted-positive-P.pdf", {"", "wrong"}},
        {"encrypted-with-images.pdf", {"", "wrong"}},
    };
    std::vector<std::pair<std::string, std::vector<std::string>>> files;
    for (const auto& c : cases) files.push_back({dir + "/" + c.first, c.second});
    const std::vector<Reference> refs = DumpReferences(files, true);
    ASSERT_EQ(refs.size(), files.size());
    for (size_t i = 0; i < refs.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        ASSERT_TRUE(refs[i].Value("error").empty());
        ASSERT_NE(refs[i].keys[0].second, "-");
        for (const auto& [password, key] : refs[i].keys) ExpectKeyLikeQpdf(refs[i], password, key);
        // The parser reads the same dictionary, and the loader's rule (the given password, then
        // the empty one) opens the file with the first password.
        vtest::Bytes file;
        ASSERT_TRUE(vtest::ReadFile(files[i].first, file));
        VPdfParser parser(file.data(), int32_t(file.size()));
        parser.ReadCrossReference();
        VPdfSecurityHandler h;
        ASSERT_TRUE(VPdfSecurityHandler::ReadEncryptDictionary(&h, &parser));
        ExpectSameDictionary(h, refs[i]);
        EXPECT_TRUE(VPdfSecurityHandler::AuthenticateOrEmpty(&h, files[i].second[0].c_str()));
        EXPECT_EQ(KeyHex(h), refs[i].keys[0].second);
        ExpectParserDecryptsLikeQpdf(files[i].first, refs[i], files[i].second[0]);
    }
}

// Corpus files whose passwords are not known: every guess is refused and the key stays zero.
TEST(PdfSecurityHandler, CorpusFilesRefuseWrongPasswords) {
    VTEST_REQUIRE_SHARED(dir, "corpus/pdf/qpdf");
    for (const char* name : {"enc-long-password.pdf", "enc-XI-long-password.pdf", "encrypted-40-bit-R3.pdf",
                             "enc-XI-R6,V5,U=view,O=master.pdf", "enc-R3,V2,U=view,O=master.pdf"}) {
        SCOPED_TRACE(name);
        vtest::Bytes file;
        ASSERT_TRUE(vtest::ReadFile(dir + "/" + name, file));
        VPdfParser parser(file.data(), int32_t(file.size()));
        parser.ReadCrossReference();
        VPdfSecurityHandler h;
        ASSERT_TRUE(VPdfSecurityHandler::ReadEncryptDictionary(&h, &parser));
        const std::string longGuess(200, 'a');
        for (const char* guess : {"", "wrong", "masterx", "View", longGuess.c_str()}) {
            EXPECT_FALSE(VPdfSecurityHandler::Authenticate(&h, guess)) << guess;
            EXPECT_TRUE(KeyIsZero(h));
            EXPECT_FALSE(h.keyReady);
        }
        // Without a key nothing is decrypted: strings come back as stored.
        parser.securityHandler = &h;
        const VPdfObject* encrypt = parser.Resolve(parser.trailer.DictFind("Encrypt"));
        ASSERT_NE(encrypt, nullptr);
        const VPdfObject* o = parser.Resolve(encrypt->DictFind("O"));
        ASSERT_NE(o, nullptr);
        EXPECT_TRUE(SameBytes(parser.GetStringBytes(*o), o->bytes));
    }
}

std::string Utf8(std::initializer_list<uint32_t> codePoints) {
    std::string s;
    for (uint32_t c : codePoints) {
        if (c < 0x80) {
            s += char(c);
        } else if (c < 0x800) {
            s += char(0xC0 | (c >> 6));
            s += char(0x80 | (c & 63));
        } else if (c < 0x10000) {
            s += char(0xE0 | (c >> 12));
            s += char(0x80 | ((c >> 6) & 63));
            s += char(0x80 | (c & 63));
        } else {
            s += char(0xF0 | (c >> 18));
            s += char(0x80 | ((c >> 12) & 63));
            s += char(0x80 | ((c >> 6) & 63));
            s += char(0x80 | (c & 63));
        }
    }
    return s;
}

// AES-256 revision 6 with Unicode passwords: SASLprep with Unicode 3.2 data, and then the password
// as typed, which gives the patterns the folder's READMEs describe for that: YYNY for corrigendum 4
// (normalised against Unicode 3.2), YNNYYY for corrigendum 5 (normalised and not normalised tried).
TEST(PdfSecurityHandler, UnicodePasswordsArePreparedWithSaslprep) {
    REQUIRE_REFERENCE_TOOLS();
    VTEST_REQUIRE_SHARED(dir, "corpus/pdf/safedocs/Unicode passwords");
    auto password = [](uint32_t middle) {
        return Utf8({'P', 'a', 's', 's', 'w', 'o', 'r', 'd', middle, '!'});
    };
    const std::string c4a = dir + "/corrigendum4/unicode-test-U2F874-correct.pdf";
    const std::string c4b = dir + "/corrigendum4/unicode-test-U2F874-wrong.pdf";
    const std::string c5a = dir + "/corrigendum5/unicode-corrigendum5-fixed.pdf";
    const std::string c5b = dir + "/corrigendum5/unicode-corrigendum5-unicode32-once.pdf";
    const std::string c5c = dir + "/corrigendum5/unicode-corrigendum5-unicode32-twice.pdf";
    const std::string jamo = Utf8({0x1100, 0x0300, 0x1161, 0x0323});
    const std::string once = Utf8({0xAC00, 0x0300, 0x0323});
    const std::string twice = Utf8({0xAC00, 0x0323, 0x0300});
    struct Case {
        std::string file;
        std::string password;
        bool opens;
    } cases[] = {
        {c4a, password(0x2F874), true},
        {c4a, password(0x5F33), true},
        {c4b, password(0x2F874), false},
        {c4b, password(0x5F53), true},
        {c5a, jamo, true},
        {c5b, jamo, false},
        {c5c, jamo, false},
        {c5b, once, true},
        {c5c, once, true},
        {c5c, twice, true},
    };
    // The dump opens each file with the password that opens it for every reader.
    const std::vector<std::pair<std::string, std::vector<std::string>>> files = {
        {c4a, {password(0x5F33)}}, {c4b, {password(0x5F53)}}, {c5a, {jamo}}, {c5b, {once}}, {c5c, {twice}}};
    const std::vector<Reference> refs = DumpReferences(files);
    ASSERT_EQ(refs.size(), files.size());
    std::string pattern, expected;
    for (const Case& c : cases) {
        for (size_t i = 0; i < files.size(); ++i) {
            if (files[i].first != c.file) continue;
            ASSERT_EQ(refs[i].Value("R"), "6");
            VPdfSecurityHandler h;
            FillHandler(&h, refs[i]);
            const bool ok = VPdfSecurityHandler::Authenticate(&h, c.password.c_str());
            pattern += ok ? 'Y' : 'N';
            expected += c.opens ? 'Y' : 'N';
            if (ok) {
                EXPECT_EQ(KeyHex(h), refs[i].keys[0].second) << c.file;
            }
        }
    }
    EXPECT_EQ(pattern.substr(0, 4), "YYNY");
    EXPECT_EQ(pattern.substr(4), "YNNYYY");
    EXPECT_EQ(pattern, expected);
}

// ---- Save settings and the entries they give -------------------------------------------------

// A minimal encrypted file from a prepared handler: the /Info title and the content stream are
// encrypted for their objects, the dictionary is written as the full writer writes it.
std::string MakeEncryptedPdf(const VPdfSecurityHandler& h, const std::string& title,
                             const std::string& content) {
    auto crypt = [&](int32_t object, const std::string& plain) {
        VByteBuffer b = VPdfSecurityHandler::CryptObjectData(
            &h, object, 0, reinterpret_cast<const uint8_t*>(plain.data()), int32_t(plain.size()), false);
        return std::string(reinterpret_cast<const char*>(b.Data()), b.Size());
    };
    auto hex = [](const VByteBuffer& b) { return "<" + Hex(b.Data(), b.Size()) + ">"; };
    const std::string stream = crypt(4, content);
    std::string encrypt;
    if (h.V == 5) {
        encrypt =
            "<< /Filter /Standard /V 5 /R " + std::to_string(h.R) + " /Length 256 /P " + std::to_string(h.P) +
            " /O " + hex(h.O) + " /U " + hex(h.U) + " /OE " + hex(h.OE) + " /UE " + hex(h.UE) + " /Perms " +
            hex(h.Perms) +
            " /CF << /StdCF << /AuthEvent /DocOpen /CFM /AESV3 /Length 32 >> >> /StmF /StdCF /StrF /StdCF >>";
    } else if (h.V == 4) {
        encrypt = std::string("<< /Filter /Standard /V 4 /R 4 /Length 128 /P ") + std::to_string(h.P) +
                  " /O " + hex(h.O) + " /U " + hex(h.U) + " /CF << /StdCF << /CFM /" +
                  (h.aes ? "AESV2" : "V2") + " /Length 16 >> >> /StmF /StdCF /StrF /StdCF" +
                  (h.encryptMetadata ? "" : " /EncryptMetadata false") + " >>";
    } else {
        encrypt = "<< /Filter /Standard /V " + std::to_string(h.V) + " /R " + std::to_string(h.R) +
                  " /Length " + std::to_string(h.keyLength * 8) + " /P " + std::to_string(h.P) + " /O " +
                  hex(h.O) + " /U " + hex(h.U) + " >>";
    }
    std::vector<std::string> bodies = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
        "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
        "<< /Title <" + Hex(crypt(5, title)) + "> >>",
        encrypt,
    };
    const std::string id = "<" + Hex(h.ID.Data(), h.ID.Size()) + ">";
    return AssemblePdf(bodies, "/Root 1 0 R /Info 5 0 R /Encrypt 6 0 R /ID [" + id + " " + id + "]");
}

// Save settings of every kind give entries that qpdf accepts: both passwords open the file with
// our key, and the title and content decrypt to what was written.
TEST(PdfSecurityHandler, SavedEntriesOpenInQpdf) {
    REQUIRE_REFERENCE_TOOLS();
    vtest::TempDir dir;
    const std::string longPassword(200, 'p');
    struct Case {
        std::string user, owner;
        int32_t P, bits, revision;
        std::string id;
        const char* method;
        std::string ownerUsed;  // the owner password stored (the user's when none is given)
    } cases[] = {
        {"user", "owner", -4, 128, 6, "0123456789abcdef", "RC4-128", "owner"},
        {"user", "", -4, 128, 6, "0123456789abcdef", "RC4-128", "user"},
        {"", "owner", -3904, 128, 6, "another id here!", "RC4-128", "owner"},
        {"u", "o", -44, 40, 6, "0123456789abcdef", "RC4-40", "o"},
        {"a much longer user password than pad", "o", -4, 40, 5, "x", "RC4-40", "o"},
        {"user", "owner", -4, 256, 6, "0123456789abcdef", "AES-256", "owner"},
        {"user", "owner", -1852, 256, 5, "0123456789abcdef", "AES-256", "owner"},
        {"", "owner", -4, 256, 6, "0123456789abcdef", "AES-256", "owner"},
        {"user", "", -4, 256, 6, "0123456789abcdef", "AES-256", "user"},
        {longPassword, "owner", -4, 256, 6, "0123456789abcdef", "AES-256", "owner"},
    };
    std::vector<std::pair<std::string, std::vector<std::string>>> files;
    std::vector<std::string> keys;
    int n = 0;
    for (const Case& c : cases) {
        VPdfEncryptionSettings settings;
        EXPECT_EQ(settings.Set(c.user.c_str(), c.owner.c_str(), c.P, c.bits, c.revision),
                  c.revision == 5 ? 5 : 6);
        EXPECT_EQ(std::string(settings.ownerPassword.Data()), c.ownerUsed);
        VPdfSecurityHandler h;
        ASSERT_TRUE(settings.PrepareHandler(&h, reinterpret_cast<const uint8_t*>(c.id.data()),
                                            int32_t(c.id.size()), 6));
        EXPECT_STREQ(h.MethodName(), c.method);
        EXPECT_EQ(h.encryptObjectNumber, 6);
        if (c.bits == 256) {
            EXPECT_EQ(h.R, c.revision);
        }
        keys.push_back(KeyHex(h));
        // Our own handler opens what we wrote, with both passwords.
        for (const std::string& pw : {c.user, c.ownerUsed}) {
            VPdfSecurityHandler check;
            check.encrypted = 1;
            check.P = h.P;
            check.O = h.O;
            check.U = h.U;
            check.OE = h.OE;
            check.UE = h.UE;
            check.Perms = h.Perms;
            check.ID = h.ID;
            VPdfSecurityHandler::SetScheme(&check, h.V, h.R, true, h.keyLength * 8, false);
            ASSERT_TRUE(VPdfSecurityHandler::Authenticate(&check, pw.c_str())) << n;
            EXPECT_EQ(KeyHex(check), keys.back());
        }
        const std::string path = dir.File("saved" + std::to_string(n++) + ".pdf");
        ASSERT_TRUE(vtest::WriteFile(path, MakeEncryptedPdf(h, "Saved title", kContentText)));
        // qpdf takes passwords of revisions 5 and 6 as at most 127 bytes.
        std::string user = c.bits == 256 && c.user.size() > 127 ? c.user.substr(0, 127) : c.user;
        files.push_back({path, {c.ownerUsed, user, "wrong"}});
        const std::string pw = "--password=" + c.ownerUsed;
        vtest::ToolResult check = vtest::RunTool({"qpdf", "--password-mode=bytes", pw, "--check", path});
        EXPECT_EQ(check.exitCode, 0) << std::string(check.out.begin(), check.out.end()) << check.err;
        vtest::ToolResult data = vtest::RunTool(
            {"qpdf", "--password-mode=bytes", pw, "--show-object=4", "--filtered-stream-data", path});
        EXPECT_EQ(std::string(data.out.begin(), data.out.end()), kContentText) << path;
        vtest::ToolResult json = vtest::RunTool(
            {"qpdf", "--password-mode=bytes", pw, "--json", "--json-key=qpdf", "--json-object=5", path});
        EXPECT_NE(std::string(json.out.begin(), json.out.end()).find("\"u:Saved title\""), std::string::npos)
            << path;
    }
    const std::vector<Reference> refs = DumpReferences(files);
    ASSERT_EQ(refs.size(), files.size());
    for (size_t i = 0; i < refs.size(); ++i) {
        EXPECT_EQ(refs[i].keys[0].second, keys[i]) << "owner password of case " << i;
        EXPECT_EQ(refs[i].keys[1].second, keys[i]) << "user password of case " << i;
        EXPECT_EQ(refs[i].keys[2].second, "-") << i;
    }
}

// Passwords against qpdf, which hashes a revision 6 password as given: a file qpdf encrypts with a
// prepared password ("café" as one character, a plain space, "IX") opens with every spelling that
// SASLprep turns into it; one qpdf encrypts with an unprepared password opens with that password
// as typed; a file we encrypt hashes the prepared password, so qpdf opens it with that.
TEST(PdfSecurityHandler, SaslprepPasswordsAgainstQpdf) {
    REQUIRE_REFERENCE_TOOLS();
    vtest::TempDir dir;
    const std::string plain = dir.File("plain.pdf");
    ASSERT_TRUE(vtest::WriteFile(plain, MakeSourcePdf("0123456789abcdef")));
    const std::string cafe = "caf\xC3\xA9", cafeTyped = "cafe\xCC\x81";
    const std::string space = "a b", noBreak = "a\xC2\xA0"
                                               "b";
    const struct {
        std::string stored;  // the password qpdf encrypts with
        std::vector<std::string> open, refuse;
    } cases[] = {
        {cafe, {cafe, cafeTyped}, {"cafe", "wrong"}},
        {space,
         {space, noBreak,
          "a\xE3\x80\x80"
          "b"},
         {"ab"}},
        {"IX", {"IX", "I\xC2\xADX", "\xE2\x85\xA8"}, {"ix"}},
        {cafeTyped, {cafeTyped}, {cafe}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = dir.File("qpdf" + std::to_string(n++) + ".pdf");
        ASSERT_EQ(vtest::RunTool({"qpdf", "--encrypt", c.stored, "owner", "256", "--", plain, path}).exitCode,
                  0);
        vtest::Bytes bytes;
        ASSERT_TRUE(vtest::ReadFile(path, bytes));
        for (const std::string& pw : c.open) {
            VPdfFile doc;
            EXPECT_TRUE(doc.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), pw.c_str()) &&
                        doc.info.unlocked)
                << c.stored << " with " << pw;
        }
        for (const std::string& pw : c.refuse) {
            VPdfFile doc;
            EXPECT_FALSE(doc.LoadFromBuffer(bytes.data(), int32_t(bytes.size()), pw.c_str()) &&
                         doc.info.unlocked)
                << c.stored << " with " << pw;
        }
    }
    for (const auto& [typed, prepared] : {std::pair{cafeTyped, cafe}, std::pair{noBreak, space}}) {
        VPdfEncryptionSettings settings;
        EXPECT_EQ(settings.Set(typed.c_str(), "owner", -4, 256, 6), 6);
        VPdfSecurityHandler h;
        ASSERT_TRUE(settings.PrepareHandler(&h, reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16, 6));
        const std::string path = dir.File("ours" + std::to_string(n++) + ".pdf");
        ASSERT_TRUE(vtest::WriteFile(path, MakeEncryptedPdf(h, "Saved title", kContentText)));
        EXPECT_EQ(vtest::RunTool({"qpdf", "--password-mode=bytes", "--password=" + prepared, "--check", path})
                      .exitCode,
                  0)
            << typed;
        EXPECT_NE(vtest::RunTool({"qpdf", "--password-mode=bytes", "--password=" + typed, "--check", path})
                      .exitCode,
                  0)
            << typed;
    }
}

// A revision 4 handler made by hand the way a writer would (the save settings only make revisions
// 2, 3 and AES-256): /O, the file key and /U for the passwords, key ready.
bool PrepareRevision4(VPdfSecurityHandler* h, const char* user, const char* owner, int32_t P, const char* id,
                      bool aes) {
    h->encrypted = 1;
    h->P = P;
    h->ID = VByteBuffer::FromBytes(id, uint32_t(std::strlen(id)));
    VPdfSecurityHandler::SetScheme(h, 4, 4, true, 128, aes);
    if (!h->O.Allocate(32) || !h->U.Allocate(32)) return false;
    VPdfSecurityHandler::ComputeOwnerEntry(owner, user, 4, 16, h->O.MutableData());
    uint8_t padded[32];
    VPdfSecurityHandler::PadPassword(user, -1, padded);
    VPdfSecurityHandler::ComputeFileKey(padded, h, h->fileKey);
    VPdfSecurityHandler::ComputeUserEntry(h, h->fileKey, h->U.MutableData());
    h->keyReady = 1;
    return true;
}

// Revision 4 entries and objects (RC4 and AES-128 with "sAlT"), metadata encrypted or not, made
// by hand the way a writer would: qpdf opens them with our key and reads our strings and streams.
TEST(PdfSecurityHandler, Revision4EntriesOpenInQpdf) {
    REQUIRE_REFERENCE_TOOLS();
    vtest::TempDir dir;
    std::vector<std::pair<std::string, std::vector<std::string>>> files;
    std::vector<std::string> keys;
    int n = 0;
    for (bool aes : {true, false}) {
        for (bool metadata : {true, false}) {
            VPdfSecurityHandler h;
            h.encryptObjectNumber = 6;
            h.encryptMetadata = metadata ? 1 : 0;
            ASSERT_TRUE(PrepareRevision4(&h, "user", "owner", -1340, "an identifier", aes));
            keys.push_back(KeyHex(h));
            const std::string path = dir.File("r4-" + std::to_string(n++) + ".pdf");
            ASSERT_TRUE(vtest::WriteFile(path, MakeEncryptedPdf(h, "Saved title", kContentText)));
            files.push_back({path, {"owner", "user", ""}});
            vtest::ToolResult data = vtest::RunTool(
                {"qpdf", "--password=user", "--show-object=4", "--filtered-stream-data", path});
            EXPECT_EQ(std::string(data.out.begin(), data.out.end()), kContentText) << path << data.err;
            vtest::ToolResult json = vtest::RunTool(
                {"qpdf", "--password=user", "--json", "--json-key=qpdf", "--json-object=5", path});
            EXPECT_NE(std::string(json.out.begin(), json.out.end()).find("\"u:Saved title\""),
                      std::string::npos)
                << path;
        }
    }
    const std::vector<Reference> refs = DumpReferences(files);
    ASSERT_EQ(refs.size(), files.size());
    for (size_t i = 0; i < refs.size(); ++i) {
        EXPECT_EQ(refs[i].keys[0].second, keys[i]) << i;
        EXPECT_EQ(refs[i].keys[1].second, keys[i]) << i;
        EXPECT_EQ(refs[i].keys[2].second, "-") << i;
    }
}

// /P written unsigned (4294967292 for -4) is read as its low 32 bits, which the file key of
// revisions 2 to 4 hashes: the file still opens with its password.
TEST(PdfSecurityHandler, UnsignedPermissionsAreTakenAsTheirLow32Bits) {
    for (int32_t bits : {128, 256}) {
        VPdfEncryptionSettings settings;
        (void)settings.Set("user", "owner", -4, bits, 6);
        VPdfSecurityHandler written;
        ASSERT_TRUE(
            settings.PrepareHandler(&written, reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16, 6));
        std::string pdf = MakeEncryptedPdf(written, "Saved title", kContentText);
        const size_t at = pdf.find("/P -4 ");
        ASSERT_NE(at, std::string::npos);
        pdf.replace(at, 6, "/P 4294967292 ");
        VPdfParser parser(reinterpret_cast<const uint8_t*>(pdf.data()), int32_t(pdf.size()));
        parser.ReadCrossReference();
        VPdfSecurityHandler h;
        ASSERT_TRUE(VPdfSecurityHandler::ReadEncryptDictionary(&h, &parser));
        EXPECT_EQ(h.P, -4);
        EXPECT_TRUE(VPdfSecurityHandler::Authenticate(&h, "user")) << bits;
        EXPECT_EQ(KeyHex(h), KeyHex(written));
    }
}

// Crypt filters (ISO 32000-1 §7.6.5, §7.4.10): an Identity /StmF leaves streams as stored while
// strings follow /StrF, and a stream whose first filter is /Crypt follows the filter it names.
TEST(PdfSecurityHandler, IdentityAndCryptFiltersLeaveDataAsStored) {
    VPdfSecurityHandler h;
    ASSERT_TRUE(PrepareRevision4(&h, "", "o", -4, "identifier", true));
    auto crypt = [&](int32_t object, const std::string& plain) {
        return Str(VPdfSecurityHandler::CryptObjectData(
            &h, object, 0, reinterpret_cast<const uint8_t*>(plain.data()), int32_t(plain.size()), false));
    };
    const std::string plainStream = "stored as it is";
    const std::string cryptStream = crypt(5, "decrypted through /Crypt");
    const std::string hex = [&] {
        std::string t = crypt(3, "Encrypted title");
        return "<" + Hex(t.data(), t.size()) + ">";
    }();
    auto stream = [](const std::string& dict, const std::string& data) {
        return "<< " + dict + "/Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
               "\nendstream";
    };
    const std::string encrypt =
        "<< /Filter /Standard /V 4 /R 4 /Length 128 /P -4 /O <" + Hex(h.O.Data(), 32) + "> /U <" +
        Hex(h.U.Data(), 32) +
        "> /CF << /StdCF << /CFM /AESV2 /Length 16 >> >> /StmF /Identity /StrF /StdCF >>";
    const std::string pdf =
        AssemblePdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>",
                     "<< /Title " + hex + " >>", stream("", plainStream),
                     stream("/Filter [/Crypt] /DecodeParms [<< /Name /StdCF >>] ", cryptStream), encrypt,
                     stream("/Filter /Crypt ", plainStream)},
                    "/Root 1 0 R /Info 3 0 R /Encrypt 6 0 R /ID [<" + Hex(h.ID.Data(), 10) + "> <" +
                        Hex(h.ID.Data(), 10) + ">]");
    VPdfParser parser(reinterpret_cast<const uint8_t*>(pdf.data()), int32_t(pdf.size()));
    parser.ReadCrossReference();
    VPdfSecurityHandler read;
    ASSERT_TRUE(VPdfSecurityHandler::ReadEncryptDictionary(&read, &parser));
    EXPECT_TRUE(read.clearStreams);
    EXPECT_FALSE(read.clearStrings);
    ASSERT_TRUE(VPdfSecurityHandler::Authenticate(&read, ""));
    parser.securityHandler = &read;
    const VPdfObject* title = parser.Resolve(parser.GetObject(3)->DictFind("Title"));
    EXPECT_EQ(Str(parser.GetStringBytes(*title)), "Encrypted title");
    EXPECT_EQ(Str(parser.LoadStreamData(*parser.GetObject(4))), plainStream);
    EXPECT_EQ(Str(parser.LoadStreamData(*parser.GetObject(5))), "decrypted through /Crypt");
    EXPECT_EQ(Str(parser.LoadStreamData(*parser.GetObject(7))), plainStream);
}

TEST(PdfSecurityHandler, SettingsClearAndWipe) {
    VPdfEncryptionSettings s;
    EXPECT_FALSE(s.IsActive());
    EXPECT_EQ(s.Set("u", nullptr, 12, 77, 9), 6);
    EXPECT_TRUE(s.IsActive());
    EXPECT_EQ(s.keyBits, 128);
    EXPECT_STREQ(s.ownerPassword.Data(), "u");
    EXPECT_EQ(s.Set(nullptr, "o", 12, 40, 5), 5);
    EXPECT_EQ(s.keyBits, 40);
    EXPECT_STREQ(s.userPassword.Data(), "");
    s.Clear();
    EXPECT_FALSE(s.IsActive());
    EXPECT_EQ(s.P, -4);
    EXPECT_EQ(s.keyBits, 128);
    EXPECT_EQ(s.revision, 6);
    // Inactive settings leave a handler alone.
    VPdfSecurityHandler h;
    EXPECT_TRUE(s.PrepareHandler(&h, nullptr, 0, 9));
    EXPECT_FALSE(h.encrypted);
}

// ---- Revision 5 and 6 details ------------------------------------------------------------------

struct Aes256File {
    VPdfSecurityHandler handler;
    std::string key;
};

void MakeAes256(Aes256File* f, const char* user, const char* owner, int32_t revision) {
    VPdfEncryptionSettings s;
    (void)s.Set(user, owner, -4, 256, revision);
    ASSERT_TRUE(s.PrepareHandler(&f->handler, reinterpret_cast<const uint8_t*>("id"), 2, 9));
    f->key = KeyHex(f->handler);
    f->handler.ClearKey();
}

TEST(PdfSecurityHandler, PermsDecidesForAes256) {
    Aes256File f;
    MakeAes256(&f, "user", "owner", 6);
    ASSERT_TRUE(VPdfSecurityHandler::Authenticate(&f.handler, "user"));
    EXPECT_EQ(KeyHex(f.handler), f.key);
    // A /Perms that does not decrypt to "adb" refuses the right passwords.
    VByteBuffer good = f.handler.Perms;
    uint8_t bad[16];
    std::memcpy(bad, good.Data(), 16);
    bad[3] ^= 1;
    f.handler.Perms = VByteBuffer::FromBytes(bad, 16);
    EXPECT_FALSE(VPdfSecurityHandler::Authenticate(&f.handler, "user"));
    EXPECT_TRUE(KeyIsZero(f.handler));
    EXPECT_FALSE(VPdfSecurityHandler::Authenticate(&f.handler, "owner"));
    EXPECT_TRUE(KeyIsZero(f.handler));
    // A missing (or short) /Perms lets them through.
    f.handler.Perms = VByteBuffer::FromBytes(bad, 15);
    EXPECT_TRUE(VPdfSecurityHandler::Authenticate(&f.handler, "owner"));
    EXPECT_EQ(KeyHex(f.handler), f.key);
}

TEST(PdfSecurityHandler, Aes256PasswordsAreCutTo127Bytes) {
    const std::string pw(200, 'k');
    Aes256File f;
    MakeAes256(&f, pw.c_str(), "owner", 6);
    EXPECT_TRUE(VPdfSecurityHandler::Authenticate(&f.handler, pw.c_str()));
    EXPECT_TRUE(VPdfSecurityHandler::Authenticate(&f.handler, pw.substr(0, 127).c_str()));
    EXPECT_FALSE(VPdfSecurityHandler::Authenticate(&f.handler, pw.substr(0, 126).c_str()));
    EXPECT_TRUE(KeyIsZero(f.handler));
}

// Odd revisions and entries too short for their checks are refused without touching the key.
TEST(PdfSecurityHandler, OddDictionariesAreRefused) {
    Aes256File f;
    MakeAes256(&f, "user", "owner", 5);
    for (int32_t r : {4, 7, 0, -1}) {
        f.handler.R = r;
        EXPECT_FALSE(VPdfSecurityHandler::Authenticate(&f.handler, "user")) << r;
        EXPECT_TRUE(KeyIsZero(f.handler));
    }
    f.handler.R = 5;
    ASSERT_TRUE(VPdfSecurityHandler::Authenticate(&f.handler, "user"));
    const VByteBuffer u = f.handler.U;
    const VByteBuffer ue = f.handler.UE;
    f.handler.U = u.Slice(0, 47);
    EXPECT_FALSE(VPdfSecurityHandler::Authenticate(&f.handler, "user"));
    EXPECT_FALSE(VPdfSecurityHandler::Authenticate(&f.handler, "owner"));  // the owner hash needs all of U
    f.handler.U = u;
    f.handler.UE = ue.Slice(0, 31);
    EXPECT_FALSE(VPdfSecurityHandler::Authenticate(&f.handler, "user"));
    EXPECT_TRUE(VPdfSecurityHandler::Authenticate(&f.handler, "owner"));
    EXPECT_EQ(KeyHex(f.handler), f.key);

    // Revisions 2 to 4 with short /U or /O.
    VPdfSecurityHandler h;
    h.encrypted = 1;
    VPdfSecurityHandler::SetScheme(&h, 2, 3, true, 128, false);
    h.U = VByteBuffer::Zeroed(15);
    h.O = VByteBuffer::Zeroed(31);
    EXPECT_FALSE(VPdfSecurityHandler::Authenticate(&h, ""));
    EXPECT_TRUE(KeyIsZero(h));
}

TEST(PdfSecurityHandler, SchemeFromDictionaryValues) {
    struct Case {
        int32_t V, R;
        bool hasLength;
        int32_t bits;
        bool aesv2;
        int32_t keyLength;
        const char* method;
    } cases[] = {
        {1, 2, false, 0, false, 5, "RC4-40"},     {2, 3, false, 0, false, 16, "RC4-128"},
        {2, 3, true, 40, false, 5, "RC4-40"},     {2, 3, true, 56, false, 7, "RC4-128"},
        {2, 3, true, 4096, false, 16, "RC4-128"}, {2, 3, true, -8, false, 5, "RC4-40"},
        {2, 2, true, 128, false, 5, "RC4-40"},    {4, 4, true, 128, true, 16, "AES-128"},
        {4, 4, true, 40, true, 16, "AES-128"},    {4, 4, false, 0, false, 16, "RC4-128"},
        {3, 4, true, 128, true, 16, "RC4-128"},   {5, 6, true, 40, false, 32, "AES-256"},
    };
    for (const Case& c : cases) {
        VPdfSecurityHandler h;
        VPdfSecurityHandler::SetScheme(&h, c.V, c.R, c.hasLength, c.bits, c.aesv2);
        EXPECT_EQ(h.keyLength, c.keyLength) << c.V << " " << c.R << " " << c.bits;
        EXPECT_STREQ(h.MethodName(), c.method) << c.V << " " << c.R << " " << c.bits;
    }
}

// ---- Per-object encryption -------------------------------------------------------------------

void ReadyHandler(VPdfSecurityHandler* h, int32_t V, int32_t R, int32_t bits, bool aes) {
    h->encrypted = 1;
    VPdfSecurityHandler::SetScheme(h, V, R, true, bits, aes);
    for (int i = 0; i < 32; ++i) h->fileKey[i] = uint8_t(i * 29 + 7);
    h->keyReady = 1;
    h->encryptObjectNumber = 9;
}

TEST(PdfSecurityHandler, ObjectDataRoundTrips) {
    struct Scheme {
        int32_t V, R, bits;
        bool aes;
    } schemes[] = {
        {1, 2, 40, false}, {2, 3, 128, false}, {2, 3, 56, false}, {4, 4, 128, true}, {5, 6, 256, false}};
    for (const Scheme& s : schemes) {
        VPdfSecurityHandler h;
        ReadyHandler(&h, s.V, s.R, s.bits, s.aes);
        for (size_t n : {1u, 15u, 16u, 17u, 31u, 32u, 1000u}) {
            const std::string plain = std::string(n, 'a') + std::to_string(n);
            const VByteBuffer enc = Crypt(h, 12, plain, false);
            ASSERT_FALSE(enc.IsEmpty());
            EXPECT_NE(Str(enc), plain);
            if (h.aes) {
                EXPECT_EQ(enc.Size() % 16, 0u);
            }
            EXPECT_EQ(Str(Crypt(h, 12, Str(enc), true)), plain) << s.V << " " << n;
            // Another object (or generation) gives another key, except for AES-256.
            if (s.V != 5) {
                EXPECT_NE(Str(Crypt(h, 13, Str(enc), true)), plain);
            }
        }
        // The dictionary's own object, object 0 and empty data are left alone.
        EXPECT_EQ(Str(Crypt(h, 9, "plain", false)), "plain");
        EXPECT_EQ(Str(Crypt(h, 0, "plain", true)), "plain");
        EXPECT_TRUE(Crypt(h, 12, "", true).IsEmpty());
        h.ClearKey();
        EXPECT_EQ(Str(Crypt(h, 12, "plain", true)), "plain");
    }
}

TEST(PdfSecurityHandler, AesBlockFillRules) {
    for (int32_t V : {4, 5}) {
        VPdfSecurityHandler h;
        ReadyHandler(&h, V, V == 5 ? 6 : 4, V == 5 ? 256 : 128, true);
        // Lengths that are not the initial vector plus whole blocks decrypt to nothing.
        for (size_t n : {1u, 15u, 16u, 31u, 40u, 47u})
            EXPECT_TRUE(Crypt(h, 3, std::string(n, 'x'), true).IsEmpty()) << n;
        // A 32-byte string whose last decrypted byte is 0 or 17, or whose fill bytes disagree.
        const VByteBuffer enc = Crypt(h, 3, std::string(15, 'y'), false);  // one block with a fill of 1
        ASSERT_EQ(enc.Size(), 32u);
        EXPECT_EQ(Str(Crypt(h, 3, Str(enc), true)), std::string(15, 'y'));
        for (const std::string& plain : {std::string(15, 'z') + char(0), std::string(15, 'z') + char(17),
                                         std::string(14, 'z') + char(1) + char(2)}) {
            // Encrypt a block that carries this last block as data plus a full fill, then drop the fill
            // block: what remains ends in the bad fill.
            const VByteBuffer two = Crypt(h, 3, plain, false);
            ASSERT_EQ(two.Size(), 48u);
            EXPECT_TRUE(Crypt(h, 3, Str(two).substr(0, 32), true).IsEmpty());
        }
    }
}

}  // namespace

// The test sources are compiled in batches: their macros end with them.
#undef REQUIRE_REFERENCE_TOOLS

/*
 * Builds small PDFs in memory and turns a reference tool's report on encrypted files into handlers
 * that tests can work with. DumpReferences sends paths and passwords to a Python script and parses
 * its text output into Reference records. FillHandler loads one record into a security handler,
 * and KeyHex prints a handler's key in a form to compare with the record's keys. Passwords and
 * binary values cross the process boundary as hex, so no byte in them can break the line format.
 */
#include "PdfSecurityTestSupport.h"

#include "PdfTestFiles.h"

#include <sstream>

namespace pdfsec {

// The header's extern declaration gives these const arrays external linkage; without it they would
// be local to this file.
const char kContentText[] = "BT /F1 12 Tf 10 10 Td (Hello, encrypted world) Tj ET";
const char kMetadataText[] =
    "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
    "</x:xmpmeta><?xpacket end=\"w\"?>";

std::string Hex(const void* bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[b[i] >> 4];
        s += kDigits[b[i] & 15];
    }
    return s;
}

std::string FromHex(const std::string& hex) {
    std::string out;
    // An odd last digit is dropped: "4a7" gives the single byte 0x4A. std::stoi throws on a pair
    // that does not start as a hex number.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string MakeSourcePdf(const std::string& id) {
    // Position sets the object number (the first body is object 1), so reordering breaks the
    // references between bodies and in the trailer.
    std::vector<std::string> bodies = {
        "<< /Type /Catalog /Pages 2 0 R /Metadata 5 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
        "<< /Length " + std::to_string(sizeof kContentText - 1) + " >>\nstream\n" + kContentText +
            "\nendstream",
        "<< /Type /Metadata /Subtype /XML /Length " + std::to_string(sizeof kMetadataText - 1) +
            " >>\nstream\n" + kMetadataText + "\nendstream",
        "<< /Title (A title) /Producer (security tests) >>",
    };
    return AssemblePdf(bodies, "/Root 1 0 R /Info 6 0 R /ID [<" + Hex(id) + "> <" + Hex(id) + ">]");
}

std::string AssemblePdf(const std::vector<std::string>& bodies, const std::string& trailerEntries) {
    pdftest::PdfBuilder builder;
    for (size_t i = 0; i < bodies.size(); ++i) builder.AddObject(int32_t(i + 1), bodies[i]);
    builder.FinishClassic(trailerEntries);
    return builder.File();
}

bool HaveReferenceTools() {
    if (!vtest::HaveTool("qpdf")) return false;
    vtest::ToolResult r = vtest::RunTool({"/usr/bin/python3", "-c", "import pikepdf"});
    return r.exitCode == 0;
}

std::vector<Reference>
DumpReferences(const std::vector<std::pair<std::string, std::vector<std::string>>>& files, bool withStreams) {
    std::string input;
    for (const auto& f : files) {
        input += f.first;
        // An empty password still adds its tab, which leaves an empty field and keeps the later
        // passwords in place.
        for (const auto& p : f.second) input += "\t" + Hex(p);
        input += "\n";
    }
    const std::string script =
        std::string(VELMOR_SOURCE_DIR) + "/tests/File/Document/VPdfFile/pdf_encrypt_dump.py";
    std::vector<std::string> argv = {"/usr/bin/python3", script};
    if (withStreams) argv.push_back("--streams");
    vtest::ToolResult r = vtest::RunTool(argv, vtest::Bytes(input.begin(), input.end()));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<Reference> refs;
    std::istringstream lines(std::string(r.out.begin(), r.out.end()));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "file") {
            refs.emplace_back();
            words >> refs.back().path;
            std::string token;
            while (words >> token) {
                const size_t eq = token.find('=');
                if (eq != std::string::npos) refs.back().values[token.substr(0, eq)] = token.substr(eq + 1);
            }
        } else if (kind == "key" && !refs.empty()) {
            std::string password, key;
            words >> password >> key;
            // The word reader skips blanks and would miss an empty field, so "-" stands for the
            // empty password.
            refs.back().keys.emplace_back(password == "-" ? std::string() : FromHex(password), key);
        } else if (kind == "stream" && !refs.empty()) {
            int32_t number = 0, generation = 0;
            std::string data;
            words >> number >> generation >> data;
            // "!" is kept as it is, so a stream without decoded data stays distinct from an empty
            // one.
            refs.back().streams.emplace_back(number, data == "!" ? data : data == "-" ? "" : FromHex(data));
        } else if (kind == "title" && !refs.empty()) {
            std::string data;
            words >> data;
            refs.back().title = data == "-" ? "" : FromHex(data);
        }
    }
    // This check does not stop the test, so a caller must make sure of the size before it indexes
    // the result.
    EXPECT_EQ(refs.size(), files.size()) << r.err;
    return refs;
}

void FillHandler(VPdfSecurityHandler* h, const Reference& ref) {
    auto number = [&](const char* name, int32_t fallback) {
        const std::string v = ref.Value(name);
        // Where long has 64 bits, an unsigned spelling also works: 4294967292 narrows to -4.
        return v.empty() ? fallback : int32_t(std::stol(v));
    };
    auto bytes = [&](const char* name) {
        const std::string v = FromHex(ref.Value(name));
        return VByteBuffer::FromBytes(v.data(), uint32_t(v.size()));
    };
    h->encrypted = 1;
    h->P = number("P", -4);
    h->O = bytes("O");
    h->U = bytes("U");
    h->OE = bytes("OE");
    h->UE = bytes("UE");
    h->Perms = bytes("Perms");
    h->ID = bytes("ID");
    h->encryptMetadata = uint8_t(number("EncryptMetadata", 1));
    // Whether Length was present is passed apart from its value, because a missing one also reads
    // as 0.
    VPdfSecurityHandler::SetScheme(h, number("V", 1), number("R", 2), !ref.Value("Length").empty(),
                                   number("Length", 0), ref.Value("CFM") == "AESV2");
}

std::string KeyHex(const VPdfSecurityHandler& h) {
    // At most 32 bytes are printed, giving 64 digits.
    return Hex(h.fileKey, size_t(h.keyLength > 32 ? 32 : h.keyLength));
}

}  // namespace pdfsec

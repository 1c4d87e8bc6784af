// Shared pieces of the security handler tests: hex text, a small source PDF, and the reference
// values that qpdf and pikepdf give for encrypted files (pdf_encrypt_dump.py).
#pragma once

#include "File/Document/VPdfFile/VPdfSecurity.h"
#include "support/TestSupport.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pdfsec {

std::string Hex(const void* bytes, size_t n);
inline std::string Hex(const std::string& s) { return Hex(s.data(), s.size()); }
std::string FromHex(const std::string& hex);

// A one-page PDF with an /Info title, a content stream and an XML metadata stream; the first /ID
// element is the given bytes.
std::string MakeSourcePdf(const std::string& id);
// A file of the given objects (numbered from 1) with a cross-reference table and a trailer holding
// /Size and the given entries.
std::string AssemblePdf(const std::vector<std::string>& bodies, const std::string& trailerEntries);
// Its content stream and metadata texts.
extern const char kContentText[];
extern const char kMetadataText[];

struct Reference {
    std::string path;
    std::map<std::string, std::string> values;              // V, R, P, O (hex) ... as dumped
    std::vector<std::pair<std::string, std::string>> keys;  // password bytes, qpdf's key hex or "-"
    std::vector<std::pair<int32_t, std::string>> streams;   // object number, decoded data ("!": none)
    std::string title;                                      // plain /Info title bytes
    std::string Value(const std::string& name) const {
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    }
};

// True when /usr/bin/python3 can import pikepdf and qpdf is installed.
bool HaveReferenceTools();
// One run of the dump script over files, each with its passwords (the first opens the file);
// withStreams: also every stream's decoded data and the /Info title.
std::vector<Reference>
DumpReferences(const std::vector<std::pair<std::string, std::vector<std::string>>>& files,
               bool withStreams = false);
// Fills a handler from dumped values as the loader would from the dictionary.
void FillHandler(VPdfSecurityHandler* h, const Reference& ref);
// The handler's file key (keyLength bytes) in hex, as qpdf prints it.
std::string KeyHex(const VPdfSecurityHandler& h);

}  // namespace pdfsec

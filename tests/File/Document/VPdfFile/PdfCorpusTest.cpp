// The engine against qpdf on real files: object locations (qpdf --show-xref) and decoded stream
// data (qpdf --json with the stream data written to files, decode level "specialized": Flate, LZW,
// ASCIIHex, ASCII85 and RunLength, with predictors). The corpus is the PDF manuals of Debian's
// r-doc-pdf and texlive-latex-base-doc read in place, the shared PDF corpus, and variants of a few
// files rewritten by qpdf at test time (object streams generated or disabled, QDF, linearised).
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfXref.h"
#include "support/TestSupport.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using pdftest::PdfFilesUnder;

namespace fs = std::filesystem;

// Objects whose location the whole-file scan decides against the cross-reference data, as
// "file name:object number". The last "N G obj" header in a file wins, also one that qpdf does not
// take for an object (inside a stream or after a comment sign).
const std::set<std::string> kScanDecides = {
    "bad34.pdf:3",  // the table swaps the offsets of objects 3 and 4
    "bad34.pdf:4",
    "good17.pdf:109",  // the table's offset is not where the object's header is
    "good18.pdf:109",
    "incremental-1.pdf:4",   // "% Reuse object 4" ends in "4", which starts a header pattern that
                             // swallows the real "4 1 obj" on the next line: the older object stays
    "Dual-startxref.pdf:7",  // two headers of object 7; the file's last one wins
};

// Deliberate differences from qpdf's decoded data, one rule per row; each rule says which streams
// it covers and is counted in the report.
struct DecodeDifference {
    const char* reason;
    bool (*applies)(const VPdfObject& stream, const VByteBuffer& ours, const vtest::Bytes& qpdf);
};
const DecodeDifference kDecodeDiffers[] = {
    {"/Length missing, indirect or not followed by \"endstream\": the extent comes from the endstream search "
     "(which drops the end of line before the keyword that an indirect /Length counts; QDF files write every "
     "stream so), where qpdf reads /Length or recovers in its own way",
     [](const VPdfObject& stream, const VByteBuffer&, const vtest::Bytes&) {
         const VPdfObject* length = stream.DictFind("Length");
         return stream.DictFind("Filter") == nullptr &&
                (length == nullptr || !length->IsNumber() || length->number != double(stream.streamLength));
     }},
};

struct Totals {
    int files = 0;
    int compared = 0;        // files qpdf reads without warnings
    int objects = 0;         // qpdf entries compared
    int streams = 0;         // streams compared byte for byte
    int unreadableJson = 0;  // files whose qpdf JSON is not valid JSON (numbers like "0."), not compared
    std::map<int, int> differences;  // rows of kDecodeDiffers -> streams they covered
    std::vector<std::string> locationMismatches;
    std::vector<std::string> dataMismatches;
};

std::string Name(const std::string& path) { return fs::path(path).filename().string(); }

// Parses qpdf --show-xref lines: "N/G: uncompressed; offset = X", "N/G: compressed; stream = S, index = I".
struct QpdfEntry {
    int number, generation, type, location, index;
};
std::vector<QpdfEntry> ParseShowXref(const vtest::Bytes& out) {
    std::vector<QpdfEntry> entries;
    std::istringstream in(std::string(out.begin(), out.end()));
    std::string line;
    while (std::getline(in, line)) {
        QpdfEntry e{0, 0, 0, 0, 0};
        if (sscanf(line.c_str(), "%d/%d: uncompressed; offset = %d", &e.number, &e.generation, &e.location) ==
            3) {
            e.type = 1;
        } else if (sscanf(line.c_str(), "%d/%d: compressed; stream = %d, index = %d", &e.number,
                          &e.generation, &e.location, &e.index) == 4) {
            e.type = 2;
        } else {
            continue;
        }
        entries.push_back(e);
    }
    return entries;
}

void CompareFile(const std::string& path, const vtest::TempDir& temp, Totals& totals) {
    ++totals.files;
    vtest::Bytes file;
    ASSERT_TRUE(vtest::ReadFile(path, file)) << path;
    VPdfParser parser(file.data(), int32_t(file.size()));
    parser.ReadCrossReference();
    if (parser.trailer.DictFind("Encrypt") != nullptr) return;  // decryption is not this layer's job
    const vtest::ToolResult xref = vtest::RunTool({"qpdf", "--show-xref", path});
    if (xref.exitCode != 0) return;  // damaged: qpdf reconstructs; PdfDamage covers these files
    ++totals.compared;
    const std::string name = Name(path);
    // qpdf lists every generation of an object number; the table holds one entry per number, which
    // is compared with the highest generation qpdf lists.
    std::map<int, QpdfEntry> newest;
    for (const QpdfEntry& q : ParseShowXref(xref.out)) {
        auto it = newest.find(q.number);
        if (it == newest.end() || q.generation > it->second.generation) newest[q.number] = q;
    }
    for (const auto& [number, q] : newest) {
        ++totals.objects;
        const VPdfXrefEntry* ours = parser.FindXrefEntry(q.number);
        const bool same = ours != nullptr && ours->type == q.type && ours->location == q.location &&
                          (q.type == 2 ? ours->index == q.index : ours->generation == q.generation);
        const std::string key = name + ":" + std::to_string(q.number);
        if (!same && kScanDecides.count(key) == 0) totals.locationMismatches.push_back(key);
    }

    // Stream data: qpdf writes each stream's data to <prefix>-<number>; a dictionary that keeps
    // /Filter means qpdf left some filter undecoded, and such streams are not compared.
    const std::string prefix = temp.File("s");
    const std::string json = temp.File("out.json");
    const vtest::ToolResult dump =
        vtest::RunTool({"qpdf", "--json=2", "--json-key=qpdf", "--json-stream-data=file",
                        "--json-stream-prefix=" + prefix, "--decode-level=specialized", path, json});
    ASSERT_TRUE(dump.exitCode == 0 || dump.exitCode == 3) << path << ": " << dump.err;
    vtest::Bytes text;
    ASSERT_TRUE(vtest::ReadFile(json, text));
    text.push_back(0);
    VJsonDocument doc;
    if (doc.Parse(reinterpret_cast<const char*>(text.data())) != 0) {
        ++totals.unreadableJson;
        return;
    }
    const VJsonValue* objects = VJsonValue::Item(VJsonValue::Find(doc.Root(), "qpdf"), 1);
    ASSERT_NE(objects, nullptr) << path;
    for (uint64_t i = 0; i < VJsonValue::MemberCount(objects); ++i) {
        int number = 0;
        int generation = 0;
        if (sscanf(VJsonValue::KeyAt(objects, i), "obj:%d %d R", &number, &generation) != 2) continue;
        const VJsonValue* stream = VJsonValue::Find(VJsonValue::ValueAt(objects, i), "stream");
        if (stream == nullptr) continue;
        const VJsonValue* dict = VJsonValue::Find(stream, "dict");
        if (dict == nullptr || VJsonValue::Find(dict, "/Filter") != nullptr) continue;
        const std::string dataFile = prefix + "-" + std::to_string(number);
        vtest::Bytes expected;
        if (!vtest::ReadFile(dataFile, expected)) continue;
        fs::remove(dataFile);
        const VPdfXrefEntry* entry = parser.FindXrefEntry(number);
        if (entry == nullptr || entry->generation != generation) continue;  // an older generation
        const std::string key = name + ":" + std::to_string(number);
        if (kScanDecides.count(key) != 0) continue;  // another object than qpdf's
        const VPdfObject* value = parser.GetObject(number, 1);
        ++totals.streams;
        VByteBuffer ours;
        if (value != nullptr && value->IsStream()) ours = parser.LoadStreamData(*value);
        const bool same = ours.Size() == expected.size() &&
                          (expected.empty() || memcmp(ours.Data(), expected.data(), expected.size()) == 0);
        if (same) continue;
        int rule = -1;
        for (size_t r = 0; r < sizeof(kDecodeDiffers) / sizeof(kDecodeDiffers[0]) && rule < 0; ++r) {
            if (value != nullptr && kDecodeDiffers[r].applies(*value, ours, expected)) rule = int(r);
        }
        if (rule >= 0) {
            ++totals.differences[rule];
        } else {
            totals.dataMismatches.push_back(key + " (ours " + std::to_string(ours.Size()) + " bytes, qpdf " +
                                            std::to_string(expected.size()) + ")");
        }
    }
    // Files of streams qpdf did not decode.
    for (const auto& entry : fs::directory_iterator(temp.Path())) {
        if (entry.path().filename().string().rfind("s-", 0) == 0) fs::remove(entry.path());
    }
}

void Report(const Totals& t, const char* corpus) {
    printf("[ corpus   ] %s: %d files, %d compared with qpdf, %d objects located, %d streams decoded\n",
           corpus, t.files, t.compared, t.objects, t.streams);
    if (t.unreadableJson > 0)
        printf("[ corpus   ] %d files: qpdf's JSON is not valid, streams not compared\n", t.unreadableJson);
    for (const auto& [rule, count] : t.differences) {
        printf("[ corpus   ] %d streams differ as intended: %s\n", count, kDecodeDiffers[rule].reason);
    }
    auto join = [](const std::vector<std::string>& v) {
        std::string s;
        for (size_t i = 0; i < v.size() && i < 40; ++i) s += "\n  " + v[i];
        if (v.size() > 40) s += "\n  ... " + std::to_string(v.size() - 40) + " more";
        return s;
    };
    EXPECT_TRUE(t.locationMismatches.empty())
        << "locations differ from qpdf --show-xref:" << join(t.locationMismatches);
    EXPECT_TRUE(t.dataMismatches.empty()) << "decoded data differs from qpdf:" << join(t.dataMismatches);
}

void RunCorpus(const std::vector<std::string>& files, const char* corpus) {
    vtest::TempDir temp;
    Totals totals;
    for (const std::string& f : files) {
        CompareFile(f, temp, totals);
        if (::testing::Test::HasFatalFailure()) return;
    }
    Report(totals, corpus);
}

constexpr const char* kRManuals = "/usr/share/R/doc/manual";
constexpr const char* kTexliveDocs = "/usr/share/doc/texlive-doc/latex";

TEST(PdfCorpus, RManualsAgreeWithQpdf) {
    VTEST_REQUIRE_TOOL("qpdf");
    std::vector<std::string> files = PdfFilesUnder(kRManuals);
    // refman.pdf is the same file as fullrefman.pdf.
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const std::string& f) { return Name(f) == "refman.pdf"; }),
                files.end());
    if (files.empty())
        GTEST_SKIP() << "no PDF files in " << kRManuals << " (Debian package r-doc-pdf); skipping";
    RunCorpus(files, "r-doc-pdf");
}

TEST(PdfCorpus, TexliveManualsAgreeWithQpdf) {
    VTEST_REQUIRE_TOOL("qpdf");
    const std::vector<std::string> all = pdftest::TexliveLatexManuals();
    if (all.empty()) {
        GTEST_SKIP() << "no PDF files in " << kTexliveDocs
                     << " (Debian package texlive-latex-base-doc); skipping";
    }
    // The package holds some 270 manuals (100 MB); every fourth file, and amsclass.pdf (whose /Length
    // values count the end of line after the deflate data), keep the test to a minute under ASan.
    std::vector<std::string> files;
    for (size_t i = 0; i < all.size(); ++i) {
        if (i % 4 == 0 || Name(all[i]) == "amsclass.pdf") files.push_back(all[i]);
    }
    printf("[ corpus   ] texlive-latex-base-doc: %zu of %zu files sampled\n", files.size(), all.size());
    RunCorpus(files, "texlive-latex-base-doc");
}

TEST(PdfCorpus, SharedCorpusAgreesWithQpdf) {
    VTEST_REQUIRE_TOOL("qpdf");
    VTEST_REQUIRE_SHARED(folder, "corpus/pdf");
    RunCorpus(PdfFilesUnder(folder), "shared corpus/pdf");
}

TEST(PdfCorpus, QpdfRewrittenVariantsAgreeWithQpdf) {
    VTEST_REQUIRE_TOOL("qpdf");
    std::vector<std::string> sources;
    for (const char* f : {"R-FAQ.pdf", "R-data.pdf"}) {
        if (fs::exists(std::string(kRManuals) + "/" + f)) sources.push_back(std::string(kRManuals) + "/" + f);
    }
    const std::string shared = vtest::SharedPath("corpus/pdf/qpdf");
    for (const char* f : {"good2.pdf", "lin0.pdf", "minimal.pdf"}) {
        if (!shared.empty()) sources.push_back(shared + "/" + f);
    }
    if (sources.empty()) GTEST_SKIP() << "neither r-doc-pdf nor the shared corpus is present; skipping";
    vtest::TempDir variants;
    std::vector<std::string> files;
    const std::vector<std::pair<std::string, std::vector<std::string>>> modes = {
        {"objstm", {"--object-streams=generate"}},
        {"plain", {"--object-streams=disable"}},
        {"qdf", {"--qdf", "--object-streams=disable"}},
        {"lin", {"--linearize", "--object-streams=generate"}},
    };
    for (const std::string& source : sources) {
        for (const auto& [tag, args] : modes) {
            const std::string out = variants.File(tag + "-" + Name(source));
            std::vector<std::string> argv = {"qpdf"};
            argv.insert(argv.end(), args.begin(), args.end());
            argv.push_back(source);
            argv.push_back(out);
            const vtest::ToolResult r = vtest::RunTool(argv);
            ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 3) << source << " " << tag << ": " << r.err;
            files.push_back(out);
        }
    }
    RunCorpus(files, "qpdf-rewritten variants");
}

}  // namespace

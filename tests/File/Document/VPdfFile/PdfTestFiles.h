// Builds small PDF files for the engine's tests: numbered objects, a classic cross-reference table
// or a cross-reference stream with correct offsets, and incremental updates.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/String/VString.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pdftest {

// The folder of this test suite's helper scripts (fixture makers, reference runners).
inline const std::string kScripts = std::string(VELMOR_SOURCE_DIR) + "/tests/File/Document/VPdfFile/";

inline std::string Text(const VString& s) { return std::string(s.Data(), size_t(s.Length())); }
inline std::string Bytes(const VByteBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.Data()), b.Size());
}
inline VByteBuffer Buffer(const std::string& file) {
    return VByteBuffer::FromBytes(reinterpret_cast<const uint8_t*>(file.data()), uint32_t(file.size()));
}

// The text without blanks, line ends, tabs and form feeds.
inline std::string NoSpace(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t' && c != '\f') out += c;
    return out;
}

// Every .pdf below folder, sorted; empty when the folder is absent.
inline std::vector<std::string> PdfFilesUnder(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
        if (entry.is_regular_file() && entry.path().extension() == ".pdf")
            files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The PDF files that the given Debian packages installed below folder, sorted. The folder alone
// would also hold whatever other documentation packages a machine has (the corpus must not change
// with them); empty when dpkg does not know the packages.
inline std::vector<std::string> PackagePdfFilesUnder(const std::vector<std::string>& packages,
                                                     const std::string& folder) {
    std::vector<std::string> files;
    for (const std::string& package : packages) {
        const vtest::ToolResult listing = vtest::RunTool({"dpkg-query", "-L", package});
        if (listing.exitCode != 0) continue;
        std::string line;
        for (size_t i = 0; i <= listing.out.size(); ++i) {
            if (i < listing.out.size() && listing.out[i] != '\n') {
                line += char(listing.out[i]);
                continue;
            }
            std::error_code ec;
            if (line.size() > 4 && line.compare(line.size() - 4, 4, ".pdf") == 0 &&
                line.rfind(folder + "/", 0) == 0 && std::filesystem::is_regular_file(line, ec))
                files.push_back(line);
            line.clear();
        }
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

// The LaTeX manuals of texlive-latex-base-doc (and the two that texlive-base puts beside them).
inline std::vector<std::string> TexliveLatexManuals() {
    return PackagePdfFilesUnder({"texlive-latex-base-doc", "texlive-base"},
                                "/usr/share/doc/texlive-doc/latex");
}

inline std::string Num(int64_t v) { return std::to_string(v); }

// Every n-th of the files, from the first: a sample of a large corpus.
inline std::vector<std::string> EveryNth(const std::vector<std::string>& files, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < files.size(); i += n) out.push_back(files[i]);
    return out;
}

// Pages first .. last of a file as PPM images at 50 dpi without annotations (pdftoppm), one string
// per page; the images are written next to prefix and removed once read.
inline std::vector<std::string> Render(const std::string& path, int first, int last,
                                       const std::string& prefix) {
    std::vector<std::string> pages;
    if (vtest::RunTool(
            {"pdftoppm", "-r", "50", "-hide-annotations", "-f", Num(first), "-l", Num(last), path, prefix})
            .exitCode != 0)
        return pages;
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(prefix).parent_path())) {
        if (e.path().string().rfind(prefix + "-", 0) == 0) files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
        vtest::Bytes b;
        if (vtest::ReadFile(f, b)) pages.emplace_back(b.begin(), b.end());
        std::filesystem::remove(f);
    }
    return pages;
}

class PdfBuilder {
public:
    explicit PdfBuilder(const std::string& header = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n") : file_(header) {}

    // Appends "n g obj BODY endobj" and records its offset; returns the offset.
    int32_t AddObject(int32_t number, const std::string& body, int32_t generation = 0) {
        const int32_t at = int32_t(file_.size());
        file_ += Num(number) + " " + Num(generation) + " obj\n" + body + "\nendobj\n";
        offsets_[number] = {at, generation};
        return at;
    }
    // A stream object with a direct /Length unless lengthText is given.
    int32_t AddStream(int32_t number, const std::string& dictExtra, const std::string& data,
                      const std::string& lengthText = "") {
        const std::string length = lengthText.empty() ? Num(int64_t(data.size())) : lengthText;
        return AddObject(number,
                         "<< /Length " + length + " " + dictExtra + " >>\nstream\n" + data + "\nendstream");
    }
    void AddRaw(const std::string& text) { file_ += text; }

    // Writes a classic table over every object recorded since the last section, a trailer with the
    // given extra keys (and /Prev to the previous section), startxref and %%EOF. Returns the
    // table's offset.
    int32_t FinishClassic(const std::string& trailerExtra, bool withFreeHead = true) {
        const int32_t at = int32_t(file_.size());
        file_ += "xref\n";
        if (withFreeHead) file_ += "0 1\n0000000000 65535 f \n";
        for (const auto& [number, place] : offsets_) {
            char line[32];
            snprintf(line, sizeof line, "%010d %05d n \n", place.first, place.second);
            file_ += Num(number) + " 1\n" + line;
        }
        file_ += "trailer\n<< /Size " + Num(HighestNumber() + 1) + " " + trailerExtra;
        if (lastSection_ >= 0) file_ += " /Prev " + Num(lastSection_);
        file_ += " >>\nstartxref\n" + Num(at) + "\n%%EOF\n";
        lastSection_ = at;
        offsets_.clear();
        return at;
    }

    // Writes a cross-reference stream (/W [1 4 2]) as object streamNumber over the objects recorded
    // since the last section plus compressed entries, then startxref. Returns its offset.
    int32_t FinishStream(int32_t streamNumber, const std::string& dictExtra,
                         const std::map<int32_t, std::pair<int32_t, int32_t>>& compressed = {}) {
        std::map<int32_t, std::string> rows;
        auto row = [](int type, uint32_t f2, uint32_t f3) {
            std::string r(1, char(type));
            for (int s = 24; s >= 0; s -= 8) r += char((f2 >> s) & 0xFF);
            r += char((f3 >> 8) & 0xFF);
            r += char(f3 & 0xFF);
            return r;
        };
        const int32_t at = int32_t(file_.size());
        for (const auto& [number, place] : offsets_)
            rows[number] = row(1, uint32_t(place.first), uint32_t(place.second));
        for (const auto& [number, where] : compressed)
            rows[number] = row(2, uint32_t(where.first), uint32_t(where.second));
        rows[streamNumber] = row(1, uint32_t(at), 0);
        // One subsection per run of consecutive numbers, as writers make them.
        std::string data;
        std::string index;
        int32_t runStart = -1, runLength = 0;
        for (const auto& [number, r] : rows) {
            data += r;
            if (runStart >= 0 && number == runStart + runLength) {
                ++runLength;
                continue;
            }
            if (runStart >= 0) index += Num(runStart) + " " + Num(runLength) + " ";
            runStart = number;
            runLength = 1;
        }
        index += Num(runStart) + " " + Num(runLength) + " ";
        std::string dict = "/Type /XRef /W [1 4 2] /Index [" + index + "] /Size " +
                           Num(std::max(HighestNumber(), rows.rbegin()->first) + 1) + " " + dictExtra;
        if (lastSection_ >= 0) dict += " /Prev " + Num(lastSection_);
        file_ += Num(streamNumber) + " 0 obj\n<< /Length " + Num(int64_t(data.size())) + " " + dict +
                 " >>\nstream\n" + data + "\nendstream\nendobj\n";
        file_ += "startxref\n" + Num(at) + "\n%%EOF\n";
        lastSection_ = at;
        offsets_.clear();
        return at;
    }

    // An object stream body holding (number, text) objects, for AddStream.
    static std::string ObjectStreamData(const std::vector<std::pair<int32_t, std::string>>& objects,
                                        std::string& dictExtra) {
        std::string pairs;
        std::string bodies;
        for (const auto& [number, text] : objects) {
            pairs += Num(number) + " " + Num(int64_t(bodies.size())) + " ";
            bodies += text + "\n";
        }
        dictExtra =
            "/Type /ObjStm /N " + Num(int64_t(objects.size())) + " /First " + Num(int64_t(pairs.size()));
        return pairs + bodies;
    }

    int32_t HighestNumber() const { return offsets_.empty() ? 0 : offsets_.rbegin()->first; }
    const std::string& File() const { return file_; }
    std::string& MutableFile() { return file_; }

private:
    std::string file_;
    std::map<int32_t, std::pair<int32_t, int32_t>> offsets_;  // number -> (offset, generation)
    int32_t lastSection_ = -1;
};

// A file of pageCount empty pages under one flat page tree whose /Count says so; page i (0-based)
// is 100 + i points wide, so that a loaded page tells which one it is.
inline std::string ManyPageFile(int32_t pageCount) {
    PdfBuilder b;
    std::string kids;
    kids.reserve(size_t(pageCount) * 8);
    for (int32_t i = 0; i < pageCount; ++i) kids += Num(3 + i) + " 0 R ";
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Count " + Num(pageCount) + " /Kids [" + kids + "] >>");
    for (int32_t i = 0; i < pageCount; ++i)
        b.AddObject(3 + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + Num(100 + i) + " 300] >>");
    b.FinishClassic("/Root 1 0 R");
    return b.File();
}

// A file whose one page dictionary (object 3, 200 points wide) the flat page tree lists
// `listed` times, its /Count saying so: more pages than the file has objects.
inline std::string RepeatedPageFile(int32_t listed) {
    PdfBuilder b;
    std::string kids;
    kids.reserve(size_t(listed) * 6);
    for (int32_t i = 0; i < listed; ++i) kids += "3 0 R ";
    b.AddObject(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.AddObject(2, "<< /Type /Pages /Count " + Num(listed) + " /Kids [" + kids + "] >>");
    b.AddObject(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] >>");
    b.FinishClassic("/Root 1 0 R");
    return b.File();
}

}  // namespace pdftest

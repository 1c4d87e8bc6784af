// Helpers of the e-book converter tests: a converted document's text as words, for comparing with
// a reference rendering word for word.
#pragma once

#include "File/Document/VPdfFile/VPdfFile.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace ebooktest {

using vtest::Str;

// Every text run but the page footers (the last run of each page). Pieces of one wrapped line are
// joined without a space: a run is taken for such a piece when the first character of the next run
// would not have fitted the 491-point line after it.
inline std::string BodyText(const VPdfFile& pdf) {
    std::vector<const VPdfTextRun*> runs;
    for (int32_t p = 0; p < pdf.PageCount(); ++p) {
        const VPdfPage* page = pdf.GetPage(p);
        for (int32_t r = 0; r + 1 < page->textRuns.Count(); ++r) runs.push_back(page->textRuns.At(r));
    }
    std::string out;
    for (size_t i = 0; i < runs.size(); ++i) {
        out += Str(runs[i]->text);
        bool wrapped = false;
        if (i + 1 < runs.size() && runs[i + 1]->text.Length() > 0) {
            const float next = uint8_t(runs[i + 1]->text.CharAt(0)) < 0x80 ? 0.54f : 0.96f;
            wrapped = runs[i]->fontSize == runs[i + 1]->fontSize &&
                      runs[i]->width + runs[i]->fontSize * next > 491.0f;
        }
        if (!wrapped) out += ' ';
    }
    return out;
}

// Whether a token is a list marker of either side: our bullet, pandoc's "-", "*", "+" and
// numbered markers such as "1." or "iv)".
inline bool IsListMarker(const std::string& w) {
    if (w == "-" || w == "*" || w == "+" || w == "\xE2\x80\xA2") return true;
    if (w.size() < 2 || (w.back() != '.' && w.back() != ')')) return false;
    bool digits = true;
    for (size_t i = 0; i + 1 < w.size(); ++i) digits = digits && w[i] >= '0' && w[i] <= '9';
    return digits;
}

// Words of a text, without list markers and Markdown heading marks ("#" runs); U+00A0 separates
// words too (pandoc follows its FictionBook bullets with one).
inline std::vector<std::string> Words(std::string text) {
    for (size_t at = text.find("\xC2\xA0"); at != std::string::npos; at = text.find("\xC2\xA0", at))
        text.replace(at, 2, " ");
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w) {
        if (IsListMarker(w) || w.find_first_not_of('#') == std::string::npos) continue;
        out.push_back(w);
    }
    return out;
}

// Words joined by single spaces (readable failure messages).
inline std::string Join(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// words without a leading run equal to prefix (when it is there).
inline std::vector<std::string> WithoutPrefix(std::vector<std::string> words,
                                              const std::vector<std::string>& prefix) {
    if (words.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), words.begin()))
        words.erase(words.begin(), words.begin() + std::ptrdiff_t(prefix.size()));
    return words;
}

}  // namespace ebooktest

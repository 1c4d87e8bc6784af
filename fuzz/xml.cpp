// XML parser over arbitrary bytes (UTF-8, or UTF-16 with a byte-order mark): a refused document
// has no elements; a parsed one is a tree whose every element is reachable from the
// root exactly once, with names and attributes readable.
#include "Data/Serialize/VXml.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Depth-first walk without recursion (the parser allows deep documents); returns the elements seen.
uint32_t Walk(const VXml& document) {
    uint32_t seen = 0;
    std::vector<VXmlElement> stack;
    // Top-level elements are siblings of the root.
    for (VXmlElement top = document.Root(); top.IsValid(); top = top.NextSibling()) stack.push_back(top);
    while (!stack.empty()) {
        VXmlElement element = stack.back();
        stack.pop_back();
        if (++seen > document.ElementCount()) std::abort();
        if (element.Name() == nullptr) std::abort();
        // Attribute lookups over the element's own table: a present name and an absent one.
        if (element.Attribute("id") == nullptr || element.Attribute("\x01") == nullptr) std::abort();
        if (element.Attribute(nullptr) == nullptr) std::abort();
        for (VXmlElement child = element.FirstChild(); child.IsValid(); child = child.NextSibling()) {
            stack.push_back(child);
        }
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 20)) return 0;
    VXml document;
    if (!document.Parse(size ? data : nullptr, int32_t(size))) {
        if (document.ElementCount() != 0 || document.Root().IsValid()) std::abort();
        return 0;
    }
    // Record 0 of the table is a placeholder that no cursor reaches.
    if (document.ElementCount() == 0 || Walk(document) != document.ElementCount() - 1) std::abort();
    // Parsing again into the same document frees the first result.
    if (!document.Parse(data, int32_t(size))) std::abort();
    return 0;
}

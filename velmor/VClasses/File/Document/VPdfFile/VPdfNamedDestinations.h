// Named destinations of a document (ISO 32000-1 §12.3.2.3): the catalog's /Dests dictionary, whose
// keys are names, and the /Dests name tree under the catalog's /Names (§7.9.6), whose keys are
// strings. Links, outline items and GoTo actions that give a name or a string instead of an
// explicit destination are looked up here; pdfTeX and hyperref write every target this way.
//
// The table is built on the first lookup, by one walk of both structures, and then answers each
// lookup by bisection. The walk is bounded: at most VPdfLimits::kMaxNameTreeDepth levels and
// kMaxNameTreeNodes nodes, and a node met a second time (a cycle) ends it; what was gathered
// until then is kept. The values point into the parser's objects and stay valid as long as they.
#pragma once

#include "Base/Container/VGrowArray.h"
#include "Base/String/VString.h"
#include "File/Document/VPdfFile/VPdfLimits.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"

#include <cstdint>

class VPdfParser;
class VPdfObject;

class VPdfNamedDestinations {
public:
    // catalog may be null (no destinations); it must outlive this table, as must the parser's
    // objects.
    explicit VPdfNamedDestinations(const VPdfObject* catalog) : catalog_(catalog) {}
    VPdfNamedDestinations(const VPdfNamedDestinations&) = delete;
    VPdfNamedDestinations& operator=(const VPdfNamedDestinations&) = delete;

    // The destination a name or string value stands for (an array, or a dictionary with /D, maybe
    // still a reference), or null when the value is neither or names nothing.
    const VPdfObject* Find(VPdfParser& parser, const VPdfObject& key);
    // Builds the table now rather than at the first Find, after which Find only reads it: threads
    // may then look names up together, each through a parser of its own.
    void Prepare(VPdfParser& parser) {
        if (!built_) Build(parser);
    }
    // Names gathered so far (after the first Find: all of them).
    int32_t Count() const { return entries_.Count(); }

private:
    struct Entry {
        VString key;  // the name's or string's bytes
        const VPdfObject* value = nullptr;
    };
    void Build(VPdfParser& parser);
    // One node of the name tree and its kids; false once the walk must end.
    bool WalkTree(VPdfParser& parser, const VPdfObject* node, int32_t depth);
    void Add(VString key, const VPdfObject* value);

    const VPdfObject* catalog_;
    bool built_ = false;
    int32_t nodes_ = 0;
    // Object numbers of the tree nodes met, one bit each, to find cycles.
    VGrowArray<uint8_t> seen_;
    VPdfArray<Entry, 64, VPdfLimits::kMaxNamedDestinations> entries_;
};

// Named destinations of a document (ISO 32000-1 §12.3.2.3): the catalog's /Dests dictionary, whose
// keys are names, and the /Dests name tree under the catalog's /Names (§7.9.6), whose keys are
// strings. Links, outline items and GoTo actions that give a name or a string instead of an
// explicit destination are looked up here; pdfTeX and hyperref write every target this way.
//
// The first lookups search the name tree by its nodes' /Limits, reading only the nodes on the
// way to the key: a reader's outline names a few hundred targets of many thousand. A key the
// search does not find (or a catalog /Dests dictionary, or a tree without usable /Limits), and
// every lookup past kSearchesBeforeTable, go to the table, which is built by one walk of both
// structures and then answers each lookup by bisection. The walk is bounded: at most
// VPdfLimits::kMaxNameTreeDepth levels and kMaxNameTreeNodes nodes, and a node met a second time (a cycle)
// ends it; what was gathered until then is kept. The tree's nodes are read once and not kept in the parser's
// cache: the table holds the keys' bytes and, for each value, the object it refers to, or a copy of a value
// given in place; values of the catalog's dictionary point into the parser's objects and stay valid as long
// as they.
#pragma once

#include "Base/Container/VGrowArray.h"
#include "Base/String/VString.h"
#include "File/Document/VPdfFile/VPdfLimits.h"
#include "File/Document/VPdfFile/VPdfObject.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"

#include <cstdint>

class VPdfParser;

class VPdfNamedDestinations {
public:
    // catalog may be null (no destinations); it must outlive this table, as must the parser's
    // objects.
    explicit VPdfNamedDestinations(const VPdfObject* catalog) : catalog_(catalog) {}
    VPdfNamedDestinations(const VPdfNamedDestinations&) = delete;
    VPdfNamedDestinations& operator=(const VPdfNamedDestinations&) = delete;

    // The destination a name or string value stands for (an array, or a dictionary with /D, maybe
    // still a reference), or null when the value is neither or names nothing. An object the tree
    // refers to is fetched through parser. A value the tree gives in place is valid until the next
    // lookup.
    const VPdfObject* Find(VPdfParser& parser, const VPdfObject& key);
    // Find for a key given as its bytes (a name's text or a string's decrypted bytes).
    const VPdfObject* FindBytes(VPdfParser& parser, const uint8_t* key, int32_t length);
    // Builds the table now rather than at the first Find, after which Find only reads it: threads
    // may then look names up together, each through a parser of its own.
    void Prepare(VPdfParser& parser) {
        if (!built_) Build(parser);
    }
    // Names gathered so far (once the table is built: all of them).
    int32_t Count() const { return entries_.Count(); }
    // Whether the table was built.
    bool Built() const { return built_; }
    // Lookups answered by a search of the tree before the table is built.
    static constexpr int32_t kSearchesBeforeTable = 4096;

private:
    struct Entry {
        int32_t keyOffset = 0;  // the name's or string's bytes: keys_[keyOffset ..]
        int32_t keyLength = 0;
        int32_t refNumber = 0;              // > 0: the value is a reference to this object
        int32_t copy = -1;                  // >= 0: the value is copies_[copy]
        const VPdfObject* value = nullptr;  // otherwise: a value that outlives the table
    };
    void Build(VPdfParser& parser);
    // The value of key found by a search of the tree from its root down the kids whose /Limits
    // hold it; *sure false when the table must answer instead (not found, or no way down).
    const VPdfObject* Search(VPdfParser& parser, const uint8_t* key, int32_t length, bool* sure);
    // One node of the name tree and its kids; false once the walk must end.
    bool WalkTree(VPdfParser& parser, const VPdfObject* node, int32_t depth);
    // The common leaf, << /Limits [..] /Names [(key) N 0 R ...] >> in an object stream of a
    // document without a security handler, read where it stands: 1 when read, 0 when the walk
    // must end (no memory), kNotRead, with nothing added, for the general reading.
    static constexpr int32_t kNotRead = -1;
    int32_t ReadLeafDirect(VPdfParser& parser, const VPdfObject* node);
    // A leaf's /Names array, read into the table during the scan of its dictionary.
    struct LeafReading {
        VPdfNamedDestinations* table;
        int32_t entries;  // the table's entries and key bytes before the leaf
        int32_t keys;
        bool memoryShort;
    };
    static bool ReadLeafValue(void* context, int32_t key, VPdfLexer& lexer);
    // Adds key with a value that stays valid (outside), or with value read from a node that is
    // then let go (copied unless it is a reference); false without memory.
    bool Add(const uint8_t* key, int32_t length, const VPdfObject* value, bool outside);
    bool Less(const Entry& a, const uint8_t* key, int32_t length) const;

    const VPdfObject* catalog_;
    bool built_ = false;
    int32_t searches_ = 0;
    VPdfObject found_;  // the last value a search found in place
    int32_t nodes_ = 0;
    // Object numbers of the tree nodes met, one bit each, to find cycles.
    VGrowArray<uint8_t> seen_;
    VGrowArray<uint8_t> keys_;
    VPdfArray<VPdfObject, 16, VPdfLimits::kMaxNamedDestinations> copies_;
    VPdfArray<Entry, 64, VPdfLimits::kMaxNamedDestinations> entries_;
};

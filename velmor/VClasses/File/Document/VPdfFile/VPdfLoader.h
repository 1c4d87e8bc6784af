// Loading a PDF file into the page model: header and version, cross-reference data, the standard
// security handler, the document information, the catalog and the page tree (with inherited
// boxes, resources and rotation), then every page, the outline and the form fields
// (ISO 32000-1 §7.5, §7.7.2, §7.7.3, §14.3.3).
//
// Tolerance: damage below the document level is absorbed. A missing or wrong cross-reference is
// covered by the whole-file scan, a missing /Info or /Root by searches of the object table, a
// broken page tree by a search for page dictionaries, and unreadable content or annotations leave
// a page with fewer items. A load fails only for too little data, no header, no objects, a
// password that opens nothing, or no pages.
// Bounds: VPdfLimits' document-loading section (pages against the objects of the file, page-tree
// depth, nodes visited).
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VGrowArray.h"
#include "File/Document/VPdfFile/VPdfLimits.h"
#include "File/Document/VPdfFile/VPdfObject.h"

#include <cstdint>

class VPdfFile;
struct VPdfDeferredImport;
class VPdfPage;
class VPdfParser;

// One page found by the page-tree walk (internal to one load): the page dictionary and the
// effective inheritable entries as stored (references unresolved). The pointers lead into objects
// the parser owns and stay valid for the load.
struct VPdfPageListEntry {
    int32_t objectNumber = 0;                // the page dictionary's object number, 0 when unknown
    const VPdfObject* dictionary = nullptr;  // the page dictionary
    const VPdfObject* mediaBox = nullptr;    // effective /MediaBox, null when none
    const VPdfObject* cropBox = nullptr;     // effective /CropBox, null when none
    const VPdfObject* resources = nullptr;   // effective /Resources, null when none
    int32_t rotate = 0;                      // effective /Rotate as written
    // The streams of /Contents are named by no other listed page: their decoded data need not be
    // kept for a later page (VPdfMarkOwnContents).
    bool ownContents = false;
    // A leaf the page-first walk read from its bytes without parsing it (VPdfPageList::scanLeaves):
    // dictionary is null and mediaBox, cropBox, resources and rotate are still what the leaf
    // inherits, until VPdfCompleteScannedEntry parses it. What the page list shows is kept here:
    // the effective crop (else media) box and, with a crop box, the media box (x, y, width, height).
    bool scanned = false;
    bool scannedBoxRead = false;
    bool scannedMediaRead = false;
    int32_t scannedRotate = 0;   // effective /Rotate as written
    int32_t contentsNumber = 0;  // /Contents as a plain reference, 0 when absent
    float scannedBox[4] = {0, 0, 0, 0};
    float scannedMedia[4] = {0, 0, 0, 0};
    // A kid the page-first walk listed without reading it (also scanned): its parent's /Count says
    // each kid is one page, and its object lies in an object stream not decoded yet. The scanned
    // values are provisional (inherited, else a neighbour's) until VPdfCompleteScannedEntry reads it.
    bool provisional = false;
};

// The pages found so far and the intermediate nodes walked, for one walk.
struct VPdfPageList {
    VPdfPageListEntry* entries = nullptr;  // owned
    int32_t count = 0;                     // entries in use
    int32_t capacity = 0;                  // entries allocated
    int32_t nodesVisited = 0;              // nodes of the walk so far
    VGrowArray<int32_t> remembered;        // object numbers of nodes with kids, in walk order
    uint64_t* rememberedBits = nullptr;    // the same numbers as a bit set (owned)
    // The limits of this walk (SetObjectCount); kMinPageLimit and kMaxPageTreeNodes until set.
    int32_t pageLimit = VPdfLimits::kMinPageLimit;
    int32_t nodeLimit = VPdfLimits::kMaxPageTreeNodes;
    int32_t objects = 0;  // the object count the limits were set for
    bool cut = false;     // pages were left out at a limit
    // Leaves written plainly are scanned for what a page stub needs rather than parsed and kept
    // (a page-first load of a file read without a security handler).
    bool scanLeaves = false;
    // With scanLeaves: the page the walk reads in any case (the one shown first); kids of other
    // pages may be listed unread (VPdfPageListEntry::provisional). -1: none is listed unread.
    int32_t readPage = -1;
    // The walk has ended: pages were left out past the page limit or the limit of nodes visited.
    // (A branch too deep to walk is left out, and the walk goes on beside it.)
    bool Stopped() const { return cut && (count >= pageLimit || nodesVisited >= nodeLimit); }
    // Attributes of intermediate nodes read from their bytes (a scanned walk): the entries below
    // them point at these values (owned).
    VGrowArray<VPdfObject*> nodeValues;

    VPdfPageList() = default;
    ~VPdfPageList();
    VPdfPageList(const VPdfPageList&) = delete;
    VPdfPageList& operator=(const VPdfPageList&) = delete;
    // Sets the limits for a file of this many objects (VPdfLimits::kMinPageLimit); a smaller count
    // than before leaves them (a fetch that scans the file for objects its table lacks can add
    // objects during the walk, never remove them).
    void SetObjectCount(int32_t count);
    // Appends a copy of entry; false at the page limit (setting cut) or without memory.
    [[nodiscard]] bool Append(const VPdfPageListEntry& entry);
    // Room for this many entries in all (at most the page limit), so that a node's kids are listed
    // without the entries being moved and cleared again as the block doubles; false without memory
    // (the list is unchanged and Append grows it as before).
    bool Reserve(int32_t entriesWanted);
    // Whether number (above 0) was remembered before; remembers it otherwise. False with
    // *memoryShort set when it cannot be remembered.
    [[nodiscard]] bool RememberedBefore(int32_t number, bool* memoryShort);
};

// A page's object number and index, for resolving page references in destinations, /P entries
// and the like. The loader's table is sorted by object number, then index, so that a look-up is a
// binary search and finds the first page listed with that number.
struct VPdfPageRef {
    int32_t objectNumber;  // the page dictionary's object number
    int32_t pageIndex;     // its position in the document
};

// The bodies of VPdfFile::LoadFromBuffer (password: NUL-terminated bytes, null for none): the
// first copies data, the second shares file's block. Without pictures, the first is the body of
// VPdfFile::LoadWithoutPictures (data read in place, not kept).
[[nodiscard]] bool VPdfLoadDocument(VPdfFile& document, const uint8_t* data, int32_t length,
                                    const char* password, bool pictures = true);
[[nodiscard]] bool VPdfLoadDocument(VPdfFile& document, const VByteBuffer& file, const char* password);
// The body of VPdfFile::LoadPageFirst.
[[nodiscard]] bool VPdfLoadDocumentPageFirst(VPdfFile& document, const VByteBuffer& file,
                                             const char* password, int32_t pageIndex);
// Imports the pending pages first .. last (clamped) of document's deferred import, under no lock
// (the caller holds the document's); ends the deferred import once no page is pending. False when
// a page passed the work budgets or without memory.
bool VPdfImportPendingPages(VPdfFile& document, int32_t first, int32_t last);
// Imports the outline a page-first load left for later (at once when there is none to import),
// under no lock (the caller holds the document's). The last pending page brings it in too. False
// when it passed the work budgets or without memory (the document is marked cut), or when the
// file changed under a mapped view (as for pages).
bool VPdfImportPendingOutline(VPdfFile& document);
// Whether document's outline is still to import.
bool VPdfOutlinePending(const VPdfFile& document);
// Frees a deferred import (null is fine).
void VPdfDropDeferredImport(VPdfDeferredImport* deferred);

// The decoded content of a page dictionary's /Contents: a stream's data, or for an array the data
// of each non-empty stream followed by one line feed. Empty when there is none. keep: the streams
// go to the parser's content cache (VPdfParser::LoadContentData).
[[nodiscard]] VByteBuffer VPdfLoadPageContent(VPdfParser& parser, const VPdfObject& page, bool keep = true);

// Sets ownContents on the listed pages whose /Contents (a reference, or a direct array of them)
// names streams that no other listed page names; pages listing a shared stream, an indirect array
// or a direct stream keep the default. False without memory (nothing marked).
[[nodiscard]] bool VPdfMarkOwnContents(VPdfPageList& list);
// Parses a leaf the walk only scanned (VPdfPageListEntry::scanned) and gives the entry its own
// values as the walk gives them to a leaf it parses; true at once for an entry that was parsed.
// False, with the parser's memoryShort set, when it cannot be parsed.
bool VPdfCompleteScannedEntry(VPdfParser& parser, VPdfPageListEntry& entry);

// The document's catalog: the trailer's /Root, else (a trailer that lost it) the first dictionary
// of /Type /Catalog in the table; its object number goes to *number (0: none found). Null when
// there is none.
const VPdfObject* VPdfFindCatalog(VPdfParser& parser, int32_t* number);
// Page dictionaries in table order into list, for files whose page tree is missing or broken.
void VPdfSearchPageDictionaries(VPdfParser& parser, VPdfPageList& list);

// The offset of "%PDF-" when it starts at 0 .. min(length - 5, 1019) in data of at least 8 bytes,
// else -1.
int32_t VPdfFindHeader(const uint8_t* data, int32_t length);

// The smallest page index paired with this object number in a table sorted as above, or -1.
int32_t VPdfFindPageIndex(const VPdfPageRef* pages, int32_t pageCount, int32_t objectNumber);

// Test seam: while set, a threaded import builds the named destinations only once every thread
// has imported the content of all its pages, so that every page's annotations wait for them.
// Returns the previous setting.
bool VPdfHoldNamedDestinationsForTesting(bool hold);

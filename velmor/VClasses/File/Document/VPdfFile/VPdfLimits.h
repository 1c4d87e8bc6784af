// Every fixed limit of the PDF engine in one place: depths, counts and sizes that outside input
// could otherwise drive without bound. Checked before allocating.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VPdfLimits {

// ---- Values, lexer, cross-reference and object access ----------------------------------------

// Nesting of arrays and dictionaries read by the value parser; deeper contents are left unread.
constexpr int32_t kMaxParseDepth = 48;
// Nesting written by the serialiser; deeper values cannot be written.
constexpr int32_t kMaxSerializeDepth = 12;
// Entries of one array or dictionary: growth stops once the capacity is above this, so a value
// holds at most twice as many.
constexpr int32_t kMaxContainerCapacity = 1048576;
// First capacity of an array or dictionary.
constexpr int32_t kFirstContainerCapacity = 8;
// Object numbers the cross-reference table accepts (1 .. this).
constexpr int32_t kMaxObjectNumber = 500000;
// Reference chains and object streams inside object streams.
constexpr int32_t kMaxFetchDepth = 16;
// /Prev chains of cross-reference sections, classic and stream alike.
constexpr int32_t kMaxXrefChainDepth = 16;
// A classic subsection header: digits of each number, first + count.
constexpr int32_t kMaxXrefHeaderDigits = 9;
constexpr int32_t kMaxXrefSubsectionEnd = 2000000;
// Cross-reference streams: (first, count) pairs of /Index, entries of one pair, object numbers.
constexpr int32_t kMaxXrefIndexPairs = 32;
constexpr int32_t kMaxXrefStreamCount = 262144;
constexpr int32_t kMaxXrefStreamObject = 100000000;
// The whole-file scan: object numbers and generations of an "obj" header.
constexpr int32_t kMaxScanObjectNumber = 100000000;
constexpr int32_t kMaxGeneration = 65535;
// Decoded object streams kept between fetches (their data and pair lists): at most this many (the
// slot index fits 16 bits), and beyond the newest, no more than the bytes below together. A large
// file spreads each page's objects over many streams and comes back to them when it imports the
// page's content, so a few slots would decode the same streams again and again.
constexpr int32_t kObjectStreamCacheSlots = 1024;
constexpr int64_t kObjectStreamCacheBytes = int64_t(32) << 20;

// ---- Stream filters and decoded data ------------------------------------------------------

// Decoded bytes of one stream; a stream that would pass it is undecodable (empty). Flate and LZW
// can expand a thousandfold, so without it a few kilobytes demand gigabytes.
constexpr int64_t kMaxStreamDecodedBytes = int64_t(256) << 20;
// Output a thread of a threaded load decodes on its own; a stream that goes past it is decoded
// again under the load's large-decode lock (see VPdfLoadWork), one thread at a time.
constexpr int64_t kDecodeAloneBytes = int64_t(16) << 20;
// Decoded bytes of one image XObject's stream: the largest raw sample buffer an image can use
// (8192 x 8192 pixels of four bytes), the side limit of image decoding.
constexpr int64_t kMaxImageDecodedBytes = int64_t(8192) * 8192 * 4;
// Decoded bytes of all streams of one load together; once spent, further streams decode empty.
constexpr int64_t kMaxLoadDecodedBytes = int64_t(4) << 30;
// Decoding one load may spend on streams refused for passing their cap (the cap's worth each): a
// few kilobytes of nested Flate data make a gigabyte, and every refusal costs that much work. Past
// it the document is too complex to load.
constexpr int64_t kMaxLoadRefusedBytes = int64_t(1) << 30;
// Content one load interprets, pages and form XObjects together, each run counted anew: a form
// drawn many times, or a large content stream shared by every page, costs its length each time.
// Past it the document is too complex to load.
constexpr int64_t kMaxLoadContentBytes = int64_t(512) << 20;
// What one run of a content stream counts at least, for the set-up it costs whatever its length:
// forms that draw forms many times over make millions of short runs.
constexpr int64_t kContentRunCost = 1024;
// Decoded content streams (pages' and forms') one load keeps for reuse, so that a stream shared by
// many pages or drawn many times is decoded once; streams that would pass it are decoded per use.
constexpr int64_t kSharedContentCacheBytes = int64_t(128) << 20;
// Predictor parameters (ISO 32000-1 Table 8): wider rows or deeper samples are refused.
constexpr int32_t kMaxPredictorColumns = 65536;
constexpr int32_t kMaxPredictorColors = 32;
constexpr int32_t kMaxPredictorBits = 32;
// Largest predictor output (the largest VByteBuffer).
constexpr int64_t kMaxPredictorOutput = 2147483632;

// ---- Page model --------------------------------------------------------------------------
// Item arrays start at their initial capacity and double; an append that would take an array past
// its maximum is refused. The document arrays (pages, outline, fonts, form fields) have no maximum
// of their own: their growth stops only where the allocation size would overflow.

inline constexpr int32_t kTextRunsInitial = 16;  // text runs per page
inline constexpr int32_t kTextRunsMax = 65536;
inline constexpr int32_t kPathsInitial = 16;  // paths per page
inline constexpr int32_t kPathsMax = 65536;
inline constexpr int32_t kImagesInitial = 4;  // placed images per page
inline constexpr int32_t kImagesMax = 4096;
inline constexpr int32_t kLinksInitial = 8;  // link areas per page
inline constexpr int32_t kLinksMax = 8192;
inline constexpr int32_t kAnnotationsInitial = 8;  // markup annotations per page
inline constexpr int32_t kAnnotationsMax = 8192;
// Shadings (VPdfShading): vertices a mesh stream may give (a patch counts its 12 or 16 points), the
// pixels of one shading's picture, and the triangles and pixel tests one mesh may cost.
inline constexpr int32_t kMaxShadingVertices = 1 << 20;
inline constexpr int64_t kMaxShadingPixels = int64_t(1) << 22;
inline constexpr int64_t kMaxShadingWork = int64_t(1) << 27;
// Tiles a tiling pattern may draw over one filled path; a fill needing more is left out.
inline constexpr int32_t kMaxPatternTiles = 4096;
inline constexpr int32_t kClipsInitial = 4;  // clipping regions per page
inline constexpr int32_t kClipsMax = 65536;
// Transparency groups per page (forms drawn as one layer, and items drawn under a soft mask), and
// how deep groups may nest in the drawing (deeper ones are drawn as their items).
inline constexpr int32_t kGroupsInitial = 4;
inline constexpr int32_t kGroupsMax = 8192;
inline constexpr int32_t kMaxGroupDepth = 8;
inline constexpr int32_t kSegmentsInitial = 8;  // segments per path
inline constexpr int32_t kSegmentsMax = 65536;
inline constexpr int32_t kPagesInitial = 8;               // pages per document
inline constexpr int32_t kOutlineInitial = 16;            // outline entries per document
inline constexpr int32_t kFontsInitial = 8;               // font records per document
inline constexpr int32_t kFormFieldsInitial = 16;         // form fields per document
inline constexpr int32_t kDocumentArrayMax = 0x40000000;  // growth past 2^30 records would overflow

// ---- Document loading and interactive features ---------------------------------------------

// Smallest input that can be a PDF file.
inline constexpr int32_t kMinFileBytes = 8;
// "%PDF-" may start at offsets 0 .. this (the marker within the first 1024 bytes).
inline constexpr int32_t kMaxHeaderOffset = 1019;
// Bytes of the version text after "%PDF-".
inline constexpr int32_t kMaxVersionBytes = 8;
// "/Linearized" is looked for in this many leading bytes.
inline constexpr int32_t kLinearizedWindow = 2048;
// Pages of one document: no fixed count, but no more than the file has objects (every page of a
// sound file is an object of its own), so that a tree listing one page dictionary over and over,
// or tiny direct dictionaries by the million, costs no more than the object table already does;
// at least kMinPageLimit pages for small files whose pages are direct dictionaries. A walk visits
// at most kMaxPageTreeNodes nodes, or twice the objects when that is more (each page and each
// node with kids once). Nesting of the page tree.
inline constexpr int32_t kMinPageLimit = 8192;
inline constexpr int32_t kMaxPageTreeDepth = 24;
inline constexpr int32_t kMaxPageTreeNodes = 16384;
// The highest page number any document can have, for checking page numbers that come from outside.
inline constexpr int32_t kMaxPageNumber = kMaxObjectNumber > kMinPageLimit ? kMaxObjectNumber : kMinPageLimit;
// Hops of one action chain (/D of /D ...), outline items visited, outline levels, field levels.
inline constexpr int32_t kMaxActionHops = 16;
inline constexpr int32_t kMaxOutlineVisits = 2000;
inline constexpr int32_t kMaxOutlineLevel = 15;
inline constexpr int32_t kMaxFieldDepth = 13;
// Options of one choice field and widgets of one button field that are read.
inline constexpr int32_t kMaxChoiceOptions = 4096;
// Named destinations: levels and nodes of the /Dests name tree one walk visits, and the names kept.
inline constexpr int32_t kMaxNameTreeDepth = 32;
inline constexpr int32_t kMaxNameTreeNodes = 65536;
inline constexpr int32_t kMaxNamedDestinations = 1048576;
// Array elements the annotation import of one load examines (files can make every page share one
// huge /Annots array), and those the field-tree import examines (a field can list itself as its
// kids many times over).
inline constexpr int64_t kMaxAnnotationElements = int64_t(1) << 20;
inline constexpr int64_t kMaxFieldElements = int64_t(1) << 16;
// The page import on several threads: at most this many threads, each given runs of at least this
// many pages at a time, and one thread more only for every further kImportPagesPerThread pages (a
// short document is imported faster than threads start).
inline constexpr int32_t kMaxImportThreads = 8;
inline constexpr int32_t kImportChunkPages = 8;
inline constexpr int32_t kImportPagesPerThread = 32;
// The heap each import thread prepares at its start (VPrepareThreadHeap): about what a thread's
// parser and pages take on a large document.
inline constexpr uint64_t kImportThreadHeapBytes = uint64_t(48) << 20;
// Stack of an import thread: the parse, fetch and form nesting limits hold within it as they do on
// a main thread's usual stack, whatever the default for new threads is.
inline constexpr uint32_t kImportThreadStackBytes = uint32_t(8) << 20;
// Decoded image pixels one document keeps (VPdfImageBudget); past it JPEG images keep only their
// compressed bytes and other images are dropped.
inline constexpr int64_t kDecodedImageBudget = int64_t(512) << 20;
// Pictures kept as JPEG bytes whose decoded pixels one document remembers between drawings
// (VPdfPixelCache); their bytes count against what the budget above leaves.
inline constexpr int32_t kPixelCacheEntries = 32;

// ---- Rendering and text --------------------------------------------------------------------

// Nesting of form XObjects below a page's content (the page runs at depth 0).
inline constexpr int32_t kMaxFormDepth = 8;
// Operands the content interpreter keeps; a further push drops the oldest.
inline constexpr int32_t kMaxOperands = 32;
// Graphics states "q" saves; further "q" save nothing.
inline constexpr int32_t kMaxSavedStates = 16;
// Code ranges of one font's code map (the array stops growing past 2^20 slots), and texts of
// several characters (ligatures) one map keeps.
inline constexpr int32_t kCodeRangesInitial = 32;
inline constexpr int32_t kCodeRangesMax = 2097152;
inline constexpr int32_t kCodeTextsInitial = 8;
inline constexpr int32_t kCodeTextsMax = 65536;
// Width ranges of one two-byte font's /W array.
inline constexpr int32_t kMaxCidWidthRanges = 65536;
// Codes one ToUnicode bfrange with a text destination expands to.
inline constexpr int32_t kMaxRangeTextCodes = 256;
// Font entries of one page, and distinct font dictionaries one load decodes.
inline constexpr int32_t kMaxPageFonts = 4096;
inline constexpr int32_t kMaxCachedFonts = 65536;
// TrueType cmap reading: tables, encoding records, format-12 groups and spans, format-4 segments
// and spans.
inline constexpr int32_t kMaxTrueTypeTables = 128;
inline constexpr int32_t kMaxCmapRecords = 64;
inline constexpr int32_t kMaxCmapGroups = 16384;
inline constexpr int32_t kMaxCmapGroupSpan = 4096;
inline constexpr int32_t kMaxCmapSegments = 4096;
inline constexpr int32_t kMaxCmapSegmentSpan = 2048;
inline constexpr int32_t kMaxCmapIndexedCodes = 1024;
// Side of an image XObject in pixels.
inline constexpr int32_t kMaxImageSide = 8192;

// ---- TrueType outlines and raster rendering -------------------------------------------------

// Composite glyph nesting below an outline's own glyph, and glyphs one outline decodes in all:
// without the second bound a glyph listing itself many times costs (components)^8 decodes.
inline constexpr int32_t kMaxGlyphDepth = 8;
inline constexpr int32_t kMaxGlyphComponents = 1024;
// Points of one simple glyph; a glyph claiming more is refused.
inline constexpr int32_t kMaxGlyphPoints = 8192;
// Width and height of a rendering, pixels (8192 x 8192 x 4 bytes is 256 MiB).
inline constexpr int32_t kMaxRasterSide = 8192;
// Points one drawn line has at most.
inline constexpr int32_t kMaxRasterLinePoints = 8192;
// Edges of one filled path or glyph: the list starts at the first figure and doubles up to the
// second. Shapes of at most kRasterFixedCrossings edges sort their row crossings without
// allocating.
inline constexpr int32_t kFirstRasterEdges = 32;
inline constexpr int32_t kMaxRasterEdges = 65536;
inline constexpr int32_t kRasterFixedCrossings = 64;

// ---- SVG rendering and search ----------------------------------------------------------------

// Bytes the SVG output of one page reserves up front.
inline constexpr int32_t kSvgInitialReserve = 8192;
// Base64 text of images one document keeps for later renderings (VPdfImageDataCache).
inline constexpr int64_t kSvgImageCacheBudget = int64_t(256) << 20;

// ---- Incremental update ----------------------------------------------------------------------

// First capacity of the table of objects one update writes (it doubles when full).
inline constexpr int32_t kUpdateTableInitial = 32;
// The lowest number an update gives a new object, whatever the base's highest number.
inline constexpr int32_t kUpdateFirstNewObject = 7;
// Bytes from the end of a base made by the full writer where the search for "startxref" starts.
inline constexpr int32_t kStartxrefTailBytes = 9;

}  // namespace VPdfLimits

#include "File/Document/VPdfFile/VPdfXref.h"

#include "Base/Platform/VCpu.h"
#include "Base/Platform/VSysMappedBytes.h"
#include "Base/Thread/VThread.h"

#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfLimits.h"
#include "File/Document/VPdfFile/VPdfSecurity.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>

namespace {

// A page-import thread's copy of the table keeps its entries in blocks of 256, few enough that it
// makes only the blocks holding objects its pages reach.
constexpr int32_t kCopiedBlockShift = 8;
// "startxref" must begin within this many bytes of the end (and at most length - 9).
constexpr int32_t kStartXrefWindow = 4096;

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// A direct number (references are not followed), or fallback.
double NumberOr(const VPdfObject* value, double fallback) {
    return value != nullptr && value->IsNumber() ? value->number : fallback;
}

// Big-endian unsigned field of width bytes (0 .. 8).
uint64_t ReadField(const uint8_t* p, int32_t width) {
    uint64_t v = 0;
    for (int32_t i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

// The next token of an object stream's pair list as VPdfParseIntBytes reads it; false at the end of
// the data. Pair lists are digits and spaces, read here without the general token's set-up.
bool NextPairNumber(VPdfLexer& lexer, int32_t* value) {
    const uint8_t* const data = lexer.data;
    int32_t p = lexer.position;
    // The usual separator, one space before the digits, is stepped over here; anything else
    // (runs of white space, comments) goes through the lexer.
    if (p + 1 < lexer.length && data[p] == ' ' && IsDigit(data[p + 1])) {
        lexer.position = ++p;
    } else if (p >= lexer.length || !IsDigit(data[p])) {
        lexer.SkipWhitespace();
        if (lexer.AtEnd()) return false;
        p = lexer.position;
    }
    if (!IsDigit(data[p])) {
        const VPdfTokenSpan token = lexer.NextTokenSpan();
        *value = VPdfParseIntBytes(token.bytes, token.length);
        return true;
    }
    int64_t number = 0;
    for (; p < lexer.length && IsDigit(data[p]); ++p)
        number = std::min<int64_t>(number * 10 + (data[p] - '0'), INT32_MAX);
    while (p < lexer.length && VPdfIsRegular(data[p])) ++p;
    lexer.position = p;
    *value = int32_t(number);
    return true;
}

// Frees the three pair lists of an object stream and leaves them null.
void FreePairLists(int32_t*& numbers, int64_t*& offsets, int32_t*& byNumber) {
    VFree(numbers);
    VFree(offsets);
    VFree(byNumber);
    numbers = nullptr;
    offsets = nullptr;
    byNumber = nullptr;
}

// The three pair lists of an object stream of count pairs (count > 0), all or none: false, with
// all three null, without memory.
bool NewPairLists(int64_t count, int32_t*& numbers, int64_t*& offsets, int32_t*& byNumber) {
    numbers = static_cast<int32_t*>(VMalloc(uint64_t(count) * sizeof(int32_t)));
    offsets = static_cast<int64_t*>(VMalloc(uint64_t(count) * sizeof(int64_t)));
    byNumber = static_cast<int32_t*>(VMalloc(uint64_t(count) * sizeof(int32_t)));
    if (numbers != nullptr && offsets != nullptr && byNumber != nullptr) return true;
    FreePairLists(numbers, offsets, byNumber);
    return false;
}

// Copies of count pairs' lists (none for count 0); false without memory.
bool CopyPairLists(int32_t count, const int32_t* fromNumbers, const int64_t* fromOffsets,
                   const int32_t* fromByNumber, int32_t*& numbers, int64_t*& offsets, int32_t*& byNumber) {
    numbers = nullptr;
    offsets = nullptr;
    byNumber = nullptr;
    if (count <= 0) return true;
    if (!NewPairLists(count, numbers, offsets, byNumber)) return false;
    memcpy(numbers, fromNumbers, uint64_t(count) * sizeof(int32_t));
    memcpy(offsets, fromOffsets, uint64_t(count) * sizeof(int64_t));
    memcpy(byNumber, fromByNumber, uint64_t(count) * sizeof(int32_t));
    return true;
}

}  // namespace

// One decoded object stream (ISO 32000-1 §7.5.7): its data and its (object number, offset) pairs,
// with the pair positions sorted by object number for look-up.
struct VPdfParser::ObjectStreamSlot {
    int32_t streamNumber = 0;     // object number of the stream; 0: slot unused
    uint64_t lastUse = 0;         // streamClock_ at the last use
    VByteBuffer data;             // decoded stream data
    int64_t first = 0;            // /First: offset of the first object in data
    int32_t pairCount = 0;        // pairs read
    int32_t* numbers = nullptr;   // object number of each pair (owned)
    int64_t* offsets = nullptr;   // relative offset of each pair (owned)
    int32_t* byNumber = nullptr;  // pair positions sorted by (object number, position) (owned)

    // Bytes the slot holds: the data and the three pair lists.
    int64_t HeldBytes() const { return int64_t(data.Size()) + int64_t(pairCount) * 16; }
    void Reset() {
        FreePairLists(numbers, offsets, byNumber);
        pairCount = 0;
        data.Reset();
        streamNumber = 0;
    }
    bool OffsetUsable(int32_t pair) const {
        const int64_t at = first + offsets[pair];
        return at >= 0 && at < int64_t(data.Size());
    }
};

// ---- Object streams shared by the threads of one import --------------------------------------

VPdfSharedObjectStreams::~VPdfSharedObjectStreams() {
    for (int32_t i = 0; i < capacity_; ++i) {
        Record* record = records_[i].load(std::memory_order_relaxed);
        if (record != nullptr) VDelete(record);
    }
    VFree(records_);
}

bool VPdfSharedObjectStreams::Reserve(int32_t highest) {
    if (records_ != nullptr || highest < 1 || highest > VPdfLimits::kMaxObjectNumber) return false;
    const int32_t capacity = highest + 1;
    records_ = static_cast<std::atomic<Record*>*>(VMalloc(uint64_t(capacity) * sizeof(std::atomic<Record*>)));
    if (records_ == nullptr) return false;
    for (int32_t i = 0; i < capacity; ++i) ::new (&records_[i]) std::atomic<Record*>(nullptr);
    capacity_ = capacity;
    return true;
}

const VPdfSharedObjectStreams::Record* VPdfSharedObjectStreams::Find(int32_t number) const {
    if (number <= 0 || number >= capacity_) return nullptr;
    return records_[number].load(std::memory_order_acquire);
}

void VPdfSharedObjectStreams::Publish(int32_t number, const VByteBuffer& data, int64_t first,
                                      int32_t pairCount, const int32_t* numbers, const int64_t* offsets,
                                      const int32_t* byNumber) {
    if (number <= 0 || number >= capacity_ || records_[number].load(std::memory_order_relaxed) != nullptr)
        return;
    Record* record = VNew<Record>();
    if (record == nullptr) return;
    record->data = data;
    record->first = first;
    record->pairCount = pairCount;
    Record* expected = nullptr;
    if (CopyPairLists(pairCount, numbers, offsets, byNumber, record->numbers, record->offsets,
                      record->byNumber) &&
        records_[number].compare_exchange_strong(expected, record, std::memory_order_acq_rel))
        return;
    // Short of memory, or another thread published the same stream first.
    VDelete(record);
}

void VPdfParser::PublishObjectStreams(VPdfSharedObjectStreams& store) const {
    for (int32_t i = 0; i < streamSlotCount_; ++i) {
        const ObjectStreamSlot& slot = streamSlots_[i];
        if (slot.streamNumber == 0) continue;
        store.Publish(slot.streamNumber, slot.data, slot.first, slot.pairCount, slot.numbers, slot.offsets,
                      slot.byNumber);
    }
}

VPdfParser::VPdfParser(const uint8_t* data, int32_t length)
    : data_(data), length_(data != nullptr && length > 0 ? length : 0),
      streamCap_(VPdfLimits::kMaxStreamDecodedBytes), imageCap_(VPdfLimits::kMaxImageDecodedBytes),
      decodedTotal_(0), totalCap_(VPdfLimits::kMaxLoadDecodedBytes) {}

VPdfParser::~VPdfParser() {
    for (int32_t b = 0; b < blockCount_; ++b) {
        VPdfXrefEntry* block = blocks_[b];
        if (block == nullptr) continue;
        const int32_t end = std::min(count_ - (b << blockShift_), 1 << blockShift_);
        for (int32_t k = 0; k < end; ++k) {
            if (block[k].value != nullptr) block[k].value->~VPdfObject();
        }
        VFree(block);
    }
    VFree(blocks_);
    VFree(slotOfNumber_);
    DropObjectStreamCache();
    if (streamSlots_ != nullptr) {
        for (int32_t i = 0; i < streamSlotCount_; ++i) streamSlots_[i].~ObjectStreamSlot();
        VFree(streamSlots_);
    }
    VFree(endstreamPositions_);
    for (int32_t i = 0; i < contentCacheCount_; ++i) contentCache_[i].~VByteBuffer();
    VFree(contentCache_);
    // The names this load met go with it, not with the thread.
    VPdfForgetSharedNames();
}

void VPdfParser::SetDecodeLimits(int64_t perStream, int64_t perImage, int64_t total) {
    streamCap_ = perStream > 0 ? perStream : VPdfLimits::kMaxStreamDecodedBytes;
    imageCap_ = perImage > 0 ? perImage : VPdfLimits::kMaxImageDecodedBytes;
    totalCap_ = total > 0 ? total : VPdfLimits::kMaxLoadDecodedBytes;
}

void VPdfParser::SetWorkLimits(int64_t refused, int64_t content) {
    refusedCap_ = refused > 0 ? refused : VPdfLimits::kMaxLoadRefusedBytes;
    contentCap_ = content > 0 ? content : VPdfLimits::kMaxLoadContentBytes;
}

bool VPdfParser::CopyTableFrom(const VPdfParser& source) {
    if (source.data_ != data_ || source.length_ != length_ || count_ != 0 || blocks_ != nullptr) return false;
    // The index by number is copied whole; the blocks of entries only as this parser first uses
    // them: a large file's table is copied for every thread, and a thread meets a part of it.
    if (source.numberCapacity_ > 0) {
        slotOfNumber_ = static_cast<int32_t*>(VMalloc(uint64_t(source.numberCapacity_) * sizeof(int32_t)));
        if (slotOfNumber_ == nullptr) return false;
        memcpy(slotOfNumber_, source.slotOfNumber_, uint64_t(source.numberCapacity_) * sizeof(int32_t));
        numberCapacity_ = source.numberCapacity_;
    }
    blockShift_ = kCopiedBlockShift;
    if (source.count_ > 0) {
        const int32_t blocks = ((source.count_ - 1) >> blockShift_) + 1;
        blocks_ = static_cast<VPdfXrefEntry**>(VMalloc(uint64_t(blocks) * sizeof(void*)));
        if (blocks_ == nullptr) return false;
        for (int32_t b = 0; b < blocks; ++b) blocks_[b] = nullptr;
        blockCapacity_ = blocks;
        blockCount_ = blocks;
    }
    count_ = source.count_;
    tableSource_ = &source;
    highest_ = source.highest_;
    trailer = source.trailer;
    if (source.endstreamCount_ > 0) {
        endstreamPositions_ =
            static_cast<int32_t*>(VMalloc(uint64_t(source.endstreamCount_) * sizeof(int32_t)));
        if (endstreamPositions_ == nullptr) return false;
        memcpy(endstreamPositions_, source.endstreamPositions_,
               uint64_t(source.endstreamCount_) * sizeof(int32_t));
    }
    endstreamCount_ = source.endstreamCount_;
    scanPending_ = source.scanPending_;
    streamCap_ = source.streamCap_;
    imageCap_ = source.imageCap_;
    totalCap_ = source.totalCap_;
    refusedCap_ = source.refusedCap_;
    contentCap_ = source.contentCap_;
    return true;
}

bool VPdfParser::CopyWholeTableFrom(const VPdfParser& source) {
    if (!CopyTableFrom(source)) return false;
    for (int32_t b = 0; b < blockCount_; ++b) {
        if (blocks_[b] == nullptr && CopyBlockOnFirstUse(b) == nullptr) return false;
    }
    tableSource_ = nullptr;
    return !tableCopyFailed_;
}

bool VPdfParser::DecodeObjectStream(int32_t number) { return LoadObjectStream(number, 0) != nullptr; }

bool VPdfParser::WorkFits(int64_t decoded, int64_t refused, int64_t content) const {
    return decoded <= totalCap_ - decodedTotal_ && refused <= refusedCap_ - refusedTotal_ &&
           content <= contentCap_ - contentWork_;
}

void VPdfParser::ChargeWork(int64_t decoded, int64_t refused, int64_t content) {
    decodedTotal_ += decoded;
    refusedTotal_ += refused;
    contentWork_ += content;
}

VPdfParser::CacheUse VPdfParser::CacheUsage() const {
    CacheUse use;
    use.contentBytes = contentCacheBytes_;
    use.dropped = cacheDropped_;
    return use;
}

bool VPdfParser::HeldObjectStreams(VGrowArray<int64_t>& out) const {
    for (int32_t i = 0; i < streamSlotCount_; ++i) {
        const ObjectStreamSlot& slot = streamSlots_[i];
        if (slot.streamNumber == 0) continue;
        const int64_t value = (int64_t(slot.streamNumber) << 32) | slot.HeldBytes();
        if (!out.Append(&value, 1)) return false;
    }
    return true;
}

// ---- Table ------------------------------------------------------------------------------------

VPdfXrefEntry* VPdfParser::XrefEntryAt(int32_t i) const {
    if (i < 0 || i >= count_) return nullptr;
    VPdfXrefEntry* block = blocks_[i >> blockShift_];
    if (block == nullptr && (block = CopyBlockOnFirstUse(i >> blockShift_)) == nullptr) return nullptr;
    return &block[i & ((1 << blockShift_) - 1)];
}

VPdfXrefEntry* VPdfParser::CopyBlockOnFirstUse(int32_t b) const {
    if (tableSource_ == nullptr) return nullptr;
    const int32_t first = b << blockShift_;
    if (first >= tableSource_->count_) return nullptr;
    auto* block = static_cast<VPdfXrefEntry*>(VMalloc((uint64_t(1) << blockShift_) * sizeof(VPdfXrefEntry)));
    if (block == nullptr) {
        tableCopyFailed_ = true;
        return nullptr;
    }
    // Only the source's entries: those this parser added after the copy went into blocks that
    // were made by then.
    const int32_t end = std::min(tableSource_->count_, first + (1 << blockShift_));
    for (int32_t i = first; i < end; ++i) {
        const VPdfXrefEntry& from = *tableSource_->XrefEntryAt(i);
        ::new (&block[i - first]) VPdfXrefEntry{
            from.objectNumber, from.generation, from.type, from.location, from.index, 0, 0, 0, nullptr};
    }
    blocks_[b] = block;
    return block;
}

VPdfXrefEntry* VPdfParser::FindXrefEntry(int32_t objectNumber) const {
    if (objectNumber <= 0 || objectNumber >= numberCapacity_) return nullptr;
    const int32_t slot = slotOfNumber_[objectNumber];
    return slot >= 0 ? XrefEntryAt(slot) : nullptr;
}

VPdfXrefEntry* VPdfParser::FindOrAddXrefEntry(int32_t objectNumber) {
    if (objectNumber < 1 || objectNumber > VPdfLimits::kMaxObjectNumber) return nullptr;
    if (VPdfXrefEntry* found = FindXrefEntry(objectNumber)) return found;
    // The index by object number covers the largest number met so far and grows geometrically.
    if (objectNumber >= numberCapacity_) {
        int64_t capacity = std::max<int64_t>(int64_t(numberCapacity_) * 2, 1024);
        capacity = std::max<int64_t>(capacity, int64_t(objectNumber) + 1);
        capacity = std::min<int64_t>(capacity, int64_t(VPdfLimits::kMaxObjectNumber) + 1);
        int32_t* grown = static_cast<int32_t*>(VRealloc(slotOfNumber_, uint64_t(capacity) * sizeof(int32_t)));
        if (grown == nullptr) return nullptr;
        for (int64_t i = numberCapacity_; i < capacity; ++i) grown[i] = -1;
        slotOfNumber_ = grown;
        numberCapacity_ = int32_t(capacity);
    }
    if ((count_ >> blockShift_) >= blockCount_) {
        if (blockCount_ == blockCapacity_) {
            const int32_t capacity = blockCapacity_ == 0 ? 8 : blockCapacity_ * 2;
            auto** grown =
                static_cast<VPdfXrefEntry**>(VRealloc(blocks_, uint64_t(capacity) * sizeof(void*)));
            if (grown == nullptr) return nullptr;
            blocks_ = grown;
            blockCapacity_ = capacity;
        }
        auto* block =
            static_cast<VPdfXrefEntry*>(VMalloc((uint64_t(1) << blockShift_) * sizeof(VPdfXrefEntry)));
        if (block == nullptr) return nullptr;
        blocks_[blockCount_++] = block;
    }
    VPdfXrefEntry* block = blocks_[count_ >> blockShift_];
    if (block == nullptr && (block = CopyBlockOnFirstUse(count_ >> blockShift_)) == nullptr) return nullptr;
    VPdfXrefEntry* entry = &block[count_ & ((1 << blockShift_) - 1)];
    ::new (entry) VPdfXrefEntry{objectNumber, 0, kVPdfXrefFree, 0, 0, 0, 0, 0, nullptr};
    slotOfNumber_[objectNumber] = count_++;
    if (objectNumber > highest_) highest_ = objectNumber;
    return entry;
}

// ---- Cross-reference sections -------------------------------------------------------------------

int32_t VPdfParser::FindStartXref() const {
    static const char kKeyword[] = "startxref";
    const int32_t keywordLength = 9;
    if (length_ < keywordLength) return 0;
    const int32_t lowest = std::max(0, length_ - kStartXrefWindow);
    for (int32_t at = length_ - keywordLength; at >= lowest; --at) {
        if (data_[at] != 's' || memcmp(data_ + at, kKeyword, size_t(keywordLength)) != 0) continue;
        VPdfLexer lexer{data_, length_, at + keywordLength};
        const VPdfTokenSpan token = lexer.NextTokenSpan();
        if (!token.IsDigits()) continue;
        const int32_t offset = VPdfParseIntBytes(token.bytes, token.length);
        return offset > 0 && offset < length_ ? offset : 0;
    }
    return 0;
}

int32_t VPdfParser::ReadCrossReference(bool alwaysScan) {
    const int32_t offset = FindStartXref();
    if (offset > 0) ReadXrefTable(offset, 0);
    const bool reached = count_ > 0;
    if (!alwaysScan && reached && TableIsSound()) {
        scanPending_ = true;
        return offset;
    }
    RebuildXrefByScan();
    if (!reached) RecoverFromStreams();
    // After a wrong startxref the scan located the objects: the number names no section an
    // update could chain to.
    return reached ? offset : 0;
}

bool VPdfParser::TableIsSound() {
    const VPdfObject* root = trailer.IsDictionary() ? trailer.DictFind("Root") : nullptr;
    if (count_ == 0 || root == nullptr || !root->IsReference()) return false;
    const VPdfXrefEntry* catalog = FindXrefEntry(root->refNumber);
    if (catalog == nullptr || catalog->type == kVPdfXrefFree) return false;
    auto headerNames = [](VPdfLexer& lexer, int32_t objectNumber) {
        const VPdfTokenSpan number = lexer.NextTokenSpan();
        const VPdfTokenSpan generation = lexer.NextTokenSpan();
        const VPdfTokenSpan keyword = lexer.NextTokenSpan();
        return number.IsDigits() && generation.IsDigits() && keyword.Equals("obj") &&
               number.length <= VPdfLimits::kMaxXrefHeaderDigits &&
               VPdfParseIntBytes(number.bytes, number.length) == objectNumber;
    };
    // Enough for a header and the line end before it; one with more white space or comments
    // before it than that is read in place.
    uint8_t window[48];
    auto headersMatch = [&] {
        for (int32_t i = 0; i < count_; ++i) {
            const VPdfXrefEntry* entry = XrefEntryAt(i);
            if (entry->type != kVPdfXrefOffset) continue;
            const int32_t copied = CopyFarObjectBytes(entry->location, window, int32_t(sizeof window));
            // The usual form answers without tokens; anything else is read as tokens below.
            int32_t number = 0;
            int32_t generation = 0;
            const int32_t plainEnd =
                copied > 0 ? VPdfPlainObjectHeader(window, copied, 0, &number, &generation)
                           : VPdfPlainObjectHeader(data_, length_, entry->location, &number, &generation);
            if (plainEnd >= 0 && number == entry->objectNumber) continue;
            if (copied > 0) {
                VPdfLexer lexer{window, copied, 0};
                const bool names = headerNames(lexer, entry->objectNumber);
                // A copy that ends at the file's end holds all there is; otherwise the header
                // must end inside it.
                if (!lexer.AtEnd() || copied == length_ - entry->location) {
                    if (!names) return false;
                    continue;
                }
            }
            VPdfLexer lexer{data_, length_, entry->location};
            if (!headerNames(lexer, entry->objectNumber)) return false;
        }
        return true;
    };
    const bool sound = headersMatch();
    // Objects close together are read in place, and each read of a mapped view maps the whole
    // cached folio (or 64 KiB) around it: a pass over a file's objects leaves nearly all of the
    // file resident, though the open goes on to read a few of its objects. The pages go back
    // once the pass is over (nothing for bytes in ordinary memory); the few read again come back
    // from the page cache.
    VSysDropMappedPages(data_, length_);
    return sound;
}

int32_t VPdfParser::CopyFarObjectBytes(int32_t offset, uint8_t* window, int32_t capacity) const {
    if (offset < 0 || offset >= length_ || capacity <= 0 || count_ == 0) return 0;
    if (length_ / count_ < kFarObjectBytes) return 0;
    const int32_t bytes = std::min(capacity, length_ - offset);
    return VSysReadMappedBytes(data_ + offset, bytes, window) ? bytes : 0;
}

void VPdfParser::MergeSectionTrailer(const VPdfObject& section) {
    if (!trailer.IsDictionary()) trailer = VPdfObject::MakeDictionary();
    // Sections are read newest first, so a key already present stays.
    for (int32_t i = 0; i < section.entryCount; ++i) {
        if (trailer.DictFind(section.keys[i].Data()) == nullptr)
            trailer.DictSet(section.keys[i], section.values[i]);
    }
    // A trailer short of a key or a value (the /ID a save carries on, say) is not the file's.
    if (section.memoryShort || trailer.memoryShort) memoryShort = true;
}

void VPdfParser::ReadXrefTable(int32_t offset, int32_t depth) {
    if (offset < 0 || offset >= length_ || depth > VPdfLimits::kMaxXrefChainDepth) return;
    VPdfLexer lexer{data_, length_, offset};
    const VPdfTokenSpan keyword = lexer.NextTokenSpan();
    if (!keyword.Equals("xref")) {
        ReadXrefStream(offset, depth, true);
        return;
    }
    ReadClassicSection(lexer.position, depth);
}

namespace {

// An entry of a classic table in the form ISO 32000-1 §7.5.4 gives it, "nnnnnnnnnn ggggg n" (ten
// and five digits, single spaces) followed by a byte that ends the type: its type byte ('n' or
// 'f') with the offset and generation as the tokens read them; 0 for any other spelling, which the
// token reading takes.
int32_t PlainXrefEntry(const uint8_t* data, int32_t length, int32_t p, int32_t* offset, int32_t* generation) {
    if (p < 0 || length - p < 19 || data[p + 10] != ' ' || data[p + 16] != ' ' ||
        (data[p + 17] != 'n' && data[p + 17] != 'f') || VPdfIsRegular(data[p + 18]))
        return 0;
    int64_t value = 0;
    for (int32_t k = 0; k < 10; ++k) {
        const uint32_t d = uint32_t(data[p + k]) - '0';
        if (d > 9) return 0;
        value = value * 10 + d;
    }
    int32_t gen = 0;
    for (int32_t k = 11; k < 16; ++k) {
        const uint32_t d = uint32_t(data[p + k]) - '0';
        if (d > 9) return 0;
        gen = gen * 10 + int32_t(d);
    }
    // Saturated as VPdfParseIntBytes saturates.
    *offset = int32_t(std::min<int64_t>(value, INT32_MAX));
    *generation = gen;
    return data[p + 17];
}

}  // namespace

// The subsections and trailer of a classic table (ISO 32000-1 §7.5.4, §7.5.5).
void VPdfParser::ReadClassicSection(int32_t start, int32_t depth) {
    VPdfLexer lexer{data_, length_, start};
    for (;;) {
        lexer.SkipWhitespace();
        if (lexer.AtEnd()) return;
        const VPdfTokenSpan token = lexer.NextTokenSpan();
        if (token.IsEmpty()) return;
        if (token.Equals("trailer")) {
            VPdfObject section = VPdfObject::Parse(lexer, 0, 0, 0);
            if (!section.IsDictionary()) return;
            MergeSectionTrailer(section);
            const VPdfObject* stream = section.DictFind("XRefStm");
            if (stream != nullptr && stream->IsNumber())
                ReadXrefStream(VPdfNumberToInt32(stream->number), depth, false);
            const VPdfObject* prev = section.DictFind("Prev");
            if (prev != nullptr && prev->IsNumber())
                ReadXrefTable(VPdfNumberToInt32(prev->number), depth + 1);
            return;
        }
        const VPdfTokenSpan countToken = lexer.NextTokenSpan();
        if (!token.IsDigits() || !countToken.IsDigits() || token.length > VPdfLimits::kMaxXrefHeaderDigits ||
            countToken.length > VPdfLimits::kMaxXrefHeaderDigits) {
            return;
        }
        const int32_t first = VPdfParseIntBytes(token.bytes, token.length);
        const int32_t count = VPdfParseIntBytes(countToken.bytes, countToken.length);
        if (count > VPdfLimits::kMaxXrefSubsectionEnd || first + count > VPdfLimits::kMaxXrefSubsectionEnd)
            return;
        for (int32_t i = 0; i < count; ++i) {
            lexer.SkipWhitespace();
            int32_t plainAt = 0;
            int32_t plainGeneration = 0;
            const int32_t plain = PlainXrefEntry(data_, length_, lexer.position, &plainAt, &plainGeneration);
            if (plain != 0) {
                lexer.position += 18;
                if (plain != 'n' || first + i <= 0) continue;
                VPdfXrefEntry* entry = FindOrAddXrefEntry(first + i);
                if (entry == nullptr || entry->type != kVPdfXrefFree || plainAt <= 0 || plainAt >= length_)
                    continue;
                entry->type = kVPdfXrefOffset;
                entry->location = plainAt;
                entry->generation = plainGeneration;
                continue;
            }
            const VPdfTokenSpan offsetToken = lexer.NextTokenSpan();
            const VPdfTokenSpan generationToken = lexer.NextTokenSpan();
            const VPdfTokenSpan typeToken = lexer.NextTokenSpan();
            if (typeToken.IsEmpty()) break;
            if (!typeToken.Equals("n") || first + i <= 0) continue;
            VPdfXrefEntry* entry = FindOrAddXrefEntry(first + i);
            if (entry == nullptr || entry->type != kVPdfXrefFree) continue;
            const int32_t at = VPdfParseIntBytes(offsetToken.bytes, offsetToken.length);
            if (at <= 0 || at >= length_) continue;
            entry->type = kVPdfXrefOffset;
            entry->location = at;
            entry->generation = VPdfParseIntBytes(generationToken.bytes, generationToken.length);
        }
    }
}

// A cross-reference stream (ISO 32000-1 §7.5.8).
void VPdfParser::ReadXrefStream(int32_t offset, int32_t depth, bool followPrev) {
    if (depth > VPdfLimits::kMaxXrefChainDepth) return;
    const VPdfObject stream = ParseIndirectObject(offset, 0);
    if (!stream.IsDictionary()) return;
    if (!trailer.IsDictionary()) trailer = VPdfObject::MakeDictionary();
    for (const char* key : {"Root", "Info", "Encrypt", "ID", "Size"}) {
        const VPdfObject* value = stream.DictFind(key);
        if (value != nullptr && trailer.DictFind(key) == nullptr) trailer.DictSet(VString(key), *value);
    }
    if (trailer.memoryShort) memoryShort = true;
    const VPdfObject* widths = Resolve(stream.DictFind("W"));
    if (widths == nullptr || !widths->IsArray() || widths->itemCount < 3) return;
    const double defaults[3] = {1, 2, 1};
    int32_t w[3];
    for (int32_t i = 0; i < 3; ++i) {
        const double v = NumberOr(widths->Item(i), defaults[i]);
        w[i] = VPdfNumberToInt32(v);
        if (w[i] < 0 || w[i] > 8) return;
    }
    const int32_t entryBytes = w[0] + w[1] + w[2];
    if (entryBytes <= 0) return;

    // /Prev is read from the dictionary before the data, whose decoding may fetch objects.
    const VPdfObject* prevValue = stream.DictFind("Prev");
    const int32_t prev =
        prevValue != nullptr && prevValue->IsNumber() ? VPdfNumberToInt32(prevValue->number) : -1;

    const VByteBuffer data = LoadStreamData(stream);
    if (!data.IsEmpty()) {
        int64_t size = VPdfNumberToInt64(NumberOr(Resolve(stream.DictFind("Size")), 0));
        int64_t pairs[VPdfLimits::kMaxXrefIndexPairs][2];
        int32_t pairCount = 0;
        const VPdfObject* index = Resolve(stream.DictFind("Index"));
        if (index != nullptr && index->IsArray() && index->itemCount >= 2) {
            for (int32_t i = 0; i + 1 < index->itemCount && pairCount < VPdfLimits::kMaxXrefIndexPairs;
                 i += 2) {
                pairs[pairCount][0] = VPdfNumberToInt64(NumberOr(index->Item(i), 0));
                pairs[pairCount][1] = VPdfNumberToInt64(NumberOr(index->Item(i + 1), 0));
                ++pairCount;
            }
        } else {
            if (size <= 0) size = int64_t(data.Size()) / entryBytes;
            pairs[0][0] = 0;
            pairs[0][1] = size;
            pairCount = 1;
        }
        const uint8_t* p = data.Data();
        const int64_t dataSize = data.Size();
        int64_t at = 0;
        for (int32_t k = 0; k < pairCount; ++k) {
            const int64_t first = pairs[k][0];
            const int64_t count = pairs[k][1];
            if (first < 0 || count <= 0 || count > VPdfLimits::kMaxXrefStreamCount) continue;
            for (int64_t i = 0; i < count && at + entryBytes <= dataSize; ++i, at += entryBytes) {
                const uint64_t type = w[0] == 0 ? 1 : ReadField(p + at, w[0]);
                const uint64_t field2 = ReadField(p + at + w[0], w[1]);
                const uint64_t field3 = ReadField(p + at + w[0] + w[1], w[2]);
                const int64_t number = first + i;
                if (number < 1 || number > VPdfLimits::kMaxXrefStreamObject || (type != 1 && type != 2))
                    continue;
                VPdfXrefEntry* entry = FindOrAddXrefEntry(int32_t(number));
                if (entry == nullptr || entry->type != kVPdfXrefFree) continue;
                entry->type = int32_t(type);
                entry->location = field2 >= (uint64_t(1) << 31) ? 0 : int32_t(field2);
                entry->index = field3 >= (uint64_t(1) << 31) ? 0 : int32_t(field3);
                entry->generation =
                    type == 1 && field3 <= uint64_t(VPdfLimits::kMaxGeneration) ? int32_t(field3) : 0;
            }
        }
    }
    // Older sections of an incrementally updated file: objects that only an older stream places in
    // an object stream are reachable through this chain alone.
    if (followPrev && prev >= 0) ReadXrefTable(prev, depth + 1);
}

// ---- Whole-file scan ------------------------------------------------------------------------------

namespace {

// The "trailer" at at may start a trailer dictionary: no regular byte before it, white space or "<"
// after it.
bool StartsTrailer(const uint8_t* d, int64_t n, int64_t at) {
    if ((at > 0 && VPdfIsRegular(d[at - 1])) || at + 7 >= n) return false;
    return VPdfIsWhitespace(d[at + 7]) || d[at + 7] == '<';
}

// "trailer" keywords that may start a trailer dictionary (no regular byte before, white space or
// "<" after), found in the same pass over the file as the object headers, while the bytes are in
// the cache; their dictionaries are read afterwards, in file order.
struct TrailerSpotter {
    int64_t from = 0;  // bytes before this are searched
    VGrowArray<int32_t> positions;
    bool failed = false;  // out of memory: the keywords are searched again afterwards

    // Every keyword that starts before upTo.
    void SearchTo(const uint8_t* d, int64_t n, int64_t upTo) {
        while (!failed && from < upTo) {
            const int64_t end = upTo + 6 < n ? upTo + 6 : n;
            const int64_t found = VFindBytes(d + from, end - from, "trailer", 7);
            if (found < 0) {
                from = upTo;
                return;
            }
            const int64_t at = from + found;
            from = at + 7;
            if (StartsTrailer(d, n, at) && !positions.Push(int32_t(at))) failed = true;
        }
    }
};

// The scan reads a file (or a stretch of it) once from start to end. A mapped file's pages it has
// passed are handed back as it goes (VSysDropMappedPages; nothing for bytes in ordinary memory), so
// that the scan of a large file does not leave all of it resident: the search runs a window at a
// time, and a margin stays for the backward reading of a header. The position of the next pattern
// that starts in [from, limit), or -1; trailers (may be null) is brought up to the bytes searched,
// so up to limit once the answer is -1.
int64_t ScanFind(const uint8_t* d, int64_t n, int64_t limit, int64_t from, const char* pattern,
                 int32_t length, int64_t& dropped, TrailerSpotter* trailers) {
    constexpr int64_t kWindow = int64_t(8) << 20;
    constexpr int64_t kMargin = int64_t(64) << 10;
    for (;;) {
        if (from - dropped >= kWindow + kMargin) {
            const int64_t upTo = from - kMargin;
            VSysDropMappedPages(d + dropped, upTo - dropped);
            dropped = upTo;
        }
        if (from >= limit) return -1;
        const int64_t end = limit - from > kWindow ? from + kWindow : limit;
        // A pattern starting before end may run past it.
        const int64_t searched = std::min(end + length - 1, n);
        const int64_t found = VFindBytes(d + from, searched - from, pattern, length);
        if (trailers) trailers->SearchTo(d, n, found >= 0 ? std::min(from + found + length, limit) : end);
        if (found >= 0) return from + found;
        from = end;
    }
}

// An object header the scan found: where it starts, the object's number and generation.
struct ScannedHeader {
    int32_t position;
    int32_t number;
    int32_t generation;
};

// The object header whose "obj" keyword is at at, read backwards: "N G obj" with N digits without
// a leading zero and with no regular byte before them, white space, G digits, white space, "obj"
// and a boundary. False when the bytes there are no such header or its numbers are out of range.
bool ReadHeaderBefore(const uint8_t* d, int32_t n, int32_t at, ScannedHeader& out) {
    if (at + 3 < n && VPdfIsRegular(d[at + 3])) return false;
    int32_t p = at;
    if (p == 0 || !VPdfIsWhitespace(d[p - 1])) return false;
    while (p > 0 && VPdfIsWhitespace(d[p - 1])) --p;
    const int32_t generationEnd = p;
    while (p > 0 && IsDigit(d[p - 1])) --p;
    const int32_t generationStart = p;
    if (generationStart == generationEnd || p == 0 || !VPdfIsWhitespace(d[p - 1])) return false;
    while (p > 0 && VPdfIsWhitespace(d[p - 1])) --p;
    const int32_t numberEnd = p;
    while (p > 0 && IsDigit(d[p - 1])) --p;
    const int32_t pos = p;
    if (pos == numberEnd || d[pos] == '0' || (pos > 0 && VPdfIsRegular(d[pos - 1]))) return false;
    int64_t number = 0;
    for (int32_t i = pos; i < numberEnd && number <= VPdfLimits::kMaxScanObjectNumber; ++i)
        number = number * 10 + (d[i] - '0');
    int64_t generation = 0;
    for (int32_t i = generationStart; i < generationEnd && generation <= VPdfLimits::kMaxGeneration; ++i)
        generation = generation * 10 + (d[i] - '0');
    if (number > VPdfLimits::kMaxScanObjectNumber || generation > VPdfLimits::kMaxGeneration) return false;
    out = {pos, int32_t(number), int32_t(generation)};
    return true;
}

// A large file is searched by several threads at once, a stretch each: the search runs at memory
// speed, and one thread alone reads a file of hundreds of MiB in a good part of a second. Each
// thread lists the headers and trailer keywords that start in its stretch; the lists are then
// applied in file order, so that the table is the one a single pass builds.
constexpr int64_t kScanBytesPerThread = int64_t(32) << 20;
constinit std::atomic<int64_t> gScanStretch{0};  // 0: kScanBytesPerThread
constexpr int32_t kMaxScanThreads = 8;

// One stretch of a threaded scan: the headers and trailer keywords that start in [begin, end).
struct ScanStretch {
    const uint8_t* d = nullptr;
    int32_t n = 0;
    int64_t begin = 0;
    int64_t end = 0;
    uint32_t thread = 0;
    VGrowArray<ScannedHeader> headers;
    TrailerSpotter trailers;
    bool failed = false;  // out of memory
};

int64_t ScanStretchMain(void* argument) {
    ScanStretch& part = *static_cast<ScanStretch*>(argument);
    part.trailers.from = part.begin;
    int64_t dropped = part.begin;
    for (int64_t from = part.begin; !part.failed;) {
        const int64_t found = ScanFind(part.d, part.n, part.end, from, "obj", 3, dropped, &part.trailers);
        if (found < 0) break;
        from = found + 3;
        ScannedHeader header;
        if (ReadHeaderBefore(part.d, part.n, int32_t(found), header) && !part.headers.Push(header))
            part.failed = true;
    }
    part.failed = part.failed || part.trailers.failed;
    return 0;
}

// The threaded scan: each stretch's headers and trailer keywords, in file order across the
// stretches (a full scan: the trailers are always gathered). Run is false when the file is too small to share
// out, a thread cannot start or memory runs short; the lists are then of no use.
struct ThreadedScan {
    ScanStretch parts[kMaxScanThreads];
    int32_t threads = 0;

    bool Run(const uint8_t* d, int32_t n) {
        // A stretch lowered by a test splits the file as often as it can, whatever the processors.
        const int64_t lowered = gScanStretch.load(std::memory_order_relaxed);
        const int64_t processors = lowered > 0 ? kMaxScanThreads : VCpuUsableCount();
        threads =
            int32_t(std::min<int64_t>({processors, int64_t(n) / (lowered > 0 ? lowered : kScanBytesPerThread),
                                       int64_t(kMaxScanThreads)}));
        if (threads < 2) return false;
        int32_t started = 0;
        for (int32_t t = 0; t < threads; ++t) {
            ScanStretch& part = parts[t];
            part.d = d;
            part.n = n;
            part.begin = int64_t(n) * t / threads;
            part.end = int64_t(n) * (t + 1) / threads;
            if (!VThread::StartEx(ScanStretchMain, &part, 0, 0, false, &part.thread)) break;
            ++started;
        }
        for (int32_t t = 0; t < started; ++t) (void)VThread::Join(parts[t].thread, -1);
        if (started < threads) return false;
        for (int32_t t = 0; t < threads; ++t) {
            if (parts[t].failed) return false;
        }
        return true;
    }
};

}  // namespace

int64_t VPdfSetScanStretchForTesting(int64_t bytes) {
    return gScanStretch.exchange(bytes < 1 ? 0 : bytes, std::memory_order_relaxed);
}

void VPdfParser::RebuildXrefByScan(bool onlyUnlocated) {
    if (length_ < 7) return;
    scanPending_ = false;
    ++wholeFileScans_;
    if (!onlyUnlocated) DropObjectStreamCache();
    const uint8_t* d = data_;
    const int32_t n = length_;
    auto readTrailerAt = [&](int32_t at) {
        VPdfLexer lexer{d, n, at + 7};
        const VPdfObject section = VPdfObject::Parse(lexer, 0, 0, 0);
        if (!section.IsDictionary()) return;
        if (!trailer.IsDictionary()) trailer = VPdfObject::MakeDictionary();
        for (int32_t k = 0; k < section.entryCount; ++k) trailer.DictSet(section.keys[k], section.values[k]);
        if (section.memoryShort || trailer.memoryShort) memoryShort = true;
    };
    auto apply = [&](const ScannedHeader& header) {
        VPdfXrefEntry* entry = FindOrAddXrefEntry(header.number);
        if (entry == nullptr || (onlyUnlocated && entry->type != kVPdfXrefFree)) return;
        entry->type = kVPdfXrefOffset;
        entry->generation = header.generation;
        entry->location = header.position;
        entry->index = 0;
        entry->loaded = 0;
        entry->contentSlot = 0;
        // Values fetched so far stay where they are (callers may hold them), emptied.
        if (entry->value != nullptr) *entry->value = VPdfObject();
    };
    // Only a full scan of a large file goes to threads: a scan for unlocated objects runs from
    // inside a load, possibly on one of its own threads.
    if (!onlyUnlocated) {
        ThreadedScan scan;
        if (scan.Run(d, n)) {
            for (int32_t t = 0; t < scan.threads; ++t) {
                const VGrowArray<ScannedHeader>& headers = scan.parts[t].headers;
                for (int32_t i = 0; i < headers.Count(); ++i) apply(headers[i]);
            }
            // Trailers: the last one met sets the keys it carries.
            for (int32_t t = 0; t < scan.threads; ++t) {
                const VGrowArray<int32_t>& positions = scan.parts[t].trailers.positions;
                for (int32_t i = 0; i < positions.Count(); ++i) readTrailerAt(positions[i]);
            }
            return;
        }
    }
    // The headers are found from their keyword (a fast search), then read backwards; in file order,
    // as a forward reading would meet them.
    static const char kObj[] = "obj";
    int64_t from = 0;
    int64_t dropped = 0;
    TrailerSpotter spotter;
    TrailerSpotter* trailers = onlyUnlocated ? nullptr : &spotter;
    for (;;) {
        const int64_t found = ScanFind(d, n, n, from, kObj, 3, dropped, trailers);
        if (found < 0) break;
        from = found + 3;
        ScannedHeader header;
        if (ReadHeaderBefore(d, n, int32_t(found), header)) apply(header);
    }

    // Trailers: the last one met sets the keys it carries. A scan for unlocated objects runs while
    // values of the trailer are in use, and a sound table's trailer names what the load needs.
    if (onlyUnlocated) return;
    if (!spotter.failed) {
        for (int32_t i = 0; i < spotter.positions.Count(); ++i) readTrailerAt(spotter.positions[i]);
        return;
    }
    // No memory for the list: the keywords are searched once more, each dictionary read as met.
    for (int64_t from = 0;;) {
        const int64_t found = VFindBytes(d + from, n - from, "trailer", 7);
        if (found < 0) return;
        const int64_t at = from + found;
        from = at + 7;
        if (StartsTrailer(d, n, at)) readTrailerAt(int32_t(at));
    }
}

// ---- Recovery through cross-reference and object streams ----------------------------------------

namespace {

struct LocatedObject {
    int32_t offset;
    int32_t number;
};

}  // namespace

void VPdfParser::RecoverFromStreams() {
    // The objects the scan located, by offset: a keyword found in the file belongs to the object
    // that starts last before it.
    int32_t located = 0;
    for (int32_t i = 0; i < count_; ++i) located += XrefEntryAt(i)->type == kVPdfXrefOffset ? 1 : 0;
    if (located == 0) return;
    auto* objects = static_cast<LocatedObject*>(VMalloc(uint64_t(located) * sizeof(LocatedObject)));
    auto* holders = static_cast<int32_t*>(VMalloc(uint64_t(located) * sizeof(int32_t)));
    if (objects == nullptr || holders == nullptr) {
        VFree(objects);
        VFree(holders);
        return;
    }
    int32_t n = 0;
    for (int32_t i = 0; i < count_; ++i) {
        const VPdfXrefEntry* entry = XrefEntryAt(i);
        if (entry->type == kVPdfXrefOffset) objects[n++] = {entry->location, entry->objectNumber};
    }
    std::sort(objects, objects + n, [](const LocatedObject& a, const LocatedObject& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.number < b.number;
    });

    // The numbers of the located objects holding "/<type>" (a whole name), in file order, once each.
    auto holdersOf = [&](const char* type, int32_t typeLength) {
        int32_t found = 0;
        int64_t from = 0;
        for (;;) {
            const int64_t hit = VFindBytes(data_ + from, length_ - from, type, typeLength);
            if (hit < 0) break;
            const int32_t at = int32_t(from + hit);
            from = at + typeLength;
            if (at + typeLength < length_ && VPdfIsRegular(data_[at + typeLength])) continue;
            const LocatedObject* after =
                std::upper_bound(objects, objects + n, at, [](int32_t position, const LocatedObject& o) {
                    return position < o.offset;
                });
            if (after == objects) continue;
            const int32_t number = (after - 1)->number;
            if (found == 0 || holders[found - 1] != number) holders[found++] = number;
            if (found == located) break;
        }
        return found;
    };
    auto typed = [&](int32_t number, const char* type) -> const VPdfObject* {
        const VPdfObject* object = GetObject(number, 0);
        if (object == nullptr || !object->IsStream()) return nullptr;
        const VPdfObject* value = object->DictFind("Type");
        return value != nullptr && value->IsName(type) ? object : nullptr;
    };

    // Cross-reference streams, the last in the file (the newest update) first: an entry or a
    // trailer key an older stream also gives stays as the newer one set it.
    for (int32_t k = holdersOf("/XRef", 5) - 1; k >= 0; --k) {
        if (typed(holders[k], "XRef") == nullptr) continue;
        const VPdfXrefEntry* entry = FindXrefEntry(holders[k]);
        if (entry != nullptr && entry->type == kVPdfXrefOffset) ReadXrefStream(entry->location, 0, false);
    }
    // Object streams fill what no cross-reference stream located, again newest first.
    for (int32_t k = holdersOf("/ObjStm", 7) - 1; k >= 0; --k) {
        const int32_t streamNumber = holders[k];
        if (typed(streamNumber, "ObjStm") == nullptr) continue;
        const ObjectStreamSlot* slot = LoadObjectStream(streamNumber, 0);
        if (slot == nullptr) continue;
        for (int32_t pair = 0; pair < slot->pairCount; ++pair) {
            if (slot->numbers[pair] == streamNumber || !slot->OffsetUsable(pair)) continue;
            VPdfXrefEntry* entry = FindOrAddXrefEntry(slot->numbers[pair]);
            if (entry == nullptr || entry->type != kVPdfXrefFree) continue;
            entry->type = kVPdfXrefCompressed;
            entry->location = streamNumber;
            entry->index = pair;
            entry->generation = 0;
        }
    }
    VFree(objects);
    VFree(holders);
}

// ---- Objects --------------------------------------------------------------------------------------

int32_t VPdfParser::FindEndstream(int32_t from) {
    if (endstreamCount_ < 0) {
        // Every "endstream" of the file once, so that streams without a usable /Length cost a
        // binary search each instead of a search to the end of the file.
        int32_t capacity = 0;
        endstreamCount_ = 0;
        int64_t at = 0;
        for (;;) {
            const int64_t found = VFindBytes(data_ + at, length_ - at, "endstream", 9);
            if (found < 0) break;
            if (endstreamCount_ == capacity) {
                const int32_t grown = capacity == 0 ? 64 : capacity * 2;
                auto* block =
                    static_cast<int32_t*>(VRealloc(endstreamPositions_, uint64_t(grown) * sizeof(int32_t)));
                if (block == nullptr) {
                    memoryShort = true;
                    break;
                }
                endstreamPositions_ = block;
                capacity = grown;
            }
            endstreamPositions_[endstreamCount_++] = int32_t(at + found);
            at += found + 9;
        }
    }
    const int32_t* end = endstreamPositions_ + endstreamCount_;
    const int32_t* hit = std::lower_bound(static_cast<const int32_t*>(endstreamPositions_), end, from);
    return hit != end && endstreamPositions_ != nullptr ? *hit : -1;
}

VPdfObject VPdfParser::ParseIndirectObject(int32_t offset, int32_t objectNumber) {
    VPdfObject value;
    ParseIndirectInto(offset, objectNumber, value, nullptr);
    return value;
}

void VPdfParser::ParseIndirectInto(int32_t offset, int32_t objectNumber, VPdfObject& value,
                                   VPdfValueArena* arena) {
    if (offset < 0 || offset >= length_) {
        value = VPdfObject();
        return;
    }
    VPdfLexer lexer{data_, length_, offset};
    const VPdfTokenSpan numberToken = lexer.NextTokenSpan();
    const VPdfTokenSpan generationToken = lexer.NextTokenSpan();
    const VPdfTokenSpan keyword = lexer.NextTokenSpan();
    int32_t number = objectNumber;
    int32_t generation = 0;
    if (keyword.Equals("obj")) {
        number = VPdfParseIntBytes(numberToken.bytes, numberToken.length);
        generation = VPdfParseIntBytes(generationToken.bytes, generationToken.length);
    } else {
        lexer.position = offset;
    }
    VPdfObject::ParseInto(lexer, value, number, generation, false, arena);
    if (value.memoryShort) memoryShort = true;
    if (!value.IsDictionary()) return;
    const VPdfTokenSpan next = lexer.NextTokenSpan();
    if (!next.Equals("stream")) return;

    // The data starts after the end of line that follows "stream" (ISO 32000-1 §7.3.8.1).
    int32_t start = lexer.position;
    if (start < length_ && data_[start] == 13) ++start;
    if (start < length_ && data_[start] == 10) ++start;
    int32_t dataLength = -1;
    const VPdfObject* declared = value.DictFind("Length");
    if (declared != nullptr && declared->IsNumber() && declared->number >= 0 &&
        declared->number <= double(length_ - start)) {
        const int32_t candidate = int32_t(declared->number);
        int32_t after = start + candidate;
        while (after < length_ && VPdfIsWhitespace(data_[after])) ++after;
        if (after + 9 <= length_ && memcmp(data_ + after, "endstream", 9) == 0) dataLength = candidate;
    }
    if (dataLength < 0) {
        const int32_t found = FindEndstream(start);
        if (found >= 0) {
            int32_t end = found;
            if (end > start && data_[end - 1] == 10) --end;
            if (end > start && data_[end - 1] == 13) --end;
            dataLength = end - start;
        } else {
            dataLength = length_ - start;
        }
    }
    value.streamOffset = start;
    value.streamLength = dataLength;
}

const VPdfObject* VPdfParser::Resolve(const VPdfObject* value, int32_t depth) {
    if (value == nullptr) return nullptr;
    if (value->IsReference()) return GetObject(value->refNumber, depth);
    return value;
}

const VPdfObject* VPdfParser::GetObject(int32_t objectNumber, int32_t depth) {
    if (objectNumber <= 0 || depth > VPdfLimits::kMaxFetchDepth) return nullptr;
    VPdfXrefEntry* entry = FindXrefEntry(objectNumber);
    if ((entry == nullptr || entry->type == kVPdfXrefFree) && scanPending_) {
        RebuildXrefByScan(true);
        entry = FindXrefEntry(objectNumber);
    }
    if (entry == nullptr || entry->type == kVPdfXrefFree) return nullptr;
    if (entry->loaded) return entry->value;
    if (entry->value == nullptr) {
        void* room = arena_.Alloc(sizeof(VPdfObject));
        if (room == nullptr) {
            memoryShort = true;
            return nullptr;
        }
        entry->value = ::new (room) VPdfObject();
    }
    // Set first: a cycle back to this object meets the (null) cached value and ends.
    entry->loaded = 1;
    if (entry->type == kVPdfXrefOffset) {
        ParseIndirectInto(entry->location, objectNumber, *entry->value, &arena_);
        return entry->value;
    }
    return FetchCompressed(*entry, depth, *entry->value, &arena_);
}

const VPdfObject* VPdfParser::ResolveForOneUse(const VPdfObject* value, VPdfObject& scratch, int32_t depth) {
    if (value == nullptr || !value->IsReference()) return value;
    VPdfXrefEntry* entry = FindXrefEntry(value->refNumber);
    if (entry == nullptr || entry->loaded || depth > VPdfLimits::kMaxFetchDepth ||
        (entry->type != kVPdfXrefOffset && entry->type != kVPdfXrefCompressed))
        return GetObject(value->refNumber, depth);
    // Parsed as GetObject parses it, but into the caller's value: nothing stays in the cache.
    if (entry->type == kVPdfXrefOffset) {
        ParseIndirectInto(entry->location, entry->objectNumber, scratch, nullptr);
        return &scratch;
    }
    return FetchCompressed(*entry, depth, scratch, nullptr);
}

bool VPdfParser::LocateForOneUse(const VPdfObject* value, VPdfLexer* lexer) {
    constexpr int32_t depth = 1;
    VPdfXrefEntry* entry =
        value != nullptr && value->IsReference() ? FindXrefEntry(value->refNumber) : nullptr;
    if (entry == nullptr || entry->loaded || depth > VPdfLimits::kMaxFetchDepth ||
        entry->type != kVPdfXrefCompressed)
        return false;
    return LocateCompressed(*entry, depth, lexer) > 0;
}

void VPdfParser::DropObjectStreamCache() {
    if (streamSlots_ == nullptr) return;
    for (int32_t i = 0; i < streamSlotCount_; ++i) streamSlots_[i].Reset();
    streamCacheBytes_ = 0;
}

// Decodes object stream streamNumber (or finds it decoded) and reads its pair list.
VPdfParser::ObjectStreamSlot* VPdfParser::LoadObjectStream(int32_t streamNumber, int32_t depth) {
    static_assert(VPdfLimits::kObjectStreamCacheSlots <= 65535, "a slot index fits an entry's 16 bits");
    if (streamSlots_ == nullptr) {
        // Slots are constructed as they are first needed, so that a small file touches few.
        streamSlots_ = static_cast<ObjectStreamSlot*>(
            VMalloc(uint64_t(VPdfLimits::kObjectStreamCacheSlots) * sizeof(ObjectStreamSlot)));
        if (streamSlots_ == nullptr) {
            memoryShort = true;
            return nullptr;
        }
    }
    // The stream's own entry remembers its slot; the slot may have gone to another stream since.
    VPdfXrefEntry* streamEntry = FindXrefEntry(streamNumber);
    if (streamEntry != nullptr && streamEntry->streamSlot > 0) {
        ObjectStreamSlot& cached = streamSlots_[streamEntry->streamSlot - 1];
        if (cached.streamNumber == streamNumber) {
            cached.lastUse = ++streamClock_;
            return &cached;
        }
    }
    if (const VPdfSharedObjectStreams::Record* shared =
            sharedObjectStreams != nullptr ? sharedObjectStreams->Find(streamNumber) : nullptr)
        return TakeSharedObjectStream(streamNumber, *shared);
    const VPdfObject* stream = GetObject(streamNumber, depth + 1);
    if (stream == nullptr || !stream->IsDictionary()) return nullptr;
    // A stream decoded ahead (by a parser that read its /First at depth 0, as here).
    const VPdfSharedObjectStreams::Record* ahead =
        prefetchedObjectStreams != nullptr && depth + 1 <= VPdfLimits::kMaxFetchDepth
            ? prefetchedObjectStreams->Find(streamNumber)
            : nullptr;
    if (ahead != nullptr && TakesPrefetched(*stream, *ahead, depth)) {
        ObjectStreamSlot* slot = TakeSharedObjectStream(streamNumber, *ahead);
        if (slot != nullptr) ++prefetchedTaken_;
        if (slot != nullptr && sharedObjectStreams != nullptr)
            sharedObjectStreams->Publish(streamNumber, slot->data, slot->first, slot->pairCount,
                                         slot->numbers, slot->offsets, slot->byNumber);
        return slot;
    }
    VByteBuffer data = LoadStreamData(*stream);
    if (data.IsEmpty()) return nullptr;
    int64_t first = 0;
    int64_t count = 0;
    if (depth + 1 <= VPdfLimits::kMaxFetchDepth) {
        first = VPdfNumberToInt64(NumberOr(Resolve(stream->DictFind("First"), depth + 2), 0));
        count = VPdfNumberToInt64(NumberOr(Resolve(stream->DictFind("N"), depth + 2), 0));
    } else {
        first = VPdfNumberToInt64(NumberOr(stream->DictFind("First"), 0));
        count = VPdfNumberToInt64(NumberOr(stream->DictFind("N"), 0));
    }
    // Each pair takes at least four bytes ("1 0 "), which bounds the list by the data.
    const int64_t most = std::min<int64_t>(count, int64_t(data.Size()) / 2 + 1);
    int32_t* numbers = nullptr;
    int64_t* offsets = nullptr;
    int32_t* byNumber = nullptr;
    int32_t pairs = 0;
    if (most > 0) {
        if (!NewPairLists(most, numbers, offsets, byNumber)) {
            memoryShort = true;
            return nullptr;
        }
        VPdfLexer lexer{data.Data(), int32_t(data.Size()), 0};
        // Writers list the objects by number as a rule, and the list is then its own order.
        bool ordered = true;
        while (pairs < most) {
            int32_t number = 0;
            int32_t offset = 0;
            if (!NextPairNumber(lexer, &number) || !NextPairNumber(lexer, &offset)) break;
            if (pairs > 0 && number < numbers[pairs - 1]) ordered = false;
            numbers[pairs] = number;
            offsets[pairs] = offset;
            byNumber[pairs] = pairs;
            ++pairs;
        }
        if (!ordered)
            std::sort(byNumber, byNumber + pairs, [numbers](int32_t a, int32_t b) {
                return numbers[a] != numbers[b] ? numbers[a] < numbers[b] : a < b;
            });
    }
    ObjectStreamSlot* slot = PlaceObjectStream(streamNumber, data, first, pairs, numbers, offsets, byNumber);
    if (sharedObjectStreams != nullptr)
        sharedObjectStreams->Publish(streamNumber, slot->data, first, pairs, numbers, offsets, byNumber);
    return slot;
}

bool VPdfParser::TakesPrefetched(const VPdfObject& stream, const VPdfSharedObjectStreams::Record& ahead,
                                 int32_t depth) {
    bool crossReference = false;
    const int64_t bytes = int64_t(ahead.data.Size());
    const int64_t limit = StreamLimit(stream, &crossReference);
    // The limit leaves room in the budget: bytes within it are what decoding here would give.
    if (limit < 0 || bytes > limit || DecryptsStream(stream, crossReference)) return false;
    // The pair list was read from the same /First, as decoding here reads it.
    const int64_t first = VPdfNumberToInt64(NumberOr(Resolve(stream.DictFind("First"), depth + 2), 0));
    (void)Resolve(stream.DictFind("N"), depth + 2);
    return first == ahead.first && AddToBudget(bytes);
}

VPdfParser::ObjectStreamSlot*
VPdfParser::TakeSharedObjectStream(int32_t streamNumber, const VPdfSharedObjectStreams::Record& shared) {
    const int32_t pairs = shared.pairCount;
    int32_t* numbers = nullptr;
    int64_t* offsets = nullptr;
    int32_t* byNumber = nullptr;
    if (!CopyPairLists(pairs, shared.numbers, shared.offsets, shared.byNumber, numbers, offsets, byNumber)) {
        memoryShort = true;
        return nullptr;
    }
    VByteBuffer data = shared.data;
    return PlaceObjectStream(streamNumber, data, shared.first, pairs, numbers, offsets, byNumber);
}

VPdfParser::ObjectStreamSlot* VPdfParser::PlaceObjectStream(int32_t streamNumber, VByteBuffer& data,
                                                            int64_t first, int32_t pairs, int32_t* numbers,
                                                            int64_t* offsets, int32_t* byNumber) {
    // A fresh slot while there are slots left, else the least recently used one; then the oldest
    // others go while the cache would hold more than its bytes.
    ObjectStreamSlot* slot = nullptr;
    if (streamSlotCount_ < VPdfLimits::kObjectStreamCacheSlots) {
        slot = ::new (&streamSlots_[streamSlotCount_++]) ObjectStreamSlot();
    } else {
        slot = &streamSlots_[0];
        for (int32_t i = 1; i < streamSlotCount_; ++i) {
            if (streamSlots_[i].lastUse < slot->lastUse) slot = &streamSlots_[i];
        }
        streamCacheBytes_ -= slot->HeldBytes();
        slot->Reset();
        cacheDropped_ = true;
    }
    const int64_t incoming = int64_t(data.Size()) + int64_t(pairs) * 16;
    while (streamCacheBytes_ > 0 && streamCacheBytes_ + incoming > VPdfLimits::kObjectStreamCacheBytes) {
        ObjectStreamSlot* oldest = nullptr;
        for (int32_t i = 0; i < streamSlotCount_; ++i) {
            ObjectStreamSlot& other = streamSlots_[i];
            if (&other != slot && other.streamNumber != 0 &&
                (oldest == nullptr || other.lastUse < oldest->lastUse))
                oldest = &other;
        }
        if (oldest == nullptr) break;
        streamCacheBytes_ -= oldest->HeldBytes();
        oldest->Reset();
        cacheDropped_ = true;
    }
    streamCacheBytes_ += incoming;
    // The stream was fetched (here or by the parser that published it), so its entry exists
    // unless memory ran out.
    VPdfXrefEntry* streamEntry = FindXrefEntry(streamNumber);
    if (streamEntry != nullptr) streamEntry->streamSlot = uint16_t(slot - streamSlots_ + 1);
    slot->streamNumber = streamNumber;
    slot->lastUse = ++streamClock_;
    slot->data = std::move(data);
    slot->first = first;
    slot->pairCount = pairs;
    slot->numbers = numbers;
    slot->offsets = offsets;
    slot->byNumber = byNumber;
    return slot;
}

int32_t VPdfParser::LocateCompressed(VPdfXrefEntry& entry, int32_t depth, VPdfLexer* lexer) {
    ObjectStreamSlot* slot = LoadObjectStream(entry.location, depth);
    if (slot == nullptr) return -1;
    // The first pair in list order that names this object or sits at its index, with a usable offset.
    int32_t chosen = -1;
    if (entry.index >= 0 && entry.index < slot->pairCount && slot->OffsetUsable(entry.index))
        chosen = entry.index;
    const int32_t* sorted = slot->byNumber;
    const int32_t* end = sorted + slot->pairCount;
    const int32_t number = entry.objectNumber;
    const int32_t* hit = std::lower_bound(
        sorted, end, number, [slot](int32_t pair, int32_t n) { return slot->numbers[pair] < n; });
    for (; hit != end && slot->numbers[*hit] == number; ++hit) {
        if (chosen >= 0 && *hit >= chosen) break;
        if (slot->OffsetUsable(*hit)) {
            chosen = *hit;
            break;
        }
    }
    if (chosen < 0) return 0;
    *lexer = VPdfLexer{slot->data.Data(), int32_t(slot->data.Size()),
                       int32_t(slot->first + slot->offsets[chosen])};
    return 1;
}

const VPdfObject* VPdfParser::FetchCompressed(VPdfXrefEntry& entry, int32_t depth, VPdfObject& out,
                                              VPdfValueArena* arena) {
    VPdfLexer lexer{};
    const int32_t found = LocateCompressed(entry, depth, &lexer);
    if (found < 0) return nullptr;
    if (found == 0) return &out;
    VPdfObject::ParseInto(lexer, out, entry.objectNumber, 0, true, arena);
    if (out.memoryShort) memoryShort = true;
    return &out;
}

// ---- Strings and decryption ---------------------------------------------------------------------

// Decryption seam. Strings and streams of an encrypted file are decrypted with a key derived per
// object (ISO 32000-1 §7.6.2) by the security handler's CryptObjectData, in decrypt mode, once its
// key is ready and unless the object is the /Encrypt dictionary's own.
bool VPdfParser::SecurityActive() const {
    return securityHandler != nullptr && securityHandler->encrypted && securityHandler->keyReady;
}

VByteBuffer VPdfParser::DecryptObjectBytes(const uint8_t* bytes, int32_t length, int32_t number,
                                           int32_t generation) const {
    return VPdfSecurityHandler::CryptObjectData(securityHandler, number, generation, bytes, length, true);
}

VByteBuffer VPdfParser::GetStringBytes(const VPdfObject& value) const {
    if (!value.IsString()) return VByteBuffer();
    if (SecurityActive() && value.ownerNumber > 0 && !value.fromObjectStream &&
        !securityHandler->LeavesStringsInClear()) {
        return DecryptObjectBytes(value.bytes.Data(), int32_t(value.bytes.Size()), value.ownerNumber,
                                  value.ownerGeneration);
    }
    return value.bytes;
}

VString VPdfParser::GetTextString(const VPdfObject& value) {
    const VPdfObject* resolved = Resolve(&value);
    if (resolved == nullptr) return VString();
    if (resolved->IsName()) return resolved->name;
    if (resolved->IsString()) {
        const VByteBuffer plain = GetStringBytes(*resolved);
        return VPdfTextStringToUtf8(plain.Data(), int32_t(plain.Size()));
    }
    return VString();
}

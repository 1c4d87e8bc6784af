#include "File/Document/VPdfFile/VPdfObject.h"
#include "File/Document/VPdfFile/VPdfFontTables.h"
#include "File/Document/VPdfFile/VPdfFonts.h"

#include "Base/Container/VFnv.h"
#include "Base/Text/VUtf.h"
#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfLimits.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define VPDF_ARENA_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VPDF_ARENA_POISON 1
#endif
#endif
#if defined(VPDF_ARENA_POISON)
// The sanitizer build keeps arena blocks unreadable while they are not handed out, so that a
// value used after its container went is still reported, as a freed heap block would be.
#include <sanitizer/asan_interface.h>
#define VPDF_POISON(block, size) ASAN_POISON_MEMORY_REGION(block, size)
#define VPDF_UNPOISON(block, size) ASAN_UNPOISON_MEMORY_REGION(block, size)
#else
#define VPDF_POISON(block, size) ((void)(block), (void)(size))
#define VPDF_UNPOISON(block, size) ((void)(block), (void)(size))
#endif

namespace {

// Moves count values from one block to a fresh one (the old block's values are destroyed, and
// the block freed unless it lies in an arena).
template <typename T>
T* Relocate(T* old, int32_t count, int32_t capacity, int32_t oldCapacity = 0, bool oldInArena = false) {
    T* block = static_cast<T*>(VMalloc(uint64_t(capacity) * sizeof(T)));
    if (block == nullptr) return nullptr;
    for (int32_t i = 0; i < count; ++i) {
        ::new (&block[i]) T(std::move(old[i]));
        old[i].~T();
    }
    if (oldInArena) {
        VPdfValueArena::Retire(old, uint64_t(oldCapacity) * sizeof(T));
    } else {
        VFree(old);
    }
    return block;
}

int32_t NextCapacity(int32_t capacity) {
    if (capacity == 0) return VPdfLimits::kFirstContainerCapacity;
    if (capacity > VPdfLimits::kMaxContainerCapacity) return 0;
    return capacity * 2;
}

// A dictionary's keys and values share one block: capacity values, then capacity keys. Freeing the
// values frees both.
static_assert(sizeof(VPdfObject) % alignof(VString) == 0, "the keys follow the values aligned");
static_assert(sizeof(VPdfObject) <= 96, "a value stays within 96 bytes");
VPdfObject* NewEntryBlock(int32_t capacity, VString** keys, VPdfValueArena* arena = nullptr) {
    const uint64_t bytes = uint64_t(capacity) * (sizeof(VPdfObject) + sizeof(VString));
    auto* values = static_cast<VPdfObject*>(arena != nullptr ? arena->Alloc(bytes) : VMalloc(bytes));
    *keys = values != nullptr ? reinterpret_cast<VString*>(values + capacity) : nullptr;
    return values;
}

// The most entries growth gives one container (the capacity after the last doubling).
constexpr int32_t kMaxParsedEntries = VPdfLimits::kMaxContainerCapacity * 2;

// The items of the arrays and dictionaries being parsed, the innermost level last. A level appends
// its items above those of the levels around it and, when it ends, moves them into blocks of the
// exact size: one allocation per container in place of a growth sequence and a final shrink, and
// no blocks freed half-way that would break up the heap. The blocks stay for the next parse on
// the thread, unless they grew past kRetainedEntries.
struct ParseStack {
    static constexpr int32_t kRetainedEntries = 4096;

    VPdfObject* values = nullptr;
    VString* keys = nullptr;
    int32_t valueCount = 0;
    int32_t valueCapacity = 0;
    int32_t keyCount = 0;
    int32_t keyCapacity = 0;

    ~ParseStack() { Release(); }

    void Release() {
        for (int32_t i = 0; i < valueCount; ++i) values[i].~VPdfObject();
        for (int32_t i = 0; i < keyCount; ++i) keys[i].~VString();
        VFree(values);
        VFree(keys);
        values = nullptr;
        keys = nullptr;
        valueCount = valueCapacity = keyCount = keyCapacity = 0;
    }
    // After a level ended: an empty stack gives back large blocks.
    void Trim() {
        if (valueCount == 0 && keyCount == 0 &&
            (valueCapacity > kRetainedEntries || keyCapacity > kRetainedEntries))
            Release();
    }
    template <typename T> static bool Reserve(T*& block, int32_t count, int32_t& capacity) {
        if (count < capacity) return true;
        const int32_t grown = capacity == 0 ? 64 : capacity * 2;
        T* moved = Relocate(block, count, grown);
        if (moved == nullptr) return false;
        block = moved;
        capacity = grown;
        return true;
    }
    bool ReserveValue() { return Reserve(values, valueCount, valueCapacity); }
    bool ReserveEntry() { return ReserveValue() && Reserve(keys, keyCount, keyCapacity); }
    // Moves values [from, valueCount) into an exact block (from the arena when there is one); null
    // when none or no memory (the values are destroyed either way).
    VPdfObject* TakeValues(int32_t from, VPdfValueArena* arena) {
        const int32_t n = valueCount - from;
        const uint64_t bytes = uint64_t(n) * sizeof(VPdfObject);
        VPdfObject* block =
            n > 0 ? static_cast<VPdfObject*>(arena != nullptr ? arena->Alloc(bytes) : VMalloc(bytes))
                  : nullptr;
        for (int32_t i = 0; i < n; ++i) {
            if (block != nullptr) ::new (&block[i]) VPdfObject(std::move(values[from + i]));
            values[from + i].~VPdfObject();
        }
        valueCount = from;
        return block;
    }
    // Moves keys [keyFrom, keyCount) and values [valueFrom, valueCount), as many, into one exact
    // entry block; null when none or no memory (they are destroyed either way).
    VPdfObject* TakeEntries(int32_t valueFrom, int32_t keyFrom, VString** outKeys, VPdfValueArena* arena) {
        const int32_t n = keyCount - keyFrom;
        VString* block = nullptr;
        VPdfObject* entries = n > 0 ? NewEntryBlock(n, &block, arena) : nullptr;
        for (int32_t i = 0; i < n; ++i) {
            if (entries != nullptr) {
                ::new (&block[i]) VString(std::move(keys[keyFrom + i]));
                ::new (&entries[i]) VPdfObject(std::move(values[valueFrom + i]));
            }
            keys[keyFrom + i].~VString();
            values[valueFrom + i].~VPdfObject();
        }
        keyCount = keyFrom;
        valueCount = valueFrom;
        *outKeys = block;
        return entries;
    }
};

thread_local ParseStack t_parseStack;

// The names met on this thread, each held once and handed out by reference, so that a shared
// name costs no block of its own, neither when it is read nor when the value holding it goes. A
// direct-mapped cache: a name met once (a destination name, say) takes the slot of whatever was
// there, which its next use brings back.
class NameTable {
public:
    static constexpr int32_t kSlots = 1024;  // a power of two

    ~NameTable() { Forget(); }

    void Forget() {
        if (slots_ == nullptr) return;
        for (int32_t i = 0; i < kSlots; ++i) slots_[i].name.~VString();
        VFree(slots_);
        slots_ = nullptr;
    }

    // FNV-1a (as VFnv1a32) one byte at a time, so that the hash rides on the pass that finds the
    // name's end.
    static uint32_t Step(uint32_t hash, uint8_t c) { return (hash ^ c) * 16777619u; }
    static constexpr uint32_t kSeed = 2166136261u;

    // The shared name with these bytes (1 .. kVPdfSharedNameMaxLength of them) and this hash, or
    // a fresh one when the cache has no memory; empty when there is none at all.
    VString Get(const char* bytes, int32_t length, uint32_t hash) {
        if (slots_ == nullptr && !Allocate()) return VString(bytes, length);
        Slot& slot = slots_[(hash ^ (hash >> 15)) & (kSlots - 1)];
        if (slot.hash == hash && slot.name.Length() == length && Same(slot.name.Data(), bytes, length))
            return slot.name;
        VString name(bytes, length);
        if (!name.IsSharedEmpty()) {
            slot.name = name;
            slot.hash = hash;
        }
        return name;
    }

private:
    struct Slot {
        VString name;  // the shared empty block while the slot is free
        uint32_t hash;
    };

    static bool Same(const char* a, const char* b, int32_t length) {
        for (; length >= 8; a += 8, b += 8, length -= 8) {
            uint64_t x;
            uint64_t y;
            memcpy(&x, a, 8);
            memcpy(&y, b, 8);
            if (x != y) return false;
        }
        for (int32_t i = 0; i < length; ++i) {
            if (a[i] != b[i]) return false;
        }
        return true;
    }
    bool Allocate() {
        slots_ = static_cast<Slot*>(VMalloc(uint64_t(kSlots) * sizeof(Slot)));
        if (slots_ == nullptr) return false;
        for (int32_t i = 0; i < kSlots; ++i) ::new (&slots_[i]) Slot{VString(), 0};
        return true;
    }

    Slot* slots_ = nullptr;
};

thread_local NameTable t_names;

// How the bytes of a name read: part of it, "#" (part of it, and an escape may follow), or the
// end of it (white space or a delimiter, as the lexer's token ends).
struct NameBytes {
    static constexpr uint8_t kPart = 0;
    static constexpr uint8_t kEscape = 1;
    static constexpr uint8_t kEnd = 2;
    uint8_t of[256];
    constexpr NameBytes() : of() {
        for (int32_t c = 0; c < 256; ++c) of[c] = kVPdfCharClasses.of[c] == 0 ? kPart : kEnd;
        of[uint8_t('#')] = kEscape;
    }
};
constexpr NameBytes kNameBytes;

}  // namespace

VString VPdfSharedName(const char* bytes, int32_t length) {
    if (bytes == nullptr || length <= 0) return VString();
    if (length > kVPdfSharedNameMaxLength) return VString(bytes, length);
    uint32_t hash = NameTable::kSeed;
    for (int32_t i = 0; i < length; ++i) hash = NameTable::Step(hash, uint8_t(bytes[i]));
    return t_names.Get(bytes, length, hash);
}

void VPdfForgetSharedNames() { t_names.Forget(); }

// ---- Arena ------------------------------------------------------------------------------------

struct VPdfValueArena::Chunk {
    Chunk* next;
    uint64_t size;  // bytes after the header
};

namespace {

constexpr uint64_t kArenaAlign = 16;
// A chunk's header (its link and size) rounded up to the alignment of the blocks after it.
constexpr uint64_t kChunkHeader = (sizeof(void*) + sizeof(uint64_t) + kArenaAlign - 1) & ~(kArenaAlign - 1);
// Small-block chunks grow from the first size to the largest by doubling; a block of more than a
// quarter of the current size gets a chunk of its own.
constexpr uint64_t kFirstChunkBytes = 16384 - 64;
constexpr uint64_t kLargestChunkBytes = 65536 - 64;

}  // namespace

VPdfValueArena::~VPdfValueArena() {
    static_assert(sizeof(Chunk) <= kChunkHeader, "a chunk's header fits the space kept for it");
    for (Chunk* chunk = chunks_; chunk != nullptr;) {
        Chunk* next = chunk->next;
        VPDF_UNPOISON(reinterpret_cast<uint8_t*>(chunk) + kChunkHeader, chunk->size);
        VFree(chunk);
        chunk = next;
    }
}

void* VPdfValueArena::Alloc(uint64_t size) {
    if (size == 0 || size > kVAllocMaxRequest) return nullptr;
    size = (size + kArenaAlign - 1) & ~(kArenaAlign - 1);
    if (size <= uint64_t(end_ - next_)) {
        uint8_t* block = next_;
        next_ += size;
        VPDF_UNPOISON(block, size);
        return block;
    }
    const uint64_t grown =
        chunkSize_ == 0 ? kFirstChunkBytes : std::min(chunkSize_ * 2 + 64, kLargestChunkBytes);
    const bool own = size > grown / 4;
    const uint64_t bytes = own ? size : grown;
    auto* chunk = static_cast<Chunk*>(VMalloc(kChunkHeader + bytes));
    if (chunk == nullptr) return nullptr;
    chunk->next = chunks_;
    chunk->size = bytes;
    chunks_ = chunk;
    uint8_t* block = reinterpret_cast<uint8_t*>(chunk) + kChunkHeader;
    if (!own) {
        chunkSize_ = grown;
        next_ = block + size;
        end_ = block + bytes;
        VPDF_POISON(next_, uint64_t(end_ - next_));
    }
    return block;
}

void VPdfValueArena::Retire(void* block, uint64_t size) {
    VPDF_POISON(block, (size + kArenaAlign - 1) & ~(kArenaAlign - 1));
    (void)block;
    (void)size;
}

// ---- Values -------------------------------------------------------------------------------------

VPdfObject VPdfObject::MakeBoolean(bool value) {
    VPdfObject v;
    v.kind = kVPdfBoolean;
    v.boolean = value ? 1 : 0;
    return v;
}

VPdfObject VPdfObject::MakeNumber(double value) {
    VPdfObject v;
    v.kind = kVPdfNumber;
    v.number = value;
    return v;
}

VPdfObject VPdfObject::MakeString(const void* data, int32_t length) {
    VPdfObject v;
    v.kind = kVPdfString;
    if (data != nullptr && length > 0) v.bytes.InitFromBytes(data, uint32_t(length));
    return v;
}

VPdfObject VPdfObject::MakeName(const char* text) {
    VPdfObject v;
    v.kind = kVPdfName;
    v.name = text;
    return v;
}

VPdfObject VPdfObject::MakeReference(int32_t number, int32_t generation) {
    VPdfObject v;
    v.kind = kVPdfReference;
    v.refNumber = number;
    v.refGeneration = generation;
    return v;
}

VPdfObject VPdfObject::MakeArray() {
    VPdfObject v;
    v.kind = kVPdfArray;
    return v;
}

VPdfObject VPdfObject::MakeDictionary() {
    VPdfObject v;
    v.kind = kVPdfDictionary;
    return v;
}

void VPdfObject::Assign(const VPdfObject& other) {
    if (this == &other) return;
    Clear();
    CopyScalars(other);
    bytes = other.bytes;
    name = other.name;
    if (other.itemCount > 0) {
        items = static_cast<VPdfObject*>(VMalloc(uint64_t(other.itemCount) * sizeof(VPdfObject)));
        if (items != nullptr) {
            for (int32_t i = 0; i < other.itemCount; ++i) {
                ::new (&items[i]) VPdfObject(other.items[i]);
                if (items[i].memoryShort) memoryShort = 1;
            }
            itemCount = itemCapacity = other.itemCount;
        } else {
            memoryShort = 1;  // a copy without its items is not the value
        }
    }
    if (other.entryCount > 0) {
        values = NewEntryBlock(other.entryCount, &keys);
        if (values != nullptr) {
            for (int32_t i = 0; i < other.entryCount; ++i) {
                ::new (&keys[i]) VString(other.keys[i]);
                ::new (&values[i]) VPdfObject(other.values[i]);
                if (values[i].memoryShort) memoryShort = 1;
            }
            entryCount = entryCapacity = other.entryCount;
        } else {
            memoryShort = 1;
        }
    }
}

void VPdfObject::TakeFrom(VPdfObject& other) {
    // The string's bytes and the name move too: no share is counted up here and down again when
    // other is destroyed.
    // Numbers, references and the like have both empty (the one shared empty block): nothing moves.
    if (bytes.Data() != other.bytes.Data()) bytes = std::move(other.bytes);
    if (name.Data() != other.name.Data()) name = std::move(other.name);
    TakeRest(other);
}

void VPdfObject::Clear() {
    // Most values are numbers, names and strings: they hold no blocks here.
    if (items != nullptr) {
        for (int32_t i = 0; i < itemCount; ++i) items[i].~VPdfObject();
        if (arenaBlocks & kArenaItems) {
            VPdfValueArena::Retire(items, uint64_t(itemCapacity) * sizeof(VPdfObject));
        } else {
            VFree(items);
        }
        items = nullptr;
    }
    itemCount = itemCapacity = 0;
    if (keys != nullptr || values != nullptr) {
        for (int32_t i = 0; i < entryCount; ++i) {
            keys[i].~VString();
            values[i].~VPdfObject();
        }
        if (arenaBlocks & kArenaEntries) {
            VPdfValueArena::Retire(values, uint64_t(entryCapacity) * (sizeof(VPdfObject) + sizeof(VString)));
        } else {
            VFree(values);  // the keys' block too
        }
        keys = nullptr;
        values = nullptr;
    }
    entryCount = entryCapacity = 0;
    arenaBlocks = 0;
    kind = kVPdfNull;
}

bool VPdfObject::GrowItems() {
    if (itemCount < itemCapacity) return true;
    const int32_t capacity = NextCapacity(itemCapacity);
    if (capacity == 0) return false;
    VPdfObject* block = Relocate(items, itemCount, capacity, itemCapacity, (arenaBlocks & kArenaItems) != 0);
    if (block == nullptr) {
        memoryShort = 1;
        return false;
    }
    items = block;
    arenaBlocks &= uint8_t(~kArenaItems);
    itemCapacity = capacity;
    return true;
}

bool VPdfObject::GrowEntries() {
    if (entryCount < entryCapacity) return true;
    const int32_t capacity = NextCapacity(entryCapacity);
    if (capacity == 0) return false;
    if (RelocateEntries(capacity)) return true;
    memoryShort = 1;
    return false;
}

bool VPdfObject::RelocateEntries(int32_t capacity) {
    // The new block first, so that a failure leaves the dictionary as it was.
    VString* newKeys = nullptr;
    VPdfObject* newValues = NewEntryBlock(capacity, &newKeys);
    if (newValues == nullptr) return false;
    for (int32_t i = 0; i < entryCount; ++i) {
        ::new (&newKeys[i]) VString(std::move(keys[i]));
        ::new (&newValues[i]) VPdfObject(std::move(values[i]));
        keys[i].~VString();
        values[i].~VPdfObject();
    }
    if (arenaBlocks & kArenaEntries) {
        if (values != nullptr)
            VPdfValueArena::Retire(values, uint64_t(entryCapacity) * (sizeof(VPdfObject) + sizeof(VString)));
        arenaBlocks &= uint8_t(~kArenaEntries);
    } else {
        VFree(values);
    }
    keys = newKeys;
    values = newValues;
    entryCapacity = capacity;
    return true;
}

void VPdfObject::ArrayAppend(const VPdfObject& value) {
    if (kind != kVPdfArray) return;
    VPdfObject copy(value);
    ArrayAppend(std::move(copy));
}

void VPdfObject::ArrayAppend(VPdfObject&& value) {
    if (kind != kVPdfArray || !GrowItems()) return;
    ::new (&items[itemCount]) VPdfObject(std::move(value));
    ++itemCount;
}

void VPdfObject::ArrayClearKeepingCapacity() {
    for (int32_t i = 0; i < itemCount; ++i) items[i].~VPdfObject();
    itemCount = 0;
}

int32_t VPdfObject::FindKey(const char* key, int32_t keyLength) const {
    for (int32_t i = 0; i < entryCount; ++i) {
        const char* text = keys[i].Data();
        if (keys[i].Length() == keyLength &&
            (keyLength == 0 || (text[0] == key[0] && memcmp(text, key, size_t(keyLength)) == 0)))
            return i;
    }
    return -1;
}

void VPdfObject::DictSet(const VString& key, const VPdfObject& value) {
    if (kind != kVPdfDictionary) return;
    VPdfObject copy(value);
    DictSet(key, std::move(copy));
}

void VPdfObject::DictSet(const VString& key, VPdfObject&& value) {
    if (kind != kVPdfDictionary) return;
    const int32_t at = FindKey(key.Data(), key.Length());
    if (at >= 0) {
        values[at] = std::move(value);
        return;
    }
    if (!GrowEntries()) return;
    ::new (&keys[entryCount]) VString(key);
    ::new (&values[entryCount]) VPdfObject(std::move(value));
    ++entryCount;
}

const VPdfObject* VPdfObject::DictFindBytes(const char* key, int32_t keyLength) const {
    if (kind != kVPdfDictionary) return nullptr;
    const int32_t at = FindKey(key, keyLength);
    return at >= 0 ? &values[at] : nullptr;
}

VString VPdfObject::AsText() const {
    if (kind == kVPdfName) return name;
    if (kind == kVPdfString && bytes.Size() > 0) {
        return VString::FromBytes(bytes.Data(), int32_t(bytes.Size()));
    }
    return VString();
}

namespace {

// The parser proper. A value is read into a slot: outside the stack (the caller's value) or a
// stack position, which stays valid while the stack's blocks move as nested levels grow it.
class ValueParser {
public:
    ValueParser(VPdfLexer& lexer, int32_t ownerNumber, int32_t ownerGeneration, uint8_t fromObjectStream,
                VPdfValueArena* arena)
        : lexer_(lexer), stack_(t_parseStack), arena_(arena), ownerNumber_(ownerNumber),
          ownerGeneration_(ownerGeneration), fromObjectStream_(fromObjectStream) {}

    // Reads the value at the lexer's position into *outside (or stack position slot when null),
    // which is a null value carrying the owner pair.
    void Read(VPdfObject* outside, int32_t slot, int32_t depth);
    // Moves past the value at the lexer's position exactly as Read does, making nothing.
    void Skip(int32_t depth);
    // After a token of digits only: "G R" follows (ISO 32000-1 §7.3.10, both numbers of digits
    // only); the position moves past them then, and stays otherwise.
    bool ReadReferenceTail(int32_t* generation);

private:
    VPdfObject& Slot(VPdfObject* outside, int32_t slot) {
        return outside != nullptr ? *outside : stack_.values[slot];
    }
    void Init(VPdfObject& value) const {
        value.ownerNumber = ownerNumber_;
        value.ownerGeneration = ownerGeneration_;
        value.fromObjectStream = fromObjectStream_;
    }
    // A value read and then dropped (a full or unallocatable container); true when memory ran
    // short inside it.
    bool ReadDropped(int32_t depth) {
        VPdfObject dropped;
        Init(dropped);
        Read(&dropped, -1, depth);
        return dropped.memoryShort != 0;
    }
    // Reads the next value onto the parse stack, in the room the caller reserved; true when it came
    // out short of memory.
    bool ReadOntoStack(int32_t depth) {
        const int32_t item = stack_.valueCount++;
        Init(*::new (&stack_.values[item]) VPdfObject());
        Read(nullptr, item, depth);
        return stack_.values[item].memoryShort != 0;
    }
    // With the position at a "/": moves past the name and gives its text; *memoryShort set when
    // the text could not be allocated (a name of one byte or more never reads as empty otherwise).
    VString ReadName(bool* memoryShort);
    void ReadArray(VPdfObject* outside, int32_t slot, int32_t depth);
    void ReadDictionary(VPdfObject* outside, int32_t slot, int32_t depth);
    // The extent of a name (the position at its "/"), as ReadName reads it.
    void SkipName();

    VPdfLexer& lexer_;
    ParseStack& stack_;
    VPdfValueArena* arena_;  // the containers' blocks, or null for the heap
    int32_t ownerNumber_;
    int32_t ownerGeneration_;
    uint8_t fromObjectStream_;
};

bool IsDigitByte(uint8_t c) { return uint32_t(c) - '0' <= 9; }

// The keys of one dictionary being read, by hash once it holds more than a few, so that finding a
// repeated key costs no more for the last key of a large dictionary than for the first.
class KeyIndex {
public:
    KeyIndex() = default;
    ~KeyIndex() { VFree(slots_); }
    KeyIndex(const KeyIndex&) = delete;
    KeyIndex& operator=(const KeyIndex&) = delete;

    // The position of name among keys[0 .. count), which are distinct, or -1.
    int32_t Find(const VString* keys, int32_t count, const VString& name) {
        if (count > kScanned && Cover(keys, count)) {
            const uint32_t mask = uint32_t(capacity_ - 1);
            for (uint32_t at = Hash(name) & mask;; at = (at + 1) & mask) {
                const int32_t position = slots_[at];
                if (position < 0) return -1;
                if (Same(keys[position], name)) return position;
            }
        }
        // A few keys, or no memory for the index: a scan.
        for (int32_t i = 0; i < count; ++i) {
            if (Same(keys[i], name)) return i;
        }
        return -1;
    }

private:
    static constexpr int32_t kScanned = 16;  // up to this many keys a scan is as quick

    static bool Same(const VString& a, const VString& b) {
        // Names met before share one block, so most equal keys are the same block.
        return a.Data() == b.Data() ||
               (a.Length() == b.Length() && memcmp(a.Data(), b.Data(), size_t(a.Length())) == 0);
    }
    static uint32_t Hash(const VString& text) {
        const uint32_t hash = VFnv1a32(text.Data(), text.Length());
        return hash ^ (hash >> 16);
    }
    // Indexes keys up to count, keeping the table at most half full; false without memory.
    bool Cover(const VString* keys, int32_t count) {
        if (int64_t(count) * 2 > capacity_) {
            int64_t capacity = capacity_ == 0 ? 64 : capacity_;
            while (capacity < int64_t(count) * 2) capacity *= 2;
            auto* grown = static_cast<int32_t*>(VMalloc(uint64_t(capacity) * sizeof(int32_t)));
            if (grown == nullptr) return false;
            for (int64_t i = 0; i < capacity; ++i) grown[i] = -1;
            VFree(slots_);
            slots_ = grown;
            capacity_ = int32_t(capacity);
            indexed_ = 0;
        }
        const uint32_t mask = uint32_t(capacity_ - 1);
        for (; indexed_ < count; ++indexed_) {
            uint32_t at = Hash(keys[indexed_]) & mask;
            while (slots_[at] >= 0) at = (at + 1) & mask;
            slots_[at] = indexed_;
        }
        return true;
    }

    int32_t* slots_ = nullptr;  // key positions, -1 for a free slot (owned)
    int32_t capacity_ = 0;      // slots, a power of two
    int32_t indexed_ = 0;       // keys entered so far
};

// SkipWhitespace, with the one space that most often separates tokens passed over in line.
inline void SkipSpace(VPdfLexer& lexer) {
    if (lexer.position < lexer.length && lexer.data[lexer.position] == ' ') ++lexer.position;
    lexer.SkipWhitespace();
}

void ValueParser::Read(VPdfObject* outside, int32_t slot, int32_t depth) {
    if (depth > VPdfLimits::kMaxParseDepth) return;
    VPdfLexer& lexer = lexer_;
    SkipSpace(lexer);
    if (lexer.AtEnd()) return;
    const uint8_t* const data = lexer.data;
    const int32_t start = lexer.position;
    const uint8_t first = data[start];
    if (first == '/') {
        bool memoryShort = false;
        VString name = ReadName(&memoryShort);
        VPdfObject& out = Slot(outside, slot);
        out.kind = kVPdfName;
        out.name.Swap(name);
        if (memoryShort) out.memoryShort = 1;
        return;
    }
    if (!VPdfIsRegular(first)) {
        const bool doubled = start + 1 < lexer.length && data[start + 1] == first;
        if (first == '<' && doubled) {
            lexer.position = start + 2;
            ReadDictionary(outside, slot, depth);
            return;
        }
        if ((first == '<' || first == '>') && doubled) {
            lexer.position = start + 2;  // ">>": a stray token, null
            return;
        }
        lexer.position = start + 1;
        if (first == '[') {
            ReadArray(outside, slot, depth);
        } else if (first == '(' || first == '<') {
            bool memoryShort = false;
            VByteBuffer bytes =
                first == '(' ? lexer.ReadLiteralString(&memoryShort) : lexer.ReadHexString(&memoryShort);
            VPdfObject& out = Slot(outside, slot);
            out.kind = kVPdfString;
            out.bytes.Swap(bytes);
            if (memoryShort) out.memoryShort = 1;
        }
        // Any other delimiter is a stray token: null.
        return;
    }
    // A regular token: a number, a keyword, or something else that reads as null.
    const int32_t length = lexer.length;
    int32_t end = start + 1;
    const bool sign = first == '+' || first == '-';
    if (!IsDigitByte(first) && !sign && first != '.') {
        while (end < length && VPdfIsRegular(data[end])) ++end;
        lexer.position = end;
        const VPdfTokenSpan token{data + start, end - start, start};
        if (token.Equals("true") || token.Equals("false")) {
            VPdfObject& out = Slot(outside, slot);
            out.kind = kVPdfBoolean;
            out.boolean = first == 't' ? 1 : 0;
        }
        return;  // null, an operator or a stray token
    }
    // Number syntax as VPdfParseNumberBytes reads it, in the same pass as the token's extent.
    int32_t digits = IsDigitByte(first) ? 1 : 0;
    int32_t points = first == '.' ? 1 : 0;
    int32_t fraction = 0;
    uint64_t mantissa = digits != 0 ? uint64_t(first - '0') : 0;
    bool other = false;
    for (; end < length && VPdfIsRegular(data[end]); ++end) {
        const uint32_t d = uint32_t(data[end]) - '0';
        if (d <= 9) {
            // 19 digits always fit; past them the quick path is not taken.
            if (++digits <= 19) mantissa = mantissa * 10 + d;
            fraction += points;
        } else if (data[end] == '.') {
            ++points;
        } else {
            other = true;
        }
    }
    lexer.position = end;
    if (other || points > 1 || digits == 0) return;
    VPdfObject& out = Slot(outside, slot);
    if (!sign && points == 0) {
        int32_t generation = 0;
        if (ReadReferenceTail(&generation)) {
            out.kind = kVPdfReference;
            // As VPdfParseIntBytes reads it: past 19 digits the number is over the cap anyway.
            out.refNumber = digits <= 19 && mantissa <= uint64_t(INT32_MAX) ? int32_t(mantissa) : INT32_MAX;
            out.refGeneration = generation;
            return;
        }
    }
    double value = 0;
    if (!VPdfQuickNumber(digits, mantissa, fraction, first == '-', &value) &&
        !VPdfParseNumberBytes(data + start, end - start, value))
        return;
    out.kind = kVPdfNumber;
    out.number = value;
}

VString ValueParser::ReadName(bool* memoryShort) {
    // The name ends at white space or a delimiter, as the lexer's token does; the cache's hash
    // and the test for escapes ride on the same pass.
    const uint8_t* const data = lexer_.data;
    const int32_t start = lexer_.position;
    int32_t end = start + 1;
    uint32_t hash = NameTable::kSeed;
    uint8_t escaped = 0;
    for (; end < lexer_.length; ++end) {
        const uint8_t c = data[end];
        const uint8_t kind = kNameBytes.of[c];
        if (kind == NameBytes::kEnd) break;
        hash = NameTable::Step(hash, c);
        escaped |= kind;
    }
    lexer_.position = end;
    const int32_t length = end - start - 1;
    if (length == 0) return VString();
    VString name = escaped || length > kVPdfSharedNameMaxLength
                       ? VPdfDecodeNameToken(data + start, end - start)
                       : t_names.Get(reinterpret_cast<const char*>(data + start + 1), length, hash);
    if (name.IsEmpty()) *memoryShort = true;
    return name;
}

bool ValueParser::ReadReferenceTail(int32_t* generation) {
    VPdfLexer& lexer = lexer_;
    const int32_t after = lexer.position;
    SkipSpace(lexer);
    const uint8_t* const data = lexer.data;
    int32_t p = lexer.position;
    if (p < lexer.length && IsDigitByte(data[p])) {
        // The generation saturates at INT32_MAX, as VPdfParseIntBytes reads it.
        int64_t value = 0;
        for (; p < lexer.length && IsDigitByte(data[p]); ++p)
            value = std::min<int64_t>(value * 10 + (data[p] - '0'), INT32_MAX);
        if (p >= lexer.length || !VPdfIsRegular(data[p])) {
            lexer.position = p;
            SkipSpace(lexer);
            p = lexer.position;
            if (p < lexer.length && data[p] == 'R' &&
                (p + 1 >= lexer.length || !VPdfIsRegular(data[p + 1]))) {
                lexer.position = p + 1;
                *generation = int32_t(value);
                return true;
            }
        }
    }
    lexer.position = after;
    return false;
}

void ValueParser::ReadArray(VPdfObject* outside, int32_t slot, int32_t depth) {
    Slot(outside, slot).kind = kVPdfArray;
    if (depth >= VPdfLimits::kMaxParseDepth) return;
    // Parsed values stay as they are until the load ends: the items go into an exact block.
    VPdfLexer& lexer = lexer_;
    ParseStack& stack = stack_;
    const int32_t start = stack.valueCount;
    bool memoryShort = false;
    for (;;) {
        SkipSpace(lexer);
        if (lexer.AtEnd()) break;
        const int32_t before = lexer.position;
        if (lexer.data[before] == ']') {
            lexer.position = before + 1;
            break;
        }
        if (stack.valueCount - start >= kMaxParsedEntries) {
            // Dropped as a full container drops it.
            if (ReadDropped(depth + 1)) memoryShort = true;
        } else if (stack.ReserveValue()) {
            if (ReadOntoStack(depth + 1)) memoryShort = true;
        } else {
            ReadDropped(depth + 1);
            memoryShort = true;
        }
        if (lexer.position == before) break;
    }
    const int32_t n = stack.valueCount - start;
    VPdfObject* items = stack.TakeValues(start, arena_);
    VPdfObject& out = Slot(outside, slot);
    if (items != nullptr) {
        out.items = items;
        out.itemCount = out.itemCapacity = n;
        if (arena_ != nullptr) out.arenaBlocks |= VPdfObject::kArenaItems;
    } else if (n > 0) {
        memoryShort = true;
    }
    if (memoryShort) out.memoryShort = 1;
    stack.Trim();
}

void ValueParser::ReadDictionary(VPdfObject* outside, int32_t slot, int32_t depth) {
    Slot(outside, slot).kind = kVPdfDictionary;
    if (depth >= VPdfLimits::kMaxParseDepth) return;
    VPdfLexer& lexer = lexer_;
    ParseStack& stack = stack_;
    const int32_t valueStart = stack.valueCount;
    const int32_t keyStart = stack.keyCount;
    KeyIndex keyIndex;
    bool memoryShort = false;
    for (;;) {
        SkipSpace(lexer);
        if (lexer.AtEnd()) break;
        const uint8_t c = lexer.data[lexer.position];
        if (c != '/') {
            // ">>" ends the dictionary; any other token where a key belongs is passed over.
            const VPdfTokenSpan token = lexer.NextTokenSpan();
            if (token.length == 2 && c == '>' && token.bytes[1] == '>') break;
            continue;
        }
        VString name = ReadName(&memoryShort);
        const int32_t before = lexer.position;
        // A repeated key replaces the value and keeps its first place, as DictSet does.
        const int32_t at = keyIndex.Find(stack.keys + keyStart, stack.keyCount - keyStart, name);
        if (at >= 0) {
            VPdfObject value;
            Init(value);
            Read(&value, -1, depth + 1);
            if (value.memoryShort) memoryShort = true;
            stack.values[valueStart + at] = std::move(value);
        } else if (stack.keyCount - keyStart >= kMaxParsedEntries) {
            // Dropped as a full container drops it.
            if (ReadDropped(depth + 1)) memoryShort = true;
        } else if (stack.ReserveEntry()) {
            ::new (&stack.keys[stack.keyCount++]) VString(std::move(name));
            if (ReadOntoStack(depth + 1)) memoryShort = true;
        } else {
            ReadDropped(depth + 1);
            memoryShort = true;
        }
        if (lexer.position == before) break;
    }
    const int32_t n = stack.keyCount - keyStart;
    VString* keys = nullptr;
    VPdfObject* values = stack.TakeEntries(valueStart, keyStart, &keys, arena_);
    VPdfObject& out = Slot(outside, slot);
    if (values != nullptr) {
        out.values = values;
        out.keys = keys;
        out.entryCount = out.entryCapacity = n;
        if (arena_ != nullptr) out.arenaBlocks |= VPdfObject::kArenaEntries;
    } else if (n > 0) {
        memoryShort = true;
    }
    if (memoryShort) out.memoryShort = 1;
    stack.Trim();
}

void ValueParser::SkipName() {
    const uint8_t* const data = lexer_.data;
    int32_t end = lexer_.position + 1;
    while (end < lexer_.length && kNameBytes.of[data[end]] != NameBytes::kEnd) ++end;
    lexer_.position = end;
}

// Every branch moves the position as the matching branch of Read, ReadArray and ReadDictionary
// moves it; the values are not made, so neither memory nor the containers' limits play a part.
void ValueParser::Skip(int32_t depth) {
    if (depth > VPdfLimits::kMaxParseDepth) return;
    VPdfLexer& lexer = lexer_;
    SkipSpace(lexer);
    if (lexer.AtEnd()) return;
    const uint8_t* const data = lexer.data;
    const int32_t start = lexer.position;
    const uint8_t first = data[start];
    if (first == '/') {
        SkipName();
        return;
    }
    if (!VPdfIsRegular(first)) {
        const bool doubled = start + 1 < lexer.length && data[start + 1] == first;
        if ((first == '<' || first == '>') && doubled) {
            lexer.position = start + 2;
            if (first == '>' || depth >= VPdfLimits::kMaxParseDepth) return;
            for (;;) {
                SkipSpace(lexer);
                if (lexer.AtEnd()) return;
                const uint8_t c = lexer.data[lexer.position];
                if (c != '/') {
                    const VPdfTokenSpan token = lexer.NextTokenSpan();
                    if (token.length == 2 && c == '>' && token.bytes[1] == '>') return;
                    continue;
                }
                SkipName();
                const int32_t before = lexer.position;
                Skip(depth + 1);
                if (lexer.position == before) return;
            }
        }
        lexer.position = start + 1;
        if (first == '[') {
            if (depth >= VPdfLimits::kMaxParseDepth) return;
            for (;;) {
                SkipSpace(lexer);
                if (lexer.AtEnd()) return;
                const int32_t before = lexer.position;
                if (lexer.data[before] == ']') {
                    lexer.position = before + 1;
                    return;
                }
                Skip(depth + 1);
                if (lexer.position == before) return;
            }
        }
        if (first == '(') {
            lexer.position = lexer.LiteralStringEnd(nullptr, nullptr);
        } else if (first == '<') {
            const int32_t room = lexer.length - lexer.position;
            const void* close = room > 0 ? memchr(data + lexer.position, '>', size_t(room)) : nullptr;
            lexer.position = close ? int32_t(static_cast<const uint8_t*>(close) - data) + 1 : lexer.length;
        }
        return;
    }
    const int32_t length = lexer.length;
    int32_t end = start + 1;
    const bool sign = first == '+' || first == '-';
    if (!IsDigitByte(first) && !sign && first != '.') {
        while (end < length && VPdfIsRegular(data[end])) ++end;
        lexer.position = end;
        return;
    }
    int32_t digits = IsDigitByte(first) ? 1 : 0;
    int32_t points = first == '.' ? 1 : 0;
    bool other = false;
    for (; end < length && VPdfIsRegular(data[end]); ++end) {
        if (IsDigitByte(data[end])) {
            ++digits;
        } else if (data[end] == '.') {
            ++points;
        } else {
            other = true;
        }
    }
    lexer.position = end;
    if (other || points > 1 || digits == 0 || sign || points != 0) return;
    int32_t generation = 0;
    (void)ReadReferenceTail(&generation);
}

}  // namespace

bool VPdfScanDictionary(VPdfLexer& lexer, int32_t depth, const VPdfScanKey* names, int32_t count, int32_t* at,
                        VPdfScanReader reader, void* context) {
    for (int32_t k = 0; k < count; ++k) at[k] = -1;
    lexer.SkipWhitespace();
    const uint8_t* const data = lexer.data;
    if (!(lexer.position + 1 < lexer.length && data[lexer.position] == '<' &&
          data[lexer.position + 1] == '<'))
        return false;
    lexer.position += 2;
    for (int32_t keys = 0; keys < 64; ++keys) {
        lexer.SkipWhitespace();
        if (lexer.AtEnd()) return false;
        const int32_t p = lexer.position;
        if (data[p] == '>') {
            if (!(p + 1 < lexer.length && data[p + 1] == '>')) return false;
            lexer.position = p + 2;
            return true;
        }
        if (data[p] != '/') return false;
        int32_t end = p + 1;
        while (end < lexer.length && VPdfIsRegular(data[end])) {
            if (data[end] == '#') return false;
            ++end;
        }
        const int32_t length = end - p - 1;
        lexer.position = end;
        bool read = false;
        for (int32_t k = 0; k < count; ++k) {
            // The first byte settles most mismatches without a call.
            if (names[k].length != length || names[k].text[0] != char(data[p + 1]) ||
                memcmp(names[k].text, data + p + 1, size_t(length)) != 0)
                continue;
            if (at[k] >= 0) return false;
            at[k] = end;
            if (reader != nullptr) {
                if (!reader(context, k, lexer)) return false;
                read = true;
            }
        }
        if (!read) VPdfObject::SkipValue(lexer, depth + 1);
        if (lexer.position == end) return false;
    }
    return false;
}

bool VPdfPlainLiteralAt(VPdfLexer& lexer, const uint8_t** bytes, int32_t* length) {
    const int32_t start = lexer.position;
    lexer.SkipWhitespace();
    const int32_t open = lexer.position;
    int32_t end = open + 1;
    if (open < lexer.length && lexer.data[open] == '(') {
        while (end < lexer.length && lexer.data[end] != ')' && lexer.data[end] != '(' &&
               lexer.data[end] != '\\')
            ++end;
        if (end < lexer.length && lexer.data[end] == ')') {
            *bytes = lexer.data + open + 1;
            *length = end - open - 1;
            lexer.position = end + 1;
            return true;
        }
    }
    lexer.position = start;
    return false;
}

int32_t VPdfPlainReferenceAt(VPdfLexer& lexer) {
    const int32_t start = lexer.position;
    lexer.SkipWhitespace();
    const uint8_t* const data = lexer.data;
    int32_t p = lexer.position;
    // Nine digits at most: the number then fits without a look.
    int32_t number = 0;
    int32_t digits = 0;
    for (; p < lexer.length && IsDigitByte(data[p]); ++p, ++digits) {
        if (digits < 9) number = number * 10 + (data[p] - '0');
    }
    if (digits > 0 && digits <= 9 && number > 0 && (p >= lexer.length || !VPdfIsRegular(data[p]))) {
        lexer.position = p;
        int32_t generation = 0;
        if (ValueParser(lexer, 0, 0, 0, nullptr).ReadReferenceTail(&generation)) return number;
    }
    lexer.position = start;
    return 0;
}

VPdfObject VPdfObject::Parse(VPdfLexer& lexer, int32_t depth, int32_t ownerNumber, int32_t ownerGeneration) {
    VPdfObject result;
    result.ownerNumber = ownerNumber;
    result.ownerGeneration = ownerGeneration;
    ValueParser(lexer, ownerNumber, ownerGeneration, 0, nullptr).Read(&result, -1, depth);
    return result;
}

void VPdfObject::ParseInto(VPdfLexer& lexer, VPdfObject& out, int32_t ownerNumber, int32_t ownerGeneration,
                           bool fromObjectStream, VPdfValueArena* arena) {
    out = VPdfObject();
    out.ownerNumber = ownerNumber;
    out.ownerGeneration = ownerGeneration;
    out.fromObjectStream = fromObjectStream ? 1 : 0;
    ValueParser(lexer, ownerNumber, ownerGeneration, out.fromObjectStream, arena).Read(&out, -1, 0);
}

namespace {

// Nesting the quick skip below takes on; deeper values go to the parser's own skip.
constexpr int32_t kPlainSkipDepth = 16;
static_assert(kPlainSkipDepth < VPdfLimits::kMaxParseDepth);

// Moves past white space without comments: the position of the next byte, or -1 at a "%" or the
// end of the data (the quick skip leaves those to the parser).
inline int32_t PlainSpaceEnd(const uint8_t* data, int32_t length, int32_t p) {
    while (p < length && VPdfIsWhitespace(data[p])) ++p;
    return p < length && data[p] != '%' ? p : -1;
}

// The end of the value at p as ValueParser::Skip finds it, for values made of names, numbers,
// keywords, references, arrays and dictionaries of those, laid out inside the data without
// comments: where it answers, the parser's skip ends at the same byte. -1 for anything else
// (strings, a stray token in a dictionary, a comment, a value the data cuts short, deep nesting),
// which the parser's skip then reads from p. A page tree's leaves are such values, and a document
// of many pages skips them by the hundred thousand.
int32_t PlainValueEnd(const uint8_t* data, int32_t length, int32_t p, int32_t nesting) {
    p = PlainSpaceEnd(data, length, p);
    if (p < 0) return -1;
    const uint8_t first = data[p];
    if (first == '[' || (first == '<' && p + 1 < length && data[p + 1] == '<')) {
        if (nesting >= kPlainSkipDepth) return -1;
        const bool array = first == '[';
        p += array ? 1 : 2;
        for (;;) {
            p = PlainSpaceEnd(data, length, p);
            if (p < 0) return -1;
            if (array && data[p] == ']') return p + 1;
            if (!array) {
                if (data[p] == '>') return p + 1 < length && data[p + 1] == '>' ? p + 2 : -1;
                if (data[p] != '/') return -1;
                p = PlainValueEnd(data, length, p, nesting + 1);  // the key, a name
                if (p < 0) return -1;
            }
            const int32_t end = PlainValueEnd(data, length, p, nesting + 1);
            if (end < 0) return -1;
            p = end;
        }
    }
    // A name, or a regular token: a number, a keyword.
    if (first != '/' && !VPdfIsRegular(first)) return -1;
    int32_t end = p + 1;
    bool digits = IsDigitByte(first);
    for (; end < length && VPdfIsRegular(data[end]); ++end) digits = digits && IsDigitByte(data[end]);
    if (end >= length) return -1;
    if (!digits) return end;
    // Digits only: "G R" may follow (ValueParser::ReadReferenceTail).
    int32_t q = PlainSpaceEnd(data, length, end);
    if (q < 0) return -1;
    if (!IsDigitByte(data[q])) return end;
    while (q < length && IsDigitByte(data[q])) ++q;
    if (q >= length) return -1;
    if (VPdfIsRegular(data[q])) return end;
    q = PlainSpaceEnd(data, length, q);
    if (q < 0) return -1;
    if (data[q] != 'R') return end;
    if (q + 1 >= length) return -1;
    return VPdfIsRegular(data[q + 1]) ? end : q + 1;
}

}  // namespace

void VPdfObject::SkipValue(VPdfLexer& lexer, int32_t depth) {
    if (depth + kPlainSkipDepth <= VPdfLimits::kMaxParseDepth) {
        const int32_t end = PlainValueEnd(lexer.data, lexer.length, lexer.position, 0);
        if (end >= 0) {
            lexer.position = end;
            return;
        }
    }
    ValueParser(lexer, 0, 0, 0, nullptr).Skip(depth);
}

namespace {

// Appends length bytes to out; false when memory ran short and not all of them were appended, so
// that a serialized value never comes out with a piece missing.
bool AppendChecked(VString& out, const void* bytes, int32_t length) {
    const int32_t before = out.Length();
    out.AppendBytes(bytes, length);
    return out.Length() == before + length;
}

// Name bytes that must be written as #xx: outside "!".."~", delimiters and "#" (ISO 32000-1 §7.3.5).
[[nodiscard]] bool AppendName(VString& out, const VString& name) {
    static const char kHex[] = "0123456789ABCDEF";
    if (!AppendChecked(out, "/", 1)) return false;
    for (int32_t i = 0; i < name.Length(); ++i) {
        const uint8_t c = uint8_t(name.CharAt(i));
        if (c < '!' || c > '~' || c == '#' || VPdfIsDelimiter(c)) {
            const char escaped[3] = {'#', kHex[c >> 4], kHex[c & 15]};
            if (!AppendChecked(out, escaped, 3)) return false;
        } else if (!AppendChecked(out, &c, 1)) {
            return false;
        }
    }
    return true;
}

}  // namespace

VString VPdfObject::Serialize(int32_t depth) const {
    VString out;
    if (depth > VPdfLimits::kMaxSerializeDepth) return out;
    switch (kind) {
    case kVPdfNull: out = "null"; break;
    case kVPdfBoolean: out = boolean ? "true" : "false"; break;
    case kVPdfNumber:
        if (number >= -2147483640.0 && number <= 2147483640.0 && number == double(int32_t(number))) {
            out = VString::FromInt(int32_t(number));
        } else {
            out = VString::Format("%.4f", double(float(number)));
        }
        break;
    case kVPdfString: {
        static const char kHex[] = "0123456789ABCDEF";
        out.Reserve(int32_t(bytes.Size()) * 2 + 2);
        out.AppendChar('<');
        for (uint32_t i = 0; i < bytes.Size(); ++i) {
            out.AppendChar(kHex[bytes.Data()[i] >> 4]);
            out.AppendChar(kHex[bytes.Data()[i] & 15]);
        }
        out.AppendChar('>');
        if (out.Length() != int64_t(bytes.Size()) * 2 + 2) return VString();
        break;
    }
    case kVPdfName:
        if (!AppendName(out, name)) return VString();
        break;
    case kVPdfReference: out = VString::Format("%d %d R", refNumber, refGeneration); break;
    case kVPdfArray:
        if (!AppendChecked(out, "[ ", 2)) return VString();
        for (int32_t i = 0; i < itemCount; ++i) {
            const VString item = items[i].Serialize(depth + 1);
            if (item.IsEmpty() || !AppendChecked(out, item.Data(), item.Length()) ||
                !AppendChecked(out, " ", 1))
                return VString();
        }
        if (!AppendChecked(out, "]", 1)) return VString();
        break;
    case kVPdfDictionary:
        if (streamOffset >= 0 || !AppendChecked(out, "<< ", 3)) return VString();
        for (int32_t i = 0; i < entryCount; ++i) {
            const VString value = values[i].Serialize(depth + 1);
            if (value.IsEmpty() || !AppendName(out, keys[i]) || !AppendChecked(out, " ", 1) ||
                !AppendChecked(out, value.Data(), value.Length()) || !AppendChecked(out, " ", 1))
                return VString();
        }
        if (!AppendChecked(out, ">>", 2)) return VString();
        break;
    }
    return out;
}

namespace {

// PDFDocEncoding's code points are plain BMP characters: none needs the U+FFFD that
// VPdfAppendUtf8 gives a surrogate, and each takes at most three UTF-8 bytes.
constexpr bool PdfDocIsPlainBmp() {
    for (const uint16_t cp : VPdfFontTables::kPdfDoc) {
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    }
    return true;
}
static_assert(PdfDocIsPlainBmp(), "PDFDocEncoding maps into the BMP outside the surrogates");

}  // namespace

VString VPdfTextStringToUtf8(const uint8_t* bytes, int32_t length) {
    if (bytes == nullptr || length <= 0) return VString();
    VString text;
    if (length >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
        // UTF-16BE; a lone surrogate becomes U+FFFD. Zero units carry no text.
        for (int32_t i = 2; i + 1 < length; i += 2) {
            uint32_t unit = (uint32_t(bytes[i]) << 8) | bytes[i + 1];
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < length) {
                const uint32_t low = (uint32_t(bytes[i + 2]) << 8) | bytes[i + 3];
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                }
            }
            if (unit != 0) VPdfAppendUtf8(text, unit);
        }
        return text;
    }
    if (length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        // UTF-8 (PDF 2.0); each ill-formed part becomes U+FFFD.
        const char* p = reinterpret_cast<const char*>(bytes);
        for (int32_t i = 3; i < length;) {
            uint32_t cp = 0;
            const int used = VUtf8DecodeCharLenient(p + i, length - i, &cp);
            if (used <= 0) break;
            if (cp != 0) VPdfAppendUtf8(text, cp);
            i += used;
        }
        return text;
    }
    // PDFDocEncoding (ISO 32000-1 Annex D.3); undefined bytes become U+FFFD, NUL is dropped. Every
    // byte maps to a code point of the Basic Multilingual Plane, so the text's size is known before
    // it is written: one pass measures, one writes.
    int64_t size = 0;
    for (int32_t i = 0; i < length; ++i) {
        const uint8_t b = bytes[i];
        if (b == 0) continue;
        const uint32_t cp = VPdfFontTables::kPdfDoc[b];
        size += cp == 0 ? 3 : cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3;
    }
    if (size == 0) return text;
    char* out = size <= VString::kMaxLength ? text.GetBufferSetLength(int32_t(size)) : nullptr;
    if (out == nullptr) {
        // Short of memory: what can be appended piece by piece.
        for (int32_t i = 0; i < length; ++i) {
            const uint8_t b = bytes[i];
            if (b == 0) continue;
            const uint32_t cp = VPdfFontTables::kPdfDoc[b];
            VPdfAppendUtf8(text, cp != 0 ? cp : 0xFFFD);
        }
        return text;
    }
    int64_t used = 0;
    for (int32_t i = 0; i < length; ++i) {
        const uint8_t b = bytes[i];
        if (b == 0) continue;
        const uint32_t cp = VPdfFontTables::kPdfDoc[b];
        if (cp != 0 && cp < 0x80) {
            out[used++] = char(cp);
        } else {
            used += VUtf8EncodeChar(cp != 0 ? cp : 0xFFFD, out + used);
        }
    }
    return text;
}

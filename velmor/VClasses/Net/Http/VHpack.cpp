/*
 * Encodes and decodes HTTP/2 header fields in HPACK form (RFC 7541). VHpackEncodeField looks for a
 * field in the static table, then in the caller's dynamic table, and writes an index or a literal;
 * VHpackDecodeBlock reverses this and checks each field. Both change the VHpackTable they are
 * given, so blocks must be processed in the order they are sent, or later indexes name the wrong
 * entries. Writers work on a copy of the position and publish it only on success. The Huffman
 * decoding table is the one state shared between callers and is built once, on first use.
 */
#include "Net/Http/VHpack.h"

#include "Base/Memory/VMemory.h"
#include "Base/Thread/VMutex.h"

#include <atomic>
#include <cstring>

namespace {

struct VHpackCode {
    uint32_t code;   // aligned to the least significant bit
    uint8_t length;  // bits
};

struct VHpackStaticEntry {
    const char* name;
    const char* value;
};

#include "Net/Http/VHpackTables.inc"

constexpr int kStaticCount = 61;
constexpr int kFirstDynamicIndex = 62;
constexpr int kMinCodeLength = 5;
constexpr int kMaxCodeLength = 30;

// ---- Huffman decoding table ----

// The code is canonical: the codes of one length are consecutive in symbol order. So each length
// needs its first code, its count and where its symbols start in the list sorted by length.
struct VHpackDecodeTable {
    // Indexed directly by code length; places 0 to 4 are unused because no code is shorter than 5
    // bits.
    uint32_t first[kMaxCodeLength + 1];
    uint16_t count[kMaxCodeLength + 1];
    uint16_t offset[kMaxCodeLength + 1];
    uint8_t symbols[256];
};

VHpackDecodeTable g_decode;
std::atomic<bool> g_decodeBuilt{false};

// A function-local static is constructed on first use, exactly once even when several threads
// arrive together.
VMutex& DecodeTableMutex() {
    static VMutex mutex;
    return mutex;
}

const VHpackDecodeTable& DecodeTable() {
    // The acquire load pairs with the release store below: a thread that sees true also sees the
    // finished table and can skip the lock.
    if (g_decodeBuilt.load(std::memory_order_acquire)) return g_decode;
    VLockGuard lock(DecodeTableMutex());
    // Checked again under the lock, because another thread may have built the table while this one
    // waited.
    if (!g_decodeBuilt.load(std::memory_order_relaxed)) {
        int placed = 0;
        for (int length = kMinCodeLength; length <= kMaxCodeLength; ++length) {
            g_decode.offset[length] = uint16_t(placed);
            g_decode.count[length] = 0;
            g_decode.first[length] = 0;
            for (int symbol = 0; symbol < 256; ++symbol) {
                if (kHpackHuffmanCodes[symbol].length != length) continue;
                // Symbols are visited in ascending order, so the first one found with this length
                // has the lowest code of its group. A length without symbols keeps count 0, which
                // the decoder never matches.
                if (g_decode.count[length] == 0) g_decode.first[length] = kHpackHuffmanCodes[symbol].code;
                ++g_decode.count[length];
                g_decode.symbols[placed++] = uint8_t(symbol);
            }
        }
        g_decodeBuilt.store(true, std::memory_order_release);
    }
    return g_decode;
}

// ---- integers and strings ----

// Reads an integer with an N-bit prefix at bytes[*pos]; at most 2^32 - 1.
bool ReadInteger(const uint8_t* bytes, int32_t length, int32_t* pos, int prefixBits, uint32_t* value) {
    if (*pos >= length) return false;
    // A prefix of all ones means the value goes on in further bytes. With 7 bits the limit is 127,
    // so 0x7F 0xAD 0x01 reads as 127 + 45 + (1 << 7) = 300. On failure *pos may already have
    // moved, so callers give up.
    const uint32_t limit = (1u << prefixBits) - 1;
    uint64_t result = bytes[(*pos)++] & limit;
    if (result < limit) {
        *value = uint32_t(result);
        return true;
    }
    int shift = 0;
    for (;;) {
        // The shift limit allows nine continuation bytes, so a long run of 0x80 bytes, which add
        // nothing, cannot push the shift past 64 bits. result is held to 32 bits after each byte,
        // so the 64-bit sum cannot wrap.
        if (*pos >= length || shift > 56) return false;
        const uint8_t b = bytes[(*pos)++];
        result += uint64_t(b & 0x7F) << shift;
        if (result > 0xFFFFFFFFu) return false;
        if (!(b & 0x80)) break;
        shift += 7;
    }
    *value = uint32_t(result);
    return true;
}

bool HasLineBreakOrNul(const char* text, int32_t length) {
    for (int32_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '\0' || c == '\n' || c == '\r') return true;
    }
    return false;
}

bool SameText(const VString& a, const char* b) {
    const size_t n = std::strlen(b);
    return size_t(a.Length()) == n && std::memcmp(a.Data(), b, n) == 0;
}

// VHpackEncodeField keeps fields with these names out of the dynamic table even when its caller
// allows indexing, so credentials do not stay there for later blocks.
bool IsNeverIndexedName(const VString& name) {
    return SameText(name, "authorization") || SameText(name, "proxy-authorization") ||
           SameText(name, "cookie") || SameText(name, "set-cookie");
}

bool WriteBytes(uint8_t* output, int32_t room, int32_t& position, const void* bytes, int32_t n) {
    // Comparing with the room left, instead of adding n to position, avoids integer overflow.
    // position moves only when the bytes were written.
    if (n > room - position) return false;
    if (n > 0) std::memcpy(output + position, bytes, size_t(n));
    position += n;
    return true;
}

bool WriteInteger(uint8_t* output, int32_t room, int32_t& position, uint8_t pattern, int prefixBits,
                  uint32_t value) {
    const int32_t n = VHpackEncodeInteger(pattern, prefixBits, value, output + position, room - position);
    if (n == 0) return false;
    position += n;
    return true;
}

int64_t HuffmanBits(const VString& text) {
    // Counted in 64 bits: a code can take 30 bits, so a long text would overflow a 32-bit sum.
    int64_t bits = 0;
    for (int32_t i = 0; i < text.Length(); ++i) bits += kHpackHuffmanCodes[uint8_t(text.Data()[i])].length;
    return bits;
}

}  // namespace

// Writes the integer form that ReadInteger reads and returns the bytes used, or 0 for bad
// arguments or lack of room. Some bytes may already be written when it returns 0. The bits of
// pattern above the prefix are kept.
int32_t VHpackEncodeInteger(uint8_t pattern, int prefixBits, uint32_t value, uint8_t* output, int32_t room) {
    if (prefixBits < 1 || prefixBits > 8 || !output || room < 1) return 0;
    const uint32_t limit = (1u << prefixBits) - 1;
    const uint8_t high = prefixBits == 8 ? 0 : uint8_t(pattern & ~limit);
    if (value < limit) {
        output[0] = uint8_t(high | value);
        return 1;
    }
    // A value equal to the limit also takes this branch and needs a closing zero byte: 127 with a
    // 7-bit prefix is 0x7F 0x00. For 300 the rest is 173, written as 0xAD and 0x01, the low seven
    // bits first.
    output[0] = uint8_t(high | limit);
    uint32_t rest = value - limit;
    int32_t n = 1;
    while (rest >= 0x80) {
        if (n >= room) return 0;
        output[n++] = uint8_t(0x80 | (rest & 0x7F));
        rest >>= 7;
    }
    if (n >= room) return 0;
    output[n++] = uint8_t(rest);
    return n;
}

bool VHpackWriteString(VHpackOutput& output, const VString& text) {
    int32_t position = output.position;
    if (!output.huffman) {
        if (!WriteInteger(output.data, output.room, position, 0x00, 7, uint32_t(text.Length())) ||
            !WriteBytes(output.data, output.room, position, text.Data(), text.Length()))
            return false;
    } else {
        // The length prefix counts coded bytes and comes first, so the size is worked out before
        // encoding. Three 5-bit codes make 15 bits, and (15 + 7) / 8 gives 2 bytes. Testing
        // against the room first keeps the later narrowing casts in range.
        const int64_t bytes = (HuffmanBits(text) + 7) / 8;
        if (bytes > output.room) return false;
        if (!WriteInteger(output.data, output.room, position, 0x80, 7, uint32_t(bytes))) return false;
        const VByteBuffer coded = VHpackHuffmanEncode(text);
        // The prefix already promises this many bytes; a coded buffer of another size would make
        // the receiver misread what follows.
        if (int64_t(coded.Size()) != bytes ||
            !WriteBytes(output.data, output.room, position, coded.Data(), int32_t(bytes)))
            return false;
    }
    output.position = position;
    return true;
}

bool VHpackWriteSizeUpdates(VHpackTable& table, uint8_t* output, int32_t room, int32_t& position) {
    // Call this before the first field of a block, since VHpackDecodeBlock refuses a size update
    // after a field.
    if (!table.HasPendingUpdate()) return true;
    int32_t at = position;
    // If the limit dipped and rose again, the peer must hear the lowest value too, so that it
    // evicts the same entries. A minimum of 0 and a maximum of 4096 give 0x20 and then 0x3F 0xE1
    // 0x1F. The pending mark is cleared only after everything fitted.
    if (table.PendingMinimum() < table.MaxSize() &&
        !WriteInteger(output, room, at, 0x20, 5, uint32_t(table.PendingMinimum())))
        return false;
    if (!WriteInteger(output, room, at, 0x20, 5, uint32_t(table.MaxSize()))) return false;
    position = at;
    table.ClearPendingUpdate();
    return true;
}

// An exact match of name and value is written as a bare index. Otherwise the first entry with the
// same name, static before dynamic, supplies the name index for a literal.
bool VHpackEncodeField(VHpackTable& table, const VString& name, const VString& value, bool indexAllowed,
                       bool huffman, uint8_t* output, int32_t room, int32_t& position) {
    int32_t nameIndex = 0;
    for (int i = 0; i < kStaticCount; ++i) {
        const VHpackStaticEntry& entry = kHpackStaticTable[i];
        if (!SameText(name, entry.name)) continue;
        // Static entries with an empty value serve only as name matches, so a field with an empty
        // value is not sent as a static index.
        if (entry.value[0] && SameText(value, entry.value)) {
            int32_t at = position;
            if (!WriteInteger(output, room, at, 0x80, 7, uint32_t(i + 1))) return false;
            position = at;
            return true;
        }
        if (nameIndex == 0) nameIndex = i + 1;
    }
    for (int32_t j = 0; j < table.Count(); ++j) {
        const VHpackEntry* entry = table.Entry(j);
        if (!VString::Equals(entry->name, name)) continue;
        if (VString::Equals(entry->value, value)) {
            int32_t at = position;
            if (!WriteInteger(output, room, at, 0x80, 7, uint32_t(kFirstDynamicIndex + j))) return false;
            position = at;
            return true;
        }
        if (nameIndex == 0) nameIndex = kFirstDynamicIndex + j;
    }
    const bool indexed = indexAllowed && !IsNeverIndexedName(name);
    VHpackOutput out{output, room, position, huffman};
    // 0x40 with a 6-bit index tells the receiver to add the field to its table; 0x00 with a 4-bit
    // index does not. Name index 0 means the name follows as a string.
    if (!WriteInteger(out.data, out.room, out.position, indexed ? 0x40 : 0x00, indexed ? 6 : 4,
                      uint32_t(nameIndex)))
        return false;
    if (nameIndex == 0 && !VHpackWriteString(out, name)) return false;
    if (!VHpackWriteString(out, value)) return false;
    // Added only after the whole field fitted. Adding earlier would leave an entry in this table
    // that the peer never received, and later indexes would no longer agree.
    if (indexed && !table.Add(name, value)) return false;
    position = out.position;
    return true;
}

bool VHpackDecodeString(const uint8_t* bytes, int32_t length, VString* text, int32_t* used) {
    int32_t pos = 0;
    if (length < 1) return false;
    const bool huffman = (bytes[0] & 0x80) != 0;
    uint32_t size = 0;
    if (!ReadInteger(bytes, length, &pos, 7, &size)) return false;
    // Both limits are tested while size is unsigned, so a huge length cannot turn negative in the
    // casts below.
    if (size > uint32_t(kHpackMaxStringLength) || size > uint32_t(length - pos)) return false;
    const uint8_t* data = bytes + pos;
    VString result;
    if (!huffman) {
        if (HasLineBreakOrNul(reinterpret_cast<const char*>(data), int32_t(size))) return false;
        result = VString::FromBytes(data, int32_t(size));
        if (size > 0 && result.Length() != int32_t(size)) return false;
    } else {
        // The shortest code has 5 bits, so size bytes hold at most size * 8 / 5 symbols, and
        // doubling covers that: 100 bytes give up to 160 symbols against a room of 232. Strings of
        // up to 240 coded bytes fit the stack buffer.
        const int32_t room = int32_t(size) * 2 + 32;
        uint8_t small[512];
        uint8_t* buffer =
            room <= int32_t(sizeof(small)) ? small : static_cast<uint8_t*>(VMalloc(uint64_t(room)));
        if (!buffer) return false;
        int32_t decoded = 0;
        // The check runs on the decoded text, because line breaks and zero bytes cannot be seen in
        // the coded form.
        bool ok = VHpackHuffmanDecode(data, int32_t(size), buffer, room, &decoded) &&
                  !HasLineBreakOrNul(reinterpret_cast<const char*>(buffer), decoded);
        if (ok) {
            result = VString::FromBytes(buffer, decoded);
            ok = decoded == 0 || result.Length() == decoded;
        }
        // Freed before the failure return, so both outcomes release a heap buffer.
        if (buffer != small) VFree(buffer);
        if (!ok) return false;
    }
    *text = static_cast<VString&&>(result);
    *used = pos + int32_t(size);
    return true;
}

// state lives for one block: once a regular field has been seen, a name that starts with ":" is
// refused. Upper-case letters in a name are refused too, as HTTP/2 requires lower case.
bool VHpackCheckField(const VString& name, const VString& value, VHpackBlockState& state) {
    if (name.IsEmpty()) return false;
    for (int32_t i = 0; i < name.Length(); ++i) {
        const uint8_t c = uint8_t(name.Data()[i]);
        if (c <= 0x20 || (c >= 'A' && c <= 'Z') || c == 0x7F) return false;
    }
    if (HasLineBreakOrNul(value.Data(), value.Length())) return false;
    if (name.Data()[0] == ':') {
        if (state.regularSeen) return false;
    } else {
        state.regularSeen = true;
    }
    // These fields describe a single HTTP/1.1 connection and have no place in HTTP/2; "te" is let
    // through only with the value "trailers".
    if (SameText(name, "connection") || SameText(name, "keep-alive") || SameText(name, "proxy-connection") ||
        SameText(name, "transfer-encoding") || SameText(name, "upgrade"))
        return false;
    if (SameText(name, "te") && !(value.Length() == 8 && value.CompareNoCase("trailers") == 0)) return false;
    return true;
}

// The top bits of each representation's first byte select its form. *count stays 0 on failure, but
// fields already written and changes already made to the table remain.
bool VHpackDecodeBlock(VHpackTable& table, const uint8_t* block, int32_t length, VHpackField* fields,
                       int32_t capacity, int32_t* count) {
    *count = 0;
    if (length < 0 || (length > 0 && !block)) return false;
    VHpackBlockState state;
    int32_t produced = 0;
    int32_t pos = 0;
    while (pos < length) {
        const uint8_t first = block[pos];
        VString name, value;
        bool sensitive = false;
        if (first & 0x80) {
            uint32_t index = 0;
            if (!ReadInteger(block, length, &pos, 7, &index)) return false;
            // Index 0 names no entry. Indexes 1 to 61 are static, and 62 is entry 0 of the dynamic
            // table, so with three dynamic entries 64 is the last valid index.
            if (index == 0 || index > uint32_t(kStaticCount + table.Count())) return false;
            if (index <= uint32_t(kStaticCount)) {
                name = kHpackStaticTable[index - 1].name;
                value = kHpackStaticTable[index - 1].value;
            } else {
                const VHpackEntry* entry = table.Entry(int32_t(index) - kFirstDynamicIndex);
                name = entry->name;
                value = entry->value;
            }
        } else if ((first & 0xE0) == 0x20) {
            // Size updates are accepted only ahead of the first field of a block.
            if (produced > 0) return false;
            uint32_t size = 0;
            if (!ReadInteger(block, length, &pos, 5, &size)) return false;
            if (size > uint32_t(table.PendingMinimum())) return false;
            table.SetMaxSize(int32_t(size));
            continue;
        } else {
            const bool incremental = (first & 0xC0) == 0x40;
            // Marks a literal the sender wants never to be indexed, so that code passing the field
            // on can respect it. Only this form sets the flag.
            sensitive = (first & 0xF0) == 0x10;
            uint32_t index = 0;
            if (!ReadInteger(block, length, &pos, incremental ? 6 : 4, &index)) return false;
            if (index > uint32_t(kStaticCount + table.Count())) return false;
            int32_t used = 0;
            if (index == 0) {
                if (!VHpackDecodeString(block + pos, length - pos, &name, &used)) return false;
                pos += used;
            } else if (index <= uint32_t(kStaticCount)) {
                name = kHpackStaticTable[index - 1].name;
            } else {
                name = table.Entry(int32_t(index) - kFirstDynamicIndex)->name;
            }
            if (!VHpackDecodeString(block + pos, length - pos, &value, &used)) return false;
            pos += used;
            // Must happen before the next representation is read, because indexes later in the
            // same block already count this entry.
            if (incremental && !table.Add(name, value)) return false;
        }
        // Running out of capacity fails the whole block instead of returning a shortened list.
        if (!VHpackCheckField(name, value, state) || produced >= capacity) return false;
        fields[produced].name = static_cast<VString&&>(name);
        fields[produced].value = static_cast<VString&&>(value);
        fields[produced].sensitive = sensitive;
        ++produced;
    }
    *count = produced;
    return true;
}

VByteBuffer VHpackHuffmanEncode(const VString& text) {
    const int64_t bytes = (HuffmanBits(text) + 7) / 8;
    VByteBuffer out;
    if (bytes == 0 || bytes > 0x7FFFFFFF || !out.Allocate(uint32_t(bytes))) return out;
    uint8_t* data = out.MutableData();
    uint64_t pending = 0;  // bits not yet written, at the low end
    int bits = 0;
    int32_t n = 0;
    for (int32_t i = 0; i < text.Length(); ++i) {
        const VHpackCode& code = kHpackHuffmanCodes[uint8_t(text.Data()[i])];
        // At most 7 unwritten bits plus a 30-bit code matter at a time. Older bits stay above them
        // and are cut off by the cast to uint8_t.
        pending = (pending << code.length) | code.code;
        bits += code.length;
        while (bits >= 8) {
            bits -= 8;
            data[n++] = uint8_t(pending >> bits);
        }
    }
    // Fills the last byte with one bits, as the decoder expects. With 3 bits left they move up by
    // 5 and 0xFF >> 3 supplies five ones.
    if (bits > 0) data[n++] = uint8_t((pending << (8 - bits)) | (0xFFu >> bits));
    return out;
}

bool VHpackHuffmanDecode(const uint8_t* bytes, int32_t length, uint8_t* output, int32_t room,
                         int32_t* outLength) {
    *outLength = 0;
    if (length < 0 || (length > 0 && !bytes)) return false;
    const VHpackDecodeTable& table = DecodeTable();
    uint64_t window = 0;  // pending bits at the low end, the oldest highest
    int bits = 0;
    int32_t in = 0;
    int32_t out = 0;
    for (;;) {
        // A byte is added only while at most 56 bits are held, so the window never exceeds 64.
        // While input remains, at least 57 bits are ready, more than the longest code.
        while (bits <= 56 && in < length) {
            window = (window << 8) | bytes[in++];
            bits += 8;
        }
        bool matched = false;
        const int longest = bits < kMaxCodeLength ? bits : kMaxCodeLength;
        for (int len = kMinCodeLength; len <= longest; ++len) {
            const uint32_t top = uint32_t(window >> (bits - len)) & ((1u << len) - 1);
            // The subtraction wraps when top is below the first code, which the next line catches.
            // Otherwise index is the symbol's rank within its length, and offset turns it into a
            // place in symbols.
            const uint32_t index = top - table.first[len];
            if (top < table.first[len] || index >= table.count[len]) continue;
            if (out >= room) return false;
            output[out++] = table.symbols[table.offset[len] + index];
            bits -= len;
            matched = true;
            break;
        }
        if (matched) continue;
        if (bits >= kMaxCodeLength) return false;  // no code matches: the end-of-string code
        // The input is used up: what is left must be padding, at most 7 one bits.
        const uint64_t mask = bits == 0 ? 0 : (uint64_t(1) << bits) - 1;
        // Leftover bits must all be ones and shorter than a byte: 3 bits reading 111 pass, while
        // 110 or 8 bits fail. With no bits left the mask is 0 and the test passes.
        if (bits > 7 || (window & mask) != mask) return false;
        *outLength = out;
        return true;
    }
}

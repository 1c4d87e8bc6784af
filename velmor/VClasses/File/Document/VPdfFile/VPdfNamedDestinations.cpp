/*
 * Finds the object a destination name stands for, from the catalog's /Dests dictionary and the
 * name tree under /Names. Find turns a name or string into bytes and FindBytes looks these up:
 * early lookups descend the tree with Search, and the first one that gets no sure answer makes
 * Build read everything into a table. Build adds the dictionary, then walks the tree, reading
 * plain leaves straight from their bytes and other nodes as parsed objects. Entries hold offsets
 * into one shared key buffer and end up sorted by key, so later lookups are binary searches.
 */
#include "File/Document/VPdfFile/VPdfNamedDestinations.h"

#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfObject.h"
#include "File/Document/VPdfFile/VPdfXref.h"

#include <algorithm>
#include <cstring>

namespace {

// The bytes a name or string key stands for, held by hold when they had to be made; false for any
// other value.
bool KeyBytes(VPdfParser& parser, const VPdfObject& value, VByteBuffer& hold, const uint8_t** bytes,
              int32_t* length) {
    // A name's bytes are lent from value itself, so value must outlive their use; for a string it
    // is hold that must.
    if (value.IsName()) {
        *bytes = reinterpret_cast<const uint8_t*>(value.name.Data());
        *length = value.name.Length();
        return true;
    }
    if (value.IsString()) {
        hold = parser.GetStringBytes(value);
        *bytes = hold.Data();
        *length = int32_t(hold.Size());
        return true;
    }
    return false;
}

// Unsigned byte order, with a key that is a prefix of another sorting first: "ab" against "abc"
// agrees on 2 bytes and gives -1.
int Compare(const uint8_t* a, int32_t aLength, const uint8_t* b, int32_t bLength) {
    const int32_t common = std::min(aLength, bLength);
    const int c = common > 0 ? memcmp(a, b, size_t(common)) : 0;
    if (c != 0) return c;
    return aLength < bLength ? -1 : (aLength > bLength ? 1 : 0);
}

}  // namespace

bool VPdfNamedDestinations::Less(const Entry& a, const uint8_t* key, int32_t length) const {
    return Compare(keys_.Data() + a.keyOffset, a.keyLength, key, length) < 0;
}

// Null for a key that is neither name nor string. The local hold keeps a string's bytes alive
// until FindBytes returns.
const VPdfObject* VPdfNamedDestinations::Find(VPdfParser& parser, const VPdfObject& key) {
    VByteBuffer hold;
    const uint8_t* bytes = nullptr;
    int32_t length = 0;
    if (!KeyBytes(parser, key, hold, &bytes, &length)) return nullptr;
    return FindBytes(parser, bytes, length);
}

// Descends by /Limits without building the table. Only a matching pair sets sure, and its value is
// then final even if null; every other way out leaves sure false, so that the table decides.
const VPdfObject* VPdfNamedDestinations::Search(VPdfParser& parser, const uint8_t* key, int32_t length,
                                                bool* sure) {
    *sure = false;
    // PDF 1.1's dictionary wins over the tree: with one, the table answers.
    if (catalog_ == nullptr || !catalog_->IsDictionary() || catalog_->DictFind("Dests") != nullptr)
        return nullptr;
    const VPdfObject* names = parser.Resolve(catalog_->DictFind("Names"));
    if (names == nullptr || !names->IsDictionary()) return nullptr;
    // The nodes on the way are kept in the parser's cache: the next lookups pass the same inner
    // nodes (§7.9.6: a node's /Limits are its least and greatest keys, and the leaves' /Names are
    // in key order).
    const VPdfObject* node = parser.Resolve(names->DictFind("Dests"));
    // The order is that of the wanted key against the stored value: negative when the wanted key
    // sorts first. False when the value is no name or string.
    const auto compareTo = [&](const VPdfObject* value, VByteBuffer& hold, int* order) {
        const uint8_t* bytes = nullptr;
        int32_t size = 0;
        if (value == nullptr || !KeyBytes(parser, *value, hold, &bytes, &size)) return false;
        *order = Compare(key, length, bytes, size);
        return true;
    };
    // The depth bound also ends a chain of /Kids that leads back to itself.
    for (int32_t depth = 0; depth <= VPdfLimits::kMaxNameTreeDepth; ++depth) {
        if (node == nullptr || !node->IsDictionary()) return nullptr;
        if (const VPdfObject* pairs = parser.Resolve(node->DictFind("Names"));
            pairs != nullptr && pairs->IsArray()) {
            // Counts pairs, not items: 7 items give hi = 2, so items 0 to 5 are searched and the
            // unpaired last one is left out. An empty array gives hi = -1 and skips the loop.
            int32_t lo = 0, hi = pairs->itemCount / 2 - 1;
            while (lo <= hi) {
                const int32_t mid = lo + (hi - lo) / 2;
                VByteBuffer hold;
                int order = 0;
                if (!compareTo(parser.Resolve(pairs->Item(2 * mid)), hold, &order)) return nullptr;
                if (order < 0) {
                    hi = mid - 1;
                } else if (order > 0) {
                    lo = mid + 1;
                } else {
                    *sure = true;
                    const VPdfObject* value = pairs->Item(2 * mid + 1);
                    if (value->IsReference() && value->refNumber > 0)
                        return parser.GetObject(value->refNumber);
                    // A direct value is copied into found_, which the next direct hit overwrites,
                    // so the returned pointer holds only until then.
                    found_ = VPdfObject(*value);
                    return &found_;
                }
            }
            // Not a sure miss: in an array out of key order the halving can pass by a key that is
            // there.
            return nullptr;
        }
        const VPdfObject* kids = parser.Resolve(node->DictFind("Kids"));
        if (kids == nullptr || !kids->IsArray()) return nullptr;
        const VPdfObject* chosen = nullptr;
        int32_t lo = 0, hi = kids->itemCount - 1;
        while (lo <= hi && chosen == nullptr) {
            const int32_t mid = lo + (hi - lo) / 2;
            const VPdfObject* kid = parser.Resolve(kids->Item(mid));
            if (kid == nullptr || !kid->IsDictionary()) return nullptr;
            const VPdfObject* limits = parser.Resolve(kid->DictFind("Limits"));
            if (limits == nullptr || !limits->IsArray() || limits->itemCount != 2) return nullptr;
            VByteBuffer lowBytes, highBytes;
            int low = 0, high = 0;
            if (!compareTo(parser.Resolve(limits->Item(0)), lowBytes, &low) ||
                !compareTo(parser.Resolve(limits->Item(1)), highBytes, &high))
                return nullptr;
            // With kids limited to a..c, f..k and m..z, key g picks the middle one at once, both
            // limits being inclusive. Key d goes left of f..k, then right of a..c, and ends with
            // lo past hi and nothing chosen.
            if (low < 0) {
                hi = mid - 1;
            } else if (high > 0) {
                lo = mid + 1;
            } else {
                chosen = kid;
            }
        }
        if (chosen == nullptr) return nullptr;
        node = chosen;
    }
    return nullptr;
}

// The searches are counted whether they succeed or not, so a document with many lookups moves on
// to the table. A single unsure search builds it at once, after which the tree is no longer
// searched.
const VPdfObject* VPdfNamedDestinations::FindBytes(VPdfParser& parser, const uint8_t* bytes, int32_t length) {
    if (!built_ && searches_ < kSearchesBeforeTable) {
        ++searches_;
        bool sure = false;
        const VPdfObject* value = Search(parser, bytes, length, &sure);
        if (sure) return value;
    }
    if (!built_) Build(parser);
    const Entry* begin = entries_.begin();
    const Entry* end = entries_.end();
    const Entry* at =
        std::lower_bound(begin, end, 0, [&](const Entry& e, int) { return Less(e, bytes, length); });
    // lower_bound gives the first entry not below the key, which may be a greater one, hence the
    // test for equality. Among equal keys it is the one added first.
    if (at == end || Compare(keys_.Data() + at->keyOffset, at->keyLength, bytes, length) != 0) return nullptr;
    if (at->refNumber > 0) return parser.GetObject(at->refNumber);
    return at->copy >= 0 ? &copies_[at->copy] : at->value;
}

// Records a key with its value in one of three forms: an object number, a pointer or a copy. With
// outside set, a direct value is only pointed at and must outlive the table; otherwise it is
// copied, as it may lie in a caller's scratch object. False means no memory.
bool VPdfNamedDestinations::Add(const uint8_t* key, int32_t length, const VPdfObject* value, bool outside) {
    Entry entry;
    entry.keyOffset = keys_.Count();
    entry.keyLength = length;
    if (length > 0 && !keys_.Append(key, length)) return false;
    if (value == nullptr) {
        // An odd /Names array ends without a value: the name names nothing.
    } else if (value->IsReference() && value->refNumber > 0) {
        entry.refNumber = value->refNumber;
    } else if (outside) {
        entry.value = value;
    } else {
        VPdfObject copy(*value);
        entry.copy = copies_.Count();
        if (!copies_.AppendMove(copy)) return false;
    }
    return entries_.AppendMove(entry);
}

// Returns 1 when the leaf was read whole, 0 without memory, and kNotRead when WalkTree must parse
// the node. A security handler rules this out, since the strings in the file's bytes are then
// encrypted and would not be the keys.
int32_t VPdfNamedDestinations::ReadLeafDirect(VPdfParser& parser, const VPdfObject* node) {
    VPdfLexer lexer{};
    if (parser.securityHandler != nullptr || !VPdfDirectReadingOn() || !parser.LocateForOneUse(node, &lexer))
        return kNotRead;
    static constexpr VPdfScanKey kKeys[] = {{"Names", 5}, {"Kids", 4}};
    LeafReading reading{this, entries_.Count(), keys_.Count(), false};
    int32_t at[2];
    if (VPdfScanDictionary(lexer, 0, kKeys, 2, at, ReadLeafValue, &reading) && at[0] >= 0 && at[1] < 0)
        return 1;
    if (reading.memoryShort) return 0;
    // What was added from this node goes: the general reading takes it whole.
    entries_.Truncate(reading.entries);
    // copies_ needs no cut, because ReadLeafValue adds references only, and these are stored as
    // numbers.
    keys_.Truncate(reading.keys);
    return kNotRead;
}

// Called by the dictionary scan for a wanted key's value. False refuses the node, unless
// memoryShort says why.
bool VPdfNamedDestinations::ReadLeafValue(void* context, int32_t key, VPdfLexer& lexer) {
    auto& reading = *static_cast<LeafReading*>(context);
    // /Kids: an inner node, which the general reading walks.
    if (key != 0) return false;
    lexer.SkipWhitespace();
    if (lexer.Peek() != '[') return false;
    ++lexer.position;
    for (;;) {
        const uint8_t* name = nullptr;
        int32_t length = 0;
        const bool keyRead = VPdfPlainLiteralAt(lexer, &name, &length);
        const int32_t number = keyRead ? VPdfPlainReferenceAt(lexer) : 0;
        // For [(a) 5 0 R (b) 7 0 R] two pairs are added, then no key is read and the bracket ends
        // the array. With a direct array as a value, the number is 0 and no closing bracket
        // follows, so the node is refused.
        if (number == 0) {
            // The end; a key last in the array names nothing, as there. Any other value is the
            // general reading's.
            lexer.SkipWhitespace();
            if (lexer.Peek() != ']') return false;
            ++lexer.position;
            return true;
        }
        const VPdfObject value = VPdfObject::MakeReference(number, 0);
        if (!reading.table->Add(name, length, &value, false)) {
            reading.memoryShort = true;
            return false;
        }
    }
}

// False stops the whole walk, not just this branch: too deep, too many nodes, a node met twice, or
// no memory. Entries added before that stay in the table.
bool VPdfNamedDestinations::WalkTree(VPdfParser& parser, const VPdfObject* node, int32_t depth) {
    if (depth > VPdfLimits::kMaxNameTreeDepth || ++nodes_ > VPdfLimits::kMaxNameTreeNodes) return false;
    if (node != nullptr && node->IsReference()) {
        const int32_t number = node->refNumber;
        if (number > 0 && number <= VPdfLimits::kMaxObjectNumber) {
            const int32_t byte = number / 8;
            if (seen_.Count() <= byte && !seen_.Resize(byte + 1)) return false;
            // One bit for each object number: 21 is bit 5 of byte 2. A set bit means a loop or a
            // shared node.
            uint8_t& bits = seen_[byte];
            if ((bits >> (number % 8)) & 1) return false;
            bits = uint8_t(bits | (1 << (number % 8)));
        }
    }
    if (const int32_t read = ReadLeafDirect(parser, node); read != kNotRead) return read != 0;
    // Each node is read once, here: it is not kept in the cache, which would otherwise hold the
    // whole tree (thousands of nodes in a large manual) until the load ends.
    VPdfObject scratch;
    // node may now point into scratch, and its kids into kidsScratch, so both must live until the
    // recursion below returns.
    node = parser.ResolveForOneUse(node, scratch);
    if (node == nullptr || !node->IsDictionary()) return true;
    VPdfObject namesScratch;
    if (const VPdfObject* names = parser.ResolveForOneUse(node->DictFind("Names"), namesScratch);
        names != nullptr && names->IsArray()) {
        VPdfObject keyScratch;
        // An odd last key is skipped here, and a pair whose key is no name or string is passed
        // over without ending the walk.
        for (int32_t i = 0; i + 1 < names->itemCount; i += 2) {
            const VPdfObject* name = parser.ResolveForOneUse(names->Item(i), keyScratch);
            VByteBuffer hold;
            const uint8_t* bytes = nullptr;
            int32_t length = 0;
            if (name == nullptr || !KeyBytes(parser, *name, hold, &bytes, &length)) continue;
            if (!Add(bytes, length, names->Item(i + 1), false)) return false;
        }
    }
    VPdfObject kidsScratch;
    const VPdfObject* kids = parser.ResolveForOneUse(node->DictFind("Kids"), kidsScratch);
    if (kids == nullptr || !kids->IsArray()) return true;
    for (int32_t i = 0; i < kids->itemCount; ++i) {
        if (!WalkTree(parser, kids->Item(i), depth + 1)) return false;
    }
    return true;
}

// built_ is set before anything can fail, so a build cut short is not tried again and lookups use
// what was gathered.
void VPdfNamedDestinations::Build(VPdfParser& parser) {
    built_ = true;
    if (catalog_ == nullptr || !catalog_->IsDictionary()) return;
    // PDF 1.1's dictionary first, so that its entries win over the tree's for the same bytes.
    if (const VPdfObject* dests = parser.Resolve(catalog_->DictFind("Dests"));
        dests != nullptr && dests->IsDictionary()) {
        // These values stay in the resolved dictionary, so the entries point at them instead of
        // copying.
        for (int32_t i = 0; i < dests->entryCount; ++i) {
            const VString& key = dests->keys[i];
            if (!Add(reinterpret_cast<const uint8_t*>(key.Data()), key.Length(), &dests->values[i], true))
                break;
        }
    }
    if (const VPdfObject* names = parser.Resolve(catalog_->DictFind("Names"));
        names != nullptr && names->IsDictionary())
        (void)WalkTree(parser, names->DictFind("Dests"), 0);
    // Producers write the tree in key order (§7.9.6 asks for it): sorting is then skipped.
    const auto less = [this](const Entry& a, const Entry& b) {
        return Less(a, keys_.Data() + b.keyOffset, b.keyLength);
    };
    // Equal keys count as sorted, and the stable sort keeps them in the order added. FindBytes
    // relies on this to let the /Dests dictionary win.
    if (!std::is_sorted(entries_.begin(), entries_.end(), less))
        std::stable_sort(entries_.begin(), entries_.end(), less);
    seen_.Free();
}

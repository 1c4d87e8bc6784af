#include "File/Document/VPdfFile/VPdfNamedDestinations.h"

#include "File/Document/VPdfFile/VPdfObject.h"
#include "File/Document/VPdfFile/VPdfXref.h"

#include <algorithm>
#include <cstring>

namespace {

// The bytes a name or string key stands for; false for any other value.
bool KeyBytes(VPdfParser& parser, const VPdfObject& value, VString& out) {
    if (value.IsName()) {
        out = value.name;
        return true;
    }
    if (value.IsString()) {
        const VByteBuffer bytes = parser.GetStringBytes(value);
        out = VString(reinterpret_cast<const char*>(bytes.Data()), int32_t(bytes.Size()));
        return true;
    }
    return false;
}

int Compare(const VString& a, const VString& b) {
    const int32_t common = std::min(a.Length(), b.Length());
    const int c = common > 0 ? memcmp(a.Data(), b.Data(), size_t(common)) : 0;
    if (c != 0) return c;
    return a.Length() < b.Length() ? -1 : (a.Length() > b.Length() ? 1 : 0);
}

}  // namespace

const VPdfObject* VPdfNamedDestinations::Find(VPdfParser& parser, const VPdfObject& key) {
    VString bytes;
    if (!KeyBytes(parser, key, bytes)) return nullptr;
    if (!built_) Build(parser);
    const Entry* begin = entries_.begin();
    const Entry* end = entries_.end();
    const Entry* at = std::lower_bound(
        begin, end, bytes, [](const Entry& e, const VString& k) { return Compare(e.key, k) < 0; });
    return at != end && Compare(at->key, bytes) == 0 ? at->value : nullptr;
}

void VPdfNamedDestinations::Add(VString key, const VPdfObject* value) {
    Entry entry;
    entry.key = std::move(key);
    entry.value = value;
    (void)entries_.AppendMove(entry);
}

bool VPdfNamedDestinations::WalkTree(VPdfParser& parser, const VPdfObject* node, int32_t depth) {
    if (depth > VPdfLimits::kMaxNameTreeDepth || ++nodes_ > VPdfLimits::kMaxNameTreeNodes) return false;
    if (node != nullptr && node->IsReference()) {
        const int32_t number = node->refNumber;
        if (number > 0 && number <= VPdfLimits::kMaxObjectNumber) {
            const int32_t byte = number / 8;
            if (seen_.Count() <= byte && !seen_.Resize(byte + 1)) return false;
            uint8_t& bits = seen_[byte];
            if ((bits >> (number % 8)) & 1) return false;
            bits = uint8_t(bits | (1 << (number % 8)));
        }
    }
    node = parser.Resolve(node);
    if (node == nullptr || !node->IsDictionary()) return true;
    if (const VPdfObject* names = parser.Resolve(node->DictFind("Names"));
        names != nullptr && names->IsArray()) {
        VString key;
        for (int32_t i = 0; i + 1 < names->itemCount; i += 2) {
            const VPdfObject* name = parser.Resolve(names->Item(i));
            if (name != nullptr && KeyBytes(parser, *name, key)) Add(std::move(key), names->Item(i + 1));
        }
    }
    const VPdfObject* kids = parser.Resolve(node->DictFind("Kids"));
    if (kids == nullptr || !kids->IsArray()) return true;
    for (int32_t i = 0; i < kids->itemCount; ++i) {
        if (!WalkTree(parser, kids->Item(i), depth + 1)) return false;
    }
    return true;
}

void VPdfNamedDestinations::Build(VPdfParser& parser) {
    built_ = true;
    if (catalog_ == nullptr || !catalog_->IsDictionary()) return;
    // PDF 1.1's dictionary first, so that its entries win over the tree's for the same bytes.
    if (const VPdfObject* dests = parser.Resolve(catalog_->DictFind("Dests"));
        dests != nullptr && dests->IsDictionary()) {
        for (int32_t i = 0; i < dests->entryCount; ++i) Add(dests->keys[i], &dests->values[i]);
    }
    if (const VPdfObject* names = parser.Resolve(catalog_->DictFind("Names"));
        names != nullptr && names->IsDictionary())
        (void)WalkTree(parser, names->DictFind("Dests"), 0);
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return Compare(a.key, b.key) < 0; });
    seen_.Free();
}

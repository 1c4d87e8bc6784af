// JSON parser over arbitrary text: a failed parse must leave a null value owning nothing and give
// one of the declared error codes; a parsed tree must be walkable to its leaves, and parsing the
// same text twice must give the same verdict (the parser keeps no state between calls).
#include "Data/Serialize/VJson.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Visits every value; the counts must match what the accessors hand out.
void Walk(const VJsonValue* value, int depth) {
    if (depth > VJsonValue::kMaxDepth + 1) std::abort();
    switch (VJsonValue::Type(value)) {
    case VJsonValue::kString:
        if (VJsonValue::String(value) == nullptr) std::abort();
        if (std::strlen(VJsonValue::String(value)) > VJsonValue::StringLength(value)) std::abort();
        break;
    case VJsonValue::kArray:
        for (uint64_t i = 0; i < VJsonValue::ItemCount(value); ++i) {
            const VJsonValue* item = VJsonValue::Item(value, i);
            if (item == nullptr) std::abort();
            Walk(item, depth + 1);
        }
        break;
    case VJsonValue::kObject:
        for (uint64_t i = 0; i < VJsonValue::MemberCount(value); ++i) {
            const char* key = VJsonValue::KeyAt(value, i);
            if (key == nullptr || std::strlen(key) > VJsonValue::KeyLengthAt(value, i)) std::abort();
            const VJsonValue* member = VJsonValue::ValueAt(value, i);
            if (member == nullptr) std::abort();
            // Find returns the first member of that name, which holds a value too.
            if (std::strlen(key) == VJsonValue::KeyLengthAt(value, i) &&
                VJsonValue::Find(value, key) == nullptr) {
                std::abort();
            }
            Walk(member, depth + 1);
        }
        break;
    case VJsonValue::kNumber:
    case VJsonValue::kTrue:
    case VJsonValue::kFalse:
    case VJsonValue::kNull: break;
    default: std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 20)) return 0;
    // The parser reads a NUL-terminated text.
    const std::string text(reinterpret_cast<const char*>(data), size);
    VJsonDocument document;
    const int error = document.Parse(text.c_str());
    if (error < 0 || error > VJsonValue::kErrorOutOfMemory) std::abort();
    if (error != 0) {
        if (VJsonValue::Type(document.Root()) != VJsonValue::kNull || document.Root()->count != 0)
            std::abort();
    } else {
        Walk(document.Root(), 0);
    }
    VJsonDocument again;
    if (again.Parse(text.c_str()) != error) std::abort();
    if (error == 0) VJsonValue::WipeStrings(again.MutableRoot());
    // The one-field readers scan the text without building a tree.
    (void)VJsonGetBool(text.c_str(), "a", false);
    (void)VJsonGetInt64(text.c_str(), "a", 0);
    (void)VJsonGetString(text.c_str(), "a");
    return 0;
}

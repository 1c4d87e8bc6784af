/*
 * Growable byte storage for a stream node, whose destructor frees both of its buffers.
 */
#include "Net/Http/VHttp2StreamNode.h"

#include <cstring>

bool VHttp2Bytes::Append(const void* bytes, int32_t count) {
    if (count <= 0) return true;
    if (capacity - length < count) {
        // Doubling in 64 bits avoids overflow before the limit check: 3000 bytes into an empty
        // buffer reserve 4096.
        int64_t grown = capacity > 0 ? capacity : 1024;
        while (grown - length < count) grown *= 2;
        if (grown > 0x7FFFFFFF) return false;
        auto* block = static_cast<uint8_t*>(VRealloc(data, size_t(grown)));
        if (!block) return false;
        data = block;
        capacity = int32_t(grown);
    }
    std::memcpy(data + length, bytes, size_t(count));
    length += count;
    return true;
}

void VHttp2Bytes::Free() {
    VFree(data);
    // Cleared together with capacity, so a later Append allocates instead of writing into the
    // freed block.
    data = nullptr;
    length = 0;
    capacity = 0;
}

VHttp2StreamNode::~VHttp2StreamNode() {
    headerText.Free();
    received.Free();
}

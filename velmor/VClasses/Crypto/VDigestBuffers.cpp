// The byte-buffer forms of the digests, kept apart so the block-level code needs no allocator.
#include "Base/Buffer/VByteBuffer.h"
#include "Crypto/VMd5.h"
#include "Crypto/VSha256.h"
#include "Crypto/VSha512.h"

namespace {

template <typename HashFn> VByteBuffer HashInto(const VByteBuffer& in, uint32_t size, HashFn hash) {
    VByteBuffer out;
    out.InitZeroed(size);
    if (out.Size() != size) return VByteBuffer();
    hash(in.Data(), uint64_t(in.Size()), out.MutableData());
    return out;
}

}  // namespace

VByteBuffer VMd5::HashBuffer(const VByteBuffer& in) { return HashInto(in, 16, &VMd5::Hash); }
VByteBuffer VSha256::HashBuffer(const VByteBuffer& in) { return HashInto(in, 32, &VSha256::Hash); }
VByteBuffer VSha384::HashBuffer(const VByteBuffer& in) { return HashInto(in, 48, &VSha384::Hash); }
VByteBuffer VSha512::HashBuffer(const VByteBuffer& in) { return HashInto(in, 64, &VSha512::Hash); }

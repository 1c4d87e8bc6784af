// Host name lookups in both directions. A forward lookup gives a chain of address nodes that the
// caller frees with VAddrInfoNode::Delete.
#pragma once

#include "Async/VSocketAddress.h"
#include "Base/Memory/VMemory.h"

#include <cstdint>

struct VAddrInfoNode {
    VSocketAddress address;
    VAddrInfoNode* next = nullptr;

    // Frees node and every node after it; null is ignored.
    static void Delete(VAddrInfoNode* node);
    // Frees the nodes after node and ends the list there.
    static void FreeNext(VAddrInfoNode* node);

    VELMOR_HEAP_OPERATORS
};

// The addresses of host for stream sockets (family 4, 6 or 0 for both), in the system
// resolver's order, each with port; results of other families are skipped. Null when host is
// null, the lookup fails or has no result, or memory runs out.
[[nodiscard]] VAddrInfoNode* VGetAddrInfo(const char* host, uint16_t port, int32_t family);
// The name of an IPv4 or IPv6 address into buffer (at most size - 1 bytes, always terminated;
// empty on failure). With nameRequired an address without a name fails, without it the numeric
// text serves. True when the name is not empty.
[[nodiscard]] bool VGetNameInfo(const VSocketAddress& address, char* buffer, int32_t size, bool nameRequired);

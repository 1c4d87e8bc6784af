/*
 * Turns host names into chains of address nodes and addresses back into names, through the
 * platform resolver. A forward lookup hands the resolver a callback that appends one node per
 * reported address to a build record on the stack, and a failed lookup frees whatever was
 * gathered. Both directions need VNetInit to succeed first.
 */
#include "Async/VAddrInfo.h"

#include "Async/VNetInit.h"

#include <cstring>

namespace {

struct AddrInfoBuild {
    uint16_t port;
    VAddrInfoNode* head;
    VAddrInfoNode** tail;
};

bool AddrInfoAppend(uint8_t kind, const uint8_t* address, void* user) {
    auto* build = static_cast<AddrInfoBuild*>(user);
    auto* node = new VAddrInfoNode;
    if (!node) return false;
    node->address.kind = kind;
    node->address.port = build->port;
    // Any kind other than IPv4 is read as 16 bytes, so address must hold that many.
    std::memcpy(node->address.address, address, kind == VSocketAddress::kKindIpv4 ? 4 : 16);
    *build->tail = node;
    // Tail points at the link to fill next, first the head and then the last node's next, so the
    // order is kept and an empty list needs no special case.
    build->tail = &node->next;
    return true;
}

}  // namespace

void VAddrInfoNode::Delete(VAddrInfoNode* node) {
    while (node) {
        VAddrInfoNode* const next = node->next;
        delete node;
        node = next;
    }
}

void VAddrInfoNode::FreeNext(VAddrInfoNode* node) {
    if (!node) return;
    Delete(node->next);
    node->next = nullptr;
}

VAddrInfoNode* VGetAddrInfo(const char* host, uint16_t port, int32_t family) {
    if (!host || !VNetInit()) return nullptr;
    AddrInfoBuild build{port, nullptr, nullptr};
    build.tail = &build.head;
    if (!VSysResolveHost(host, family, &AddrInfoAppend, &build)) {
        VAddrInfoNode::Delete(build.head);
        return nullptr;
    }
    return build.head;
}

bool VGetNameInfo(const VSocketAddress& address, char* buffer, int32_t size, bool nameRequired) {
    if (!buffer || size <= 0) return false;
    // Done before the remaining checks, so an early return leaves an empty string.
    buffer[0] = '\0';
    if (address.kind != VSocketAddress::kKindIpv4 && address.kind != VSocketAddress::kKindIpv6) return false;
    if (!VNetInit()) return false;
    return VSysAddressName(address.kind, address.address, nameRequired, buffer, size);
}

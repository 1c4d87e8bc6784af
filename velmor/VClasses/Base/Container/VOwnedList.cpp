#include "Base/Container/VOwnedList.h"

bool VOwnedList::Append(void* payload, int32_t key, int32_t kind) {
    auto* node = static_cast<Node*>(VMalloc(sizeof(Node)));
    if (!node) return false;
    node->next = nullptr;
    node->payload = payload;
    node->key = key;
    node->kind = kind;
    if (tail_) tail_->next = node;
    else head_ = node;
    tail_ = node;
    ++count_;
    return true;
}

void VOwnedList::FreeAll() {
    Node* node = head_;
    // Detach first so that a payload destructor that looks at the list sees it empty.
    head_ = tail_ = nullptr;
    count_ = 0;
    while (node) {
        Node* next = node->next;
        if (node->payload) {
            if (node->kind == kVOwnVFree || node->kind == kVOwnVFreeRecord) VFree(node->payload);
            else if (node->kind == kVOwnObject) delete static_cast<VOwnedObject*>(node->payload);
        }
        VFree(node);
        node = next;
    }
}

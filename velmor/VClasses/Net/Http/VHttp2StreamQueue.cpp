/*
 * Links caller-owned nodes into a singly linked list through their own next field, neither
 * allocating nor freeing them.
 */
#include "Net/Http/VHttp2StreamQueue.h"

#include "Net/Http/VHttp2StreamNode.h"

void VHttp2StreamQueue::Append(VHttp2StreamNode* node) {
    node->next = nullptr;
    if (last) last->next = node;
    else first = node;
    last = node;
}

void VHttp2StreamQueue::Remove(VHttp2StreamNode* node) {
    VHttp2StreamNode* previous = nullptr;
    for (VHttp2StreamNode* at = first; at; previous = at, at = at->next) {
        if (at != node) continue;
        if (previous) previous->next = at->next;
        else first = at->next;
        // Removing the tail moves last back to its predecessor, or to null when the list empties.
        if (last == at) last = previous;
        at->next = nullptr;
        return;
    }
}

// A singly linked list whose nodes own their payloads; the thread registry is one. Not locked:
// one thread at a time (the registry guards its list with its own mutex).
#pragma once

#include "Base/Memory/VMemory.h"

#include <cstdint>

// How a node's payload is released when the list is emptied.
enum VOwnership : int32_t {
    kVOwnNothing = 0,      // left alone
    kVOwnVFree = 1,        // a VMalloc block, given back with VFree
    kVOwnObject = 2,       // a VOwnedObject, destroyed with delete
    kVOwnVFreeRecord = 3,  // a VMalloc block, given back with VFree
};

// Base of payloads of kind kVOwnObject: deleting through it runs the derived destructor and gives
// the memory back through VFree.
class VOwnedObject {
public:
    VELMOR_HEAP_OPERATORS
    virtual ~VOwnedObject() = default;
};

class VOwnedList {
public:
    struct Node {
        Node* next;     // following node, null at the tail
        void* payload;  // owned as kind says
        int32_t key;    // caller's key (the registry stores the thread id)
        int32_t kind;   // a VOwnership value; any other value leaves the payload alone
    };

    VOwnedList() = default;
    ~VOwnedList() { FreeAll(); }
    VOwnedList(const VOwnedList&) = delete;
    VOwnedList& operator=(const VOwnedList&) = delete;

    // A new node at the tail; false when the node cannot be allocated (the payload is then still
    // the caller's). A kVOwnObject payload must be passed as a VOwnedObject pointer.
    [[nodiscard]] bool Append(void* payload, int32_t key, int32_t kind);
    // Release every payload by its kind, free every node, leave the list empty.
    void FreeAll();
    void Clear() { FreeAll(); }

    Node* Head() const { return head_; }
    Node* Tail() const { return tail_; }
    int32_t Count() const { return count_; }
    bool IsEmpty() const { return !head_ && !tail_; }

private:
    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    int32_t count_ = 0;
};

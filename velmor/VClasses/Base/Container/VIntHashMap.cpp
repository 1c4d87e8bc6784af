#include "Base/Container/VIntHashMap.h"

#include "Base/Memory/VMemory.h"

namespace {

// Growth stops doubling at this bucket count.
constexpr uint32_t kGrowthLimit = 0x4000000;

VIntHashMap::Node** NewBuckets(uint32_t n) {
    return static_cast<VIntHashMap::Node**>(VCalloc(int32_t(n), sizeof(VIntHashMap::Node*)));
}

}  // namespace

VIntHashMap::~VIntHashMap() {
    FreeNodes();
    VFree(buckets_);
}

void VIntHashMap::FreeNodes() {
    for (uint32_t b = 0; b < bucketCount_; ++b) {
        Node* node = buckets_[b];
        while (node) {
            Node* next = node->next;
            VFree(node);
            node = next;
        }
        buckets_[b] = nullptr;
    }
    count_ = 0;
}

bool VIntHashMap::Init(uint32_t n) {
    if (n < 5) n = 5;
    if (n > kMaxBuckets) return false;
    FreeNodes();
    VFree(buckets_);
    bucketCount_ = 0;
    buckets_ = NewBuckets(n);
    if (!buckets_) return false;
    bucketCount_ = n;
    return true;
}

void VIntHashMap::Reinit(uint32_t n) {
    FreeNodes();
    VFree(buckets_);
    buckets_ = nullptr;
    bucketCount_ = 0;
    if (n == 0 || n > kMaxBuckets) return;
    buckets_ = NewBuckets(n);
    if (buckets_) bucketCount_ = n;
}

VIntHashMap::Node* VIntHashMap::Find(uint32_t key) const {
    if (bucketCount_ == 0) return nullptr;
    for (Node* node = buckets_[key % bucketCount_]; node; node = node->next) {
        if (node->key == key) return node;
    }
    return nullptr;
}

bool VIntHashMap::Insert(uint32_t key, VVariant cell) {
    if (bucketCount_ == 0 || Find(key)) return false;
    auto* node = static_cast<Node*>(VMalloc(sizeof(Node)));
    if (!node) return false;
    Node*& head = buckets_[key % bucketCount_];
    node->key = key;
    node->type = cell.type;
    node->payload = cell.payload;
    node->prev = nullptr;
    node->next = head;
    if (head) head->prev = node;
    head = node;
    ++count_;
    if (uint64_t(count_) * 100 >= uint64_t(bucketCount_) * 75 && bucketCount_ < kGrowthLimit) Grow();
    return true;
}

void VIntHashMap::Grow() {
    uint32_t grown = bucketCount_ * 2;
    if (grown > kMaxBuckets) grown = kMaxBuckets;
    Node** buckets = NewBuckets(grown);
    // Without memory the map keeps its size; chains just get longer.
    if (!buckets) return;
    for (uint32_t b = 0; b < bucketCount_; ++b) {
        Node* node = buckets_[b];
        while (node) {
            Node* next = node->next;
            Node*& head = buckets[node->key % grown];
            node->prev = nullptr;
            node->next = head;
            if (head) head->prev = node;
            head = node;
            node = next;
        }
    }
    VFree(buckets_);
    buckets_ = buckets;
    bucketCount_ = grown;
}

VVariant VIntHashMap::Replace(uint32_t key, VVariant cell) {
    if (Node* node = Find(key)) {
        const VVariant old{node->type, node->payload};
        node->type = cell.type;
        node->payload = cell.payload;
        return old;
    }
    (void)Insert(key, cell);
    return VVariant::None();
}

VVariant VIntHashMap::Get(uint32_t key) const {
    const Node* node = Find(key);
    return node ? VVariant{node->type, node->payload} : VVariant::None();
}

bool VIntHashMap::Remove(uint32_t key) {
    Node* node = Find(key);
    if (!node) return false;
    if (node->prev) node->prev->next = node->next;
    else buckets_[key % bucketCount_] = node->next;
    if (node->next) node->next->prev = node->prev;
    VFree(node);
    --count_;
    return true;
}

void VIntHashMap::Clear() { FreeNodes(); }

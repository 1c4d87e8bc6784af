// An allocator that fails on demand, for reaching the null-result paths of code under test.
// VScopedAllocFailure puts one in the calling thread's slot; it passes requests through to the
// allocator it replaced until its budget of successful allocations is spent, then answers null.
#pragma once

#include "Base/Memory/VMemory.h"

#include <atomic>
#include <cstdint>

namespace vtest {

class VFaultAllocator final : public VAllocator {
public:
    explicit VFaultAllocator(VAllocator* inner) : inner_(inner) {}
    // Allow this many more allocations (Alloc, Calloc, growing Realloc); -1 allows all.
    void SetBudget(int64_t successes) { budget_.store(successes); }
    int64_t Failures() const { return failures_.load(); }

    VAllocator* Destroy(uint32_t) override { return this; }
    void* Alloc(uint64_t size) override { return Take() ? inner_->Alloc(size) : nullptr; }
    void* Calloc(int32_t count, uint64_t size) override {
        return Take() ? inner_->Calloc(count, size) : nullptr;
    }
    void* Realloc(void* block, uint64_t size) override {
        if (block && size == 0) return inner_->Realloc(block, size);
        return Take() ? inner_->Realloc(block, size) : nullptr;
    }
    void Free(void* block) override { inner_->Free(block); }

private:
    bool Take() {
        int64_t left = budget_.load();
        while (left != -1) {
            if (left == 0) {
                failures_.fetch_add(1);
                return false;
            }
            if (budget_.compare_exchange_weak(left, left - 1)) return true;
        }
        return true;
    }

    VAllocator* inner_;
    std::atomic<int64_t> budget_{-1};
    std::atomic<int64_t> failures_{0};
};

// While alive, the calling thread's allocator slot fails after `successes` allocations.
class VScopedAllocFailure {
public:
    explicit VScopedAllocFailure(int64_t successes)
        : slot_(VGetThreadAllocator()), fault_(VRuntimeSlotAllocator(slot_)) {
        fault_.SetBudget(successes);
        previous_ = VRuntimeReplaceSlotAllocatorForTesting(slot_, &fault_);
    }
    ~VScopedAllocFailure() { VRuntimeReplaceSlotAllocatorForTesting(slot_, previous_); }
    VScopedAllocFailure(const VScopedAllocFailure&) = delete;
    VScopedAllocFailure& operator=(const VScopedAllocFailure&) = delete;
    int64_t Failures() const { return fault_.Failures(); }

private:
    uint32_t slot_;
    VFaultAllocator fault_;
    VAllocator* previous_ = nullptr;
};

// An allocator that refuses exactly one request, the one numbered `which` (0-based) on the calling
// thread, and passes every other through: memory that runs short for one large request while
// smaller ones still succeed. VScopedAllocFailure refuses every request after its budget instead,
// under which a failed append is never followed by a successful one.
class ScopedSingleAllocFailure final : public VAllocator {
public:
    explicit ScopedSingleAllocFailure(int64_t which)
        : slot_(VGetThreadAllocator()), inner_(VRuntimeSlotAllocator(slot_)), which_(which) {
        VRuntimeReplaceSlotAllocatorForTesting(slot_, this);
    }
    ~ScopedSingleAllocFailure() { VRuntimeReplaceSlotAllocatorForTesting(slot_, inner_); }
    ScopedSingleAllocFailure(const ScopedSingleAllocFailure&) = delete;
    ScopedSingleAllocFailure& operator=(const ScopedSingleAllocFailure&) = delete;
    bool Failed() const { return which_ >= 0 && count_ > which_; }

    VAllocator* Destroy(uint32_t) override { return this; }
    void* Alloc(uint64_t size) override { return Take() ? inner_->Alloc(size) : nullptr; }
    void* Calloc(int32_t count, uint64_t size) override {
        return Take() ? inner_->Calloc(count, size) : nullptr;
    }
    void* Realloc(void* block, uint64_t size) override {
        if (block && size == 0) return inner_->Realloc(block, size);
        return Take() ? inner_->Realloc(block, size) : nullptr;
    }
    void Free(void* block) override { inner_->Free(block); }

private:
    bool Take() { return count_++ != which_; }

    uint32_t slot_;
    VAllocator* inner_;
    int64_t which_;
    int64_t count_ = 0;
};

}  // namespace vtest

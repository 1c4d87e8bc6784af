// Leaf routines for secret data: overlap tests for output buffers, and comparison, zero test,
// ordering and selection whose running time depends only on the length. Masks built from secrets
// pass through VValueBarrier so the optimiser cannot turn them back into branches.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Base/Memory/VMemory.h"

// Address-only tests (not constant time).
// True when both ranges are non-empty, non-null and share at least one byte.
bool VRangesOverlap(const void* a, uint64_t lengthA, const void* b, uint64_t lengthB);
// True when a and b differ, both are non-null and closer than length: the same address (in-place
// work) is allowed, a shifted overlap is not.
bool VBuffersPartiallyOverlap(const void* a, const void* b, uint64_t length);

// Constant-time routines; booleans come back as one byte, 1 or 0.
// Length 0 gives 1 whatever the pointers; a negative length or a null pointer gives 0.
uint8_t VConstTimeEqual(const void* x, const void* y, int32_t length);
uint8_t VConstTimeEqualBytes(const void* x, const void* y, uint64_t length);
uint8_t VConstTimeIsZero(const void* x, int32_t length);
uint8_t VConstTimeIsZeroBytes(const void* x, uint64_t length);
// a < b as unsigned big-endian numbers of the same length; 0 for a length <= 0 or a null pointer.
uint8_t VConstTimeLessThan(const void* a, const void* b, int32_t length);
// out = flag ? a : b. Null output or length <= 0 does nothing; a null a or b zero-fills the output.
void VConstTimeSelect(uint8_t flag, const void* a, const void* b, void* out, int32_t length);

uint64_t VValueBarrier(uint64_t value);
uint32_t VValueBarrier32(uint32_t value);

// VSecureZero, the wipe for memory that held secrets, lives with the memory front so that Base
// can use it too.

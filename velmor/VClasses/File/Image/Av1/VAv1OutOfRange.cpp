/*
 * Keeps one process-wide tally that any thread can raise; relaxed ordering suffices because it
 * publishes no other data.
 */
#include "File/Image/Av1/VAv1OutOfRange.h"

#include <atomic>

namespace {

std::atomic<uint64_t> gAv1OutOfRange{0};

}  // namespace

void VAv1NoteOutOfRange() { gAv1OutOfRange.fetch_add(1, std::memory_order_relaxed); }

uint64_t VAv1OutOfRangeCountForTesting() { return gAv1OutOfRange.load(std::memory_order_relaxed); }

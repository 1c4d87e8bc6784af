// A count of the places where the AV1 decoder met a value outside the range a conforming stream
// keeps to and bounded it (transform saturation, segment ids clamped to the last active one, a
// coefficient's Golomb prefix cut at twenty bits).
// Other decoders handle such values differently, so the differential fuzz target accepts a
// differing frame only when this count moved during its decode.
#pragma once

#include <cstdint>

// Records one bounded out-of-range value (any thread).
void VAv1NoteOutOfRange();
// The number recorded since the process started.
[[nodiscard]] uint64_t VAv1OutOfRangeCountForTesting();

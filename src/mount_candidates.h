// Mount entries related to a path: at or above it, or below it.
#pragma once

#include <cstdint>

#include "byte_view.h"

namespace qel {

// entries packed back to back, entry j ending at ends[j] (count <= 4096).
// Writes the indices of related entries to out in increasing order; returns
// their number + 1, or 0 when the offsets are invalid.
uint32_t mount_candidates(ByteView entries, const uint32_t* ends, uint32_t count, ByteView path, uint32_t* out);

}  // namespace qel

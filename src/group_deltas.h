#pragma once

#include <cstdint>

#include "byte_view.h"

namespace qel {

// Compacts a valid UTF-8 event stream of 1 to 8,388,608 bytes in place and
// returns its new length.
uint32_t compact_deltas(uint8_t* buf, uint64_t len);

}  // namespace qel

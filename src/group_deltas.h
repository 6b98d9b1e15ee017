// In-place compaction of an agent event stream: streamed delta lines are
// removed and the long strings of agent_end message arrays emptied; every
// other byte keeps its order.
#pragma once

#include <cstdint>

#include "byte_view.h"

namespace qel {

// Lines of this length or more (line feed included) may be thinned.
inline constexpr uint64_t kDeltasLongLine = 1024;
// Strings inside a thinned messages array with bodies this long are emptied.
inline constexpr uint64_t kDeltasLongString = 256;

// Compacts a valid UTF-8 event stream of 1 to 8,388,608 bytes in place and
// returns its new length. Bytes from the result up to len are not written.
uint32_t compact_deltas(uint8_t* buf, uint64_t len);

namespace forms {
// The same compaction with byte-by-byte comparisons, line search and copies:
// the reference for the differential tests.
uint32_t compact_deltas_bytes(uint8_t* buf, uint64_t len);
}  // namespace forms

}  // namespace qel

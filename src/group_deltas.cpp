#include "group_deltas.h"

namespace qel {

// Not built yet: answers with the unchanged length.
uint32_t compact_deltas(uint8_t*, uint64_t len) { return static_cast<uint32_t>(len); }

}  // namespace qel

#pragma once

#include <cstdint>

#include "byte_view.h"

namespace qel {

// Completion index of a valid UTF-8 session log: the length of the whole
// text, copied to out only when it fits in out_cap bytes; 0 on failure.
int64_t completion_index(ByteView log, uint8_t* out, uint64_t out_cap);

}  // namespace qel

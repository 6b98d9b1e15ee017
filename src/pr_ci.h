#pragma once

#include <cstdint>

#include "byte_view.h"

namespace qel {

// CI summary of a commit written over the start of buf: its length, or 0 with
// buf left exactly as it was.
int64_t pr_ci_inplace(uint8_t* buf, uint64_t buf_len, ByteView sha);

}  // namespace qel

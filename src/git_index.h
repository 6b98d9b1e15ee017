// Whole-record prefix of a `git ls-files --stage -z` listing.
#pragma once

#include <cstdint>

#include "byte_view.h"

namespace qel {

// Byte length of the longest run of whole valid records at the start of the
// listing (listing.size >= 7).
uint32_t git_index_prefix(ByteView listing);

}  // namespace qel

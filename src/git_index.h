// Whole-record prefix of a `git ls-files --stage -z` listing.
#pragma once

#include <cstdint>

#include "byte_view.h"
#include "cpu.h"

namespace qel {

// Byte length of the longest run of whole valid records at the start of the
// listing (listing.size >= 7).
uint32_t git_index_prefix(ByteView listing);

// Each form, for the differential tests.
namespace forms {
uint32_t git_index_prefix_records(ByteView listing);  // record after record
#ifdef QEL_X86_AVX2
uint32_t git_index_prefix_avx2(ByteView listing);     // NULs found 64 bytes at a time
#endif
}  // namespace forms

}  // namespace qel

// End of the first top-level JSON object in a buffer: a brace counter that
// knows JSON strings and their escapes, and nothing else.
#pragma once

#include <cstdint>

#include "byte_view.h"
#include "cpu.h"

namespace qel {

// Offset of the closing brace that brings the depth back to zero, + 1; 0 when
// there is none, or a closing brace comes with nothing open.
uint32_t object_end(ByteView data);

// Each form of the scan, for the differential tests.
namespace forms {
uint64_t object_end_bytes(ByteView data);   // the byte rule, one byte at a time
uint64_t object_end_blocks(ByteView data);  // 64-byte blocks ruled out with find_byte
#ifdef QEL_X86_AVX2
uint64_t object_end_avx2(ByteView data);    // 64-byte blocks resolved as bit masks
#endif
}  // namespace forms

}  // namespace qel

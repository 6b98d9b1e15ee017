// JSON string bodies scanned 128 and 64 bytes per step, for the agent log modules
// whose bulk is long strings. Same result as scan_json_string, plus the
// stretch of the body that holds its bytes of 0x80 or more, so that a caller
// can leave the UTF-8 check to the stretches that need it.
#pragma once

#include <cstdint>

#include "byte_view.h"
#include "cpu.h"
#include "text_scan.h"

namespace qel {

struct BlockScan {
    StringScan scan;  // exactly what scan_json_string gives
    // On success, [high_from, high_to) lies within the body [start, scan.pos)
    // and holds every byte of 0x80 or more of it; the bytes before and after
    // it in the body are all below 0x80. Empty (both 0) for an ASCII body.
    // The body is valid UTF-8 exactly when that stretch is.
    uint64_t high_from;
    uint64_t high_to;
};

// scan_json_string(text, limit, start), with the stretch of high bytes.
BlockScan scan_string_blocks(ByteView text, uint64_t limit, uint64_t start);

namespace forms {
// scan_json_string itself, then a byte loop for the stretch: the plain form
// (its stretch runs from the first byte of 0x80 or more to the last).
BlockScan scan_string_blocks_plain(ByteView text, uint64_t limit, uint64_t start);
#ifdef QEL_X86_AVX2
// Steps of 128 and 64 bytes, then single bytes; runs only when cpu_has_avx2().
BlockScan scan_string_blocks_avx2(const uint8_t* text, uint64_t limit, uint64_t start);
// Steps of 64 bytes that pass the escapes other than \u inside the block,
// then single bytes; for bodies with many escapes. Runs only when cpu_has_avx2().
BlockScan scan_string_blocks_escapes_avx2(const uint8_t* text, uint64_t limit, uint64_t start);
#endif
}  // namespace forms

}  // namespace qel

// JSON string bodies scanned up to 128 bytes a step, for the agent log modules
// whose bulk is long strings. Same result as scan_json_string, plus either
// the stretch of the body that holds its bytes of 0x80 or more (so that a
// caller can leave the UTF-8 check to the stretches that need it) or the
// UTF-8 verdict on the body itself, found in the same pass.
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

struct CheckedScan {
    StringScan scan;  // exactly what scan_json_string gives
    // Unless the scan is invalid: whether the body [start, scan.pos) is valid
    // UTF-8, as validate_utf8 says. False for an invalid scan.
    bool utf8;
};

// scan_json_string(text, limit, start) and the UTF-8 check of the body it
// finds, in one pass over the bytes.
CheckedScan scan_string_checked(ByteView text, uint64_t limit, uint64_t start);

namespace forms {
// scan_json_string itself, then a byte loop for the stretch: the plain form
// (its stretch runs from the first byte of 0x80 or more to the last).
BlockScan scan_string_blocks_plain(ByteView text, uint64_t limit, uint64_t start);
// scan_json_string, then validate_utf8 of the body: the plain form.
CheckedScan scan_string_checked_plain(ByteView text, uint64_t limit, uint64_t start);
#ifdef QEL_X86_AVX2
// Steps of 128 and 64 bytes, then single bytes; runs only when cpu_has_avx2().
BlockScan scan_string_blocks_avx2(const uint8_t* text, uint64_t limit, uint64_t start);
// Blocks of 128 bytes, each checked for UTF-8 by table lookups as it is
// scanned, the escapes other than \u passed inside the block; the last block
// before the limit is copied into a zeroed one. Runs only when cpu_has_avx2().
CheckedScan scan_string_checked_avx2(const uint8_t* text, uint64_t limit, uint64_t start);
#endif
}  // namespace forms

}  // namespace qel

// In-place compaction of an agent event stream: streamed delta lines are
// removed and the long strings of agent_end message arrays emptied; every
// other byte keeps its order.
#pragma once

#include <cstdint>

#include "byte_view.h"
#include "cpu.h"

namespace qel {

// Lines of this length or more (line feed included) may be thinned.
inline constexpr uint64_t kDeltasLongLine = 1024;
// Strings inside a thinned messages array with bodies this long are emptied.
inline constexpr uint64_t kDeltasLongString = 256;

// Compacts a valid UTF-8 event stream of 1 to 8,388,608 bytes in place and
// returns its new length. Bytes from the result up to len are not written.
uint32_t compact_deltas(uint8_t* buf, uint64_t len);

// Each form of the compaction, for the differential tests; compact_deltas
// runs the AVX2 form where the processor has it, the word form otherwise.
namespace forms {
// Fixed strings compared as 8-byte words, lines found with find_byte, runs of
// retained lines moved with one memmove each.
uint32_t compact_deltas_words(uint8_t* buf, uint64_t len);
#ifdef QEL_X86_AVX2
// Each line's end found in a 192-byte window from its start, its fixed bytes
// compared 32 at a time, its delta string's quotes, backslashes and control
// bytes found 64 at a time; the last lines of the buffer as in the word form.
uint32_t compact_deltas_avx2(uint8_t* buf, uint64_t len);
#endif
// Byte-by-byte comparisons, line search and copies: the reference.
uint32_t compact_deltas_bytes(uint8_t* buf, uint64_t len);
}  // namespace forms

}  // namespace qel

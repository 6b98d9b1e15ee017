// Patch completeness: whether a unified-diff patch, read as an edit script,
// turns a file's old text into its new text byte for byte, with every hunk
// as long as its header says and the expected numbers of added and removed
// lines. One pass over each input, no allocation.
#pragma once

#include <cstdint>
#include <optional>

#include "byte_view.h"
#include "cpu.h"

namespace qel {

// A run of one or more ASCII digits at text[pos], read as an unsigned 64-bit
// value that saturates at 2^64 - 1 (leading zeros allowed). On success pos is
// moved past the digits; with no digit there, nothing is read.
std::optional<uint64_t> read_hunk_number(ByteView text, uint64_t& pos);

struct HunkHeader {
    uint64_t old_start = 0;
    uint64_t old_count = 1;  // a missing count means 1
    uint64_t new_start = 0;
    uint64_t new_count = 1;
};

// "@@ -A[,B] +C[,D] @@", then nothing or a space and section text free of
// U+000D, U+2028 and U+2029. The line is valid UTF-8 and holds no line feed.
std::optional<HunkHeader> read_hunk_header(ByteView line);

// The exact line "\ No newline at end of file".
bool is_no_newline_marker(ByteView line);

// 1 when the patch (valid UTF-8, like both texts) turns old_text into new_text
// exactly with the expected counts; 0 otherwise.
int32_t complete_patch(ByteView patch, ByteView old_text, ByteView new_text, double expected_additions,
                       double expected_deletions, double expected_changes);

namespace forms {
// Length of the first `lines` lines of text, line feeds included, or nothing
// when text holds fewer line feeds. The plain form searches line feed by line
// feed; the counting forms count whole blocks first.
std::optional<uint64_t> lines_prefix_search(ByteView text, uint64_t lines);
std::optional<uint64_t> lines_prefix_words(ByteView text, uint64_t lines);
#ifdef QEL_X86_AVX2
std::optional<uint64_t> lines_prefix_avx2(ByteView text, uint64_t lines);
#endif
}  // namespace forms

// The dispatching form of the above.
std::optional<uint64_t> lines_prefix(ByteView text, uint64_t lines);

}  // namespace qel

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

struct PatchCounts {
    uint64_t additions = 0;
    uint64_t deletions = 0;
};

// The walk of the patch over both texts: the numbers of + and - lines when
// the patch is complete and exact, nothing otherwise. The forms give the same
// answers: the plain one searches line by line; the AVX2 one also takes most
// change lines in one fused pass (line end and comparison together).
namespace forms {
std::optional<PatchCounts> walk_patch_plain(ByteView patch, ByteView old_text, ByteView new_text);
std::optional<PatchCounts> walk_patch_words(ByteView patch, ByteView old_text, ByteView new_text);
#ifdef QEL_X86_AVX2
std::optional<PatchCounts> walk_patch_avx2(ByteView patch, ByteView old_text, ByteView new_text);
#endif
}  // namespace forms
std::optional<PatchCounts> walk_patch(ByteView patch, ByteView old_text, ByteView new_text);

// 1 when the patch (valid UTF-8, like both texts) turns old_text into new_text
// exactly with the expected counts; 0 otherwise.
int32_t complete_patch(ByteView patch, ByteView old_text, ByteView new_text, double expected_additions,
                       double expected_deletions, double expected_changes);

// The unchanged lines before a hunk: when the first `lines` lines of a (line
// feeds included) are n bytes and b begins with the same n bytes, n; nothing
// otherwise. The plain form finds line feed after line feed and then compares
// one block; the faster forms count line feeds a block at a time, and the
// AVX2 form compares the two texts in the same pass.
namespace forms {
std::optional<uint64_t> same_lines_search(ByteView a, ByteView b, uint64_t lines);
std::optional<uint64_t> same_lines_words(ByteView a, ByteView b, uint64_t lines);
#ifdef QEL_X86_AVX2
std::optional<uint64_t> same_lines_avx2(ByteView a, ByteView b, uint64_t lines);
#endif
}  // namespace forms

std::optional<uint64_t> same_lines(ByteView a, ByteView b, uint64_t lines);

}  // namespace qel

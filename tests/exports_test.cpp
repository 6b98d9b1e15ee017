// The boundary of the ten exports: refusals in their order, touching nothing.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "guarded.h"
#include "qel.h"

namespace {

using qel::test::Guard;
using qel::test::GuardedBuffer;

// Calls the exports with arguments they must turn down and checks both the refusal value and that
// caller memory stays as it was. Output words are filled with a sentinel before the calls and
// compared after them, so a write made ahead of a refusal shows up at the end of a test. Several
// calls pass a length larger than the real buffer, which is sound only while the export refuses
// before it reads.
const uint8_t kText[] = "[{\"a\":1}]";
constexpr uint32_t kSentinel = 0xA5A5A5A5;

TEST(Exports, NullPointersAreRefusedWhateverTheLengths) {
    std::array<uint32_t, 8> out;
    out.fill(kSentinel);
    uint8_t buf[16] = {};
    // A null pointer is refused at length 0 too, not taken as an empty input. At 100 the length
    // also overstates kText, which holds 10 bytes with its NUL, so the null output must be noticed
    // before the text is read.
    for (uint32_t len : {0u, 1u, 100u}) {
        EXPECT_EQ(qel_head_object_end_v1(nullptr, len), 0u);
        EXPECT_EQ(qel_head_topic_journal_spans_v1(nullptr, len, out.data(), 8), 0u);
        EXPECT_EQ(qel_head_topic_journal_spans_v1(kText, len, nullptr, 8), 0u);
        // Compaction reports the length to keep, so its refusal is the full len, meaning nothing
        // was removed, where the other exports return 0.
        EXPECT_EQ(qel_group_compact_deltas_v1(nullptr, len), len);
        EXPECT_EQ(qel_head_dm_boundary_v1(nullptr, len, kText, 1, 0, out.data()), 0);
        EXPECT_EQ(qel_head_dm_boundary_v1(kText, 9, nullptr, len, 0, out.data()), 0);
        EXPECT_EQ(qel_head_dm_boundary_v1(kText, 9, kText, len, 0, nullptr), 0);
        EXPECT_EQ(qel_head_dm_metadata_v1(nullptr, len, kText, 1, 0, out.data()), 0);
        EXPECT_EQ(qel_head_dm_metadata_v1(kText, 9, nullptr, len, 0, out.data()), 0);
        EXPECT_EQ(qel_head_dm_metadata_v1(kText, 9, kText, len, 0, nullptr), 0);
        EXPECT_EQ(qel_head_pr_ci_inplace_v1(nullptr, len, kText, 1), 0);
        EXPECT_EQ(qel_head_git_index_prefix_v1(nullptr, len), 0u);
        const uint32_t ends[1] = {0};
        EXPECT_EQ(qel_worker_mount_candidates_v1(nullptr, len, ends, 0, kText, 1, out.data()), 0u);
        EXPECT_EQ(qel_worker_mount_candidates_v1(kText, 0, nullptr, 0, kText, 1, out.data()), 0u);
        EXPECT_EQ(qel_worker_mount_candidates_v1(kText, 0, ends, 0, nullptr, len, out.data()), 0u);
        EXPECT_EQ(qel_worker_mount_candidates_v1(kText, 0, ends, 0, kText, 1, nullptr), 0u);
    }
    // Length 0 is left out for these pointers, so this test says nothing about null paired with an
    // empty length here.
    for (uint32_t len : {1u, 100u}) {
        EXPECT_EQ(qel_head_completion_index_v1(nullptr, len, buf, sizeof buf), 0);
        EXPECT_EQ(qel_head_completion_index_v1(kText, 1, nullptr, len), 0);
        EXPECT_EQ(qel_head_pr_ci_inplace_v1(buf, sizeof buf, nullptr, len), 0);
        EXPECT_EQ(qel_head_pr_complete_patch_v1(nullptr, len, kText, 1, kText, 1, 0, 0, 0), 0);
        EXPECT_EQ(qel_head_pr_complete_patch_v1(kText, 1, nullptr, len, kText, 1, 0, 0, 0), 0);
        EXPECT_EQ(qel_head_pr_complete_patch_v1(kText, 1, kText, 1, nullptr, len, 0, 0, 0), 0);
    }
    for (uint32_t w : out) EXPECT_EQ(w, kSentinel);
    for (uint8_t b : buf) EXPECT_EQ(b, 0);
}

TEST(Exports, LimitsAndModes) {
    std::vector<uint32_t> out(8, kSentinel);
    // Refused before any byte is read: a one-byte buffer stands for the long ones.
    GuardedBuffer one("x", Guard::after);
    EXPECT_EQ(qel_head_topic_journal_spans_v1(one.data(), 0x1000001, out.data(), 8), 0u);
    // The capacity argument alone causes this refusal: out really has room for 8 words, but 5 is
    // passed.
    EXPECT_EQ(qel_head_topic_journal_spans_v1(one.data(), 1, out.data(), 5), 0u);
    EXPECT_EQ(qel_head_topic_journal_spans_v1(one.data(), 1, out.data(), 0), 0u);
    // One byte over 8 MiB comes back unchanged as the length to keep.
    EXPECT_EQ(qel_group_compact_deltas_v1(one.data(), 0x800001), 0x800001u);
    EXPECT_EQ(qel_group_compact_deltas_v1(one.data(), 0), 0u);
    EXPECT_EQ(one.data()[0], 'x');
    // Six bytes cannot hold even a mode and its space, such as "100644 ", which takes seven.
    EXPECT_EQ(qel_head_git_index_prefix_v1(one.data(), 6), 0u);
    const uint32_t ends[1] = {1};
    // ends has one element, so the count of 4097 must be refused before the array is walked.
    EXPECT_EQ(qel_worker_mount_candidates_v1(one.data(), 1, ends, 4097, one.data(), 1, out.data()), 0u);
    for (int32_t mode : {-1, 5, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(qel_head_dm_boundary_v1(kText, 9, kText, 9, mode, out.data()), 0);
    }
    // This mode is unsigned, so 0x80000000 and UINT32_MAX catch a check that treats it as signed
    // and sees negative numbers.
    for (uint32_t mode : {3u, 0x80000000u, UINT32_MAX}) {
        EXPECT_EQ(qel_head_dm_metadata_v1(kText, 9, kText, 9, mode, out.data()), 0);
    }
    // data_len 0 and a first byte other than '['.
    EXPECT_EQ(qel_head_dm_boundary_v1(kText, 0, kText, 9, 0, out.data()), 0);
    EXPECT_EQ(qel_head_dm_metadata_v1(kText, 0, kText, 9, 0, out.data()), 0);
    // Skipping one byte leaves 8 bytes that start with '{'.
    EXPECT_EQ(qel_head_dm_boundary_v1(kText + 1, 8, kText, 9, 0, out.data()), 0);
    EXPECT_EQ(qel_head_dm_metadata_v1(kText + 1, 8, kText, 9, 0, out.data()), 0);
    for (uint32_t w : out) EXPECT_EQ(w, kSentinel);
}

TEST(Exports, InvalidUtf8IsRefusedWhereTheFunctionValidates) {
    // 0xC0 0xAF is an overlong form of '/', which UTF-8 forbids; the bytes around it are plain
    // ASCII.
    uint8_t bad[] = {'{', 0xC0, 0xAF, '}', '\n'};
    EXPECT_EQ(qel_group_compact_deltas_v1(bad, sizeof bad), sizeof bad);
    EXPECT_EQ(bad[1], 0xC0);
    uint8_t out[64];
    // A nonzero fill reveals even a write of zeros.
    std::memset(out, 0x5A, sizeof out);
    EXPECT_EQ(qel_head_completion_index_v1(bad, sizeof bad, out, sizeof out), 0);
    for (uint8_t b : out) EXPECT_EQ(b, 0x5A);
    const uint8_t ok[] = "x";
    // The bad bytes take each of the three text positions in turn, with valid UTF-8 in the other
    // two.
    EXPECT_EQ(qel_head_pr_complete_patch_v1(bad, sizeof bad, ok, 1, ok, 1, 0, 0, 0), 0);
    EXPECT_EQ(qel_head_pr_complete_patch_v1(ok, 1, bad, sizeof bad, ok, 1, 0, 0, 0), 0);
    EXPECT_EQ(qel_head_pr_complete_patch_v1(ok, 1, ok, 1, bad, sizeof bad, 0, 0, 0), 0);
}

}  // namespace

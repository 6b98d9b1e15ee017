// Staged-index listing prefix and mount candidates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <random>

#include "git_index.h"
#include "guarded.h"
#include "qel.h"

namespace {

using qel::test::Guard;
using qel::test::GuardedBuffer;

// Copies the listing up against inaccessible memory on the side g names, so that a read beyond
// that end faults instead of passing unnoticed.
uint32_t prefix(const std::string& s, Guard g = Guard::after) {
    GuardedBuffer b(s, g);
    return qel_head_git_index_prefix_v1(b.data(), static_cast<uint32_t>(b.size()));
}

// The closing NUL is appended as a separate char because a string built from a literal stops at
// its first NUL. The record is 61 bytes: 7 of mode and space, 40 of id, 3 of space, stage and tab,
// 10 of path, and the NUL.
const std::string kRecord = std::string("100644 e69de29bb2d1d6434b8b29ae775ad8c2e48c5391 0\tsrc/main.c") + '\0';

TEST(GitIndexPrefix, WholeRecords) {
    const std::string tiny = std::string("100755 a 3\t") + '\0';  // one-digit id, empty path: 12 bytes
    ASSERT_EQ(tiny.size(), 12u);
    // Only the NUL ends a path, so the tab, spaces and line feed inside this one belong to the
    // record.
    const std::string odd = std::string("120000 0123456789abcdef0 2\tpath with\ttab, space\nand line feed") + '\0';
    struct Case {
        std::string listing;
        // Byte length of the unbroken run of whole records at the front; the first malformed or
        // cut record ends it.
        uint64_t want;
    };
    // Most bad tails follow a good record, which shows that the answer keeps what came before
    // them: 61 good bytes and 30 bytes of a second record give 61, not 91 and not 0.
    const Case cases[] = {
        {kRecord, kRecord.size()},
        {kRecord + kRecord.substr(0, 30), kRecord.size()},
        {kRecord + kRecord, 2 * kRecord.size()},
        {tiny, 12},
        {tiny + tiny.substr(0, 11), 12},                  // second record without its NUL
        {odd + kRecord, odd.size() + kRecord.size()},
        {kRecord + "100644 E69de 0\tx" + '\0', kRecord.size()},  // uppercase hex
        {kRecord + "100644 e69de 4\tx" + '\0', kRecord.size()},  // stage 4
        {kRecord + "100644 e69de 0 x" + '\0', kRecord.size()},   // space instead of tab
        {kRecord + "100664 e69de 0\tx" + '\0', kRecord.size()},  // mode not listed
        {kRecord + "160000 e69de 0\tsub" + '\0', kRecord.size()},  // submodule mode stops
        {kRecord + "100644  0\tx" + '\0', kRecord.size()},       // empty id
        {kRecord + "100644 e69de 0\t", kRecord.size()},          // nothing after the tab
        {kRecord + "100644 e69de 0", kRecord.size()},            // cut before the tab
        {kRecord + "100644 e6g9 0\tx" + '\0', kRecord.size()},   // non-hex before the space
        {std::string("100644 abc"), 0},
        {kRecord + "12345", kRecord.size()},  // a remainder of 6 bytes or fewer is not examined
    };
    for (const Case& c : cases) {
        for (Guard g : {Guard::after, Guard::before}) EXPECT_EQ(prefix(c.listing, g), c.want) << c.listing;
    }
}

TEST(GitIndexPrefix, ShortAndNull) {
    // Fewer than 7 bytes: 0 without reading them, even at an inaccessible address.
    GuardedBuffer empty("", Guard::after);
    EXPECT_EQ(qel_head_git_index_prefix_v1(empty.data(), 6), 0u);
    // A null pointer gives 0 even when the length claims enough bytes to examine.
    EXPECT_EQ(qel_head_git_index_prefix_v1(nullptr, 100), 0u);
    // Seven bytes are just enough to be examined, but no id follows the mode, so no record is
    // complete.
    EXPECT_EQ(prefix("100644 "), 0u);
}

// Listings of random valid records (ids and paths of every length, some longer
// than a 64-byte window), with one byte changed or the listing cut short.
TEST(GitIndexPrefix, EveryFormAgreesWithTheRecordWalk) {
    // The fixed seed makes a failing round number reproducible.
    std::mt19937_64 rng(9);
    const char* const modes[] = {"100644 ", "100755 ", "120000 "};
    // Bytes that matter to the record format: separators, the NUL, stage digits, and hex digits
    // next to the near misses g and A.
    const std::string noise = std::string("0 \t\n3a9fgA4") + std::string(1, 0);
    for (int round = 0; round < 3000; ++round) {
        std::string l;
        const int records = 1 + static_cast<int>(rng() % 12);
        for (int r = 0; r < records; ++r) {
            l += modes[rng() % 3];
            // One id in four runs up to 90 digits, the others up to 41, so the later fields shift
            // across window edges.
            const uint64_t id = 1 + (rng() % 4 == 0 ? rng() % 90 : rng() % 41);
            for (uint64_t k = 0; k < id; ++k) l += "0123456789abcdef"[rng() % 16];
            l += ' ';
            l += static_cast<char>('0' + rng() % 4);
            l += '\t';
            const uint64_t path = rng() % 4 == 0 ? rng() % 100 : rng() % 20;
            for (uint64_t k = 0; k < path; ++k) l += "ab/ \t.\n"[rng() % 7];
            l += '\0';
        }
        // Every third round keeps its bytes unchanged. In the others the noise byte may equal the
        // one it replaces, so a listing can stay valid there too.
        if (round % 3 != 2) l[rng() % l.size()] = noise[rng() % noise.size()];
        if (round % 4 == 1) l.resize(rng() % (l.size() + 1));
        if (l.size() < 7) continue;
        for (Guard g : {Guard::after, Guard::before}) {
            GuardedBuffer b(l, g);
            const qel::ByteView v(b.data(), b.size());
            // The record walk is the reference that the other forms are compared with.
            const uint32_t want = qel::forms::git_index_prefix_records(v);
#ifdef QEL_X86_AVX2
            // A build with AVX2 code can still run on a processor without it, where calling this
            // form would be an illegal instruction.
            if (qel::cpu_has_avx2()) {
                EXPECT_EQ(qel::forms::git_index_prefix_avx2(v), want) << "round " << round;
            }
#endif
            EXPECT_EQ(qel_head_git_index_prefix_v1(b.data(), static_cast<uint32_t>(b.size())), want);
        }
    }
}

// Entries packed end to end without separators. ends[k] is the offset just past entry k, and the
// entry starts at the previous end, or at 0 for the first. "/a", "", "/b/c" give 2, 2, 6: an empty
// entry repeats the end before it.
struct Table {
    std::string packed;
    std::vector<uint32_t> ends;
    explicit Table(const std::vector<std::string>& entries) {
        for (const auto& e : entries) {
            packed += e;
            ends.push_back(static_cast<uint32_t>(packed.size()));
        }
    }
};

// Returns the indices written and stores the raw return value in *result. A refusal and an answer
// without candidates both give an empty vector, so callers must look at *result to tell them
// apart.
std::vector<uint32_t> candidates(const std::vector<std::string>& entries, const std::string& path, uint32_t* result) {
    Table t(entries);
    GuardedBuffer e(t.packed, Guard::after);
    GuardedBuffer ends(t.ends.data(), t.ends.size() * 4, Guard::after);
    GuardedBuffer p(path, Guard::before);
    std::vector<uint32_t> words(entries.size() + 1, 0xEEEEEEEE);
    // Room for exactly one index per entry, so writing more faults. The spare element in words
    // keeps its data pointer valid when there are no entries.
    GuardedBuffer out(words.data(), entries.size() * 4, Guard::after);
    *result = qel_worker_mount_candidates_v1(e.data(), static_cast<uint32_t>(e.size()), ends.as<uint32_t>(),
                                             static_cast<uint32_t>(entries.size()), p.data(),
                                             static_cast<uint32_t>(p.size()), out.as<uint32_t>());
    // The call returns the candidate count plus one, which leaves 0 free to mean refusal.
    const uint32_t n = *result ? *result - 1 : 0;
    return std::vector<uint32_t>(out.as<uint32_t>(), out.as<uint32_t>() + n);
}

// An entry is related when it equals the path or one lies above the other at a slash. For
// "/home/user", the entry "/home" is above and "/home/user/work" below, while "/homework" merely
// shares leading letters.
TEST(MountCandidates, Relations) {
    using V = std::vector<uint32_t>;
    struct Case {
        std::vector<std::string> entries;
        std::string path;
        V want;
    };
    const Case cases[] = {
        {{"/", "/home", "/home/user/work", "/homework", "/var"}, "/home/user", {0, 1, 2}},
        {{"/a", "", "/b/c", "x", "/"}, "/", {0, 1, 2, 3, 4}},        // path "/" relates everything
        {{"", "/a", "a"}, "/x/y", {0}},                             // the empty entry is above "/x/y"
        {{"", "/a", "a"}, "", {0, 1}},                              // empty path: equal, and above "/a"
        {{"/a/"}, "/a/b", {}},                                      // a trailing slash is an ordinary byte
        {{"/a/b"}, "/a/", {}},
        {{"/a"}, "/a/b", {0}},
        {{"/a/b/c"}, "/a", {0}},                                    // below the path
        {{"/a/b"}, "/a/b", {0}},
        {{std::string("/a\0b", 4)}, std::string("/a\0b", 4), {0}},  // NUL bytes are ordinary
        {{std::string("/a\0", 3)}, "/a", {}},
    };
    for (const Case& c : cases) {
        uint32_t r = 0;
        EXPECT_EQ(candidates(c.entries, c.path, &r), c.want) << c.path;
        EXPECT_EQ(r, c.want.size() + 1) << c.path;
    }
}

TEST(MountCandidates, OffsetTable) {
    const std::string entries = "/a/b";
    std::vector<uint32_t> out(8, 0);
    const uint8_t* e = reinterpret_cast<const uint8_t*>(entries.data());
    const uint8_t* p = reinterpret_cast<const uint8_t*>("/a");
    // Ends may not decrease, and the last must equal the entries' length of 4. Here good splits
    // "/a" and "/b", down falls from 3 to 2, beyond passes the length, and short_ leaves one byte
    // uncovered.
    const uint32_t good[] = {2, 4}, down[] = {3, 2}, beyond[] = {2, 5}, short_[] = {2, 3};
    EXPECT_EQ(qel_worker_mount_candidates_v1(e, 4, good, 2, p, 2, out.data()), 2u);  // "/a" only
    EXPECT_EQ(qel_worker_mount_candidates_v1(e, 4, down, 2, p, 2, out.data()), 0u);
    EXPECT_EQ(qel_worker_mount_candidates_v1(e, 4, beyond, 2, p, 2, out.data()), 0u);
    EXPECT_EQ(qel_worker_mount_candidates_v1(e, 4, short_, 2, p, 2, out.data()), 0u);
    // No entries and no bytes is a valid table: zero candidates, returned as 1.
    EXPECT_EQ(qel_worker_mount_candidates_v1(e, 0, good, 0, p, 2, out.data()), 1u);
    // With no entries, the 4 bytes belong to nothing, so the table is refused.
    EXPECT_EQ(qel_worker_mount_candidates_v1(e, 4, good, 0, p, 2, out.data()), 0u);
}

TEST(MountCandidates, CountLimit) {
    // 4096 empty entries are all related to "/"; 4097 is refused before anything is read.
    std::vector<uint32_t> ends(4097, 0), out(4097, 0xEEEEEEEE);
    GuardedBuffer none("", Guard::after);
    const uint8_t root[] = {'/'};
    // All ends are 0, matching the entries' length of 0, so the table is valid and the answer is
    // 4096 + 1.
    EXPECT_EQ(qel_worker_mount_candidates_v1(none.data(), 0, ends.data(), 4096, root, 1, out.data()), 4097u);
    EXPECT_EQ(out[4095], 4095u);
    // The word after the last index keeps its fill value, so nothing was written past the 4096
    // answers.
    EXPECT_EQ(out[4096], 0xEEEEEEEEu);
    GuardedBuffer ends_guard("", Guard::after);
    EXPECT_EQ(qel_worker_mount_candidates_v1(none.data(), 0, ends_guard.as<uint32_t>(), 4097, root, 1, out.data()), 0u);
}

}  // namespace

// The block form of the staged-index prefix against the record walk, with
// record boundaries, id ends and odd bytes placed on every side of the 64-byte
// block edges, and the listings cut at every length.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "git_index.h"
#include "guarded.h"
#include "qel.h"

namespace {

using qel::test::Guard;
using qel::test::GuardedBuffer;

std::string record(const char* mode, size_t id, char stage, const std::string& path, std::mt19937_64& rng) {
    std::string r = mode;
    for (size_t k = 0; k < id; ++k) r += "0123456789abcdef"[rng() % 16];
    r += ' ';
    r += stage;
    r += '\t';
    r += path;
    r += '\0';
    return r;
}

// Valid listings of a few shapes: records that end just before, on and just
// after the block edges; many short records in a block; ids and paths longer
// than a block; all of them in one listing of a few KiB.
std::vector<std::string> listings() {
    std::mt19937_64 rng(17);
    std::vector<std::string> out;
    std::string edges;
    for (size_t len = 60; len <= 68; ++len) {
        // A 40-digit id: 51 bytes before the path.
        edges += record(len % 3 == 0 ? "100755 " : "100644 ", 40, static_cast<char>('0' + len % 4),
                        std::string(len - 51, 'p'), rng);
    }
    out.push_back(edges);
    std::string shortest;
    for (int k = 0; k < 24; ++k) shortest += record(k % 2 ? "120000 " : "100644 ", 1 + k % 3, '0', std::string(k % 2, '/'), rng);
    out.push_back(shortest);
    std::string long_parts = record("100644 ", 70, '3', "a", rng) + record("100755 ", 2, '1', std::string(140, 'x'), rng) +
                             record("120000 ", 130, '2', "", rng) + record("100644 ", 64, '0', "src/x.c", rng);
    out.push_back(long_parts);
    // Long enough for the blocks to be read in runs of many.
    out.push_back(edges + shortest + long_parts + edges + edges);
    return out;
}

void expect_forms_agree(const uint8_t* data, size_t size, const std::string& what) {
    if (size < 7) return;
    const qel::ByteView v(data, size);
    const uint32_t want = qel::forms::git_index_prefix_records(v);
#ifdef QEL_X86_AVX2
    if (qel::cpu_has_avx2()) {
        ASSERT_EQ(qel::forms::git_index_prefix_avx2(v), want) << what;
    }
#endif
    ASSERT_EQ(qel_head_git_index_prefix_v1(data, static_cast<uint32_t>(size)), want) << what;
}

TEST(GitIndexBlocks, EveryCutAgrees) {
    for (const std::string& l : listings()) {
        for (size_t n = 7; n <= l.size(); ++n) {
            for (Guard g : {Guard::after, Guard::before}) {
                GuardedBuffer b(l.data(), n, g);
                expect_forms_agree(b.data(), n, "cut at " + std::to_string(n));
            }
        }
    }
}

// Each byte in turn replaced by each byte that matters to a record's shape.
TEST(GitIndexBlocks, EveryChangedByteAgrees) {
    // The neighbours of each range ('/' ':' '`' 'g', '4' after the stages) included.
    const std::string specials = std::string("\0 \t0369afgA1246\n\xff/:`\x80", 22);
    for (const std::string& l : listings()) {
        for (Guard g : {Guard::after, Guard::before}) {
            GuardedBuffer b(l, g);
            for (size_t i = 0; i < l.size(); ++i) {
                for (char c : specials) {
                    b.data()[i] = static_cast<uint8_t>(c);
                    expect_forms_agree(b.data(), b.size(), "byte " + std::to_string(i) + " = " + std::to_string(c));
                }
                b.data()[i] = static_cast<uint8_t>(l[i]);
            }
        }
    }
}

// Each byte in turn left out: empty ids, modes and stages run together,
// records whose NUL comes early or late.
TEST(GitIndexBlocks, EveryDroppedByteAgrees) {
    for (const std::string& l : listings()) {
        for (size_t i = 0; i < l.size(); ++i) {
            const std::string d = l.substr(0, i) + l.substr(i + 1);
            GuardedBuffer b(d, Guard::after);
            expect_forms_agree(b.data(), b.size(), "without byte " + std::to_string(i));
        }
    }
}

// The valid listings keep all their bytes; a record that is not whole at the
// end is left out.
TEST(GitIndexBlocks, WholeListings) {
    for (const std::string& l : listings()) {
        GuardedBuffer b(l, Guard::after);
        EXPECT_EQ(qel_head_git_index_prefix_v1(b.data(), static_cast<uint32_t>(b.size())), l.size());
        GuardedBuffer cut(l.data(), l.size() - 1, Guard::after);
        const uint32_t got = qel_head_git_index_prefix_v1(cut.data(), static_cast<uint32_t>(cut.size()));
        EXPECT_EQ(got, l.rfind('\0', l.size() - 2) + 1);
    }
}

}  // namespace

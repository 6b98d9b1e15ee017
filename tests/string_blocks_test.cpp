// The block scans of string bodies against scan_json_string, with special
// bytes placed around every block edge: the stretch of high bytes of one
// form, the UTF-8 verdict of the other against validate_utf8 of the body.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "guarded.h"
#include "string_blocks.h"
#include "text_scan.h"

namespace {

using qel::BlockScan;
using qel::CheckedScan;
using qel::ByteView;
using qel::StringKind;
using qel::StringScan;

// The stretch contract: inside the body, every high byte in it, ASCII around it.
void check_stretch(ByteView text, uint64_t start, const BlockScan& b, const std::string& what) {
    if (b.scan.kind == StringKind::invalid) return;
    if (b.high_to == 0) {
        EXPECT_EQ(b.high_from, 0u) << what;
    } else {
        ASSERT_LE(start, b.high_from) << what;
        ASSERT_LT(b.high_from, b.high_to) << what;
        ASSERT_LE(b.high_to, b.scan.pos) << what;
    }
    const uint64_t from = b.high_to ? b.high_from : start, to = b.high_to ? b.high_to : start;
    for (uint64_t i = start; i < b.scan.pos; ++i) {
        if (i < from || i >= to) {
            ASSERT_LT(text[i], 0x80) << what << " at " << i;
        }
    }
    EXPECT_EQ(qel::validate_utf8(text.sub(start, b.scan.pos)), qel::validate_utf8(text.sub(from, to))) << what;
}

void compare(const std::string& s, uint64_t limit, uint64_t start) {
    const ByteView text(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    const StringScan want = qel::scan_json_string(text, limit, start);
    const std::string what = "start " + std::to_string(start) + " limit " + std::to_string(limit) + ": " + s;
    const BlockScan plain = qel::forms::scan_string_blocks_plain(text, limit, start);
    ASSERT_EQ(plain.scan.pos, want.pos) << what;
    ASSERT_EQ(plain.scan.kind, want.kind) << what;
    check_stretch(text, start, plain, what);
    const BlockScan chosen = qel::scan_string_blocks(text, limit, start);
    ASSERT_EQ(chosen.scan.pos, want.pos) << what;
    ASSERT_EQ(chosen.scan.kind, want.kind) << what;
    // The checked form: the body's verdict, false for an invalid scan.
    const bool utf8 = want.kind != StringKind::invalid && qel::validate_utf8(text.sub(start, want.pos));
    for (const CheckedScan checked :
         {qel::forms::scan_string_checked_plain(text, limit, start), qel::scan_string_checked(text, limit, start)}) {
        ASSERT_EQ(checked.scan.pos, want.pos) << what;
        ASSERT_EQ(checked.scan.kind, want.kind) << what;
        ASSERT_EQ(checked.utf8, utf8) << what;
    }
#ifdef QEL_X86_AVX2
    if (!qel::cpu_has_avx2()) return;
    const BlockScan fast = qel::forms::scan_string_blocks_avx2(text.data, limit, start);
    ASSERT_EQ(fast.scan.pos, want.pos) << what;
    ASSERT_EQ(fast.scan.kind, want.kind) << what;
    check_stretch(text, start, fast, what);
    const CheckedScan checked = qel::forms::scan_string_checked_avx2(text.data, limit, start);
    ASSERT_EQ(checked.scan.pos, want.pos) << what;
    ASSERT_EQ(checked.scan.kind, want.kind) << what;
    ASSERT_EQ(checked.utf8, utf8) << what;
#endif
}

TEST(StringBlocks, SpecialBytesAroundBlockEdges) {
    static const char* const kPieces[] = {"\"", "\\", "\\n", "\\\"", "\\\\", "\\u00e9", "\\u00g1", "\\x", "\t", "\n",
                                          "\x7F", "\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x98\x80", "\xC3", "\\u12"};
    for (size_t len : {0, 1, 5, 31, 32, 33, 63, 64, 65, 70, 127, 128, 129, 200, 255, 256, 257, 1023, 1024, 1025, 1200}) {
        for (size_t at = 0; at <= len + 1; ++at) {
            // Past the first blocks, only the places around each 32-byte edge.
            if (at > 300 && (at + 3) % 32 > 6 && at + 3 < len) continue;
            for (const char* piece : kPieces) {
                std::string s(len, 'a');
                s.insert(std::min(at, s.size()), piece);
                s += "\"tail";
                for (uint64_t start : {0u, 1u}) {
                    if (start > s.size()) continue;
                    compare(s, s.size(), start);
                    // Limits that cut the text, some of them inside escapes.
                    for (uint64_t cut : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{6}}) {
                        if (s.size() >= cut + start) compare(s, s.size() - cut, start);
                    }
                    compare(s, std::min<uint64_t>(s.size(), at + 3), start);
                }
            }
        }
    }
    // Start at or past the limit.
    compare("abc\"", 2, 2);
    compare("abc\"", 2, 3);
}

// Long bodies, where blocks past the first ones are passed by one test:
// ASCII or mixed-script text with a special byte, an escape or a sequence
// (whole, cut or broken) on every offset around the block edges, and the
// closing quote itself around them.
TEST(StringBlocks, LongBodiesPastTheFirstBlocks) {
    static const char* const kPieces[] = {"", "\"", "\\n", "\\\\", "\\u00e9", "\\x", "\x01", "\xC3\xA9",
                                          "\xE4\xBD\xA0", "\xF0\x9F\x98\x80", "\xC3", "\xE4\xBD", "\x80", "\xED\xA0\x80"};
    for (const char* fill : {"abcd", "d\xC3\xA9\xE4\xBD\xA0"}) {
        std::string text;
        while (text.size() < 1600) text += fill;
        for (size_t edge = 1024; edge <= 1408; edge += 128) {
            for (size_t at = edge - 5; at <= edge + 5; ++at) {
                for (const char* piece : kPieces) {
                    std::string s = text.substr(0, at) + piece + text.substr(at, 300) + "\"";
                    compare(s, s.size(), 0);
                    compare(s.substr(0, at + 1) + "\"", at + 2, 0);  // the body closes at the edge
                }
            }
        }
    }
}

TEST(StringBlocks, RandomBodies) {
    std::mt19937_64 rng(7);
    static const char* const kPieces[] = {"a", "b", " ", "\\n", "\\\"", "\\u00e9", "\\", "\"", "\x01", "\xC3\xA9",
                                          "\xE4\xBD\xA0", "\xF0\x9F\x98\x80", "\xED\xA0\x80", "\xC0\xAF", "\x80"};
    for (int round = 0; round < 20000; ++round) {
        std::string s;
        const size_t n = round % 10 == 0 ? rng() % 2000 : rng() % 300;
        while (s.size() < n) {
            const uint64_t r = rng() % 100;
            s += kPieces[r < 80 ? r % 3 : rng() % 15];
        }
        s += '"';
        compare(s, s.size(), 0);
        compare(s, rng() % (s.size() + 1), 0);
    }
}

// Runs of backslashes of every length ending on every offset around the
// edges of the 64-byte blocks, followed by every kind of escaped byte: the
// block form's escape masks against the byte rule.
TEST(StringBlocks, BackslashRunsAcrossBlockEdges) {
    static const char* const kAfter[] = {"\"", "n", "u0041", "u00g1", "x", "\t", "\xC3\xA9", "/", "a"};
    for (size_t run = 1; run <= 5; ++run) {
        for (size_t at = 0; at <= 200; ++at) {
            for (const char* after : kAfter) {
                std::string s(at, 'a');
                s += std::string(run, '\\') + after + std::string(70, 'b') + "\"";
                compare(s, s.size(), 0);
                compare(s, std::min(s.size(), at + run), 0);      // limit right after the run
                compare(s, std::min(s.size(), at + run + 1), 0);  // limit after the escaped byte
            }
        }
    }
}

// Every byte value behind a backslash, in the first blocks of a body (where
// each block's stop is resolved at once) and far into it (where blocks are
// passed by one test), on the offsets around the block edges: which escapes
// the block form passes itself and which it hands to the byte rule must
// not change the result.
TEST(StringBlocks, EveryEscapedByte) {
    for (size_t lead : {size_t{0}, size_t{1100}}) {
        for (size_t at : {0, 1, 30, 31, 32, 62, 63, 64, 65, 95, 126, 127, 128}) {
            for (int b = 0; b < 256; ++b) {
                std::string s(lead + at, 'a');
                s += '\\';
                s += static_cast<char>(b);
                s += "0041 tail \xC3\xA9 and more text to pass the next block edge too\"";
                compare(s, s.size(), 0);
                compare(s, lead + at + 2, 0);  // limit right after the escaped byte
            }
        }
    }
}

TEST(StringBlocks, GuardedBuffers) {
    for (qel::test::Guard g : {qel::test::Guard::after, qel::test::Guard::before}) {
        for (size_t n : {0, 1, 63, 64, 65, 100, 127, 128, 129, 1100, 4096}) {
            const std::string body(n, 'z');
            qel::test::GuardedBuffer open(body, g);  // no closing quote: the scan runs to the end
            const BlockScan b = qel::scan_string_blocks(ByteView(open.data(), n), n, 0);
            EXPECT_EQ(b.scan.pos, n);
            EXPECT_EQ(b.scan.kind, StringKind::invalid);
            const std::string closed = body + "\\u0041\"";
            qel::test::GuardedBuffer buf(closed, g);
            const BlockScan c = qel::scan_string_blocks(ByteView(buf.data(), closed.size()), closed.size(), 0);
            EXPECT_EQ(c.scan.pos, closed.size() - 1);
            EXPECT_EQ(c.scan.kind, StringKind::unicode_escaped);
#ifdef QEL_X86_AVX2
            if (qel::cpu_has_avx2()) {
                const CheckedScan e = qel::forms::scan_string_checked_avx2(open.data(), n, 0);
                EXPECT_EQ(e.scan.pos, n);
                EXPECT_EQ(e.scan.kind, StringKind::invalid);
                const CheckedScan f = qel::forms::scan_string_checked_avx2(buf.data(), closed.size(), 0);
                EXPECT_EQ(f.scan.pos, closed.size() - 1);
                EXPECT_EQ(f.scan.kind, StringKind::unicode_escaped);
                EXPECT_TRUE(f.utf8);
            }
#endif
        }
    }
}

}  // namespace

// Scanning primitives: fixed cases, then every form (vector, word, scalar)
// against a plain byte-by-byte reference on generated inputs whose special
// bytes and lengths sit on every block edge, in guarded buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "guarded.h"
#include "text_scan.h"

namespace {

using qel::ByteView;
using qel::StringKind;
using qel::StringScan;
using qel::test::Guard;
using qel::test::GuardedBuffer;

// The view borrows the string's bytes, so the string must outlive it and stay unmodified.
ByteView view(const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
ByteView view(const GuardedBuffer& b) { return ByteView(b.data(), b.size()); }

// ---- plain references -------------------------------------------------------

bool hex(uint8_t b) { return std::isxdigit(b) != 0; }

// The byte-at-a-time rule that the faster forms are held to. On success pos is the closing quote;
// on failure it is the offending byte, the backslash of a bad escape, or the limit when the text
// runs out.
StringScan ref_scan(ByteView t, uint64_t limit, uint64_t p) {
    bool u = false;
    // A start at or past the limit reports the start itself, not the limit: limit 1 with start 2
    // gives pos 2.
    if (p >= limit) return {p, StringKind::invalid};
    while (p < limit) {
        const uint8_t b = t[p];
        if (b == '"') return {p, u ? StringKind::unicode_escaped : StringKind::plain};
        // Only bytes below 0x20 are refused. 0x7F and high bytes pass as ordinary text, since
        // UTF-8 is not judged here.
        if (b < 0x20) return {p, StringKind::invalid};
        if (b == '\\') {
            if (p + 1 >= limit) return {p, StringKind::invalid};
            const uint8_t e = t[p + 1];
            // strchr also matches the terminating zero of its string, so a zero byte after the
            // backslash has to be excluded explicitly.
            if (std::strchr("\"\\/bfnrt", e) != nullptr && e != 0) {
                p += 2;
            } else if (e == 'u' && p + 6 <= limit && hex(t[p + 2]) && hex(t[p + 3]) && hex(t[p + 4]) &&
                       hex(t[p + 5])) {
                u = true;
                p += 6;
            } else {
                return {p, StringKind::invalid};
            }
        } else {
            ++p;
        }
    }
    // No closing quote was met: abc with limit 3 ends here with pos 3.
    return {limit, StringKind::invalid};
}

// RFC 3629 by decoding code points and checking their ranges.
bool ref_utf8(ByteView t) {
    uint64_t i = 0;
    while (i < t.size) {
        const uint8_t b = t[i];
        int n;
        uint32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            // The lead byte gives the sequence length and the top bits of the code point. C3 A9
            // starts with 3, and the loop below makes it 3 << 6 | 0x29 = 0xE9.
            n = 2, cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            n = 3, cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            n = 4, cp = b & 0x07;
        } else {
            // Reached by a continuation byte with no lead before it and by F8 to FF.
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off by the end is
        // rejected without reading past it.
        if (t.size - i < static_cast<uint64_t>(n)) return false;
        for (int k = 1; k < n; ++k) {
            if ((t[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (t[i + k] & 0x3F);
        }
        // Smallest code point for each sequence length, indexed by n; entries 0 and 1 are never
        // used. C0 AF decodes to 0x2F, which is below 0x80 and so overlong. F5 80 80 80 passes the
        // lead test but decodes to 0x140000 and fails the upper bound.
        static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += static_cast<uint64_t>(n);
    }
    return true;
}

std::optional<uint64_t> ref_find(uint8_t v, ByteView t) {
    // Returns the first match, or nullopt when the value is absent or the range is empty.
    for (uint64_t i = 0; i < t.size; ++i) {
        if (t[i] == v) return i;
    }
    return std::nullopt;
}

// ---- every form --------------------------------------------------------------

void expect_scan_forms(ByteView t, uint64_t limit, uint64_t start, const std::string& what) {
    // The reference result is computed once and each form is compared with it, in position as well
    // as in kind.
    const StringScan want = ref_scan(t, limit, start);
    const auto same = [&](StringScan got, const char* form) {
        EXPECT_EQ(got.pos, want.pos) << form << " " << what;
        EXPECT_EQ(got.kind, want.kind) << form << " " << what;
    };
    same(qel::scan_json_string(t, limit, start), "dispatch");
    // The single forms are called only with a non-empty range; a start at or past the limit is
    // tested through the dispatching function alone.
    if (start < limit) same(qel::forms::scan_string_words(t.data, limit, start), "words");
#ifdef QEL_X86_AVX2
    // The vector form needs both a build that contains it and a processor that can run it;
    // elsewhere it is skipped rather than failed.
    if (qel::cpu_has_avx2() && start < limit) same(qel::forms::scan_string_avx2(t.data, limit, start), "avx2");
#endif
}

void expect_utf8_forms(ByteView t, const std::string& what) {
    const bool want = ref_utf8(t);
    EXPECT_EQ(qel::validate_utf8(t), want) << "dispatch " << what;
    EXPECT_EQ(qel::forms::validate_utf8_scalar(t.data, t.size), want) << "scalar " << what;
    // The lookup form runs on any processor, so it is compared even where the AVX2 form cannot be.
    EXPECT_EQ(qel::forms::validate_utf8_lookup(t.data, t.size), want) << "lookup " << what;
#ifdef QEL_X86_AVX2
    if (qel::cpu_has_avx2()) {
        EXPECT_EQ(qel::forms::validate_utf8_avx2(t.data, t.size), want) << "avx2 " << what;
    }
#endif
}

void expect_find_forms(uint8_t v, ByteView t, const std::string& what) {
    const auto want = ref_find(v, t);
    EXPECT_EQ(qel::find_byte(v, t), want) << "dispatch " << what;
    EXPECT_EQ(qel::forms::find_byte_words(v, t.data, t.size), want) << "words " << what;
#ifdef QEL_X86_AVX2
    // The vector form is called only with at least 32 bytes; shorter ranges are covered by the
    // dispatching and word forms.
    if (qel::cpu_has_avx2() && t.size >= 32) {
        EXPECT_EQ(qel::forms::find_byte_avx2(v, t.data, t.size), want) << "avx2 " << what;
    }
#endif
}

// Offsets that sit on and around the 8-, 16-, 32- and 64-byte block edges.
std::vector<uint64_t> edges(uint64_t len) {
    std::vector<uint64_t> e;
    for (uint64_t base : {0ull, 8ull, 16ull, 32ull, 64ull, 96ull, 128ull, 192ull}) {
        for (int d = -3; d <= 3; ++d) {
            // Signed, because base 0 with d = -3 lies before the start and must be dropped.
            const int64_t at = static_cast<int64_t>(base) + d;
            if (at >= 0 && static_cast<uint64_t>(at) < len) e.push_back(static_cast<uint64_t>(at));
        }
    }
    // The last offset is always included, even when a block edge already supplied it, so
    // duplicates occur: length 9 gives 0 1 2 3 5 6 7 8 8. Length 0 gives an empty list.
    if (len > 0) e.push_back(len - 1);
    return e;
}

// ---- scan_json_string ----------------------------------------------------------

TEST(ScanJsonString, Cases) {
    struct Case {
        std::string body;  // the bytes after the opening quote
        uint64_t pos;
        StringKind kind;
    };
    // Expected positions are written out by hand, independent of ref_scan. In the second case the
    // escapes start at 1 and 4, so the quote at 5 is escaped and the one at 7 closes.
    const Case cases[] = {
        {"abc\"", 3, StringKind::plain},
        {"a\\nb\\\"c\"", 7, StringKind::plain},
        {"caf\\u00e9\"", 9, StringKind::unicode_escaped},
        {"\\u00g1\"", 0, StringKind::invalid},
        {"\\x\"", 0, StringKind::invalid},
        {"\\'\"", 0, StringKind::invalid},
        {"\\U0041\"", 0, StringKind::invalid},
        {"ab\\u12", 2, StringKind::invalid},  // too few bytes before the limit, though all hex
        {"a\tb\"", 1, StringKind::invalid},
        {"a\nb\"", 1, StringKind::invalid},
        {std::string("a\x7f\xff\xc3\xa9\"", 6), 5, StringKind::plain},
        {"abc", 3, StringKind::invalid},       // no closing quote
        {"abc\\", 3, StringKind::invalid},     // backslash on the last byte
        {"\\/\\b\\f\\r\\t\"", 10, StringKind::plain},
    };
    for (const Case& c : cases) {
        // One placement faults on a read past the end, the other on a read before the start.
        for (Guard g : {Guard::after, Guard::before}) {
            GuardedBuffer b(c.body, g);
            const StringScan r = qel::scan_json_string(view(b), b.size(), 0);
            EXPECT_EQ(r.pos, c.pos) << c.body;
            EXPECT_EQ(r.kind, c.kind) << c.body;
        }
    }
    const std::string s = "abc";
    // An empty range has no closing quote, so it is invalid, at its own start.
    EXPECT_EQ(qel::scan_json_string(view(s), 3, 3).kind, StringKind::invalid);
    EXPECT_EQ(qel::scan_json_string(view(s), 3, 3).pos, 3u);
    EXPECT_EQ(qel::scan_json_string(view(s), 1, 2).pos, 2u);  // start beyond the limit
    // The limit, not the range, bounds the scan.
    const std::string q = "ab\"cd";
    // The quote sits at offset 2, just outside the limit, and must not be found although the view
    // contains it.
    EXPECT_EQ(qel::scan_json_string(view(q), 2, 0).kind, StringKind::invalid);
    EXPECT_EQ(qel::scan_json_string(view(q), 2, 0).pos, 2u);
}

TEST(ScanJsonString, QuoteAtFortyWithBackslashAtThirtyFive) {
    // The escape at 35 and the quote at 40 fall in the same 32-byte block, 32 to 63, so a form
    // that stops at the first special byte has to resume within that block.
    std::string body(40, 'x');
    body[35] = '\\';
    body[36] = 'n';
    body += "\"tail";
    expect_scan_forms(view(body), body.size(), 0, "quote at 40");
    EXPECT_EQ(qel::scan_json_string(view(body), body.size(), 0).pos, 40u);
}

TEST(ScanJsonString, EveryFormMatchesTheByteRules) {
    std::mt19937_64 rng(7);
    const std::string specials[] = {"\"", "\\", "\\n", "\\\"", "\\u00e9", "\\u12", "\\x", "\x01", "\x1f", "\x7f",
                                    "\xc3\xa9", "\\\\", "\\u", "\t"};
    for (uint64_t len : {1ull, 7ull, 8ull, 9ull, 31ull, 32ull, 33ull, 63ull, 64ull, 65ull, 100ull, 200ull}) {
        for (uint64_t at : edges(len)) {
            for (const std::string& sp : specials) {
                std::string body(len, 'a');
                // Random lowercase letters contain no special byte, so the piece placed next is
                // the only one in the body.
                for (uint64_t k = 0; k < len; ++k) body[k] = static_cast<char>('a' + rng() % 26);
                body.replace(at, std::min<uint64_t>(sp.size(), len - at), sp.substr(0, len - at));
                for (Guard g : {Guard::after, Guard::before}) {
                    GuardedBuffer b(body, g);
                    expect_scan_forms(view(b), b.size(), 0, "len " + std::to_string(len) + " at " + std::to_string(at));
                    // Starting at 3 can land inside a piece: with \" placed at 2, the scan begins
                    // on the quote, which now closes the string. A form must not look at bytes
                    // before its start.
                    if (len > 3) expect_scan_forms(view(b), b.size(), 3, "from 3");
                    // The piece begins exactly at the limit and must not affect the result. With
                    // at = 0 this is also the empty range.
                    expect_scan_forms(view(b), at, 0, "limit at special");
                }
            }
        }
    }
}

// ---- whitespace ------------------------------------------------------------------

TEST(Whitespace, Classes) {
    // All byte values are tried. The newline is the one byte on which the two classes differ.
    for (int b = 0; b < 256; ++b) {
        const bool json = b == 0x09 || b == 0x0A || b == 0x0D || b == 0x20;
        EXPECT_EQ(qel::is_json_space(static_cast<uint8_t>(b)), json) << b;
        EXPECT_EQ(qel::is_line_space(static_cast<uint8_t>(b)), json && b != 0x0A) << b;
    }
}

// ---- validate_utf8 -----------------------------------------------------------------

TEST(ValidateUtf8, Cases) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
        {"\xc0\xaf", false},                  // overlong
        {"\xe0\x80\xaf", false},              // overlong, three bytes
        {"\xf0\x80\x80\xaf", false},          // overlong, four bytes
        {"\xed\xa0\x80", false},              // encoded surrogate
        {"\xed\x9f\xbf", true},               // U+D7FF
        {"\xee\x80\x80", true},               // U+E000
        {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF
        {"\xf4\x90\x80\x80", false},          // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\x80", false},                      // lone continuation
        {"a\xc3", false},                     // cut off
        {"\xe2\x82", false},
        {"\xff", false},
        {"\xc2\x80", true},
        {"\xc1\xbf", false},
    };
    for (const Case& c : cases) {
        // The reference is itself held to the hand-written verdicts, since the generated tests
        // below rely on it.
        EXPECT_EQ(ref_utf8(view(c.bytes)), c.valid) << "reference disagrees on case";
        // Alone, and placed at every offset of a long ASCII range.
        expect_utf8_forms(view(c.bytes), "case");
        // Pads 61 to 65 move sequences across the 64-byte edge: after 62 bytes, a three-byte
        // sequence takes offsets 62, 63 and 64.
        for (uint64_t pad : {0ull, 30ull, 61ull, 62ull, 63ull, 64ull, 65ull, 127ull, 200ull}) {
            // The tail length varies with the pad. Pads 0 and 63 get no tail, so there the
            // sequence ends right at the inaccessible page.
            const std::string padded = std::string(pad, 'x') + c.bytes + std::string(pad % 7, 'y');
            GuardedBuffer b(padded, Guard::after);
            expect_utf8_forms(view(b), "padded " + std::to_string(pad));
        }
    }
}

TEST(ValidateUtf8, UnfinishedSequenceAtTheEndOfLongRanges) {
    for (uint64_t len : {64ull, 65ull, 127ull, 128ull, 129ull, 1000ull}) {
        for (const std::string tail : {"\xe2\x82", "\xf0\x9f\x98", "\xc3", "\xf0"}) {
            // Leaves room for the tail, so the cut sequence ends exactly at len: on a block edge
            // for 64 and 128, inside a partial block for 65 and 1000.
            std::string s(len - tail.size(), 'a');
            s[3] = '\xc3';
            s[4] = '\xa9';  // non-ASCII early, so every block is classified
            s += tail;
            GuardedBuffer b(s, Guard::after);
            // Asserted directly as well, so this result does not depend on the reference decoder.
            EXPECT_FALSE(qel::validate_utf8(view(b))) << len;
            expect_utf8_forms(view(b), "unfinished");
        }
    }
}

TEST(ValidateUtf8, EveryFormMatchesStrictDecoding) {
    std::mt19937_64 rng(11);
    // Besides common characters, these hold the limits of the valid ranges: U+D7FF, U+10FFFF,
    // U+0800 and U+10000.
    const std::string good[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xed\x9f\xbf", "\xf4\x8f\xbf\xbf",
                                "\xe0\xa0\x80", "\xf0\x90\x80\x80"};
    // The first values outside the valid ranges, stray continuation bytes, impossible leads and
    // cut sequences. The last piece is a valid character followed by one continuation byte too
    // many.
    const std::string bad[] = {"\x80", "\xbf", "\xc0\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xed\xbf\xbf",
                               "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\xff", "\xfe",
                               "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xc3\xa9\xa9"};
    // The generator has a fixed seed, so a failing round number names the same input on every run.
    for (int round = 0; round < 3000; ++round) {
        std::string s;
        const uint64_t target = rng() % 300;
        while (s.size() < target) s += good[rng() % 8];
        // Every third round stays well formed, so that accepting is tested along with rejecting.
        if (round % 3 != 0) {
            // One bad sequence at an offset on or near a block edge.
            const auto e = edges(s.size() + 1);
            const uint64_t at = e[rng() % e.size()];
            // The insertion may also split a valid sequence. The expected verdict comes from
            // decoding the finished bytes, not from the choice of piece.
            s.insert(at, bad[rng() % 16]);
        }
        GuardedBuffer b(s, round % 2 ? Guard::after : Guard::before);
        expect_utf8_forms(view(b), "round " + std::to_string(round));
    }
}

// Sequences, whole, bad or cut short, across the edges of the first and the
// second block, with ASCII or non-ASCII bytes before them and ASCII blocks
// after them (a sequence left open before a wholly ASCII block is an error).
TEST(ValidateUtf8, SequencesStraddlingBlockEdges) {
    const std::string seqs[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xed\xa0\x80", "\xe0\x80\x80",
                                "\xf4\x90\x80\x80", "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xf0"};
    for (const std::string& q : seqs) {
        for (bool early : {false, true}) {
            for (uint64_t edge : {64ull, 128ull}) {
                // Sixteen starts around the edge put every split of a two- to four-byte sequence
                // across it, as well as sequences wholly on either side.
                for (uint64_t at = edge - 8; at < edge + 8; ++at) {
                    // With 0 the sequence ends the range. Longer fills can leave a whole ASCII
                    // block behind it: a cut E2 82 at 62 ends at 63, and 70 more bytes fill 64 to
                    // 127.
                    for (uint64_t extra : {0ull, 5ull, 70ull, 140ull}) {
                        std::string s(at, 'a');
                        // Two bytes replace two, so the offset of the tested sequence does not
                        // move.
                        if (early) s.replace(2, 2, "\xc3\xa9");
                        s += q;
                        s += std::string(extra, 'b');
                        GuardedBuffer b(s, Guard::after);
                        expect_utf8_forms(view(b), "straddle " + std::to_string(at) + " " + std::to_string(extra));
                    }
                }
            }
        }
    }
}

// ---- find_byte -----------------------------------------------------------------------

TEST(FindByte, EveryFormMatchesAByteLoop) {
    std::mt19937_64 rng(5);
    for (uint64_t len : {0ull, 1ull, 15ull, 16ull, 17ull, 31ull, 32ull, 33ull, 63ull, 64ull, 65ull, 100ull, 129ull,
                         257ull, 4096ull}) {
        std::string s(len, 'a');
        // Letters a to t only, so z is absent until it is placed.
        for (auto& c : s) c = static_cast<char>('a' + rng() % 20);
        for (Guard g : {Guard::after, Guard::before}) {
            GuardedBuffer b(s, g);
            expect_find_forms('z', view(b), "absent, len " + std::to_string(len));
        }
        // Length 0 has no offsets, so it is tested only for the absent byte above.
        for (uint64_t at : edges(len)) {
            std::string t = s;
            t[at] = 'z';
            if (at + 9 < len) t[at + 9] = 'z';  // a later match must not win
            for (Guard g : {Guard::after, Guard::before}) {
                GuardedBuffer b(t, g);
                expect_find_forms('z', view(b), "len " + std::to_string(len) + " at " + std::to_string(at));
                // Every start alignment of the same bytes.
                for (uint64_t off = 1; off < 9 && off <= len; ++off) {
                    expect_find_forms('z', view(b).sub(off, len), "offset " + std::to_string(off));
                }
            }
        }
    }
    // High bytes and zero bytes are found like any other.
    const std::string hi = std::string(40, '\x7f') + "\x80\xff" + std::string(3, '\0');
    // The expected offsets are 40, 41 and 42. The bytes before the first match are 0x7F, one below
    // the value sought.
    expect_find_forms(0x80, view(hi), "0x80");
    expect_find_forms(0xFF, view(hi), "0xff");
    expect_find_forms(0x00, view(hi), "nul");
}

// ---- split_lines ------------------------------------------------------------------------

std::vector<std::pair<std::string, uint64_t>> lines_of(const std::string& s) {
    std::vector<std::pair<std::string, uint64_t>> out;
    // The lines point into s, so s must live until the loop has copied them out.
    qel::Lines lines = qel::split_lines(view(s));
    // Copies each line's bytes together with the offset of its first byte, until next() returns
    // false.
    for (qel::Line l; lines.next(l);) out.emplace_back(std::string(reinterpret_cast<const char*>(l.text.data), l.text.size), l.offset);
    return out;
}

TEST(SplitLines, Cases) {
    using V = std::vector<std::pair<std::string, uint64_t>>;
    // Empty input still yields one empty line, and a final newline yields an empty line after it,
    // at the offset equal to the size.
    EXPECT_EQ(lines_of(""), (V{{"", 0}}));
    EXPECT_EQ(lines_of("a\n"), (V{{"a", 0}, {"", 2}}));
    // Only the newline separates lines; a carriage return before it stays in the text and counts
    // in the next offset.
    EXPECT_EQ(lines_of("a\r\nb"), (V{{"a\r", 0}, {"b", 3}}));
    EXPECT_EQ(lines_of("\n\n"), (V{{"", 0}, {"", 1}, {"", 2}}));
    const std::string long1(40, 'x'), long2(17, 'y');
    // Lines longer than a vector block: the second starts at 40 + 1 = 41 and the third at 41 + 17
    // + 1 = 59.
    EXPECT_EQ(lines_of(long1 + "\n" + long2 + "\n" + "z"), (V{{long1, 0}, {long2, 41}, {"z", 59}}));
}

}  // namespace

#include "topic_journal.h"

#include <array>
#include <cstring>
#include <vector>

#include "string_blocks.h"
#include "string_blocks_avx2.h"
#include "text_scan.h"

namespace qel {
namespace {

// Every item of a text array begins with these 23 bytes, and its text must
// close within kItemReach bytes of the item's start (so at most 1023 bytes).
constexpr char kItemHead[] = "{\"type\":\"text\",\"text\":\"";
constexpr uint64_t kItemHeadLen = sizeof kItemHead - 1;
constexpr uint64_t kItemReach = 1047;
// The ten bytes that must stand right before a text array's bracket.
constexpr char kContentKey[] = "\"content\":";
constexpr uint64_t kContentKeyLen = sizeof kContentKey - 1;

static_assert(kItemHeadLen == 23 && kContentKeyLen == 10);

// Bytes of the object scan: 1 for those it must look at ('{', '}', '"', '['
// and the line feed), 2 for bytes of 0x80 or more, 0 for the rest.
constexpr std::array<uint8_t, 256> kByteClass = [] {
    std::array<uint8_t, 256> c{};
    for (int b = 0x80; b < 256; ++b) c[b] = 2;
    for (uint8_t b : {'{', '}', '"', '[', '\n'}) c[b] = 1;
    return c;
}();

inline uint64_t load64(const void* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The 23 bytes at p (p has them) are the item head: three 8-byte words, the
// last overlapping the second.
inline bool is_item_head(const uint8_t* p) {
    return ((load64(p) ^ load64(kItemHead)) | (load64(p + 8) ^ load64(kItemHead + 8)) |
            (load64(p + 15) ^ load64(kItemHead + 15))) == 0;
}

// A string closed by the quote at q is an object key when, past tab,
// carriage return and space, a colon follows.
bool is_key(ByteView j, uint64_t q) {
    uint64_t i = q + 1;
    while (i < j.size && is_line_space(j[i])) ++i;
    return i < j.size && j[i] == ':';
}

// The items of a text array from the one at `item` on: the offset of the
// closing ']' when they are all text items of the exact form, 0 otherwise.
template <class Check>
uint64_t text_items_end(ByteView j, uint64_t item, Check& check) {
    for (;;) {
        if (j.size - item < kItemHeadLen || !is_item_head(j.data + item)) return 0;
        const uint64_t reach = j.size - item < kItemReach ? j.size : item + kItemReach;
        const StringScan s = check.scan(j, reach, item + kItemHeadLen);
        if (s.kind != StringKind::plain) return 0;
        if (j.size - s.pos < 3 || j[s.pos + 1] != '}') return 0;
        const uint8_t after = j[s.pos + 2];
        if (after == ']') return s.pos + 2;
        if (after != ',') return 0;
        item = s.pos + 3;
    }
}

// Two ways to scan the journal's strings, with the same results:
//  - Whole: scan_json_string, and the whole journal validated at the end;
//  - Split: each string body is checked for UTF-8 as it is scanned, and the
//    rest of the journal only if a byte of 0x80 or more lies outside the
//    strings. A body has its quotes on both sides, which no sequence can
//    span, so the journal is valid UTF-8 exactly when every body is and the
//    bytes outside them are.
struct WholeCheck {
    static StringScan scan(ByteView j, uint64_t limit, uint64_t start) { return scan_json_string(j, limit, start); }
    // For a '[' at b preceded by "content":, the offset of the closing ']'
    // when the array holds nothing but text items of the exact form; 0 otherwise.
    uint64_t text_array(ByteView j, uint64_t b) { return text_items_end(j, b + 1, *this); }
    void outside(uint8_t) {}
    bool valid(ByteView j) const { return validate_utf8(j); }
};

#ifdef QEL_X86_AVX2
namespace walk {

using namespace blocks_avx2;

// Where the block walk through a text array got to.
struct ArrayWalk {
    uint64_t end;     // the closing ']' when the walk read the whole array, else 0
    uint64_t resume;  // otherwise the item from which the items are read one by one
    // False only when the bytes it checked hold a UTF-8 error (the journal
    // then fails its UTF-8 check); when end is set, it has checked every
    // item text, and otherwise every byte before resume.
    bool utf8;
};

// The escaped bytes / f n r t, by a lookup of the low nibble like that of
// simple_escape, with 'r' in the place of the quote (whose own compare the
// block has anyway) and without the backslash: a backslash after a
// backslash counts as odd here, so that one test also finds the runs of
// backslashes.
alignas(16) inline constexpr uint8_t kLoneEscape[16] = {0xFF, 0xFF, 'r', 0xFF, 't', 0xFF, 'f', 0xFF,
                                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'n', '/'};

// A block of text items as most of them are: no control byte, no run of
// backslashes, and every escaped byte one of " / f n r t. Then each
// backslash is live and escapes the byte after it, so the stops of the
// block are its quotes not preceded by a backslash, found with one mask;
// and the block's last byte is a live backslash exactly when it is one.
// The block (registers v) starts at blk, after at least one byte of the
// journal, and the byte before it must show the escape pending at its
// start: a backslash exactly when a live one.
struct QuietBlock {
    bool quiet;          // the block is of that kind (else nothing below is set)
    __m256i quotes[4];   // 0xFF at its unescaped quotes
};

QEL_TARGET_AVX2 inline QuietBlock quiet_text_block(const uint8_t* blk, const __m256i (&v)[4]) {
    const __m256i quote = splat(kSplatQuote), slash = splat(kSplatSlash);
    const __m256i lone = table16(kLoneEscape);
    __m256i odd = _mm256_setzero_si256();
    QuietBlock b{true, {}};
    for (int k = 0; k < 4; ++k) {
        // Each byte's predecessor, read one byte back.
        const __m256i escaped = _mm256_cmpeq_epi8(load32(blk - 1 + 32 * k), slash);
        const __m256i quotes_k = _mm256_cmpeq_epi8(v[k], quote);
        const __m256i plain = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(lone, v[k]), v[k]), quotes_k);
        odd = _mm256_or_si256(odd, _mm256_andnot_si256(plain, escaped));
        b.quotes[k] = _mm256_andnot_si256(escaped, quotes_k);
    }
    const __m256i low = _mm256_min_epu8(_mm256_min_epu8(v[0], v[1]), _mm256_min_epu8(v[2], v[3]));
    odd = _mm256_or_si256(odd, _mm256_cmpeq_epi8(_mm256_min_epu8(low, splat(kSplatCtrlMax)), low));
    b.quiet = _mm256_testz_si256(odd, odd) != 0;
    return b;
}

// The whole text array from the '[' at b in 128-byte blocks, item after item
// inside the blocks, where reading each text on its own would start afresh
// at every item. Every item text must be plain and close within reach, and
// its quote be followed by '}' and ',' or ']'; the separators and heads
// between the texts are ASCII, so the UTF-8 check runs over the blocks as
// one stretch. Anything else the item-by-item reading decides: a stop that
// is not a quote (a control byte, or an escape other than " \ / f n r t),
// a text that runs past its reach, a malformed item, the last block of the
// journal.
QEL_TARGET_AVX2 inline ArrayWalk walk_text_array(const uint8_t* t, uint64_t n, uint64_t b) {
    uint64_t item = b + 1;
    if (n - item < kItemHeadLen || !is_item_head(t + item)) return {0, item, true};
    const Utf8Tables tables{table16(kFirstHigh), table16(kFirstLow), table16(kSecondHigh)};
    uint64_t body = item + kItemHeadLen;  // where the current item's text starts
    uint64_t reach = n - item < kItemReach ? n : item + kItemReach;
    __m256i prev = _mm256_setzero_si256();   // the 32 bytes before the block
    __m256i error = _mm256_setzero_si256();  // UTF-8 errors so far
    bool carry = false;                      // the block's first byte is escaped
    // The last block's escape state was not what its last byte shows (an
    // escaped backslash ended it), so prev cannot stand for it.
    bool hidden = false;
    for (uint64_t p = body;; p += 128) {
        // Every byte before p is checked; a block that would pass the end of
        // the journal is left to the item-by-item reading.
        if (n - p < 128) return {0, item, _mm256_testz_si256(error, error) != 0};
        const uint8_t* blk = t + p;
        const __m256i v[4] = {load32(blk), load32(blk + 32), load32(blk + 64), load32(blk + 96)};
        uint64_t stop_lo, stop_hi;
        const QuietBlock quiet = hidden ? QuietBlock{false, {}} : quiet_text_block(blk, v);
        if (quiet.quiet) {
            carry = blk[127] == '\\';
            // Most blocks lie inside one text: without a quote, no item ends.
            const __m256i any = or4(quiet.quotes[0], quiet.quotes[1], quiet.quotes[2], quiet.quotes[3]);
            if (_mm256_testz_si256(any, any)) {
                check_block(tables, v, prev, error);
                continue;
            }
            stop_lo = movemask64(quiet.quotes[0], quiet.quotes[1]);
            stop_hi = movemask64(quiet.quotes[2], quiet.quotes[3]);
        } else {
            const __m256i slash = splat(kSplatSlash);
            const uint64_t qc_lo = movemask64(quote_ctrl_bytes(v[0]), quote_ctrl_bytes(v[1]));
            const uint64_t qc_hi = movemask64(quote_ctrl_bytes(v[2]), quote_ctrl_bytes(v[3]));
            const uint64_t first = carry ? 1 : 0;
            uint64_t esc_lo, esc_hi;
            escaped_bytes128(movemask64(_mm256_cmpeq_epi8(v[0], slash), _mm256_cmpeq_epi8(v[1], slash)) & ~first,
                             movemask64(_mm256_cmpeq_epi8(v[2], slash), _mm256_cmpeq_epi8(v[3], slash)), esc_lo,
                             esc_hi, carry);
            esc_lo |= first;
            hidden = (blk[127] == '\\') != carry;
            // The stops: unescaped quotes and control bytes, and escaped
            // bytes other than " \ / f n r t, marked where they lie (the
            // walk needs only to know that the text is not plain there).
            stop_lo = (qc_lo & ~esc_lo) | (esc_lo & ~movemask64(simple_escape(v[0]), simple_escape(v[1])));
            stop_hi = (qc_hi & ~esc_hi) | (esc_hi & ~movemask64(simple_escape(v[2]), simple_escape(v[3])));
        }
        // The items whose closing quote lies in this block.
        for (;;) {
            // Where the search starts: the text's first byte, or the block's.
            const uint64_t from = body > p ? body - p : 0;
            if (from >= 128) break;
            uint64_t at;
            const uint64_t lo = from < 64 ? stop_lo & (~0ull << from) : 0;
            if (lo != 0) {
                at = static_cast<uint64_t>(__builtin_ctzll(lo));
            } else {
                const uint64_t hi = stop_hi & (from <= 64 ? ~0ull : ~0ull << (from - 64));
                if (hi == 0) break;
                at = 64 + static_cast<uint64_t>(__builtin_ctzll(hi));
            }
            const uint64_t q = p + at;
            // A plain text closed within reach, then '}' and ']' or ','.
            bool next = q < reach && t[q] == '"' && n - q >= 3 && t[q + 1] == '}';
            if (next && t[q + 2] == ']') {
                check_prefix(tables, v, at + 1, prev, error);
                return {q + 2, 0, _mm256_testz_si256(error, error) != 0};
            }
            next = next && t[q + 2] == ',';
            if (next) {
                item = q + 3;
                next = n - item >= kItemHeadLen && is_item_head(t + item);
            }
            if (!next) {
                // The bytes before the item, up to its block edge at most
                // (past the quote, if any, come only ASCII bytes).
                if (item > p) check_prefix(tables, v, item - p < 128 ? item - p : 128, prev, error);
                return {0, item, _mm256_testz_si256(error, error) != 0};
            }
            body = item + kItemHeadLen;
            reach = n - item < kItemReach ? n : item + kItemReach;
        }
        check_block(tables, v, prev, error);
    }
}

}  // namespace walk
using walk::ArrayWalk;
using walk::walk_text_array;
#endif

#ifdef QEL_X86_AVX2
struct SplitCheck {
    bool bodies_valid = true;
    bool high_outside = false;

    QEL_TARGET_AVX2 StringScan scan(ByteView j, uint64_t limit, uint64_t start) {
        const CheckedScan s = blocks_avx2::scan_checked(j.data, limit, start);
        if (s.scan.kind != StringKind::invalid) bodies_valid &= s.utf8;
        return s.scan;
    }
    // The block walk takes the array as far as it can; the items from where
    // it stops are read one by one.
    QEL_TARGET_AVX2 uint64_t text_array(ByteView j, uint64_t b) {
        const ArrayWalk w = walk_text_array(j.data, j.size, b);
        bodies_valid &= w.utf8;
        return w.end != 0 ? w.end : text_items_end(j, w.resume, *this);
    }
    void outside(uint8_t cls) { high_outside |= cls == 2; }
    bool valid(ByteView j) const { return high_outside ? validate_utf8(j) : bodies_valid; }
};
#endif

template <class Check>
uint32_t journal_spans(ByteView j, uint32_t* out, uint32_t out_words) {
    const uint64_t n = j.size;
    Check check;
    std::vector<uint32_t> words{0};  // word 0 becomes the line count
    uint64_t covered = 0;            // sum of the span lengths
    uint64_t line_index = 0;
    uint64_t line_start = 0;
    const auto record = [&](uint64_t from, uint64_t to) {
        if (words.size() + 5 > out_words) return false;
        const uint32_t w[5] = {static_cast<uint32_t>(from), static_cast<uint32_t>(to),
                               static_cast<uint32_t>(line_start), 0, static_cast<uint32_t>(line_index)};
        words.insert(words.end(), w, w + 5);
        covered += to - from;
        return true;
    };

    uint64_t pos = 0;
    while (pos < n) {
        // Line start: optional tab, carriage return and space, then '{'.
        line_start = pos;
        while (pos < n && is_line_space(j[pos])) ++pos;
        if (pos >= n || j[pos] != '{') return 0;
        const size_t first_word = words.size();
        const bool searched = line_index >= 2;
        ++pos;
        uint64_t depth = 1;
        // Object scan, to the brace that closes the line's object.
        while (depth > 0) {
            uint8_t cls;
            while (pos < n && (cls = kByteClass[j[pos]]) != 1) {
                check.outside(cls);
                ++pos;
            }
            if (pos >= n) return 0;
            const uint8_t b = j[pos];
            if (b == '{') {
                ++depth;
                ++pos;
            } else if (b == '}') {
                --depth;
                ++pos;
            } else if (b == '"') {
                const StringScan s = check.scan(j, n, pos + 1);
                if (s.kind == StringKind::invalid) return 0;
                if (searched && s.kind == StringKind::plain && s.pos - (pos + 1) >= kJournalMinSpan &&
                    !is_key(j, s.pos)) {
                    if (!record(pos + 1, s.pos)) return 0;
                }
                pos = s.pos + 1;
            } else if (b == '[') {
                uint64_t end = 0;
                if (searched && pos >= kContentKeyLen &&
                    std::memcmp(j.data + pos - kContentKeyLen, kContentKey, kContentKeyLen) == 0) {
                    end = check.text_array(j, pos);
                }
                if (end != 0 && end - (pos + 1) >= kJournalMinSpan) {
                    if (!record(pos + 1, end)) return 0;
                    pos = end + 1;
                } else {
                    ++pos;
                }
            } else {
                return 0;  // a line feed inside the object
            }
        }
        // Line end: optional tab, carriage return and space, then a line feed.
        while (pos < n && is_line_space(j[pos])) ++pos;
        if (pos >= n || j[pos] != '\n') return 0;
        for (size_t k = first_word; k < words.size(); k += 5) words[k + 3] = static_cast<uint32_t>(pos);
        ++line_index;
        if (n > kJournalEarlyLen && pos >= kJournalEarlyFrom && covered < (pos + 1) / 2) return 0;
        ++pos;
    }
    if (covered < n / 2 || words.size() == 1) return 0;
    if (!check.valid(j)) return 0;
    words[0] = static_cast<uint32_t>(line_index);
    std::memcpy(out, words.data(), words.size() * sizeof(uint32_t));
    return static_cast<uint32_t>(words.size());
}

}  // namespace

namespace forms {

uint32_t topic_journal_spans_whole(ByteView journal, uint32_t* out, uint32_t out_words) {
    return journal_spans<WholeCheck>(journal, out, out_words);
}

#ifdef QEL_X86_AVX2
// The whole walk in one AVX2 function, the string scan taken into its loops.
QEL_TARGET_AVX2 __attribute__((flatten)) uint32_t topic_journal_spans_split(ByteView journal, uint32_t* out,
                                                                            uint32_t out_words) {
    return journal_spans<SplitCheck>(journal, out, out_words);
}
#endif

}  // namespace forms

uint32_t topic_journal_spans(ByteView journal, uint32_t* out, uint32_t out_words) {
#ifdef QEL_X86_AVX2
    if (cpu_has_avx2()) return forms::topic_journal_spans_split(journal, out, out_words);
#endif
    return forms::topic_journal_spans_whole(journal, out, out_words);
}

}  // namespace qel

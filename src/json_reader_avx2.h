// AVX2 string-body scan of the JSON reader: 64 bytes per step as bit masks,
// escapes resolved with carries instead of one branch per escape. Included by
// json_reader.cpp only; every function here is compiled for AVX2 and runs
// only when cpu_has_avx2().
#pragma once

#include "cpu.h"

#ifdef QEL_X86_AVX2

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "text_scan.h"
#include "text_scan_avx2.h"

namespace qel::json::avx2 {

struct BlockMasks {
    uint64_t quote, backslash, control;
};

QEL_TARGET_AVX2 inline uint64_t movemask64(__m256i lo, __m256i hi) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32;
}

QEL_TARGET_AVX2 inline __m256i below_0x20(__m256i v) {
    return _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
}

// Bytes that are not a valid letter after a backslash (" \ / b f n r t u),
// classified by nibbles.
QEL_TARGET_AVX2 inline __m256i not_escape_letter(__m256i v) {
    const __m256i lo_table = _mm256_setr_epi8(0, 0, 1 | 4 | 8, 0, 8, 8, 4, 0, 0, 0, 0, 0, 2, 0, 4, 1,
                                              0, 0, 1 | 4 | 8, 0, 8, 8, 4, 0, 0, 0, 0, 0, 2, 0, 4, 1);
    const __m256i hi_table = _mm256_setr_epi8(0, 0, 1, 0, 0, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0,
                                              0, 0, 1, 0, 0, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i lo = _mm256_shuffle_epi8(lo_table, _mm256_and_si256(v, nibble));
    const __m256i hi = _mm256_shuffle_epi8(hi_table, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    return _mm256_cmpeq_epi8(_mm256_and_si256(lo, hi), _mm256_setzero_si256());
}

QEL_TARGET_AVX2 inline __m256i hex_digit(__m256i v) {
    const __m256i d = _mm256_sub_epi8(v, _mm256_set1_epi8('0'));
    const __m256i is_digit = _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(9)), d);
    const __m256i l = _mm256_sub_epi8(_mm256_or_si256(v, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
    const __m256i is_letter = _mm256_cmpeq_epi8(_mm256_min_epu8(l, _mm256_set1_epi8(5)), l);
    return _mm256_or_si256(is_digit, is_letter);
}

// Scan state carried from one 64-byte block to the next.
struct Carry {
    uint64_t escaped = 0;  // bit 0: the block's first byte follows an odd run of backslashes
    uint64_t hex = 0;      // bits 0..3: positions that must be hex digits of a \u escape
    bool backslash = false;  // an escape was passed
    bool unicode = false;    // a \u escape was passed
};

enum class Step { more, closed, invalid };

// One block of 64 bytes at p; `valid` marks the bytes that belong to the
// range (all of them except in the zero-padded last block). On `closed`,
// at is the offset of the closing quote within the block.
QEL_TARGET_AVX2 inline Step scan_block(const uint8_t* p, uint64_t valid, Carry& carry, uint64_t& at) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i quote_byte = _mm256_set1_epi8('"');
    const __m256i slash_byte = _mm256_set1_epi8('\\');
    const uint64_t quote = movemask64(_mm256_cmpeq_epi8(a, quote_byte), _mm256_cmpeq_epi8(b, quote_byte)) & valid;
    const uint64_t bs = movemask64(_mm256_cmpeq_epi8(a, slash_byte), _mm256_cmpeq_epi8(b, slash_byte)) & valid;
    const uint64_t control = movemask64(below_0x20(a), below_0x20(b)) & valid;

    // Escaped positions: the byte after each odd-length run of backslashes.
    // A backslash escaped from the previous block starts no escape itself.
    constexpr uint64_t kEven = 0x5555555555555555ull;
    constexpr uint64_t kOdd = ~kEven;
    const uint64_t runs = bs & ~carry.escaped;
    const uint64_t starts = runs & ~(runs << 1);
    const uint64_t from_even = (runs + (starts & kEven)) & ~runs;
    const uint64_t from_odd = (runs + (starts & kOdd)) & ~runs;
    const uint64_t escaped = (from_even & kOdd) | (from_odd & kEven) | carry.escaped;

    // Most escapes are \" \\ or \n; the full letter check, and the \u digits,
    // only when another letter (or digits owed by the previous block) is there.
    const __m256i n_byte = _mm256_set1_epi8('n');
    const uint64_t newline = movemask64(_mm256_cmpeq_epi8(a, n_byte), _mm256_cmpeq_epi8(b, n_byte));
    uint64_t bad = control;
    uint64_t u_escape = 0;
    if (((escaped & ~(quote | bs | newline)) | carry.hex) != 0) {
        const uint64_t not_letter = movemask64(not_escape_letter(a), not_escape_letter(b));
        const uint64_t u_byte = movemask64(_mm256_cmpeq_epi8(a, _mm256_set1_epi8('u')),
                                           _mm256_cmpeq_epi8(b, _mm256_set1_epi8('u')));
        u_escape = escaped & u_byte;
        const uint64_t need_hex =
            (u_escape << 1) | (u_escape << 2) | (u_escape << 3) | (u_escape << 4) | carry.hex;
        bad |= escaped & not_letter;
        if (need_hex != 0) bad |= need_hex & ~movemask64(hex_digit(a), hex_digit(b));
    }

    const uint64_t closing = quote & ~escaped;
    if (closing != 0) {
        at = static_cast<uint64_t>(__builtin_ctzll(closing));
        const uint64_t upto = at == 63 ? ~0ull : (2ull << at) - 1;  // bits 0..at
        if (bad & upto) return Step::invalid;
        carry.backslash = carry.backslash || (bs & upto) != 0;
        carry.unicode = carry.unicode || (u_escape & upto) != 0;
        return Step::closed;
    }
    if (bad != 0 || valid != ~0ull) return Step::invalid;  // a fault, or the range ends unclosed
    carry.backslash = carry.backslash || bs != 0;
    carry.unicode = carry.unicode || u_escape != 0;
    // The run of backslashes reaching the last byte, if any, carries over.
    uint64_t next_escaped = 0;
    if (runs >> 63) {
        const unsigned run = ~runs == 0 ? 64 : static_cast<unsigned>(__builtin_clzll(~runs));
        next_escaped = run & 1;
    }
    carry.escaped = next_escaped;
    carry.hex = (u_escape >> 63) | (u_escape >> 62) | (u_escape >> 61) | (u_escape >> 60);
    return Step::more;
}

// The body of a JSON string from start up to limit, as scan_json_string
// judges it (same kind; on success the same closing quote), with `backslash`
// telling whether the body held any escape. The offset of an invalid result
// is not meaningful here.
QEL_TARGET_AVX2 inline StringScan scan_string(const uint8_t* t, uint64_t limit, uint64_t start, bool& backslash) {
    // Most keys and values are plain: while the next 32 bytes hold no quote,
    // backslash or control byte they are passed whole, and when the first such
    // byte is a quote it closes the string. Otherwise the block scan below
    // takes over there, with nothing to carry: every byte before was ordinary.
    uint64_t p = start;
    while (limit - p >= 32) {
        const uint32_t special = qel::avx2::string_special_mask(t + p);
        if (special == 0) {
            p += 32;
            continue;
        }
        const uint64_t at = p + static_cast<uint64_t>(__builtin_ctz(special));
        if (t[at] == '"') {
            backslash = false;
            return {at, StringKind::plain};
        }
        break;
    }
    Carry carry;
    uint64_t at = 0;
    Step step;
    for (;;) {
        if (limit - p < 64) break;
        step = scan_block(t + p, ~0ull, carry, at);
        if (step != Step::more) goto done;
        p += 64;
    }
    {
        alignas(32) uint8_t tail[64] = {};
        const uint64_t n = limit - p;
        if (n) std::memcpy(tail, t + p, n);
        step = scan_block(tail, n == 0 ? 0 : (~0ull >> (64 - n)), carry, at);
    }
done:
    backslash = carry.backslash;
    if (step == Step::closed) return {p + at, carry.unicode ? StringKind::unicode_escaped : StringKind::plain};
    return {p, StringKind::invalid};
}

}  // namespace qel::json::avx2

#endif  // QEL_X86_AVX2

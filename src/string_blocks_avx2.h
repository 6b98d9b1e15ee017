// AVX2 kernel of the checked string scan (string_blocks.h), inline so that a
// module's own AVX2 form can take it into its loops. Every function here
// carries the AVX2 target attribute and runs only after cpu_has_avx2().
#pragma once

#include "cpu.h"

#ifdef QEL_X86_AVX2
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "string_blocks.h"
#include "text_scan.h"
#include "text_scan_avx2.h"

namespace qel::blocks_avx2 {

using qel::avx2::movemask64;

using qel::avx2::load32;
using qel::avx2::table16;

// The byte constants of the kernels, each repeated 32 times and read from
// memory (see qel::avx2::opaque): the loops use every register.
enum Splat : int { kSplatTwo, kSplatSpace, kSplatSlash, kSplatNibble, kSplatThird, kSplatFourth, kSplatTop,
                   kSplatR, kSplatQuote, kSplatCtrlMax, kSplatBang, kSplats };
inline constexpr uint8_t kSplatValues[kSplats] = {0x02, 0x20, '\\', 0x0F, 0xE0 - 0x80, 0xF0 - 0x80,
                                                  0x80, 'r',  '"',  0x1F, 0x21};
inline constexpr qel::avx2::SplatRows<kSplats> kSplatBytes = qel::avx2::splat_rows(kSplatValues);

QEL_TARGET_AVX2 inline __m256i splat(Splat k) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(qel::avx2::opaque(kSplatBytes.row)[k]));
}

// Bytes escaped by the backslashes of `slashes` (a block's backslash mask,
// the block starting with no escape pending): in a run of backslashes the
// first, third, ... are live and each escapes the byte after it, so the
// escaped bytes lie at an odd distance from the run's start, up to the byte
// after the run. `carry` is set when the block's last byte is a live
// backslash, whose escaped byte lies past the block.
inline uint64_t escaped_bytes(uint64_t slashes, bool& carry) {
    constexpr uint64_t kEven = 0x5555555555555555ull;
    const uint64_t starts = slashes & ~(slashes << 1);
    // Adding a run's start bit clears the whole run: that singles out the
    // runs that start at an even offset.
    const uint64_t even_runs = slashes & ~(slashes + (starts & kEven));
    const uint64_t odd_runs = slashes & ~even_runs;
    carry = (odd_runs >> 63) != 0;
    return ((even_runs << 1) & ~kEven) | ((odd_runs << 1) & kEven);
}

// The UTF-8 check by the lookups of utf8_tables.h.
using utf8::kFirstHigh, utf8::kFirstLow, utf8::kSecondHigh;

// 0xFF in the first n bytes (n <= 32) of the 32 read at kPrefix + 32 - n.
alignas(32) inline constexpr uint8_t kPrefix[64] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Blocks at the start of a body that are resolved from their masks at once.
inline constexpr uint64_t kEagerBlocks = 8;

struct Utf8Tables {
    __m256i first_high, first_low, second_high;
};

// The bytes of cur moved up by N places, the last N bytes of prev in front.
template <int N>
QEL_TARGET_AVX2 inline __m256i shift_in(__m256i prev, __m256i cur) {
    return _mm256_alignr_epi8(cur, _mm256_permute2x128_si256(prev, cur, 0x21), 16 - N);
}

// Non-zero in the bytes of cur that break a sequence; prev holds the 32 bytes
// before cur (zeros before the first byte checked).
QEL_TARGET_AVX2 inline __m256i utf8_errors(const Utf8Tables& k, __m256i prev, __m256i cur) {
    const __m256i nibble = splat(kSplatNibble);
    const __m256i prev1 = shift_in<1>(prev, cur);
    const __m256i pairs = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(k.first_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble)),
                         _mm256_shuffle_epi8(k.first_low, _mm256_and_si256(prev1, nibble))),
        _mm256_shuffle_epi8(k.second_high, _mm256_and_si256(_mm256_srli_epi16(cur, 4), nibble)));
    const __m256i third = _mm256_subs_epu8(shift_in<2>(prev, cur), splat(kSplatThird));
    const __m256i fourth = _mm256_subs_epu8(shift_in<3>(prev, cur), splat(kSplatFourth));
    const __m256i expected = _mm256_and_si256(_mm256_or_si256(third, fourth), splat(kSplatTop));
    return _mm256_xor_si256(expected, pairs);
}

// Non-zero when the 32 bytes of prev end inside a sequence: the last is a
// lead, the one before a lead of three or four bytes, or the one before that
// a lead of four. Before an ASCII byte that is an error.
QEL_TARGET_AVX2 inline __m256i ends_inside(__m256i prev) { return _mm256_subs_epu8(prev, qel::avx2::utf8_open_end()); }

// 0xFF in each byte of v that is a double quote or below 0x20. Flipping bit 1
// maps the quote to 0x20 and the control bytes onto themselves, so that one
// unsigned test takes both.
QEL_TARGET_AVX2 inline __m256i quote_ctrl_bytes(__m256i v) {
    const __m256i x = _mm256_xor_si256(v, splat(kSplatTwo));
    return _mm256_cmpeq_epi8(_mm256_min_epu8(x, splat(kSplatSpace)), x);
}

// 0xFF in each byte of v that is a double quote, a backslash or below 0x20.
QEL_TARGET_AVX2 inline __m256i string_specials(__m256i v) {
    return _mm256_or_si256(quote_ctrl_bytes(v), _mm256_cmpeq_epi8(v, splat(kSplatSlash)));
}

QEL_TARGET_AVX2 inline __m256i or4(__m256i a, __m256i b, __m256i c, __m256i d) {
    return _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
}

// 0xFF in each byte of v that is one of " \ / f n r t, the escaped bytes
// that the block scan passes itself. Six of them are told by one lookup of
// the byte's low nibble, whose entry is the one byte with that nibble that
// it accepts: '"' for nibble 2, 0xFF where there is none (no byte below 0x80
// equals it, and bytes of 0x80 or more look up 0). 'r' shares nibble 2 and
// has its own compare; \b is left to the byte rule, like \u.
alignas(16) inline constexpr uint8_t kSimpleEscape[16] = {0xFF, 0xFF, '"', 0xFF, 't', 0xFF, 'f', 0xFF,
                                                          0xFF, 0xFF, 0xFF, 0xFF, '\\', 0xFF, 'n', '/'};

QEL_TARGET_AVX2 inline __m256i simple_escape(__m256i v) {
    return _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(table16(kSimpleEscape), v), v),
                           _mm256_cmpeq_epi8(v, splat(kSplatR)));
}

// Bytes escaped by the backslashes of a 128-bit mask (lo, hi), no escape
// pending at its start; `carry` is set when its last byte is a live backslash.
inline void escaped_bytes128(uint64_t slash_lo, uint64_t slash_hi, uint64_t& lo, uint64_t& hi, bool& carry) {
    // Lone backslashes, the common case, each escape the byte after them.
    if (((slash_lo & (slash_lo << 1)) | (slash_hi & ((slash_hi << 1) | (slash_lo >> 63)))) == 0) {
        lo = slash_lo << 1;
        hi = (slash_hi << 1) | (slash_lo >> 63);
        carry = (slash_hi >> 63) != 0;
        return;
    }
    bool mid;
    lo = escaped_bytes(slash_lo, mid);
    // When the lower half ends with a live backslash, the upper half's first
    // byte is escaped whatever it is, and the rest starts with none pending.
    const uint64_t first = mid ? 1 : 0;
    hi = first | escaped_bytes(slash_hi & ~first, carry);
}

// Where the scan must hand the 128-byte block (registers v) to the byte
// rule, or 128 when it passes the whole block. Escapes of " \ / f n r t
// are passed; the stop is an unescaped quote or control byte, the backslash
// in front of any other escaped byte, or a live backslash in the last byte.
QEL_TARGET_AVX2 inline uint64_t block_stop128(const __m256i (&v)[4], const __m256i (&qc)[4], const __m256i (&bs)[4]) {
    const uint64_t qc_lo = movemask64(qc[0], qc[1]), qc_hi = movemask64(qc[2], qc[3]);
    uint64_t esc_lo, esc_hi;
    bool carry;
    escaped_bytes128(movemask64(bs[0], bs[1]), movemask64(bs[2], bs[3]), esc_lo, esc_hi, carry);
    const uint64_t odd_lo = esc_lo & ~movemask64(simple_escape(v[0]), simple_escape(v[1]));
    const uint64_t odd_hi = esc_hi & ~movemask64(simple_escape(v[2]), simple_escape(v[3]));
    // An odd escaped byte stops the scan at its backslash, one byte before.
    const uint64_t stop_lo = (qc_lo & ~esc_lo) | (odd_lo >> 1) | (odd_hi << 63);
    const uint64_t stop_hi = (qc_hi & ~esc_hi) | (odd_hi >> 1) | (static_cast<uint64_t>(carry) << 63);
    if (stop_lo != 0) return static_cast<uint64_t>(__builtin_ctzll(stop_lo));
    if (stop_hi != 0) return 64 + static_cast<uint64_t>(__builtin_ctzll(stop_hi));
    return 128;
}

// The UTF-8 check of the first `upto` bytes (1 to 128) of the block v, after prev.
QEL_TARGET_AVX2 inline void check_prefix(const Utf8Tables& k, const __m256i (&v)[4], uint64_t upto, __m256i& prev,
                                         __m256i& error) {
    for (uint64_t at = 0, r = 0; at < upto; at += 32, ++r) {
        __m256i e = utf8_errors(k, prev, v[r]);
        if (upto - at < 32) e = _mm256_and_si256(e, load32(kPrefix + 32 - (upto - at)));
        error = _mm256_or_si256(error, e);
        prev = v[r];
    }
}

// The UTF-8 check of the whole block v, after prev: an ASCII block only ends
// any sequence left open before it.
QEL_TARGET_AVX2 inline void check_block(const Utf8Tables& k, const __m256i (&v)[4], __m256i& prev, __m256i& error) {
    if (_mm256_movemask_epi8(or4(v[0], v[1], v[2], v[3])) == 0) {
        error = _mm256_or_si256(error, ends_inside(prev));
        prev = v[3];
    } else {
        check_prefix(k, v, 128, prev, error);
    }
}

// 0xFF in some byte when any of the 128 bytes of v is a backslash.
QEL_TARGET_AVX2 inline __m256i any_backslash128(const __m256i (&v)[4]) {
    const __m256i slash = splat(kSplatSlash);
    return or4(_mm256_cmpeq_epi8(v[0], slash), _mm256_cmpeq_epi8(v[1], slash), _mm256_cmpeq_epi8(v[2], slash),
               _mm256_cmpeq_epi8(v[3], slash));
}

// Non-zero (in the top bit of some byte) when any of the 128 bytes of v is a
// double quote, a backslash or below 0x20: byte-wise minimums first, so that
// four vectors take one unsigned test (the quote flipped onto 0x20 as in
// quote_ctrl_bytes).
QEL_TARGET_AVX2 inline __m256i any_stop128(const __m256i (&v)[4]) {
    const __m256i two = splat(kSplatTwo);
    const __m256i low = _mm256_min_epu8(_mm256_min_epu8(_mm256_xor_si256(v[0], two), _mm256_xor_si256(v[1], two)),
                                        _mm256_min_epu8(_mm256_xor_si256(v[2], two), _mm256_xor_si256(v[3], two)));
    const __m256i qc = _mm256_cmpeq_epi8(_mm256_min_epu8(low, splat(kSplatSpace)), low);
    return _mm256_or_si256(qc, any_backslash128(v));
}

// The same test, which also flags the blocks that hold a byte of 0x80 or
// more (0xFF in some byte when any): the minimums taken signed, so that
// those bytes count as below 0x21 too.
QEL_TARGET_AVX2 inline __m256i any_stop_or_high128(const __m256i (&v)[4]) {
    const __m256i two = splat(kSplatTwo);
    const __m256i low = _mm256_min_epi8(_mm256_min_epi8(_mm256_xor_si256(v[0], two), _mm256_xor_si256(v[1], two)),
                                        _mm256_min_epi8(_mm256_xor_si256(v[2], two), _mm256_xor_si256(v[3], two)));
    return _mm256_or_si256(_mm256_cmpgt_epi8(splat(kSplatBang), low), any_backslash128(v));
}

QEL_TARGET_AVX2 inline CheckedScan scan_checked(const uint8_t* t, uint64_t limit, uint64_t p) {
    if (p >= limit) return {{p, StringKind::invalid}, false};
    // Short bodies: a closing quote first among the special bytes of the
    // first 32, with no byte of 0x80 or more before it.
    if (limit - p >= 32) {
        const __m256i v = load32(t + p);
        const uint32_t special = static_cast<uint32_t>(_mm256_movemask_epi8(string_specials(v)));
        if (special != 0) {
            const uint32_t k = static_cast<uint32_t>(__builtin_ctz(special));
            const uint32_t high = static_cast<uint32_t>(_mm256_movemask_epi8(v));
            if (t[p + k] == '"' && (high & ((1u << k) - 1)) == 0) return {{p + k, StringKind::plain}, true};
        }
    }
    const Utf8Tables tables{table16(kFirstHigh), table16(kFirstLow), table16(kSecondHigh)};
    // The 32 bytes before the block; zeros before the body and after an
    // escape handed to the byte rule (whose ASCII bytes end any sequence).
    __m256i prev = _mm256_setzero_si256();
    __m256i error = _mm256_setzero_si256();  // UTF-8 errors found so far
    bool unicode = false;
    alignas(32) uint8_t last[128];
    StringScan r{};
    for (uint64_t blocks = 0;; ++blocks) {
        const uint8_t* b = t + p;
        if (limit - p < 128) {
            // The zeros after the copy are control bytes: the scan stops there.
            std::memset(last, 0, sizeof last);
            std::memcpy(last, t + p, limit - p);
            b = last;
        }
        const __m256i v[4] = {load32(b), load32(b + 32), load32(b + 64), load32(b + 96)};
        // Past the first blocks a body is long and its special bytes are
        // rare: one test passes a block without them, and the same test
        // tells an ASCII block, which only ends any sequence left open
        // before it. In the first blocks, where short bodies end and their
        // escapes fall anywhere, the stop is found at once, without a branch
        // that would guess wrong.
        uint64_t stop = 128;
        if (blocks >= kEagerBlocks) {
            const __m256i rare = any_stop_or_high128(v);
            if (_mm256_testz_si256(rare, rare)) {
                error = _mm256_or_si256(error, ends_inside(prev));
                prev = v[3];
                p += 128;
                // Quiet blocks come in runs: a tight loop takes the rest of
                // the run, and the block that ends it is read again above.
                while (limit - p >= 128) {
                    const __m256i w[4] = {load32(t + p), load32(t + p + 32), load32(t + p + 64), load32(t + p + 96)};
                    const __m256i r = any_stop_or_high128(w);
                    if (!_mm256_testz_si256(r, r)) break;
                    error = _mm256_or_si256(error, ends_inside(prev));
                    prev = w[3];
                    p += 128;
                }
                continue;
            }
            const __m256i stops = any_stop128(v);
            if (_mm256_testz_si256(stops, stops)) {
                check_prefix(tables, v, 128, prev, error);
                p += 128;
                // So do blocks of mixed-script text: a tight loop takes the
                // blocks with high bytes and no stop, up to one without.
                while (limit - p >= 128) {
                    const __m256i w[4] = {load32(t + p), load32(t + p + 32), load32(t + p + 64), load32(t + p + 96)};
                    const __m256i s = any_stop128(w);
                    if (!_mm256_testz_si256(s, s) || _mm256_movemask_epi8(or4(w[0], w[1], w[2], w[3])) == 0) break;
                    check_prefix(tables, w, 128, prev, error);
                    p += 128;
                }
                continue;
            }
        }
        {
            const __m256i slash = splat(kSplatSlash);
            const __m256i qc[4] = {quote_ctrl_bytes(v[0]), quote_ctrl_bytes(v[1]), quote_ctrl_bytes(v[2]),
                                   quote_ctrl_bytes(v[3])};
            const __m256i bs[4] = {_mm256_cmpeq_epi8(v[0], slash), _mm256_cmpeq_epi8(v[1], slash),
                                   _mm256_cmpeq_epi8(v[2], slash), _mm256_cmpeq_epi8(v[3], slash)};
            stop = block_stop128(v, qc, bs);
        }
        if (stop == 128) {
            check_block(tables, v, prev, error);
            p += 128;
            continue;
        }
        // The bytes up to the stop are checked, the stop's byte included:
        // a sequence left open before it shows there.
        const uint64_t high = movemask64(v[0], v[1]) & (stop < 63 ? (2ull << stop) - 1 : ~0ull);
        const uint64_t high_hi = stop < 64 ? 0 : movemask64(v[2], v[3]) & (stop < 127 ? (2ull << (stop - 64)) - 1 : ~0ull);
        if ((high | high_hi) == 0) {
            error = _mm256_or_si256(error, ends_inside(prev));
        } else {
            check_prefix(tables, v, stop + 1, prev, error);
        }
        uint64_t at = p + stop;
        if (at >= limit) return {{limit, StringKind::invalid}, false};
        if (string_byte_rule(t, limit, at, unicode, r)) break;
        // Past an escape: its bytes are ASCII, so the check starts afresh.
        p = at;
        prev = _mm256_setzero_si256();
    }
    if (r.kind == StringKind::invalid) return {r, false};
    return {r, _mm256_testz_si256(error, error) != 0};
}

}  // namespace qel::blocks_avx2

#endif

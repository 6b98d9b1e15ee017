#include "string_blocks.h"

#ifdef QEL_X86_AVX2
#include <immintrin.h>
#endif

namespace qel {
namespace {

inline bool is_special(uint8_t b) { return b == '"' || b == '\\' || b < 0x20; }

// The stretch [from, to) of high bytes grows to take in [at, end).
inline void widen(uint64_t& from, uint64_t& to, uint64_t at, uint64_t end) {
    if (to == 0) from = at;
    to = end;
}

// The result of a block scan: a block may reach past the closing quote, so
// the stretch is cut where the body ends; none is given for an invalid body.
inline BlockScan finish(StringScan r, uint64_t from, uint64_t to) {
    if (r.kind == StringKind::invalid) return {r, 0, 0};
    if (to > r.pos) to = r.pos;
    if (from >= to) from = to = 0;
    return {r, from, to};
}

}  // namespace

namespace forms {

BlockScan scan_string_blocks_plain(ByteView text, uint64_t limit, uint64_t start) {
    const StringScan s = scan_json_string(text, limit, start);
    uint64_t from = 0, to = 0;
    if (s.kind != StringKind::invalid) {
        for (uint64_t i = start; i < s.pos; ++i) {
            if (text[i] < 0x80) continue;
            if (to == 0) from = i;
            to = i + 1;
        }
    }
    return {s, from, to};
}

#ifdef QEL_X86_AVX2
namespace {

// 0xFF in each byte of v that is a double quote, a backslash or below 0x20.
QEL_TARGET_AVX2 inline __m256i special_bytes(__m256i v) {
    const __m256i quote = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'));
    const __m256i slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
    const __m256i ctrl = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
    return _mm256_or_si256(_mm256_or_si256(quote, slash), ctrl);
}

// 0xFF in each byte of v that is a double quote or below 0x20.
QEL_TARGET_AVX2 inline __m256i quote_or_control(__m256i v) {
    const __m256i quote = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'));
    const __m256i ctrl = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
    return _mm256_or_si256(quote, ctrl);
}

QEL_TARGET_AVX2 inline uint64_t bits64(__m256i lo, __m256i hi) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32;
}

QEL_TARGET_AVX2 inline __m256i load32(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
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

// 0xFF in each byte of v that may follow a backslash without ending the
// scan: the escapes other than \u (which needs its four hex digits checked).
QEL_TARGET_AVX2 inline __m256i simple_escapes(__m256i v) {
    __m256i m = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'));
    for (char c : {'\\', '/', 'b', 'f', 'n', 'r', 't'}) m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)));
    return m;
}

// Where the scan must leave the 64-byte block (bytes a, b) for the byte
// rule, or 64 (63 when the last byte is a live backslash) when it passes the
// whole block. Simple escapes are passed inside the block; the stop is an
// unescaped quote, a control byte, or the live backslash in front of any
// other escaped byte.
QEL_TARGET_AVX2 inline uint64_t block_stop(__m256i a, __m256i b) {
    const uint64_t quote_ctrl = bits64(quote_or_control(a), quote_or_control(b));
    const uint64_t slashes =
        bits64(_mm256_cmpeq_epi8(a, _mm256_set1_epi8('\\')), _mm256_cmpeq_epi8(b, _mm256_set1_epi8('\\')));
    if (slashes == 0) return quote_ctrl != 0 ? static_cast<uint64_t>(__builtin_ctzll(quote_ctrl)) : 64;
    bool carry;
    const uint64_t escaped = escaped_bytes(slashes, carry);
    const uint64_t simple = bits64(simple_escapes(a), simple_escapes(b));
    const uint64_t stops = (quote_ctrl & ~escaped) | (escaped & ~simple);
    if (stops == 0) return carry ? 63 : 64;
    const uint64_t k = static_cast<uint64_t>(__builtin_ctzll(stops));
    // An escaped byte's backslash lies in the block: no escape comes in.
    return k - ((escaped >> k) & 1);
}

}  // namespace

QEL_TARGET_AVX2 BlockScan scan_string_blocks_avx2(const uint8_t* t, uint64_t limit, uint64_t p) {
    if (p >= limit) return {{p, StringKind::invalid}, 0, 0};
    bool unicode = false;
    // Blocks and tail bytes holding a byte of 0x80 or more widen [from, to).
    uint64_t from = 0, to = 0;
    StringScan r{};
    for (;;) {
        if (limit - p >= 128) {
            // 128 bytes with one test for special bytes and one for high ones.
            const __m256i a = load32(t + p), b = load32(t + p + 32), c = load32(t + p + 64), d = load32(t + p + 96);
            if (_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d))) != 0) {
                widen(from, to, p, p + 128);
            }
            const __m256i sa = special_bytes(a), sb = special_bytes(b), sc = special_bytes(c), sd = special_bytes(d);
            const __m256i any = _mm256_or_si256(_mm256_or_si256(sa, sb), _mm256_or_si256(sc, sd));
            if (_mm256_testz_si256(any, any)) {
                p += 128;
                continue;
            }
            const uint64_t lo = bits64(sa, sb);
            p += lo != 0 ? static_cast<uint64_t>(__builtin_ctzll(lo))
                         : 64 + static_cast<uint64_t>(__builtin_ctzll(bits64(sc, sd)));
        } else if (limit - p >= 64) {
            const __m256i a = load32(t + p), b = load32(t + p + 32);
            if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) != 0) {
                widen(from, to, p, p + 64);
            }
            const uint64_t m = bits64(special_bytes(a), special_bytes(b));
            if (m == 0) {
                p += 64;
                continue;
            }
            p += static_cast<uint64_t>(__builtin_ctzll(m));
        } else {
            if (p >= limit) {
                r = {limit, StringKind::invalid};
                break;
            }
            const uint8_t b = t[p];
            if (b >= 0x80) {
                widen(from, to, p, p + 1);
            }
            if (!is_special(b)) {
                ++p;
                continue;
            }
        }
        if (string_byte_rule(t, limit, p, unicode, r)) break;
    }
    return finish(r, from, to);
}

// 64-byte blocks, each resolved from masks of its quotes, backslashes and
// control bytes, so that the common escapes do not stop the block loop; then
// single bytes for the last bytes before the limit. Every block pays for the
// masks, so a body with no escapes is passed faster by the 128-byte steps
// of scan_string_blocks_avx2.
QEL_TARGET_AVX2 BlockScan scan_string_blocks_escapes_avx2(const uint8_t* t, uint64_t limit, uint64_t p) {
    if (p >= limit) return {{p, StringKind::invalid}, 0, 0};
    bool unicode = false;
    // Blocks and tail bytes holding a byte of 0x80 or more widen [from, to).
    uint64_t from = 0, to = 0;
    StringScan r{};
    for (;;) {
        if (limit - p >= 64) {
            const __m256i a = load32(t + p), b = load32(t + p + 32);
            if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) != 0) {
                widen(from, to, p, p + 64);
            }
            const uint64_t k = block_stop(a, b);
            // The common step is a constant, so that the next block's load
            // does not wait for this block's masks.
            if (k == 64) {
                p += 64;
                continue;
            }
            p += k;
            if (k == 63) continue;
        } else {
            if (p >= limit) {
                r = {limit, StringKind::invalid};
                break;
            }
            const uint8_t b = t[p];
            if (b >= 0x80) {
                widen(from, to, p, p + 1);
            }
            if (!is_special(b)) {
                ++p;
                continue;
            }
        }
        if (string_byte_rule(t, limit, p, unicode, r)) break;
    }
    return finish(r, from, to);
}
#endif

}  // namespace forms

BlockScan scan_string_blocks(ByteView text, uint64_t limit, uint64_t start) {
#ifdef QEL_X86_AVX2
    if (cpu_has_avx2()) return forms::scan_string_blocks_avx2(text.data, limit, start);
#endif
    return forms::scan_string_blocks_plain(text, limit, start);
}

}  // namespace qel

#include "object_end.h"

#include <cstring>

#include "text_scan.h"

#ifdef QEL_X86_AVX2
#include <immintrin.h>
#endif

namespace qel {
namespace {

struct BraceState {
    uint64_t depth = 0;
    bool in_string = false;
    bool escape_pending = false;
};

enum class Step { go_on, found, none };

// The byte rule. The byte after a backslash inside a string is taken literally.
inline Step brace_step(BraceState& s, uint8_t b) {
    if (s.escape_pending) {
        s.escape_pending = false;
        return Step::go_on;
    }
    switch (b) {
        case '"':
            s.in_string = !s.in_string;
            break;
        case '\\':
            if (s.in_string) s.escape_pending = true;
            break;
        case '{':
            if (!s.in_string) ++s.depth;
            break;
        case '}':
            if (s.in_string) break;
            if (s.depth == 0) return Step::none;
            if (--s.depth == 0) return Step::found;
            break;
        default:
            break;
    }
    return Step::go_on;
}

// Byte-by-byte scan of [from, to); returns the result when the scan stopped.
inline bool scan_bytes(ByteView d, uint64_t from, uint64_t to, BraceState& s, uint64_t& result) {
    for (uint64_t i = from; i < to; ++i) {
        const Step st = brace_step(s, d[i]);
        if (st == Step::go_on) continue;
        result = st == Step::found ? i + 1 : 0;
        return true;
    }
    return false;
}

}  // namespace

namespace forms {

uint64_t object_end_bytes(ByteView d) {
    BraceState s;
    uint64_t r = 0;
    scan_bytes(d, 0, d.size, s, r);
    return r;
}

uint64_t object_end_blocks(ByteView d) {
    BraceState s;
    uint64_t r = 0;
    uint64_t i = 0;
    for (; i + 64 <= d.size; i += 64) {
        if (!s.escape_pending) {
            const ByteView block = d.sub(i, i + 64);
            bool skip;
            if (find_byte('"', block)) {
                skip = false;
            } else if (s.in_string) {
                skip = !find_byte('\\', block);
            } else {
                skip = !find_byte('{', block) && !find_byte('}', block);
            }
            if (skip) continue;
        }
        if (scan_bytes(d, i, i + 64, s, r)) return r;
    }
    scan_bytes(d, i, d.size, s, r);
    return r;
}

#ifdef QEL_X86_AVX2
namespace {

struct BlockMasks {
    uint64_t quotes, slashes, opens, closes;
};

QEL_TARGET_AVX2 inline uint64_t eq64(__m256i lo, __m256i hi, char c) {
    const __m256i v = _mm256_set1_epi8(c);
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, v))) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, v)))) << 32;
}

// Bit k is set when an odd number of the bits 0..k of x are set.
inline uint64_t prefix_xor(uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

// One 64-byte block (`valid` real bytes at d[base ..]) from the masks of its
// quotes, backslashes and braces. Returns true when the scan stops (result in r).
//
// Escapes are worked out as if every backslash stood inside a string, and the
// strings from the unescaped quotes. The two agree with the byte rule up to the
// first backslash that lies outside a string; when there is one, the block is
// scanned byte by byte instead.
QEL_TARGET_AVX2 bool block_step(ByteView d, uint64_t base, uint64_t valid, const BlockMasks& m, BraceState& s,
                                uint64_t& r) {
    // In a run of backslashes the first, third, ... are live and each escapes
    // the byte after it: the escaped bytes are those at an odd distance from
    // the run's start, up to the byte after the run. A byte escaped from the
    // previous block starts no run.
    constexpr uint64_t kEven = 0x5555555555555555ull;
    const uint64_t pending = s.escape_pending ? 1 : 0;
    const uint64_t slashes = m.slashes & ~pending;
    const uint64_t starts = slashes & ~(slashes << 1);
    // Adding a run's start bit clears the whole run: that singles out the runs
    // that start at an even offset.
    const uint64_t even_runs = slashes & ~(slashes + (starts & kEven));
    const uint64_t odd_runs = slashes & ~even_runs;
    const uint64_t escaped = ((even_runs << 1) & ~kEven) | ((odd_runs << 1) & kEven) | pending;
    const uint64_t carry = odd_runs >> 63;
    const uint64_t inside = prefix_xor(m.quotes & ~escaped) ^ (s.in_string ? ~uint64_t{0} : 0);
    if ((slashes & ~inside) != 0) return scan_bytes(d, base, base + valid, s, r);

    const uint64_t opens = m.opens & ~inside;
    const uint64_t closes = m.closes & ~inside;
    if ((opens | closes) != 0) {
        const uint64_t n_closes = static_cast<uint64_t>(__builtin_popcountll(closes));
        if (s.depth > n_closes) {
            // The depth cannot come back to zero within this block.
            s.depth += static_cast<uint64_t>(__builtin_popcountll(opens)) - n_closes;
        } else {
            for (uint64_t braces = opens | closes; braces != 0; braces &= braces - 1) {
                const unsigned k = static_cast<unsigned>(__builtin_ctzll(braces));
                const uint64_t is_close = (closes >> k) & 1;
                if (is_close && s.depth == 0) {
                    r = 0;
                    return true;
                }
                s.depth = s.depth + 1 - 2 * is_close;
                if (is_close && s.depth == 0) {
                    r = base + k + 1;
                    return true;
                }
            }
        }
    }
    s.in_string = (inside >> 63) & 1;
    s.escape_pending = carry != 0;
    return false;
}

QEL_TARGET_AVX2 inline BlockMasks masks_of(__m256i lo, __m256i hi) {
    return {eq64(lo, hi, '"'), eq64(lo, hi, '\\'), eq64(lo, hi, '{'), eq64(lo, hi, '}')};
}

// From i, passes whole 64-byte blocks holding none of the two or three given
// bytes; returns the start of the first block that holds one (or that is not
// whole).
QEL_TARGET_AVX2 inline uint64_t skip_blocks(const uint8_t* p, uint64_t i, uint64_t n, char a, char b, char c) {
    const __m256i va = _mm256_set1_epi8(a), vb = _mm256_set1_epi8(b), vc = _mm256_set1_epi8(c);
    for (; i + 64 <= n; i += 64) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        const __m256i x = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(lo, va), _mm256_cmpeq_epi8(lo, vb)),
                                          _mm256_cmpeq_epi8(lo, vc));
        const __m256i y = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(hi, va), _mm256_cmpeq_epi8(hi, vb)),
                                          _mm256_cmpeq_epi8(hi, vc));
        if (_mm256_movemask_epi8(_mm256_or_si256(x, y)) != 0) break;
    }
    return i;
}

}  // namespace

// 64-byte blocks: those that cannot change the state are passed with a single
// test each (inside a string, no quote or backslash; outside, no quote or
// brace); any other is resolved from bit masks of its quotes, backslashes and
// braces. The short final block is copied into a zeroed block first.
QEL_TARGET_AVX2 uint64_t object_end_avx2(ByteView d) {
    BraceState s;
    uint64_t r = 0;
    uint64_t i = 0;
    for (;;) {
        if (!s.escape_pending) {
            i = s.in_string ? skip_blocks(d.data, i, d.size, '"', '\\', '\\') : skip_blocks(d.data, i, d.size, '"', '{', '}');
        }
        if (i + 64 > d.size) break;
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d.data + i));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d.data + i + 32));
        if (block_step(d, i, 64, masks_of(lo, hi), s, r)) return r;
        i += 64;
    }
    if (i < d.size) {
        alignas(32) uint8_t last[64] = {};
        std::memcpy(last, d.data + i, d.size - i);
        const __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(last));
        const __m256i hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(last + 32));
        if (block_step(d, i, d.size - i, masks_of(lo, hi), s, r)) return r;
    }
    return 0;
}
#endif

}  // namespace forms

uint32_t object_end(ByteView data) {
#ifdef QEL_X86_AVX2
    if (cpu_has_avx2()) return static_cast<uint32_t>(forms::object_end_avx2(data));
#endif
    return static_cast<uint32_t>(forms::object_end_blocks(data));
}

}  // namespace qel

#include "object_end.h"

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

QEL_TARGET_AVX2 inline uint64_t eq_mask64(__m256i lo, __m256i hi, char c) {
    const __m256i v = _mm256_set1_epi8(c);
    const uint64_t a = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, v)));
    const uint64_t b = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, v)));
    return a | (b << 32);
}

}  // namespace

// Each full block becomes four bit masks; only the bytes that can change the
// state are visited, in order. A backslash inside a string removes the byte
// after it from the block's work, or carries over as a pending escape when it
// is the block's last byte.
QEL_TARGET_AVX2 uint64_t object_end_avx2(ByteView d) {
    BraceState s;
    uint64_t r = 0;
    uint64_t i = 0;
    for (; i + 64 <= d.size; i += 64) {
        const uint8_t* p = d.data + i;
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const uint64_t quotes = eq_mask64(lo, hi, '"');
        const uint64_t slashes = eq_mask64(lo, hi, '\\');
        const uint64_t braces = eq_mask64(lo, hi, '{') | eq_mask64(lo, hi, '}');
        uint64_t work = quotes | slashes | braces;
        if (s.escape_pending) {
            s.escape_pending = false;
            work &= ~uint64_t{1};
        } else if (quotes == 0 && (s.in_string ? slashes == 0 : braces == 0)) {
            continue;
        }
        while (work != 0) {
            const unsigned k = static_cast<unsigned>(__builtin_ctzll(work));
            work &= work - 1;
            const uint8_t b = p[k];
            if (b == '\\') {
                if (!s.in_string) continue;
                if (k == 63) {
                    s.escape_pending = true;
                } else {
                    work &= ~(uint64_t{1} << (k + 1));
                }
                continue;
            }
            const Step st = brace_step(s, b);
            if (st != Step::go_on) return st == Step::found ? i + k + 1 : 0;
        }
    }
    scan_bytes(d, i, d.size, s, r);
    return r;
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

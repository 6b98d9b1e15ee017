#include "string_blocks.h"

#include "string_blocks_avx2.h"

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

CheckedScan scan_string_checked_plain(ByteView text, uint64_t limit, uint64_t start) {
    const StringScan s = scan_json_string(text, limit, start);
    if (s.kind == StringKind::invalid) return {s, false};
    return {s, validate_utf8(text.sub(start, s.pos))};
}

#ifdef QEL_X86_AVX2
namespace {

using blocks_avx2::movemask64;
using blocks_avx2::load32;

// 0xFF in each byte of v that is a double quote, a backslash or below 0x20.
QEL_TARGET_AVX2 inline __m256i special_bytes(__m256i v) {
    const __m256i quote = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'));
    const __m256i slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
    const __m256i ctrl = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
    return _mm256_or_si256(_mm256_or_si256(quote, slash), ctrl);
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
            const uint64_t lo = movemask64(sa, sb);
            p += lo != 0 ? static_cast<uint64_t>(__builtin_ctzll(lo))
                         : 64 + static_cast<uint64_t>(__builtin_ctzll(movemask64(sc, sd)));
        } else if (limit - p >= 64) {
            const __m256i a = load32(t + p), b = load32(t + p + 32);
            if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) != 0) {
                widen(from, to, p, p + 64);
            }
            const uint64_t m = movemask64(special_bytes(a), special_bytes(b));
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

QEL_TARGET_AVX2 CheckedScan scan_string_checked_avx2(const uint8_t* t, uint64_t limit, uint64_t p) {
    return blocks_avx2::scan_checked(t, limit, p);
}
#endif

}  // namespace forms

BlockScan scan_string_blocks(ByteView text, uint64_t limit, uint64_t start) {
#ifdef QEL_X86_AVX2
    if (cpu_has_avx2()) return forms::scan_string_blocks_avx2(text.data, limit, start);
#endif
    return forms::scan_string_blocks_plain(text, limit, start);
}

CheckedScan scan_string_checked(ByteView text, uint64_t limit, uint64_t start) {
#ifdef QEL_X86_AVX2
    if (cpu_has_avx2()) return forms::scan_string_checked_avx2(text.data, limit, start);
#endif
    return forms::scan_string_checked_plain(text, limit, start);
}

}  // namespace qel

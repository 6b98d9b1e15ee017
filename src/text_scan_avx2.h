// AVX2 kernels of the scanning primitives, shared by the modules' own vector
// code; every function here carries the AVX2 target attribute and runs only
// after cpu_has_avx2() said yes.
#pragma once

#include "cpu.h"

#ifdef QEL_X86_AVX2
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qel::avx2 {

// Vector byte constants kept in memory: a row of 32 copies of each value.
template <size_t N>
struct alignas(32) SplatRows {
    uint8_t row[N][32];
};

template <size_t N>
constexpr SplatRows<N> splat_rows(const uint8_t (&values)[N]) {
    SplatRows<N> rows{};
    for (size_t i = 0; i < N; ++i) {
        for (uint8_t& b : rows.row[i]) b = values[i];
    }
    return rows;
}

// p, through a barrier the compiler cannot see through. Constants loaded
// from it stay memory operands; a kernel whose loop uses every register (or
// calls out, clobbering them) would otherwise rebuild each from an
// immediate, three instructions apiece, in every block.
template <class T>
inline const T* opaque(const T* p) {
    asm("" : "+r"(p));
    return p;
}

// Bit i set when byte i of the 32 at p is a double quote, a backslash or below 0x20.
QEL_TARGET_AVX2 inline uint32_t string_special_mask(const uint8_t* p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i quote = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'));
    const __m256i slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
    // Unsigned v < 0x20 exactly when min(v, 0x1F) == v.
    const __m256i ctrl = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(quote, slash), ctrl)));
}

// The top bits of the bytes of lo (bits 0..31) and hi (bits 32..63).
QEL_TARGET_AVX2 inline uint64_t movemask64(__m256i lo, __m256i hi) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32;
}

// Bit i set when byte i of the 64 at p equals the needle.
QEL_TARGET_AVX2 inline uint64_t eq_mask64(const uint8_t* p, __m256i needle) {
    const __m256i a = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), needle);
    const __m256i b = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), needle);
    return movemask64(a, b);
}

// Offset of the first byte of [p, p + n) equal to value, or n. Needs n >= 32.
QEL_TARGET_AVX2 inline uint64_t find_byte(const uint8_t* p, uint64_t n, uint8_t value) {
    const __m256i needle = _mm256_set1_epi8(static_cast<char>(value));
    // The first 32 bytes unaligned, then steps from the next 32-byte aligned
    // address, so that no load straddles two cache lines.
    const uint32_t first = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), needle)));
    if (first) return static_cast<uint64_t>(__builtin_ctz(first));
    uint64_t i = 32 - (reinterpret_cast<uintptr_t>(p) & 31);
    // 128 bytes a step: four compares folded into one test.
    for (; i + 128 <= n; i += 128) {
        const __m256i a = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), needle);
        const __m256i b = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)), needle);
        const __m256i c = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)), needle);
        const __m256i d = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)), needle);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
        if (_mm256_movemask_epi8(any) != 0) {
            const uint64_t lo = eq_mask64(p + i, needle);
            if (lo) return i + static_cast<uint64_t>(__builtin_ctzll(lo));
            return i + 64 + static_cast<uint64_t>(__builtin_ctzll(eq_mask64(p + i + 64, needle)));
        }
    }
    for (; i + 32 <= n; i += 32) {
        const uint32_t m = static_cast<uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), needle)));
        if (m) return i + static_cast<uint64_t>(__builtin_ctz(m));
    }
    if (i < n) {
        // The last 32 bytes of the range, overlapping what was already searched.
        const uint64_t back = n - 32;
        uint32_t m = static_cast<uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + back)), needle)));
        m &= ~0u << (i - back);
        if (m) return back + static_cast<uint64_t>(__builtin_ctz(m));
    }
    return n;
}

// UTF-8 validation by the table-lookup method of Keiser and Lemire: each byte
// is classified from the high and low nibbles of the byte before it and its own
// high nibble; the three table entries AND-ed hold the error bits that apply.
struct Utf8State {
    __m256i error;
    __m256i prev;        // the previous 32 bytes
    __m256i incomplete;  // non-zero when the previous block ended inside a sequence
};

QEL_TARGET_AVX2 inline __m256i utf8_prev(__m256i cur, __m256i prev, int n) {
    // Bytes cur shifted up by n places, with the last n bytes of prev in front.
    const __m256i joined = _mm256_permute2x128_si256(prev, cur, 0x21);
    switch (n) {
        case 1: return _mm256_alignr_epi8(cur, joined, 15);
        case 2: return _mm256_alignr_epi8(cur, joined, 14);
        default: return _mm256_alignr_epi8(cur, joined, 13);
    }
}

QEL_TARGET_AVX2 inline void utf8_check32(Utf8State& s, __m256i cur, const uint8_t tables[3][16]) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i t1 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tables[0])));
    const __m256i t2 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tables[1])));
    const __m256i t3 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tables[2])));
    const __m256i prev1 = utf8_prev(cur, s.prev, 1);
    const __m256i hi1 = _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble);
    const __m256i lo1 = _mm256_and_si256(prev1, nibble);
    const __m256i hi0 = _mm256_and_si256(_mm256_srli_epi16(cur, 4), nibble);
    const __m256i sc = _mm256_and_si256(_mm256_and_si256(_mm256_shuffle_epi8(t1, hi1), _mm256_shuffle_epi8(t2, lo1)),
                                        _mm256_shuffle_epi8(t3, hi0));
    // Bytes two places after a lead of 0xE0 or more, and three places after one
    // of 0xF0 or more, must be continuation bytes: their 0x80 bit must be in sc.
    const __m256i prev2 = utf8_prev(cur, s.prev, 2);
    const __m256i prev3 = utf8_prev(cur, s.prev, 3);
    const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i must23 = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    s.error = _mm256_or_si256(s.error, _mm256_xor_si256(must23, sc));
    // The block ends inside a sequence when its last byte is a lead of any
    // length, the one before a lead of three or four bytes, or the one before
    // that a lead of four.
    const __m256i max = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                                         static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    s.incomplete = _mm256_subs_epu8(cur, max);
    s.prev = cur;
}

QEL_TARGET_AVX2 inline bool validate_utf8(const uint8_t* p, uint64_t n, const uint8_t tables[3][16]) {
    Utf8State s{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    uint64_t i = 0;
    // Leading pure-ASCII blocks: one maximum test each.
    for (; i + 64 <= n; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) != 0) break;
    }
    for (; i + 64 <= n; i += 64) {
        utf8_check32(s, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), tables);
        utf8_check32(s, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)), tables);
    }
    if (i < n) {
        alignas(32) uint8_t last[64] = {};
        std::memcpy(last, p + i, n - i);
        utf8_check32(s, _mm256_load_si256(reinterpret_cast<const __m256i*>(last)), tables);
        utf8_check32(s, _mm256_load_si256(reinterpret_cast<const __m256i*>(last + 32)), tables);
    }
    const __m256i bad = _mm256_or_si256(s.error, s.incomplete);
    return _mm256_testz_si256(bad, bad) != 0;
}

}  // namespace qel::avx2

#endif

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

#include "utf8_tables.h"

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

// The UTF-8 check by the lookups of utf8_tables.h, 32 bytes a step. The bytes
// one, two and three places before each 32 are loaded where they lie rather
// than shifted in from the vector before: three shuffles fewer a step, and the
// shuffle port is the one the check has least room on.
struct Utf8Kernel {
    __m256i first_high, first_low, second_high, nibble, third, fourth, top, ends;
};

QEL_TARGET_AVX2 inline __m256i table16(const uint8_t (&row)[16]) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(row)));
}

// Saturating subtraction of this from 32 bytes leaves a non-zero byte where
// they end inside a sequence: the last one a lead of any length, the one
// before a lead of three or four bytes, the one before that a lead of four.
QEL_TARGET_AVX2 inline __m256i utf8_open_end() {
    return _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                            -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1),
                            static_cast<char>(0xC0 - 1));
}

QEL_TARGET_AVX2 inline Utf8Kernel utf8_kernel() {
    return {table16(utf8::kFirstHigh), table16(utf8::kFirstLow), table16(utf8::kSecondHigh),
            _mm256_set1_epi8(0x0F), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)),
            _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)), _mm256_set1_epi8(static_cast<char>(0x80)),
            utf8_open_end()};
}

QEL_TARGET_AVX2 inline __m256i load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// Non-zero in the bytes of q[0, 32) that break a sequence; q[-3, 0) must be
// readable: the bytes before, or zeros at the start of the text.
QEL_TARGET_AVX2 inline __m256i utf8_errors_at(const Utf8Kernel& k, const uint8_t* q) {
    const __m256i cur = load32(q);
    const __m256i prev1 = load32(q - 1);
    const __m256i pairs = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(k.first_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), k.nibble)),
                         _mm256_shuffle_epi8(k.first_low, _mm256_and_si256(prev1, k.nibble))),
        _mm256_shuffle_epi8(k.second_high, _mm256_and_si256(_mm256_srli_epi16(cur, 4), k.nibble)));
    // Two places after a lead of three or four bytes and three after one of
    // four, a continuation must stand: its top bit is then set in pairs.
    const __m256i third = _mm256_subs_epu8(load32(q - 2), k.third);
    const __m256i fourth = _mm256_subs_epu8(load32(q - 3), k.fourth);
    return _mm256_xor_si256(_mm256_and_si256(_mm256_or_si256(third, fourth), k.top), pairs);
}

// What a text to check is expected to hold after its leading ASCII: runs of
// ASCII of 64 bytes and more, each passed by one test (most prose), or
// non-ASCII bytes in most blocks (other scripts), where that test would
// only cost.
enum class Utf8Mix { ascii_runs, dense };

template <Utf8Mix Mix = Utf8Mix::ascii_runs>
QEL_TARGET_AVX2 inline bool validate_utf8(const uint8_t* p, uint64_t n) {
    uint64_t i = 0;
    // Leading ASCII, 64 bytes a test.
    for (; n - i >= 64; i += 64) {
        if (_mm256_movemask_epi8(_mm256_or_si256(load32(p + i), load32(p + i + 32))) != 0) break;
    }
    const Utf8Kernel k = utf8_kernel();
    __m256i error = _mm256_setzero_si256();
    alignas(32) uint8_t block[64];
    if (i == 0 && n >= 32) {
        // The first 32 bytes of the text, with zeros before them.
        std::memset(block, 0, 32);
        std::memcpy(block + 32, p, 32);
        error = utf8_errors_at(k, block + 32);
        i = 32;
    }
    for (; n - i >= 64; i += 64) {
        if constexpr (Mix == Utf8Mix::ascii_runs) {
            if (_mm256_movemask_epi8(_mm256_or_si256(load32(p + i), load32(p + i + 32))) == 0) {
                // An ASCII block: only a sequence left open before it can fail.
                error = _mm256_or_si256(error, _mm256_subs_epu8(load32(p + i - 32), k.ends));
                continue;
            }
        }
        error = _mm256_or_si256(error, _mm256_or_si256(utf8_errors_at(k, p + i), utf8_errors_at(k, p + i + 32)));
    }
    if (n - i >= 32) {
        error = _mm256_or_si256(error, utf8_errors_at(k, p + i));
        i += 32;
    }
    // The last bytes (fewer than 32, maybe none) after the three before them,
    // then zeros: a sequence cut off by the end meets a zero and breaks.
    std::memset(block, 0, sizeof block);
    const uint64_t before = i < 3 ? i : 3;
    std::memcpy(block + 3 - before, p + i - before, before + (n - i));
    error = _mm256_or_si256(error, utf8_errors_at(k, block + 3));
    return _mm256_testz_si256(error, error) != 0;
}

}  // namespace qel::avx2

#endif

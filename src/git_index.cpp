#include "git_index.h"

#include <algorithm>
#include <cstring>

#include "cpu.h"
#include "text_scan.h"

#ifdef QEL_X86_AVX2
#include <immintrin.h>
#endif

namespace qel {
namespace {

inline uint32_t load32(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

constexpr uint32_t word(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

// "100644 ", "100755 " or "120000 ", as the overlapping words at 0 and 3.
inline bool is_mode(const uint8_t* p) {
    const uint32_t a = load32(p);
    const uint32_t b = load32(p + 3);
    // Bitwise, not short-circuit: the three forms are mixed in real listings.
    const int m644 = int{a == word("1006")} & int{b == word("644 ")};
    const int m755 = int{a == word("1007")} & int{b == word("755 ")};
    const int link = int{a == word("1200")} & int{b == word("000 ")};
    return (m644 | m755 | link) != 0;
}

inline bool is_lower_hex(uint8_t b) { return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f'); }

// The rest of a record whose id ends at offset `space` (the first byte after
// the id's digits): the space, the stage, the tab and a path ending in NUL.
// Returns the offset after the NUL, or 0.
inline uint64_t record_tail(ByteView l, uint64_t id, uint64_t space) {
    if (space == id || space >= l.size || l[space] != ' ') return 0;
    if (l.size - space < 3 || l[space + 1] < '0' || l[space + 1] > '3' || l[space + 2] != '\t') return 0;
    const uint64_t path = space + 3;
    if (path >= l.size) return 0;
    const auto nul = find_byte(0, l.sub(path, l.size));
    if (!nul) return 0;
    return path + *nul + 1;
}

// End of the record at p (the offset after its NUL), or 0 when it is not whole and valid.
uint64_t record_end(ByteView l, uint64_t p) {
    if (!is_mode(l.data + p)) return 0;
    // The id runs up to the first space; a byte that is neither a lowercase
    // hexadecimal digit nor that space stops the prefix.
    uint64_t i = p + 7;
    while (i < l.size && is_lower_hex(l[i])) ++i;
    return record_tail(l, p + 7, i);
}

#ifdef QEL_X86_AVX2
// Lowercase hexadecimal digits among the 32 bytes at q, as a bit mask.
QEL_TARGET_AVX2 inline uint32_t hex_mask(const uint8_t* q) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i d = _mm256_sub_epi8(v, _mm256_set1_epi8('0'));
    const __m256i a = _mm256_sub_epi8(v, _mm256_set1_epi8('a'));
    const __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(9)), d);
    const __m256i letter = _mm256_cmpeq_epi8(_mm256_min_epu8(a, _mm256_set1_epi8(5)), a);
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(digit, letter)));
}

QEL_TARGET_AVX2 inline uint32_t nul_mask(const uint8_t* q) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
}

// True when the bytes from p up to the NUL at `nul` (the first NUL at or after
// p) are a valid record head: mode, id, space, stage, tab.
QEL_TARGET_AVX2 inline bool head_ok(ByteView l, uint64_t p, uint64_t nul) {
    if (nul - p < 11 || !is_mode(l.data + p)) return false;
    const uint64_t id = p + 7;
    uint64_t space;
    uint64_t hex = 0;
    if (l.size - id >= 64) hex = hex_mask(l.data + id) | static_cast<uint64_t>(hex_mask(l.data + id + 32)) << 32;
    if (hex != ~uint64_t{0} && l.size - id >= 64) {
        space = id + static_cast<uint64_t>(__builtin_ctzll(~hex));
    } else {
        space = id;
        while (space < nul && is_lower_hex(l[space])) ++space;
    }
    // The NUL is no digit, so the id stops at or before it.
    return space != id && space + 2 < nul && l[space] == ' ' && l[space + 1] >= '0' && l[space + 1] <= '3' &&
           l[space + 2] == '\t';
}

// Every NUL ends a record, since no part of a valid record before its path
// holds one. So the NULs are found 64 bytes at a time, apart from the checks
// of each record's head, and the walk from one record to the next does not
// wait on those checks.
QEL_TARGET_AVX2 uint32_t prefix_avx2(ByteView l) {
    uint64_t p = 0;
    uint64_t base = 0;  // start of the window whose NULs are in `nuls`
    uint64_t nuls = l.size >= 64 ? nul_mask(l.data) | static_cast<uint64_t>(nul_mask(l.data + 32)) << 32 : 0;
    while (l.size - p > 6) {
        uint64_t nul = l.size;
        for (;;) {
            if (base + 64 > l.size) {
                const auto at = find_byte(0, l.sub(std::max(p, base), l.size));
                if (at) nul = std::max(p, base) + *at;
                break;
            }
            // NULs of the window before p belong to earlier records.
            const uint64_t skip = p > base ? p - base : 0;
            const uint64_t m = skip < 64 ? nuls & (~uint64_t{0} << skip) : 0;
            if (m != 0) {
                nul = base + static_cast<uint64_t>(__builtin_ctzll(m));
                break;
            }
            base += 64;
            if (base + 64 <= l.size) {
                nuls = nul_mask(l.data + base) | static_cast<uint64_t>(nul_mask(l.data + base + 32)) << 32;
            }
        }
        if (nul == l.size || !head_ok(l, p, nul)) break;
        p = nul + 1;
    }
    return static_cast<uint32_t>(p);
}
#endif

}  // namespace

namespace forms {

#ifdef QEL_X86_AVX2
uint32_t git_index_prefix_avx2(ByteView listing) { return prefix_avx2(listing); }
#endif

uint32_t git_index_prefix_records(ByteView listing) {
    uint64_t p = 0;
    while (listing.size - p > 6) {
        const uint64_t end = record_end(listing, p);
        if (end == 0) break;
        p = end;
    }
    return static_cast<uint32_t>(p);
}

}  // namespace forms

uint32_t git_index_prefix(ByteView listing) {
#ifdef QEL_X86_AVX2
    if (cpu_has_avx2()) return forms::git_index_prefix_avx2(listing);
#endif
    return forms::git_index_prefix_records(listing);
}

}  // namespace qel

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

// The record walk from p, a record start with only whole valid records before it.
uint32_t prefix_from(ByteView l, uint64_t p) {
    while (l.size - p > 6) {
        const uint64_t end = record_end(l, p);
        if (end == 0) break;
        p = end;
    }
    return static_cast<uint32_t>(p);
}

#ifdef QEL_X86_AVX2
// The listing is read in 64-byte blocks, and the records of a block are
// checked together from bit masks, so no record waits for the one before it:
//
//  - Every NUL ends a record (no part of a record before its path holds one),
//    so the records start at offset 0 and after each NUL.
//  - Each id starts 7 bytes after its record; adding those id starts to the
//    mask of hexadecimal digits carries each one to the first byte after its
//    digits, which must be the space (an id start that is no digit gives
//    itself: an empty id).
//  - The mode before each id and the space, stage and tab after it are
//    checked with loads at those bit positions.
//
// A block only tells whether some check failed in it. Every failed check of
// a record lies between its first byte and its NUL, so all records ending
// before a block with no failure so far are valid, and the record walk takes
// over from the record holding the failing block's first byte.

inline uint64_t load64(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// A record start with the NUL before it: "\0100644 ", "\0100755 " or "\0120000 "
// as a little-endian word.
constexpr int64_t mode_key(const char (&s)[8]) {
    uint64_t w = 0;
    for (int i = 6; i >= 0; --i) w = w << 8 | static_cast<uint8_t>(s[i]);
    return static_cast<int64_t>(w << 8);
}

// The space, stage `0` (any of `0`-`3` once masked) and tab after an id.
constexpr uint32_t kIdEnd = 0x093020u;
constexpr uint32_t kIdEndMask = 0xFFFCFFu;

// What one block hands to the next.
struct Carries {
    uint64_t nul = uint64_t{1} << 63;  // the previous block's NULs (offset 0 starts a record)
    unsigned char digits = 0;          // an id's digits run on into this block
};

QEL_TARGET_AVX2 inline uint64_t mask64(__m256i lo, __m256i hi) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32;
}

// Lowercase hexadecimal digits, as bytes of all ones: the two ranges moved to
// the bottom of the signed byte range and told by one signed compare each.
QEL_TARGET_AVX2 inline __m256i hex_bytes(__m256i v) {
    const __m256i digit = _mm256_add_epi8(v, _mm256_set1_epi8(static_cast<char>(0x80 - '0')));
    const __m256i letter = _mm256_add_epi8(v, _mm256_set1_epi8(static_cast<char>(0x80 - 'a')));
    return _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(-128 + 10), digit),
                           _mm256_cmpgt_epi8(_mm256_set1_epi8(-128 + 6), letter));
}

// The mode word at `mode` (the NUL before a record and its first 7 bytes) and
// the word at `id_end`, checked at once: the three modes in the low lanes, the
// id's end in the top one. Returns the lanes that match as bits; the modes
// differ, so at most one low lane matches, and both checks pass exactly when
// the result is above 8.
QEL_TARGET_AVX2 inline int record_matches(const uint8_t* mode, const uint8_t* id_end) {
    const __m256i keys = _mm256_setr_epi64x(mode_key("100644 "), mode_key("100755 "), mode_key("120000 "), kIdEnd);
    const __m256i masks = _mm256_setr_epi64x(-1, -1, -1, kIdEndMask);
    // The id end is broadcast as 32 bits; its lane's mask clears the copy above it.
    const __m256i w = _mm256_blend_epi32(_mm256_set1_epi64x(static_cast<int64_t>(load64(mode))),
                                         _mm256_set1_epi32(static_cast<int>(load32(id_end))), 0xC0);
    return _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(w, masks), keys)));
}

// The record starts and id ends of a block.
struct Marks {
    uint64_t starts;
    uint64_t ends;
};

// The marks of the 64 bytes at q; `empty` gains the ids with no digit.
QEL_TARGET_AVX2 inline Marks block_marks(const uint8_t* q, Carries& c, uint64_t& empty) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
    const __m256i zero = _mm256_setzero_si256();
    const uint64_t nul = mask64(_mm256_cmpeq_epi8(lo, zero), _mm256_cmpeq_epi8(hi, zero));
    const uint64_t hex = mask64(hex_bytes(lo), hex_bytes(hi));

    const uint64_t starts = nul << 1 | c.nul >> 63;
    const uint64_t ids = nul << 8 | c.nul >> 56;  // 7 bytes after each start
    c.nul = nul;
    unsigned long long sum;
    c.digits = _addcarry_u64(c.digits, hex, ids, &sum);
    const uint64_t ends = sum & ~hex;  // the first byte after each id's digits
    empty |= ends & ids;
    return {starts, ends};
}

// Whether the mode of any record starting in the block at q, or the bytes
// after any id ending there, fail. The byte before q and the 8 bytes after the
// block must be readable; the byte before any record start is its NUL
// (offset 0 is read from a copy).
QEL_TARGET_AVX2 inline bool marks_fail(const uint8_t* q, Marks k) {
    // One start and one id end per block is the common case; it is checked
    // without a branch. A missing one (bit 64) reads the bytes after the
    // block, and its check is made to pass: 64 >> 6 is a low lane's bit and
    // (64 >> 3) & 8 the top lane's.
    const uint64_t first_start = _tzcnt_u64(k.starts);
    const uint64_t first_end = _tzcnt_u64(k.ends);
    const int match = record_matches(q + first_start - 1, q + first_end) | static_cast<int>(first_start >> 6) |
                      static_cast<int>((first_end >> 3) & 8);
    bool fail = match <= 8;
    for (uint64_t m = _blsr_u64(k.starts); m != 0; m = _blsr_u64(m)) {
        fail |= (record_matches(q + _tzcnt_u64(m) - 1, q) | 8) <= 8;
    }
    for (uint64_t m = _blsr_u64(k.ends); m != 0; m = _blsr_u64(m)) {
        fail |= (load32(q + _tzcnt_u64(m)) & kIdEndMask) != kIdEnd;
    }
    return fail;
}

QEL_TARGET_AVX2 inline bool block_fails(const uint8_t* q, Carries& c) {
    uint64_t empty = 0;
    const Marks k = block_marks(q, c, empty);
    return marks_fail(q, k) || empty != 0;
}

// Blocks in a run: their marks are all found before any of their records is
// checked, so the loads at the marks do not wait on the masks just made.
constexpr int kRunBlocks = 16;

QEL_TARGET_AVX2 inline bool run_fails(const uint8_t* q, Carries& c) {
    Marks marks[kRunBlocks];
    uint64_t empty = 0;
    for (int k = 0; k < kRunBlocks; ++k) marks[k] = block_marks(q + 64 * k, c, empty);
    bool fail = empty != 0;
    for (int k = 0; k < kRunBlocks; ++k) fail |= marks_fail(q + 64 * k, marks[k]);
    return fail;
}

// The offset after the last NUL before `at` (0 when there is none): the start
// of the record holding the byte at `at`.
QEL_TARGET_AVX2 uint64_t record_start(ByteView l, uint64_t at) {
    for (; at >= 32; at -= 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l.data + at - 32));
        const uint32_t nul = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
        if (nul != 0) return at - static_cast<uint64_t>(__builtin_clz(nul));
    }
    while (at > 0 && l[at - 1] != 0) --at;
    return at;
}

// Blocks that need bytes outside the listing are read from a copy: the first
// block (for the byte before offset 0) and the last bytes. The padding after
// the last bytes holds no NUL, so it ends no record, and it begins as a
// record head would: a listing ending in a NUL ends in a record start, whose
// checks then pass. (Whatever the padding holds, only the record that is not
// whole at the end reads it.)
QEL_TARGET_AVX2 bool copied_blocks_fail(ByteView l, uint64_t base, int blocks, Carries& c) {
    static constexpr char kHead[] = "100644 0 0\t";
    uint8_t copy[1 + 64 + 64 + 8];
    const uint64_t n = std::min<uint64_t>(l.size - base, sizeof copy - 1);
    std::memset(copy, 0xFF, sizeof copy);
    copy[0] = 0;
    std::memcpy(copy + 1, l.data + base, n);
    std::memcpy(copy + 1 + n, kHead, std::min<uint64_t>(sizeof kHead - 1, sizeof copy - 1 - n));
    for (int k = 0; k < blocks; ++k) {
        if (block_fails(copy + 1 + 64 * k, c)) return true;
    }
    return false;
}

QEL_TARGET_AVX2 uint32_t prefix_avx2(ByteView l) {
    Carries c;
    uint64_t base = 0;
    if (l.size >= 72) {
        if (copied_blocks_fail(l, 0, 1, c)) return prefix_from(l, 0);
        Carries run = c;  // kept in registers through the loop
        const uint8_t* const stop = l.data + l.size - 72;
        const uint8_t* q = l.data + 64;
        for (; stop - q >= 64 * (kRunBlocks - 1); q += 64 * kRunBlocks) {
            if (run_fails(q, run)) return prefix_from(l, record_start(l, static_cast<uint64_t>(q - l.data)));
        }
        for (; q <= stop; q += 64) {
            if (block_fails(q, run)) return prefix_from(l, record_start(l, static_cast<uint64_t>(q - l.data)));
        }
        base = static_cast<uint64_t>(q - l.data);
        c = run;
    }
    // Fewer than 72 bytes are left: two blocks cover them.
    if (copied_blocks_fail(l, base, 2, c)) return prefix_from(l, record_start(l, base));
    // Nothing failed: only the bytes after the last NUL are no whole record.
    return static_cast<uint32_t>(record_start(l, l.size));
}
#endif

}  // namespace

namespace forms {

#ifdef QEL_X86_AVX2
uint32_t git_index_prefix_avx2(ByteView listing) { return prefix_avx2(listing); }
#endif

uint32_t git_index_prefix_records(ByteView listing) { return prefix_from(listing, 0); }

}  // namespace forms

uint32_t git_index_prefix(ByteView listing) {
#ifdef QEL_X86_AVX2
    if (cpu_has_avx2()) return forms::git_index_prefix_avx2(listing);
#endif
    return forms::git_index_prefix_records(listing);
}

}  // namespace qel

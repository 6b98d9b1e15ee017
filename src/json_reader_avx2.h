// AVX2 string-body scan of the JSON reader: 64 bytes per step as bit masks,
// escapes resolved with a carry instead of one branch per escape. Included by
// json_reader.cpp only; every function here is compiled for AVX2 and runs
// only when cpu_has_avx2().
#pragma once

#include "cpu.h"

#ifdef QEL_X86_AVX2

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "text_scan.h"
#include "text_scan_avx2.h"

namespace qel::json::avx2 {

// The bytes of one 64-byte block that the scan looks at, one bit per byte.
// Moving masks out of vector registers is the dearest step, so the three
// kinds of byte that matter come out in two masks: a double quote sets only
// `hi`, a backslash only `lo`, the letter 'n' (of the commonest escape) both.
struct BlockMasks {
    uint64_t hi;  // '"' or 'n'
    uint64_t lo;  // '\\' or 'n'
    uint64_t backslash() const { return lo & ~hi; }
    uint64_t quote() const { return hi & ~lo; }
};

using qel::avx2::movemask64;

// Bytes below 0x20: unsigned v < 0x20 exactly when min(v, 0x1F) == v.
QEL_TARGET_AVX2 inline __m256i below_0x20(__m256i v) {
    return _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
}

// The long-string scan folds each byte it passes whole into one running
// minimum, of its rank 0x1F - b (mod 256): the control bytes 0x00..0x1F
// rank 0x00..0x1F, those of 0x80 or more 0x20..0x9F and the rest of ASCII
// 0xA0..0xFF. So the least rank says at once whether a control byte was
// passed (the string is then invalid, and nothing else matters) and, when
// none was, whether a byte of 0x80 or more was: one minimum per vector
// where a minimum and an OR would take two. The rank is a subtraction from
// a constant, which takes its bytes straight from memory in place of the
// plain load, and quotes and 'n' are found among ranks as well as bytes.
constexpr uint8_t kRankBase = 0x1F;
constexpr uint8_t rank_of(uint8_t b) { return static_cast<uint8_t>(kRankBase - b); }
constexpr uint8_t kLastControlRank = 0x1F;
constexpr uint8_t kLastHighRank = 0x9F;
static_assert(rank_of(0x00) == 0x1F && rank_of(0x1F) == 0x00 && rank_of(0x80) == 0x9F && rank_of(0xFF) == 0x20 &&
              rank_of(0x20) == 0xFF && rank_of(0x7F) == 0xA0);

// The ranks of the 32 bytes at p.
QEL_TARGET_AVX2 inline __m256i load_ranks(const uint8_t* p) {
    return _mm256_sub_epi8(_mm256_set1_epi8(static_cast<char>(kRankBase)),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// The start of the running minimum: above every rank it has to tell apart.
QEL_TARGET_AVX2 inline __m256i no_ranks() { return _mm256_set1_epi8(static_cast<char>(0xFF)); }

// Whether any lane of a running minimum is at most `last`.
QEL_TARGET_AVX2 inline bool any_rank_upto(__m256i least, uint8_t last) {
    const __m256i at_most = _mm256_cmpeq_epi8(_mm256_min_epu8(least, _mm256_set1_epi8(static_cast<char>(last))), least);
    return !_mm256_testz_si256(at_most, at_most);
}

// The masks of the block at p, its ranks folded into `least`.
QEL_TARGET_AVX2 inline BlockMasks classify(const uint8_t* p, __m256i& least) {
    const __m256i quote_byte = _mm256_set1_epi8('"');
    const __m256i slash_byte = _mm256_set1_epi8('\\');
    const __m256i n_byte = _mm256_set1_epi8('n');
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i na = _mm256_cmpeq_epi8(a, n_byte);
    const __m256i nb = _mm256_cmpeq_epi8(b, n_byte);
    least = _mm256_min_epu8(least, _mm256_min_epu8(load_ranks(p), load_ranks(p + 32)));
    return {movemask64(_mm256_or_si256(_mm256_cmpeq_epi8(a, quote_byte), na),
                       _mm256_or_si256(_mm256_cmpeq_epi8(b, quote_byte), nb)),
            movemask64(_mm256_or_si256(_mm256_cmpeq_epi8(a, slash_byte), na),
                       _mm256_or_si256(_mm256_cmpeq_epi8(b, slash_byte), nb))};
}

// The bytes of 0x80 or more of the block at p.
QEL_TARGET_AVX2 inline uint64_t high_mask(const uint8_t* p) {
    return movemask64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)));
}

// The control bytes of the block at p.
QEL_TARGET_AVX2 inline uint64_t control_mask(const uint8_t* p) {
    return movemask64(below_0x20(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))),
                      below_0x20(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))));
}

// The escaped bytes of a block: each byte right after an odd-length run of
// backslashes. `carry` (0 or 1) says whether the block's first byte is
// escaped by a run of the block before; it receives the same for the next
// block. Adding a run's start bit to the run clears it and sets the bit
// after it; the run is odd exactly when that bit's parity differs from the
// start's, and only a run from an odd start that reaches bit 63 escapes the
// next block's first byte, which is when that addition overflows.
QEL_TARGET_AVX2 inline uint64_t escaped_bytes(uint64_t backslash, uint64_t& carry) {
    constexpr uint64_t kEven = 0x5555555555555555ull;
    constexpr uint64_t kOdd = ~kEven;
    const uint64_t runs = backslash & ~carry;  // an escaped backslash starts no run
    const uint64_t starts = runs & ~(runs << 1);
    uint64_t after_odd;
    const bool out = __builtin_add_overflow(runs, starts & kOdd, &after_odd);
    const uint64_t after_even = runs + (starts & kEven);
    const uint64_t escaped = (((after_even & kOdd) | (after_odd & kEven)) & ~runs) | carry;
    carry = out;
    return escaped;
}

// What each byte is to letter_ok: a hex digit, an escape letter that stands
// alone (/ b f r t), the letter u; one table for all three, so that an
// escape letter takes one load and one test where a switch over the letters
// takes a chain of compares.
enum EscapeByte : uint8_t { kHexDigitByte = 1, kLoneLetter = 2, kUnicodeLetter = 4 };
inline constexpr auto kEscapeBytes = [] {
    struct Table {
        uint8_t at[256];
    } table{};
    for (int b = 0; b < 256; ++b) {
        uint8_t kind = is_json_hex_digit(static_cast<uint8_t>(b)) ? kHexDigitByte : 0;
        if (b == '/' || b == 'b' || b == 'f' || b == 'r' || b == 't') kind |= kLoneLetter;
        if (b == 'u') kind |= kUnicodeLetter;
        table.at[b] = kind;
    }
    return table;
}();

// The escape letter at t[at]: valid when it is / b f r t, or u followed by
// four hex digits before limit (then `unicode` is set); any other byte
// fails. The four digits are tested at once rather than one branch each.
inline bool letter_ok(const uint8_t* t, uint64_t limit, uint64_t at, bool& unicode) {
    const uint8_t* kind = kEscapeBytes.at;
    const uint8_t letter = kind[t[at]];
    if ((letter & kLoneLetter) != 0) return true;
    if ((letter & kUnicodeLetter) == 0 || limit - at <= 4) return false;
    if ((kind[t[at + 1]] & kind[t[at + 2]] & kind[t[at + 3]] & kind[t[at + 4]] & kHexDigitByte) == 0) return false;
    unicode = true;
    return true;
}

// The escape letters at the bits of `letters` (offsets from t + base), each
// as letter_ok judges it.
QEL_TARGET_AVX2 inline bool check_letters(const uint8_t* t, uint64_t limit, uint64_t base, uint64_t letters,
                                          bool& unicode) {
    for (; letters != 0; letters &= letters - 1) {
        if (!letter_ok(t, limit, base + static_cast<uint64_t>(__builtin_ctzll(letters)), unicode)) return false;
    }
    return true;
}

// What one block step decided.
enum class Step { more, closed, invalid };

// The block at t + p with a closing quote or escapes that need more than the
// common case (see scan_block): runs of backslashes resolved exactly, and
// escape letters other than " \\ and n looked at up to the closing quote.
QEL_TARGET_AVX2 inline __attribute__((always_inline)) Step look_closer(const uint8_t* t, uint64_t limit, uint64_t p,
                                                                       BlockMasks m, uint64_t valid, uint64_t& carry,
                                                                       bool& unicode, uint64_t& closing) {
    const uint64_t bs = m.backslash();
    uint64_t escaped = (bs << 1) | carry;
    uint64_t letters = escaped & ~m.hi;
    if ((bs & escaped) != 0) {
        escaped = escaped_bytes(bs, carry);
        closing = m.quote() & ~escaped;
        letters = escaped & ~(m.hi | m.lo);
    } else {
        carry = bs >> 63;
    }
    const uint64_t upto = closing == 0 ? ~0ull : closing ^ (closing - 1);  // bits up to the closing quote
    if (!check_letters(t, limit, p, letters & upto & valid, unicode)) return Step::invalid;
    return closing != 0 ? Step::closed : Step::more;
}

// One block of the body at t + p, given its masks (of a zeroed copy for the
// last bytes of the range, of which `valid` marks the bits). Most
// backslashes stand alone and escape the next byte, which a shift finds;
// a backslash right after one (or escaped from the block before) needs the
// exact rule of runs, and it shows among the escapes of letters other than
// a quote or 'n', since a backslash is neither. On closed, `closing` holds
// the closing quote's bit.
QEL_TARGET_AVX2 inline __attribute__((always_inline)) Step scan_block(const uint8_t* t, uint64_t limit, uint64_t p,
                                                                      BlockMasks m, uint64_t valid, uint64_t& carry,
                                                                      bool& unicode, uint64_t& closing) {
    const uint64_t bs = m.backslash();
    const uint64_t escaped = (bs << 1) | carry;
    // Unescaped quotes and escaped bytes other than a quote or 'n', at once:
    // where a byte is 'n' neither counts, elsewhere a quote counts when not
    // escaped and any other byte when escaped.
    if (((m.hi ^ escaped) & ~(m.hi & m.lo)) == 0) {
        carry = bs >> 63;
        closing = 0;
        return Step::more;
    }
    closing = m.quote() & ~escaped;
    return look_closer(t, limit, p, m, valid, carry, unicode, closing);
}

// How far ahead of the block scan its bytes are asked for: far enough for a
// text read from the last level of cache.
constexpr uint64_t kAhead = 4096;

// The bytes of one half block that would make it more than plain body: a
// quote whose byte before is no backslash, or a byte other than a quote or
// 'n' whose byte before is a backslash (another backslash included, so a run
// of two shows). `ranks` holds the ranks of the bytes (see load_ranks),
// `prev` the bytes one before them.
QEL_TARGET_AVX2 inline __m256i unquiet_bytes(__m256i ranks, __m256i prev) {
    const __m256i quote = _mm256_cmpeq_epi8(ranks, _mm256_set1_epi8(static_cast<char>(rank_of('"'))));
    const __m256i after_slash = _mm256_cmpeq_epi8(prev, _mm256_set1_epi8('\\'));
    const __m256i n = _mm256_cmpeq_epi8(ranks, _mm256_set1_epi8(static_cast<char>(rank_of('n'))));
    // After a backslash every byte but an 'n' counts, and a quote does not
    // (it is escaped); elsewhere only a quote counts: one XOR says both.
    return _mm256_xor_si256(quote, _mm256_andnot_si256(n, after_slash));
}

// Whether the block at p is quiet: body bytes only, its escapes all \n or
// \" behind a lone backslash, no closing quote. Then no backslash in it is
// escaped, so each escapes the byte after it: which is exact as long as a
// backslash right before p escapes p[0] (the caller makes sure of that).
// Reads p[-1] too: the caller makes sure it lies in the range. Otherwise
// `loud` receives the bytes that failed the test, one bit each. `a` and `b`
// hold the ranks of its two halves.
QEL_TARGET_AVX2 inline bool quiet_block(const uint8_t* p, __m256i a, __m256i b, uint64_t& loud) {
    const __m256i a_prev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1));
    const __m256i b_prev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 31));
    const __m256i loud_a = unquiet_bytes(a, a_prev);
    const __m256i loud_b = unquiet_bytes(b, b_prev);
    const __m256i any = _mm256_or_si256(loud_a, loud_b);
    if (_mm256_testz_si256(any, any)) return true;
    loud = movemask64(loud_a, loud_b);
    return false;
}

// check_letters over the loud bits of two blocks, `lo` of the block at t + p
// and `hi` of the one after it, in order and in one loop: its trip count is
// the number of escapes, wherever in the two blocks they lie (in a long text
// most often the two of "\t\u00e9"), which a loop for each block would turn
// into trip counts that change from step to step. False at the first letter
// that fails, with `in_hi` telling whether it lies in the second block (then
// all of the first were valid) and `failed` at that letter.
inline bool check_letters_pair(const uint8_t* t, uint64_t limit, uint64_t p, uint64_t lo, uint64_t hi, bool& unicode,
                               bool& in_hi, uint64_t& failed) {
    while ((lo | hi) != 0) {
        const bool low = lo != 0;
        const uint64_t w = low ? lo : hi;
        const uint64_t at = p + (low ? 0 : 64) + static_cast<uint64_t>(__builtin_ctzll(w));
        const uint64_t rest = w & (w - 1);
        lo = low ? rest : 0;
        hi = low ? hi : rest;
        if (!letter_ok(t, limit, at, unicode)) {
            in_hi = !low;
            failed = at;
            return false;
        }
    }
    return true;
}

// Bytes 0x00 for the first half, 0xFF for the second: the 32 bytes from
// kFromHere + 128 - n + i have 0xFF exactly in the lanes at and past n - i.
alignas(64) inline constexpr auto kFromHere = [] {
    struct Table {
        uint8_t at[256];
    } table{};
    for (int i = 128; i < 256; ++i) table.at[i] = 0xFF;
    return table;
}();

// Folds into `least` the ranks of the 128 bytes at q up to, not including,
// the one at q + n (n below 128): those from there on are raised to 0xFF,
// which no minimum takes. Loads them again: it runs once a string, and the
// loop that calls it keeps every vector register busy.
QEL_TARGET_AVX2 inline void fold_before(const uint8_t* q, uint64_t n, __m256i& least) {
    const uint8_t* drop = kFromHere.at + 128 - n;
    const __m256i a = _mm256_or_si256(load_ranks(q), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(drop)));
    const __m256i b = _mm256_or_si256(load_ranks(q + 32), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(drop + 32)));
    const __m256i c = _mm256_or_si256(load_ranks(q + 64), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(drop + 64)));
    const __m256i d = _mm256_or_si256(load_ranks(q + 96), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(drop + 96)));
    least = _mm256_min_epu8(least, _mm256_min_epu8(_mm256_min_epu8(a, b), _mm256_min_epu8(c, d)));
}

// One step of quiet_run: the two blocks at p, whose ranks go into `least`
// when both are quiet (true), or when what is loud
// in them is only escapes of the other valid letters (/ b f r t, and u with
// its four hex digits; sets `unicode` at a \u): such blocks, like quiet ones,
// hold no closing quote and no run of backslashes, since a byte after a
// backslash other than 'n' or a quote is loud, and an unescaped quote or a
// second backslash fails the letter test, which takes the loud bits in
// order. When the letter that fails is a quote, it closes the string: its
// byte before is no backslash (or it would not be loud), and the letters
// before it were all valid, so no backslash before it was escaped; then
// false with q at that quote, `loud` 0 and the ranks of the bytes before it
// in `least`. Otherwise false with q at the first block that is not passed
// (only the first one folded in when it is) and `loud` its bits, never 0.
// The blocks are at q, a pointer into t, so that the loop steps one register.
QEL_TARGET_AVX2 inline __attribute__((always_inline)) bool quiet_pair(const uint8_t* t, uint64_t limit,
                                                                      const uint8_t*& q, __m256i& least, bool& unicode,
                                                                      uint64_t& loud) {
    const __m256i a = load_ranks(q);
    const __m256i b = load_ranks(q + 32);
    const __m256i c = load_ranks(q + 64);
    const __m256i d = load_ranks(q + 96);
    const __m256i la = unquiet_bytes(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q - 1)));
    const __m256i lb = unquiet_bytes(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 31)));
    const __m256i lc = unquiet_bytes(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 63)));
    const __m256i ld = unquiet_bytes(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 95)));
    const __m256i first = _mm256_or_si256(la, lb);
    const __m256i any = _mm256_or_si256(first, _mm256_or_si256(lc, ld));
    // Taken before the test, so that only it, not the four ranks, outlives it.
    const __m256i step_least = _mm256_min_epu8(_mm256_min_epu8(a, b), _mm256_min_epu8(c, d));
    if (__builtin_expect(!_mm256_testz_si256(any, any), 0)) {
        // Checked here, so that an escape such as \t or \u00e9 in a long
        // text costs no exit from the loop and no new start of it.
        const uint64_t loud_ab = movemask64(la, lb);
        const uint64_t loud_cd = movemask64(lc, ld);
        bool in_cd;
        uint64_t failed;
        if (!check_letters_pair(t, limit, static_cast<uint64_t>(q - t), loud_ab, loud_cd, unicode, in_cd, failed)) {
            if (t[failed] == '"') {
                fold_before(q, failed - static_cast<uint64_t>(q - t), least);
                q = t + failed;
                loud = 0;
                return false;
            }
            if (!in_cd) {
                loud = loud_ab;
                return false;
            }
            // The first block's share alone (its ranks loaded again, as in
            // fold_before).
            least = _mm256_min_epu8(least, _mm256_min_epu8(load_ranks(q), load_ranks(q + 32)));
            q += 64;
            loud = loud_cd;
            return false;
        }
    }
    least = _mm256_min_epu8(least, step_least);
    return true;
}

// Passes the quiet blocks from p (see quiet_block; the caller makes sure
// that the first one may take the quiet test), folding their ranks into
// `least`. True with p at the last bytes, fewer than
// 64, when every block up to there was quiet; false with p at the first
// block that is not, and `loud` its bits, or with p at the closing quote
// and `loud` 0 when a step found it (see quiet_pair). A tight loop of its
// own: nearly every block of a long text takes it, two blocks a step.
QEL_TARGET_AVX2 inline __attribute__((always_inline)) bool quiet_run(const uint8_t* t, uint64_t limit, uint64_t& p,
                                                                     __m256i& least, bool& unicode, uint64_t& loud) {
    // Blocks on 64-byte boundaries of memory keep each load but that of the
    // byte before within one cache line, as lines stream in. So after a
    // first block where p stands, the next starts at the next boundary: the
    // bytes before it are looked at twice, which changes nothing (the test of
    // a byte depends on it and the byte before alone, and the least rank is
    // the same).
    const uint64_t skew = reinterpret_cast<uintptr_t>(t + p) & 63;
    if (skew != 0 && limit - p >= 128 + 64) {
        const __m256i a = load_ranks(t + p);
        const __m256i b = load_ranks(t + p + 32);
        if (!quiet_block(t + p, a, b, loud)) return false;
        least = _mm256_min_epu8(least, _mm256_min_epu8(a, b));
        p += 64 - skew;
    }
    // Long bodies are read once, in order: far from the end of the range the
    // bytes a little ahead are asked for before they are needed; the steps
    // near the end go without, so that neither loop tests for it.
    const uint8_t* q = t + p;
    const uint8_t* const end = t + limit;
    if (end - q > static_cast<ptrdiff_t>(kAhead + 64)) {
        const uint8_t* const far = end - (kAhead + 64);
        for (; q < far; q += 128) {
            _mm_prefetch(reinterpret_cast<const char*>(q + kAhead), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(q + kAhead + 64), _MM_HINT_T0);
            if (!quiet_pair(t, limit, q, least, unicode, loud)) {
                p = static_cast<uint64_t>(q - t);
                return false;
            }
        }
    }
    for (; end - q >= 128; q += 128) {
        if (!quiet_pair(t, limit, q, least, unicode, loud)) {
            p = static_cast<uint64_t>(q - t);
            return false;
        }
    }
    p = static_cast<uint64_t>(q - t);
    if (limit - p >= 64) {
        const __m256i a = load_ranks(t + p);
        const __m256i b = load_ranks(t + p + 32);
        if (!quiet_block(t + p, a, b, loud)) return false;
        least = _mm256_min_epu8(least, _mm256_min_epu8(a, b));
        p += 64;
    }
    return true;
}

// The block scan of scan_string from p, where the plain pass stopped
// (`escapes`: at a backslash or control byte, rather than at the last 32
// bytes). Kept out of line so that the plain pass stays a light call.
// `high` is written only with Track.
//
// Most blocks of a long text are quiet (see quiet_block) and pass by one
// vector test; the others get their masks and the exact rule of escapes.
template <bool Track>
QEL_TARGET_AVX2 __attribute__((noinline)) inline StringScan scan_blocks(const uint8_t* t, uint64_t limit, uint64_t p,
                                                                        bool escapes, bool& backslash, bool& high) {
    // Carried across blocks, in registers: the escape carry, the least rank
    // of the bytes of the blocks passed, whether a \u escape was passed.
    if constexpr (Track) high = true;  // until the body is known
    uint64_t carry = 0;
    // Whether the current block must take the exact rule: the first one
    // when the byte before it lies outside the range or is a backslash (one
    // before the body, as the plain pass passes none: the quiet test would
    // count it as an escape; most often the byte before is the opening
    // quote or a byte the plain pass passed), and one right after a
    // backslash that is itself escaped, for the same reason.
    bool exact = p == 0 || t[p - 1] == '\\';
    __m256i least = no_ranks();
    bool unicode = false;
    uint64_t closing = 0;
    BlockMasks m;
    Step step = Step::more;
    const uint8_t* block = t + p;
    while (limit - p >= 64) {
        if (!exact) {
            uint64_t loud;
            if (quiet_run(t, limit, p, least, unicode, loud)) break;
            if (loud == 0) {
                // The closing quote, found by the loop: every byte before it
                // is in `least`.
                if (any_rank_upto(least, kLastControlRank)) return {p, StringKind::invalid};
                backslash = escapes;  // true: the loop starts only after an escape
                if constexpr (Track) high = any_rank_upto(least, kLastHighRank);
                return {p, unicode ? StringKind::unicode_escaped : StringKind::plain};
            }
            // A block that is not quiet only for escapes of other valid letters
            // (/ b f r t, and u with its four hex digits) also holds no closing
            // quote and no run of backslashes: the first of those is a loud
            // byte that fails the letter test, which takes the bits in order.
            if (check_letters(t, limit, p, loud, unicode)) {
                least = _mm256_min_epu8(least, _mm256_min_epu8(load_ranks(t + p), load_ranks(t + p + 32)));
                p += 64;
                continue;
            }
            // Otherwise the carry out of the blocks before is whether they
            // end in a backslash (one escaped would have made this block exact).
            carry = t[p - 1] == '\\';
        }
        if (limit - p > kAhead) _mm_prefetch(reinterpret_cast<const char*>(t + p + kAhead), _MM_HINT_T0);
        __m256i block_least = least;
        m = classify(t + p, block_least);
        step = scan_block(t, limit, p, m, ~0ull, carry, unicode, closing);
        if (step != Step::more) break;
        least = block_least;
        exact = carry == 0 && t[p + 63] == '\\';
        p += 64;
    }
    alignas(32) uint8_t tail[64];
    if (step == Step::more) {
        if (!exact) carry = t[p - 1] == '\\';
        // The last bytes, in a zeroed block: zeros are none of the bytes of
        // the masks, and no closing quote there means the range ends inside
        // the body.
        std::memset(tail, 0, sizeof tail);
        std::memcpy(tail, t + p, limit - p);
        block = tail;
        __m256i unused_least = least;
        m = classify(tail, unused_least);
        const uint64_t n = limit - p;
        step = scan_block(t, limit, p, m, n == 0 ? 0 : ~0ull >> (64 - n), carry, unicode, closing);
        if (closing == 0) return {p, StringKind::invalid};
    } else {
        block = t + p;
    }
    if (step == Step::invalid) return {p, StringKind::invalid};
    // Control bytes: in the blocks passed whole, and here up to the closing quote.
    const uint64_t upto = closing ^ (closing - 1);
    if (any_rank_upto(least, kLastControlRank) || (control_mask(block) & upto) != 0) return {p, StringKind::invalid};
    backslash = escapes || (m.backslash() & upto) != 0;
    // High bytes the same way (the top bit of each byte is its mask bit).
    if constexpr (Track) {
        high = any_rank_upto(least, kLastHighRank) || (high_mask(block) & upto) != 0;
    }
    return {p + static_cast<uint64_t>(__builtin_ctzll(closing)),
            unicode ? StringKind::unicode_escaped : StringKind::plain};
}

// The reader's short-string test (a closing quote within the 32 bytes after
// the opening quote at t[open], no backslash or control byte before it) on
// one vector, for when those 32 bytes lie in the range: the first special
// byte decides, as in the word form.
// Its byte constants are read from memory (see qel::avx2::opaque): built
// from immediates they would be a good part of a test that runs once per call.
enum ShortStringSplat { kShortQuote, kShortBackslash, kShortLastControl, kShortSplats };
inline constexpr uint8_t kShortStringValues[kShortSplats] = {'"', '\\', 0x1F};
inline constexpr qel::avx2::SplatRows<kShortSplats> kShortStringBytes = qel::avx2::splat_rows(kShortStringValues);

QEL_TARGET_AVX2 inline bool short_string(const uint8_t* t, uint64_t open, uint64_t& close, bool& ascii) {
    const uint8_t (*k)[32] = qel::avx2::opaque(kShortStringBytes.row);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + open + 1));
    const __m256i quote = _mm256_cmpeq_epi8(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(k[kShortQuote])));
    const __m256i backslash = _mm256_cmpeq_epi8(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(k[kShortBackslash])));
    const __m256i control =
        _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(k[kShortLastControl]))), v);
    const uint32_t special =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(quote, backslash), control)));
    const uint32_t first = special & (0u - special);
    if ((first & static_cast<uint32_t>(_mm256_movemask_epi8(quote))) == 0) return false;
    close = open + 1 + static_cast<uint64_t>(__builtin_ctz(special));
    ascii = (static_cast<uint32_t>(_mm256_movemask_epi8(v)) & (first - 1)) == 0;
    return true;
}

// A record member written `"key":` at t[open] == '"' whose key's closing
// quote lies within the 64 bytes from open, with no backslash, control byte
// or byte of 0x80 or more before it and the colon right after it: true with
// `key_close` at that quote (an offset from t). Then, when the colon is
// followed right away by a string of the same plain ASCII bytes that closes
// within the 64 bytes, `value_close` receives its closing quote, otherwise 0.
// Reads the 64 bytes from open: the caller makes sure they lie in the text.
enum MemberSplat { kMemberQuote, kMemberColon, kMemberBackslash, kMemberSpace, kMemberSplats };
inline constexpr uint8_t kMemberValues[kMemberSplats] = {'"', ':', '\\', 0x20};
inline constexpr qel::avx2::SplatRows<kMemberSplats> kMemberBytes = qel::avx2::splat_rows(kMemberValues);

QEL_TARGET_AVX2 inline bool short_member(const uint8_t* t, uint64_t open, uint64_t& key_close, uint64_t& value_close) {
    const uint8_t (*k)[32] = qel::avx2::opaque(kMemberBytes.row);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + open));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + open + 32));
    const __m256i quote_byte = _mm256_load_si256(reinterpret_cast<const __m256i*>(k[kMemberQuote]));
    const __m256i colon_byte = _mm256_load_si256(reinterpret_cast<const __m256i*>(k[kMemberColon]));
    const __m256i slash_byte = _mm256_load_si256(reinterpret_cast<const __m256i*>(k[kMemberBackslash]));
    const __m256i space_byte = _mm256_load_si256(reinterpret_cast<const __m256i*>(k[kMemberSpace]));
    // Below 0x20 or 0x80 and more: below 0x20 as a signed byte.
    const uint64_t stop = movemask64(_mm256_or_si256(_mm256_cmpeq_epi8(a, slash_byte), _mm256_cmpgt_epi8(space_byte, a)),
                                     _mm256_or_si256(_mm256_cmpeq_epi8(b, slash_byte), _mm256_cmpgt_epi8(space_byte, b)));
    const uint64_t quote = movemask64(_mm256_cmpeq_epi8(a, quote_byte), _mm256_cmpeq_epi8(b, quote_byte));
    const uint64_t colon = movemask64(_mm256_cmpeq_epi8(a, colon_byte), _mm256_cmpeq_epi8(b, colon_byte));
    const uint64_t after_open = quote & ~1ull;
    if (after_open == 0) return false;
    const unsigned kc = static_cast<unsigned>(__builtin_ctzll(after_open));
    // kc >= 1; the colon at kc + 1 must lie in the 64 bytes.
    if (kc >= 63 || (stop & ((1ull << kc) - 1)) != 0 || ((colon >> (kc + 1)) & 1) == 0) return false;
    key_close = open + kc;
    value_close = 0;
    const unsigned vo = kc + 2;  // where a string value would open
    if (vo <= 62 && ((quote >> vo) & 1) != 0) {
        const uint64_t after_value_open = quote & ~((2ull << vo) - 1);
        if (after_value_open != 0) {
            const unsigned vc = static_cast<unsigned>(__builtin_ctzll(after_value_open));
            if ((stop & ((1ull << vc) - 1)) == 0) value_close = open + vc;
        }
    }
    return true;
}

// The body of a JSON string from start up to limit, as scan_json_string
// judges it (same kind; on success the same closing quote), with `backslash`
// telling whether the body held any escape and `high` whether it held any
// byte of 0x80 or more (only with Track: the OR of the bytes costs a little).
// The offset of an invalid result is not meaningful here, nor are the flags.
template <bool Track>
QEL_TARGET_AVX2 inline StringScan scan_string(const uint8_t* t, uint64_t limit, uint64_t start, bool& backslash,
                                              bool& high) {
    // Most keys and values are plain: while the next 32 bytes hold no quote,
    // backslash or control byte they are passed whole, and when the first such
    // byte is a quote it closes the string. Otherwise the block scan below
    // takes over there, with nothing to carry: every byte before was ordinary.
    uint64_t p = start;
    const __m256i quote_byte = _mm256_set1_epi8('"');
    const __m256i slash_byte = _mm256_set1_epi8('\\');
    __m256i seen = _mm256_setzero_si256();  // the OR of the vectors passed whole
    while (limit - p >= 32) {
        // The quote mask beside the mask of all three kinds, so that telling
        // whether the first special byte is a quote takes no load of it.
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + p));
        const __m256i quote = _mm256_cmpeq_epi8(v, quote_byte);
        const uint32_t special = static_cast<uint32_t>(_mm256_movemask_epi8(
            _mm256_or_si256(_mm256_or_si256(quote, _mm256_cmpeq_epi8(v, slash_byte)), below_0x20(v))));
        if (special == 0) {
            seen = _mm256_or_si256(seen, v);
            p += 32;
            continue;
        }
        const uint32_t first = special & (0u - special);
        if ((first & static_cast<uint32_t>(_mm256_movemask_epi8(quote))) != 0) {
            backslash = false;
            if constexpr (Track) {
                high = !_mm256_testz_si256(seen, _mm256_set1_epi8(static_cast<char>(0x80))) ||
                       (static_cast<uint32_t>(_mm256_movemask_epi8(v)) & (first - 1)) != 0;
            }
            return {p + static_cast<uint64_t>(__builtin_ctz(special)), StringKind::plain};
        }
        break;
    }
    const bool escapes = limit - p >= 32;  // stopped at a backslash or control byte
    const StringScan s = scan_blocks<Track>(t, limit, p, escapes, backslash, high);
    if constexpr (Track) high = high || !_mm256_testz_si256(seen, _mm256_set1_epi8(static_cast<char>(0x80)));
    return s;
}

}  // namespace qel::json::avx2

#endif  // QEL_X86_AVX2

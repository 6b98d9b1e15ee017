// Block form of the JSON value skipper for arrays and objects.
//
// Each 64-byte block becomes bit masks (bit i for byte i): unescaped quotes
// (escapes found from the parity of backslash runs, carried across blocks),
// string bodies (the prefix XOR of those quotes, by carry-less multiplication
// with all ones), and outside strings the structural characters and the
// first bytes of scalars. Their union, the tokens, is then walked in order
// through the grammar with an explicit stack of open brackets. What the masks
// do not decide is checked where it starts: each scalar is read as a number
// or literal and must reach the next space, structural byte or quote; string
// bodies must hold no raw control byte, and escapes other than \" and \\ are
// checked one by one (rare in most documents). A string whose body fills a
// whole block is a long text: the reader's string scan, faster there, takes
// the rest of it, and the blocks start again after its closing quote.
//
// Every mask bit depends only on the bytes up to it, so up to the first
// fault of the text the masks describe it exactly, and the walk meets that
// fault (a fault bit at or before the value's end, a token out of place, a
// bad scalar) before it could accept a wrong end.
#include "json_skip.h"

#ifdef QEL_X86_AVX2

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "json_reader.h"
#include "json_syntax.h"
#include "text_scan.h"
#include "text_scan_avx2.h"

#define QEL_TARGET_AVX2_CLMUL __attribute__((target("avx2,bmi,bmi2,popcnt,pclmul")))

namespace qel::json::forms {
namespace {

using qel::avx2::movemask64;

// Bit i set when an odd number of bits at or below i are set in x.
QEL_TARGET_AVX2_CLMUL inline uint64_t prefix_xor(uint64_t x) {
    const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(x)), _mm_set1_epi8(-1), 0);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
}

// Byte classes from the two nibbles: the table entries of a byte's low and
// high nibble AND-ed together are non-zero for exactly these bytes. The last
// two are the rare bytes (below 0x20, backslash), so that one test tells
// whether a block holds any; they overlap the others and are no token class.
constexpr uint8_t kComma = 1, kColon = 2, kBracket = 4, kBlank = 8, kControlSpace = 16, kQuote = 32;
constexpr uint8_t kBelow0x20 = 64, kBackslash = 128;
constexpr uint8_t kStructural = kComma | kColon | kBracket;
constexpr uint8_t kTokenClasses = kStructural | kBlank | kControlSpace | kQuote;
constexpr uint8_t kRare = kBelow0x20 | kBackslash;

// Low nibble: 0 ' ', 2 '"', 9 tab, A line feed and ':', B '[' '{', C ','
// and '\\', D carriage return ']' '}'; every nibble for bytes below 0x20.
// In line mode the line feed is no space (it then counts as a scalar byte,
// which no scalar accepts).
template <bool LineFeedIsSpace>
QEL_TARGET_AVX2_CLMUL inline __m256i low_nibble_table() {
    constexpr char lf = LineFeedIsSpace ? kControlSpace : 0;
    constexpr char b = static_cast<char>(kBelow0x20);
    constexpr char bs = static_cast<char>(kBackslash | kComma | kBelow0x20);
    return _mm256_setr_epi8(kBlank | b, b, kQuote | b, b, b, b, b, b, b, kControlSpace | b, kColon | lf | b,
                            kBracket | b, bs, kBracket | kControlSpace | b, b, b, kBlank | b, b, kQuote | b, b, b, b,
                            b, b, b, kControlSpace | b, kColon | lf | b, kBracket | b, bs,
                            kBracket | kControlSpace | b, b, b);
}

// High nibble: 0 tab, line feed, carriage return; 2 ' ' '"' ','; 3 ':';
// 5 '[' ']' '\\'; 7 '{' '}'; 0 and 1 for bytes below 0x20.
QEL_TARGET_AVX2_CLMUL inline __m256i high_nibble_table() {
    constexpr char b = static_cast<char>(kBelow0x20);
    constexpr char bs = static_cast<char>(kBracket | kBackslash);
    return _mm256_setr_epi8(kControlSpace | b, b, kBlank | kComma | kQuote, kColon, 0, bs, 0, kBracket, 0, 0, 0, 0,
                            0, 0, 0, 0, kControlSpace | b, b, kBlank | kComma | kQuote, kColon, 0, bs, 0, kBracket,
                            0, 0, 0, 0, 0, 0, 0, 0);
}

// The byte constants of the masks, 32 copies each, read from memory (see
// qel::avx2::opaque): calls on the walk's way clobber all vector registers.
enum Splat : unsigned { kNibble, kQuoteByte, kStructuralBits, kTokenBits, kRareBits, kBackslashBit, kBelow0x20Bit, kSplats };
constexpr uint8_t kSplatValues[kSplats] = {0x0F, '"', kStructural, kTokenClasses, kRare, kBackslash, kBelow0x20};
constexpr qel::avx2::SplatRows<kSplats> kSplatTable = qel::avx2::splat_rows(kSplatValues);
using Splats = const uint8_t (*)[32];

inline Splats opaque_splats() { return qel::avx2::opaque(kSplatTable.row); }

QEL_TARGET_AVX2_CLMUL inline __m256i splat(Splats k, Splat which) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(k[which]));
}

template <bool LineFeedIsSpace>
QEL_TARGET_AVX2_CLMUL inline __m256i classes(__m256i v, Splats k) {
    const __m256i nibble = splat(k, kNibble);
    const __m256i lo = _mm256_shuffle_epi8(low_nibble_table<LineFeedIsSpace>(), _mm256_and_si256(v, nibble));
    const __m256i hi = _mm256_shuffle_epi8(high_nibble_table(), _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    return _mm256_and_si256(lo, hi);
}

QEL_TARGET_AVX2_CLMUL inline uint64_t has_class(__m256i lo, __m256i hi, Splats k, Splat bits) {
    const __m256i b = splat(k, bits);
    const __m256i zero = _mm256_setzero_si256();
    return ~movemask64(_mm256_cmpeq_epi8(_mm256_and_si256(lo, b), zero), _mm256_cmpeq_epi8(_mm256_and_si256(hi, b), zero));
}

// Bytes of no token class.
QEL_TARGET_AVX2_CLMUL inline uint64_t no_class(__m256i lo, __m256i hi, Splats k) {
    const __m256i b = splat(k, kTokenBits);
    const __m256i zero = _mm256_setzero_si256();
    return movemask64(_mm256_cmpeq_epi8(_mm256_and_si256(lo, b), zero), _mm256_cmpeq_epi8(_mm256_and_si256(hi, b), zero));
}

inline bool is_hex(uint8_t b) { return (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'f'); }

// Bits of `letters` (escaped bytes in strings other than '"' and '\\', of the
// block whose first byte is text[base]) whose escape is not valid JSON.
__attribute__((noinline)) uint64_t bad_escapes(const uint8_t* text, uint64_t size, uint64_t base, uint64_t letters) {
    uint64_t bad = 0;
    for (; letters != 0; letters &= letters - 1) {
        const unsigned i = static_cast<unsigned>(__builtin_ctzll(letters));
        const uint64_t at = base + i;
        switch (text[at]) {
            case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
            case 'u':
                if (size - at <= 4 || !is_hex(text[at + 1]) || !is_hex(text[at + 2]) || !is_hex(text[at + 3]) ||
                    !is_hex(text[at + 4])) {
                    bad |= 1ull << i;
                }
                break;
            default: bad |= 1ull << i; break;
        }
    }
    return bad;
}

// Words of the bracket stack beyond the innermost 64 levels, kept aside.
__attribute__((noinline)) void spill(std::vector<uint64_t>& words, uint64_t word) { words.push_back(word); }
__attribute__((noinline)) uint64_t unspill(std::vector<uint64_t>& words) {
    const uint64_t word = words.back();
    words.pop_back();
    return word;
}

// Bit stack of open brackets (1 = object): the innermost 64 levels in a
// register, older ones in words aside (the object itself never has its
// address taken, so that its two words stay in registers).
class OpenBrackets {
public:
    explicit OpenBrackets(std::vector<uint64_t>& aside) : aside_(&aside) {}
    void push(bool object) {
        if (depth_ != 0 && (depth_ & 63) == 0) spill(*aside_, top_);
        top_ = top_ << 1 | static_cast<uint64_t>(object);
        ++depth_;
    }
    void pop() {
        --depth_;
        top_ >>= 1;
        if (depth_ != 0 && (depth_ & 63) == 0) top_ = unspill(*aside_);
    }
    bool empty() const { return depth_ == 0; }
    bool object() const { return top_ & 1; }

private:
    uint64_t top_ = 0;
    uint64_t depth_ = 0;
    std::vector<uint64_t>* aside_;
};

// Scan state carried from one block to the next.
struct Carry {
    uint64_t escape = 0;  // bit 0: the block's first byte is escaped
    uint64_t string = 0;  // all ones when the previous block ended inside a string
    uint64_t scalar = 0;  // bit 0: the previous block ended inside a scalar's bytes
};

struct Block {
    uint64_t tokens;  // opening quotes; outside strings, structural bytes and first bytes of scalars
    uint64_t faults;  // raw control bytes and bad escapes in strings
    Carry carry;      // for the next block
};

// The masks of the 64 bytes at `bytes`, the block at text[base], of which
// the bits in `valid` belong to the text.
template <bool LineFeedIsSpace>
QEL_TARGET_AVX2_CLMUL inline Block block_masks(const uint8_t* bytes, uint64_t valid, const uint8_t* text, uint64_t size,
                                               uint64_t base, Carry carry) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32));
    const Splats k = opaque_splats();
    const __m256i class_lo = classes<LineFeedIsSpace>(lo, k);
    const __m256i class_hi = classes<LineFeedIsSpace>(hi, k);
    const __m256i quote_char = splat(k, kQuoteByte);
    const uint64_t quote = movemask64(_mm256_cmpeq_epi8(lo, quote_char), _mm256_cmpeq_epi8(hi, quote_char));
    const uint64_t structural = has_class(class_lo, class_hi, k, kStructuralBits);
    const uint64_t scalar_byte = no_class(class_lo, class_hi, k);  // neither structural, space nor quote
    // Backslashes and control bytes are rare: their masks only when the
    // block holds any.
    uint64_t backslash = 0, control = 0;
    if (!_mm256_testz_si256(_mm256_or_si256(class_lo, class_hi), splat(k, kRareBits))) {
        backslash = has_class(class_lo, class_hi, k, kBackslashBit);
        control = has_class(class_lo, class_hi, k, kBelow0x20Bit);
    }

    // Escaped bytes: the byte after each odd-length run of backslashes.
    // Adding a run's first bit to the run carries into the byte after it; a
    // run that starts on an even bit has odd length when that byte is on an
    // odd bit, and the other way round. A backslash escaped by the previous
    // block's run starts no run itself.
    uint64_t escaped = 0;
    if ((backslash | carry.escape) != 0) {
        constexpr uint64_t kEven = 0x5555555555555555ull;
        constexpr uint64_t kOdd = ~kEven;
        const uint64_t runs = backslash & ~carry.escape;
        const uint64_t starts = runs & ~(runs << 1);
        uint64_t after_even, after_odd;
        __builtin_add_overflow(runs, starts & kEven, &after_even);
        const bool odd_run_out = __builtin_add_overflow(runs, starts & kOdd, &after_odd);
        escaped = (after_even & ~runs & kOdd) | (after_odd & ~runs & kEven) | carry.escape;
        carry.escape = odd_run_out;  // an odd-length run reaches the block's last byte
    }

    // String bodies, opening quote included, closing quote not.
    const uint64_t real_quote = quote & ~escaped;
    const uint64_t in_string = prefix_xor(real_quote) ^ carry.string;
    carry.string = static_cast<uint64_t>(static_cast<int64_t>(in_string) >> 63);

    uint64_t faults = control & in_string;
    const uint64_t letters = escaped & in_string & ~(quote | backslash) & valid;
    if (letters != 0) faults |= bad_escapes(text, size, base, letters);

    // Scalar bytes outside strings.
    const uint64_t scalar = scalar_byte & ~in_string;
    const uint64_t scalar_starts = scalar & ~(scalar << 1 | carry.scalar);
    carry.scalar = scalar >> 63;

    return {((structural & ~in_string) | (real_quote & in_string) | scalar_starts) & valid, faults & valid, carry};
}

// The last bytes of the text, fewer than 64, in a zeroed block: nothing past
// the end is read.
template <bool LineFeedIsSpace>
QEL_TARGET_AVX2_CLMUL __attribute__((noinline)) Block tail_masks(const uint8_t* text, uint64_t size, uint64_t base,
                                                                  Carry carry) {
    alignas(32) uint8_t tail[64] = {};
    const uint64_t n = size - base;
    std::memcpy(tail, text + base, n);
    return block_masks<LineFeedIsSpace>(tail, (1ull << n) - 1, text, size, base, carry);
}

template <bool LineFeedIsSpace>
QEL_TARGET_AVX2_CLMUL inline Block scan_block(const uint8_t* text, uint64_t size, uint64_t base, Carry carry) {
    if (size - base < 64) return tail_masks<LineFeedIsSpace>(text, size, base, carry);
    return block_masks<LineFeedIsSpace>(text + base, ~0ull, text, size, base, carry);
}

// Whether a byte of text[from, to) is 0x80 or more. The last 32 bytes (or
// 8) in one load that overlaps the ones before, rather than byte by byte.
QEL_TARGET_AVX2_CLMUL __attribute__((noinline)) bool high_in(const uint8_t* text, uint64_t from, uint64_t to) {
    if (to - from >= 32) {
        __m256i seen = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + to - 32));
        for (; to - from > 32; from += 32) {
            seen = _mm256_or_si256(seen, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + from)));
        }
        return _mm256_movemask_epi8(seen) != 0;
    }
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    uint64_t seen = 0;
    if (to - from >= 8) {
        uint64_t w;
        std::memcpy(&w, text + to - 8, 8);
        seen = w;
        for (; to - from > 8; from += 8) {
            std::memcpy(&w, text + from, 8);
            seen |= w;
        }
        return (seen & kHigh) != 0;
    }
    for (; from < to; ++from) seen |= text[from];
    return (seen & 0x80) != 0;
}

// Where the walk stands: the current block and token. With tracking, the
// bytes from `stretch` on are not yet looked at for high bytes, and `high`
// tells whether those before were.
struct Walk {
    const uint8_t* text;
    uint64_t size;
    uint64_t base;  // the current block
    Block block;
    uint64_t at = 0;  // the current token
    uint64_t stretch = 0;
    bool high = false;
};

// One past the closing quote of the string whose body goes on at
// text[from], or `size` when the string breaks or does not close (both
// above from). With Track, `high` is set when the body held a byte of 0x80
// or more.
template <bool Track>
__attribute__((noinline)) uint64_t after_string(const uint8_t* text, uint64_t size, uint64_t from, bool& high) {
    bool backslash;  // the reader's own vector string scan, as the plain skipper uses it
    bool h = false;
    const StringScan s = Track ? scan_string_avx2(text, size, from, backslash, h)
                               : scan_string_avx2(text, size, from, backslash);
    if (s.kind == StringKind::invalid) return size;
    high |= h;
    return s.pos + 1;
}

// The next token's byte; false when the text ends first or a byte passed on
// the way broke string syntax (every byte of a passed block lies inside the
// value).
template <bool LineFeedIsSpace, bool Track>
QEL_TARGET_AVX2_CLMUL inline bool next(Walk& w, uint8_t& c) {
    while (w.block.tokens == 0) {
        if (w.block.faults != 0) return false;
        w.base += 64;
        if (w.base >= w.size) return false;
        w.block = scan_block<LineFeedIsSpace>(w.text, w.size, w.base, w.block.carry);
        // No token and inside a string at the end: the block was all body of
        // one long string (an opening quote would have been a token). The
        // string scan runs faster through the rest of it, and the blocks go
        // on from its closing quote (the next one starts right after it).
        if (__builtin_expect((w.block.tokens | w.block.faults | w.block.carry.escape) == 0 &&
                                 w.block.carry.string != 0 && w.size - w.base > 64,
                             0)) {
            // With tracking, the bytes up to here are looked at once now
            // (they are in cache), the rest of the string by its scan.
            if constexpr (Track) {
                w.high = w.high || high_in(w.text, w.stretch, w.base + 64);
            }
            bool long_high = false;  // apart from w, whose address is never taken
            w.base = after_string<Track>(w.text, w.size, w.base + 64, long_high) - 64;
            if constexpr (Track) {
                w.high = w.high || long_high;
                w.stretch = std::min(w.base + 64, w.size);
            }
            w.block.carry = Carry{};
        }
    }
    w.at = w.base + static_cast<uint64_t>(__builtin_ctzll(w.block.tokens));
    w.block.tokens &= w.block.tokens - 1;
    c = w.text[w.at];
    return true;
}

// The scalar at text[at] must be a number or literal that runs up to a
// space, a structural byte or a quote (or the end).
template <bool LineFeedIsSpace>
bool scalar_token(const uint8_t* text, uint64_t size, uint64_t at) {
    const uint64_t end = syntax::fast_scalar_end(text, at, size);
    if (end == 0) return false;
    if (end == size) return true;
    switch (text[end]) {
        case ' ': case '\t': case '\r': case ',': case ':': case '[': case ']': case '{': case '}': case '"':
            return true;
        case '\n': return LineFeedIsSpace;
        default: return false;
    }
}

// With Track, `high` receives whether a byte of the value is 0x80 or more.
template <bool LineFeedIsSpace, bool Track>
QEL_TARGET_AVX2_CLMUL bool skip_container(const uint8_t* text, uint64_t size, uint64_t start, uint64_t& end,
                                          bool& high) {
    Walk w{text, size, start, scan_block<LineFeedIsSpace>(text, size, start, Carry{})};
    w.stretch = start;
    std::vector<uint64_t> aside;
    OpenBrackets open(aside);
    uint8_t c;
    if (!next<LineFeedIsSpace, Track>(w, c)) return false;  // the bracket at start
value:
    // A value starts with this token; strings first, the most common value.
    if (c == '"') goto value_end;  // the string's bytes hold no token
    if (c == '{') {
        open.push(true);
        if (!next<LineFeedIsSpace, Track>(w, c)) return false;
        if (c == '"') goto key;
        if (c != '}') return false;
        goto close;
    }
    if (c == '[') {
        open.push(false);
        if (!next<LineFeedIsSpace, Track>(w, c)) return false;
        if (c != ']') goto value;
        goto close;
    }
    if (c == ',' || c == ':' || c == ']' || c == '}') return false;
    if (!scalar_token<LineFeedIsSpace>(text, size, w.at)) return false;
value_end:
    // A value ended inside an open bracket: a comma and the next member or
    // element, or the bracket's close.
    if (!next<LineFeedIsSpace, Track>(w, c)) return false;
    if (c == ',') {
        if (!next<LineFeedIsSpace, Track>(w, c)) return false;
        if (!open.object()) goto value;
        if (c != '"') return false;
    key:
        // A member's key was this token: its colon, then a value.
        if (!next<LineFeedIsSpace, Track>(w, c) || c != ':') return false;
        if (!next<LineFeedIsSpace, Track>(w, c)) return false;
        goto value;
    }
    if (c != (open.object() ? '}' : ']')) return false;
close:
    // The token closed the innermost bracket.
    open.pop();
    if (!open.empty()) goto value_end;
    // The value ends here: no fault in the block up to it.
    if (w.block.faults & (~0ull >> (63 - (w.at - w.base)))) return false;
    end = w.at + 1;
    if constexpr (Track) high = w.high || high_in(text, w.stretch, end);
    return true;
}

}  // namespace

bool skip_blocks_supported() { return cpu_has_avx2() && __builtin_cpu_supports("pclmul"); }

bool skip_container_blocks(ByteView text, uint64_t pos, Spaces spaces, uint64_t& end) {
    bool high;
    return spaces == Spaces::json ? skip_container<true, false>(text.data, text.size, pos, end, high)
                                  : skip_container<false, false>(text.data, text.size, pos, end, high);
}

bool skip_container_blocks(ByteView text, uint64_t pos, Spaces spaces, uint64_t& end, bool& high) {
    return spaces == Spaces::json ? skip_container<true, true>(text.data, text.size, pos, end, high)
                                  : skip_container<false, true>(text.data, text.size, pos, end, high);
}

}  // namespace qel::json::forms

#endif  // QEL_X86_AVX2

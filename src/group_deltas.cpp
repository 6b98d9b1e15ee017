#include "group_deltas.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "string_blocks.h"
#include "text_scan.h"

#ifdef QEL_X86_AVX2
#include <immintrin.h>
#endif

namespace qel {
namespace {

// The fixed forms, every byte significant.
constexpr char kUpdatePrefix[] = "{\"type\":\"message_update\",\"assistantMessageEvent\":{\"type\":\"";
constexpr char kTextKind[] = "text_delta\",\"contentIndex\":";
constexpr char kThinkingKind[] = "thinking_delta\",\"contentIndex\":";
constexpr char kToolCallKind[] = "toolcall_delta\",\"contentIndex\":";
constexpr char kDeltaKey[] = ",\"delta\":\"";
constexpr char kDeltaTail[] = "}}\n";
constexpr char kEndPrefix[] = "{\"type\":\"agent_end\",\"messages\":[";

template <size_t N>
constexpr uint64_t length_of(const char (&)[N]) {
    return N - 1;
}

constexpr uint64_t kUpdateLen = length_of(kUpdatePrefix);
constexpr uint64_t kEndLen = length_of(kEndPrefix);
constexpr uint64_t kKeyLen = length_of(kDeltaKey);
static_assert(kUpdateLen == 58 && length_of(kTextKind) == 27 && length_of(kThinkingKind) == 31 &&
              length_of(kToolCallKind) == 31 && kKeyLen == 10 && kEndLen == 32);

inline bool is_digit(uint8_t b) { return b >= '0' && b <= '9'; }

inline uint64_t load64(const void* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

template <size_t N, size_t... I>
inline uint64_t word_diff(const uint8_t* p, const char (&lit)[N], std::index_sequence<I...>) {
    return ((load64(p + 8 * I) ^ load64(lit + 8 * I)) | ... | 0);
}

// p holds at least as many bytes as the literal (8 or more): compared as
// whole 8-byte words, the last one overlapping its predecessor.
template <size_t N>
inline bool same_words(const uint8_t* p, const char (&lit)[N]) {
    constexpr size_t len = N - 1;
    static_assert(len >= 8);
    uint64_t diff = word_diff(p, lit, std::make_index_sequence<len / 8>{});
    if constexpr (len % 8 != 0) diff |= load64(p + len - 8) ^ load64(lit + len - 8);
    return diff == 0;
}

template <size_t N>
inline bool same_bytes(const uint8_t* p, const char (&lit)[N]) {
    for (size_t i = 0; i + 1 < N; ++i) {
        if (p[i] != static_cast<uint8_t>(lit[i])) return false;
    }
    return true;
}

// Where the scan of a delta string that starts at `body` ends, the end of
// the buffer being its limit.
inline StringScan delta_string(const uint8_t* buf, uint64_t len, uint64_t body) {
    return scan_json_string(ByteView(buf, len), len, body);
}

// End (one past the line feed) of the delta line starting at p, or 0 when the
// line is not one. Words: compare the fixed strings as 8-byte words, else
// byte by byte; String scans the delta string.
template <bool Words, StringScan (*String)(const uint8_t*, uint64_t, uint64_t) = delta_string>
inline uint64_t delta_line_end(const uint8_t* buf, uint64_t len, uint64_t p) {
    const auto equal = [](const uint8_t* at, const auto& lit) {
        if constexpr (Words) {
            return same_words(at, lit);
        } else {
            return same_bytes(at, lit);
        }
    };
    const uint64_t rest = len - p;
    const uint8_t* at = buf + p;
    if (rest < kUpdateLen || !equal(at, kUpdatePrefix)) return 0;
    uint64_t i;
    if constexpr (Words) {
        // The three kinds differ in their second byte ('e', 'h', 'o'), so at
        // most one can match: that one is compared, as four words.
        if (rest < 85) return 0;
        const uint8_t second = at[kUpdateLen + 1];
        const unsigned k = (second == 'h') + 2u * (second == 'o');
        static constexpr const char* kLits[3] = {kTextKind, kThinkingKind, kToolCallKind};
        static constexpr uint64_t kEnds[3] = {85, 89, 89};
        i = kEnds[k];
        if (rest < i) return 0;
        const char* lit = kLits[k];
        const uint8_t* kind = at + kUpdateLen;
        const uint64_t last = i - kUpdateLen - 8;
        if (((load64(kind) ^ load64(lit)) | (load64(kind + 8) ^ load64(lit + 8)) | (load64(kind + 16) ^ load64(lit + 16)) |
             (load64(kind + last) ^ load64(lit + last))) != 0) {
            return 0;
        }
    } else if (rest >= 85 && equal(at + kUpdateLen, kTextKind)) {
        i = 85;
    } else if (rest >= 89 && (equal(at + kUpdateLen, kThinkingKind) || equal(at + kUpdateLen, kToolCallKind))) {
        i = 89;
    } else {
        return 0;
    }
    // The content index: digits, no leading zero unless it is "0" alone.
    const uint64_t digits = i;
    while (i < rest && is_digit(at[i])) ++i;
    if (i == digits) return 0;
    if (at[digits] == '0' && i - digits > 1) return 0;
    if (rest - i < kKeyLen || !equal(at + i, kDeltaKey)) return 0;
    const uint64_t body = p + i + kKeyLen;
    const StringScan s = String(buf, len, body);
    if (s.kind == StringKind::invalid) return 0;
    if (len - s.pos < 4) return 0;  // the tail's three bytes must follow the quote
    if (buf[s.pos + 1] != kDeltaTail[0] || buf[s.pos + 2] != kDeltaTail[1] || buf[s.pos + 3] != kDeltaTail[2]) {
        return 0;
    }
    return s.pos + 4;
}

// Retained bytes are gathered into runs of the input and moved when a run
// ends, so that a stretch of lines that all stay is moved once.
struct Compactor {
    uint8_t* buf;
    uint64_t w = 0;    // write position
    uint64_t run = 0;  // start of the bytes retained but not moved yet

    // Retains everything up to `to`, then drops the bytes up to `resume`.
    void drop(uint64_t to, uint64_t resume) {
        const uint64_t n = to - run;
        if (n != 0 && w != run) std::memmove(buf + w, buf + run, n);
        w += n;
        run = resume;
    }
};

// Empties the long strings of the messages array of the agent_end line
// [p, end): the scan starts after the prefix's bracket.
void thin_messages(Compactor& c, uint64_t p, uint64_t end) {
    const ByteView line(c.buf, end);
    uint64_t depth = 1;
    uint64_t i = p + kEndLen;
    while (i < end) {
        const uint8_t b = c.buf[i];
        if (b == '"') {
            const StringScan s = scan_string_blocks(line, end, i + 1).scan;
            if (s.kind == StringKind::invalid) return;
            if (s.pos - (i + 1) >= kDeltasLongString) c.drop(i + 1, s.pos);
            i = s.pos + 1;
        } else if (b == '[') {
            ++depth;
            ++i;
        } else if (b == ']') {
            if (--depth == 0) return;
            ++i;
        } else {
            ++i;
        }
    }
}

// Removes the delta line [p, end). When nothing has been retained before it,
// a single line feed is written at offset 0 in its place.
inline void remove_line(Compactor& c, uint64_t p, uint64_t end) {
    const bool nothing_kept = c.w == 0 && c.run == p;
    c.drop(p, end);
    if (nothing_kept) {
        c.buf[0] = '\n';
        c.w = 1;
    }
}

// Retains the line [p, end), which is not a delta line.
inline void retain_line(Compactor& c, uint64_t p, uint64_t end) {
    if (end - p >= kDeltasLongLine && same_words(c.buf + p, kEndPrefix)) thin_messages(c, p, end);
}

// The pass over the lines from p on, then the last move. Ops gives
// delta_end(buf, len, p) (the end of the delta line at p, or 0) and
// line_end(buf, len, p) (one past the line feed of the line at p, or len).
template <class Ops>
inline uint32_t compact_lines(Compactor& c, uint64_t len, uint64_t p) {
    while (p < len) {
        if (const uint64_t end = Ops::delta_end(c.buf, len, p)) {
            remove_line(c, p, end);
            p = end;
            continue;
        }
        const uint64_t end = Ops::line_end(c.buf, len, p);
        retain_line(c, p, end);
        p = end;
    }
    c.drop(len, len);
    return static_cast<uint32_t>(c.w);
}

template <class Ops>
inline uint32_t compact_lines(uint8_t* buf, uint64_t len) {
    Compactor c{buf};
    return compact_lines<Ops>(c, len, 0);
}

struct WordOps {
    static uint64_t delta_end(const uint8_t* buf, uint64_t len, uint64_t p) { return delta_line_end<true>(buf, len, p); }
    static uint64_t line_end(const uint8_t* buf, uint64_t len, uint64_t p) {
        const auto lf = find_byte('\n', ByteView(buf + p, len - p));
        return lf ? p + *lf + 1 : len;
    }
};

#ifdef QEL_X86_AVX2
// Bits of the 64 bytes at p: quote, backslash or control byte; line feed.
QEL_TARGET_AVX2 inline uint64_t special_bits(const uint8_t* p) {
    uint64_t m = 0;
    for (int h = 0; h < 2; ++h) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * h));
        const __m256i quote = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'));
        const __m256i slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
        const __m256i ctrl = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(quote, slash), ctrl);
        m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(any))) << (32 * h);
    }
    return m;
}

QEL_TARGET_AVX2 inline uint64_t line_feed_bits(const uint8_t* p) {
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i a = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), lf);
    const __m256i b = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), lf);
    return static_cast<uint32_t>(_mm256_movemask_epi8(a)) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(b))) << 32;
}

// A delta string is mostly short and plain: when its first quote, backslash
// or control byte within 64 bytes is a quote, that quote closes it.
QEL_TARGET_AVX2 StringScan delta_string_avx2(const uint8_t* buf, uint64_t len, uint64_t body) {
    if (len - body >= 64) {
        const uint64_t m = special_bits(buf + body);
        if (m != 0) {
            const uint64_t q = body + static_cast<uint64_t>(__builtin_ctzll(m));
            if (buf[q] == '"') return {q, StringKind::plain};
        }
    }
    return scan_json_string(ByteView(buf, len), len, body);
}

struct Avx2Ops {
    QEL_TARGET_AVX2 static uint64_t delta_end(const uint8_t* buf, uint64_t len, uint64_t p) {
        return delta_line_end<true, delta_string_avx2>(buf, len, p);
    }
    QEL_TARGET_AVX2 static uint64_t line_end(const uint8_t* buf, uint64_t len, uint64_t p) {
        uint64_t i = p;
        for (; len - i >= 64; i += 64) {
            const uint64_t m = line_feed_bits(buf + i);
            if (m != 0) return i + static_cast<uint64_t>(__builtin_ctzll(m)) + 1;
        }
        for (; i < len; ++i) {
            if (buf[i] == '\n') return i + 1;
        }
        return len;
    }
};

// The main loop of the AVX2 form handles lines that start at least this far
// before the end of the buffer, so that none of its loads leaves it: the line
// end window (192 bytes), and for a delta line its fixed bytes, single digit
// and key (100 bytes, after which the body starts) and the body's 64 bytes.
// Other delta shapes take the word form's test, which stays inside the buffer
// by itself. Later lines go through Avx2Ops.
constexpr uint64_t kLineWindow = 192;
constexpr uint64_t kDeltaReach = std::max<uint64_t>(kLineWindow, 100 + 64);

// A delta line with a single-digit content index, its fixed bytes up to the
// delta key's quote, one form per kind: bytes 0 to 95 as three 32-byte loads
// compare them, with the digit's place marked in `ignore`, and bytes 96 to 99
// as a 32-bit word (`rest`, of which `rest_care` tells the bits that count:
// none for the text kind, whose fixed bytes end at 96).
struct DeltaForm {
    uint8_t bytes[96];
    uint8_t ignore[32];  // 0xFF at the digit's place in the third load
    uint32_t rest;
    uint32_t rest_care;
    uint32_t digit;  // offset of the digit
};

template <size_t N>
constexpr DeltaForm delta_form(const char (&kind)[N]) {
    DeltaForm f{};
    uint8_t all[100] = {};
    uint32_t n = 0;
    for (size_t i = 0; i < kUpdateLen; ++i) all[n++] = static_cast<uint8_t>(kUpdatePrefix[i]);
    for (size_t i = 0; i + 1 < N; ++i) all[n++] = static_cast<uint8_t>(kind[i]);
    f.digit = n++;
    for (size_t i = 0; i < kKeyLen; ++i) all[n++] = static_cast<uint8_t>(kDeltaKey[i]);
    for (size_t i = 0; i < 96; ++i) f.bytes[i] = all[i];
    f.ignore[f.digit - 64] = 0xFF;
    for (uint32_t i = 96; i < n; ++i) {
        f.rest |= uint32_t{all[i]} << (8 * (i - 96));
        f.rest_care |= uint32_t{0xFF} << (8 * (i - 96));
    }
    return f;
}

// Indexed by the kind's second byte: 'e' (or any other byte: the compare then
// fails), 'h', 'o'.
constexpr DeltaForm kDeltaForms[3] = {delta_form(kTextKind), delta_form(kThinkingKind), delta_form(kToolCallKind)};

// The bytes that may follow a backslash in a two-byte escape.
constexpr auto kPlainEscape = [] {
    std::array<bool, 256> t{};
    for (const uint8_t c : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'}) t[c] = true;
    return t;
}();

QEL_TARGET_AVX2 inline __m256i load32(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

QEL_TARGET_AVX2 inline uint64_t line_feeds(__m256i lo, __m256i hi) {
    const __m256i lf = _mm256_set1_epi8('\n');
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, lf))) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, lf)))) << 32;
}

// One past the first line feed of the 192 bytes at `at` (its offset from
// `at`, plus one), or 0 when there is none. Chosen without branches: line
// lengths vary too much for a branch on them to be predicted.
QEL_TARGET_AVX2 inline uint64_t window_end(const uint8_t* at, __m256i a, __m256i b, __m256i c) {
    const uint64_t x = _tzcnt_u64(line_feeds(a, b));
    const uint64_t y = _tzcnt_u64(line_feeds(c, load32(at + 96)));
    const uint64_t z = _tzcnt_u64(line_feeds(load32(at + 128), load32(at + 160)));
    // Each is 64 when its 64 bytes hold no line feed: the first that is not decides.
    const uint64_t t = x + ((0 - (x >> 6)) & (y + ((0 - (y >> 6)) & z)));
    return t == kLineWindow ? 0 : t + 1;
}

// Whether the line [p, end) is a delta line (end being one past its first
// line feed, or len). The usual shape, a single-digit content index, is told
// by one compare of the fixed bytes, digit and key at once; other shapes go
// to the word form's test. A delta line ends right after its string's closing
// quote and the tail, so its string must close exactly 4 bytes before the
// line's end: it is one when none of the string's bytes before that is a
// quote, backslash or control byte; strings with escapes, or longer than 63
// bytes, are followed stop by stop or handed to scan_json_string.
QEL_TARGET_AVX2 inline bool delta_line_avx2(const uint8_t* buf, uint64_t len, uint64_t p, uint64_t end, __m256i a,
                                            __m256i b, __m256i c) {
    const uint8_t* at = buf + p;
    // One word first: it settles most other lines early.
    if (load64(at + 16) != load64(kUpdatePrefix + 16)) return false;
    const uint8_t second = at[kUpdateLen + 1];
    const DeltaForm& f = kDeltaForms[(second == 'h') + 2u * (second == 'o')];
    const __m256i same = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, load32(f.bytes)), _mm256_cmpeq_epi8(b, load32(f.bytes + 32))),
        _mm256_or_si256(_mm256_cmpeq_epi8(c, load32(f.bytes + 64)), load32(f.ignore)));
    uint32_t rest;
    std::memcpy(&rest, at + 96, 4);
    if (_mm256_movemask_epi8(same) != -1 || ((rest ^ f.rest) & f.rest_care) != 0 || !is_digit(at[f.digit]))
        [[unlikely]] {
        return delta_line_end<true, delta_string_avx2>(buf, len, p) != 0;
    }
    // The key holds no line feed, so end > body and the tail load stays in the line.
    const uint64_t body = p + f.digit + 1 + kKeyLen;
    uint32_t tail;
    std::memcpy(&tail, buf + end - 4, 4);
    constexpr uint32_t kQuoteTail = 0x0A7D7D22;  // '"', '}', '}', line feed
    if (tail != kQuoteTail || end - 4 < body) return false;
    const uint64_t close = end - 4;
    uint64_t m = special_bits(buf + body);
    if (close - body < 64 && (m & _bzhi_u64(~uint64_t{0}, static_cast<uint32_t>(close - body))) == 0) return true;
    // Stop bytes taken in order: a quote closes the string; a two-byte escape
    // other than \u is passed here, its escaped byte with it; anything else,
    // or no stop byte, goes to scan_json_string.
    while (m != 0) {
        const uint64_t j = _tzcnt_u64(m);
        const uint8_t stop = buf[body + j];
        if (stop == '"') return body + j == close;
        if (stop != '\\' || j > 62 || !kPlainEscape[buf[body + j + 1]]) break;
        m &= ~(uint64_t{3} << j);
    }
    const StringScan s = scan_json_string(ByteView(buf, len), len, body);
    return s.kind != StringKind::invalid && s.pos == close;
}

QEL_TARGET_AVX2 inline uint32_t compact_lines_avx2(uint8_t* buf, uint64_t len) {
    Compactor c{buf};
    uint64_t p = 0;
    while (len - p >= kDeltaReach) {
        const uint8_t* at = buf + p;
        const __m256i a = load32(at), b = load32(at + 32), cc = load32(at + 64);
        const uint64_t in_window = window_end(at, a, b, cc);
        const uint64_t end = in_window != 0 ? p + in_window : Avx2Ops::line_end(buf, len, p + kLineWindow);
        if (delta_line_avx2(buf, len, p, end, a, b, cc)) {
            remove_line(c, p, end);
        } else {
            retain_line(c, p, end);
        }
        p = end;
    }
    return compact_lines<Avx2Ops>(c, len, p);
}
#endif

}  // namespace

uint32_t compact_deltas(uint8_t* buf, uint64_t len) {
#ifdef QEL_X86_AVX2
    if (cpu_has_avx2()) return forms::compact_deltas_avx2(buf, len);
#endif
    return forms::compact_deltas_words(buf, len);
}

namespace forms {

uint32_t compact_deltas_words(uint8_t* buf, uint64_t len) { return compact_lines<WordOps>(buf, len); }

#ifdef QEL_X86_AVX2
// Flattened: the line pass and its AVX2 helpers become one function.
QEL_TARGET_AVX2 __attribute__((flatten)) uint32_t compact_deltas_avx2(uint8_t* buf, uint64_t len) {
    return compact_lines_avx2(buf, len);
}
#endif

uint32_t compact_deltas_bytes(uint8_t* buf, uint64_t len) {
    uint64_t w = 0;
    const auto keep = [&](uint64_t from, uint64_t to) {
        for (uint64_t i = from; i < to; ++i) buf[w++] = buf[i];
    };
    uint64_t p = 0;
    while (p < len) {
        if (const uint64_t end = delta_line_end<false>(buf, len, p)) {
            if (w == 0) buf[w++] = '\n';
            p = end;
            continue;
        }
        uint64_t end = p;
        while (end < len && buf[end] != '\n') ++end;
        if (end < len) ++end;
        if (end - p < kDeltasLongLine || !same_bytes(buf + p, kEndPrefix)) {
            keep(p, end);
            p = end;
            continue;
        }
        uint64_t depth = 1;
        uint64_t from = p;  // start of the bytes still to keep
        uint64_t i = p + kEndLen;
        while (i < end && depth > 0) {
            if (buf[i] == '"') {
                const StringScan s = scan_json_string(ByteView(buf, end), end, i + 1);
                if (s.kind == StringKind::invalid) break;
                if (s.pos - (i + 1) >= kDeltasLongString) {
                    keep(from, i + 1);
                    from = s.pos;
                }
                i = s.pos + 1;
                continue;
            }
            if (buf[i] == '[') ++depth;
            if (buf[i] == ']') --depth;
            ++i;
        }
        keep(from, end);
        p = end;
    }
    return static_cast<uint32_t>(w);
}

}  // namespace forms

}  // namespace qel

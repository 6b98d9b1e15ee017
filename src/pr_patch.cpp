#include "pr_patch.h"

#include <cstring>

#include "text_scan.h"

#ifdef QEL_X86_AVX2
#include <immintrin.h>
#endif

namespace qel {
namespace {

constexpr uint64_t kMax = UINT64_MAX;
constexpr char kMarker[] = "\\ No newline at end of file";
constexpr uint64_t kMarkerLen = sizeof kMarker - 1;  // 27

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

bool same_bytes(const uint8_t* a, const uint8_t* b, uint64_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

inline uint64_t load_word(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// Byte equality for a line's content, mostly short: whole words, the last one
// overlapping the one before, with no call.
inline bool same_line_bytes(const uint8_t* a, const uint8_t* b, uint64_t n) {
    if (n < 8) {
        for (uint64_t i = 0; i < n; ++i) {
            if (a[i] != b[i]) return false;
        }
        return true;
    }
    if (n > 128) return std::memcmp(a, b, n) == 0;
    uint64_t diff = load_word(a + n - 8) ^ load_word(b + n - 8);
    for (uint64_t i = 0; i + 8 <= n; i += 8) diff |= load_word(a + i) ^ load_word(b + i);
    return diff == 0;
}

// One side of the walk: the text, how much of it was consumed, how many lines
// lie before that point, and how many lines the current hunk must still take.
struct Side {
    ByteView text;
    uint64_t pos = 0;
    uint64_t line = 0;
    uint64_t pending = 0;

    uint64_t left() const { return text.size - pos; }
    const uint8_t* here() const { return text.data + pos; }
    ByteView rest() const { return text.sub(pos, text.size); }

    // Takes one change line's content c from the text: followed by a line
    // feed, or (without one) as the very end of the text.
    template <bool Words>
    bool take(ByteView c, bool with_line_feed) {
        const auto same = Words ? same_line_bytes : same_bytes;
        if (pending == 0) return false;
        if (with_line_feed) {
            if (left() < c.size + 1 || here()[c.size] != '\n' || !same(here(), c.data, c.size)) return false;
            pos += c.size + 1;
        } else {
            if (c.size == 0 || left() != c.size || !same(here(), c.data, c.size)) return false;
            pos = text.size;
        }
        --pending;
        ++line;
        return true;
    }

    // The same for a line already matched, line feed included, by the fused scan.
    void took(uint64_t content) {
        pos += content + 1;
        --pending;
        ++line;
    }
};

// The number of lines before a hunk on one side: the start minus one, unless
// the count is 0 (an empty range names the line it follows). Start 0 with a
// non-zero count is no line at all.
std::optional<uint64_t> lines_before(uint64_t start, uint64_t count) {
    if (count == 0) return start;
    if (start == 0) return std::nullopt;
    return start - 1;
}

bool expect(ByteView line, uint64_t& pos, const char* literal) {
    const uint64_t n = std::strlen(literal);
    if (line.size - pos < n || std::memcmp(line.data + pos, literal, n) != 0) return false;
    pos += n;
    return true;
}

// Exact zero-byte flags: the high bit of each byte of w that is 0, and no other.
inline uint64_t zero_byte_flags(uint64_t w) {
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    return ~(((w & low7) + low7) | w | low7);
}

// Offset just past the k-th (1-based) line feed of the n bytes at p, which hold
// at least k line feeds.
uint64_t past_kth_line_feed(const uint8_t* p, uint64_t n, uint64_t k) {
    for (uint64_t i = 0; i < n; ++i) {
        if (p[i] == '\n' && --k == 0) return i + 1;
    }
    return n;  // not reached: the caller counted the line feeds
}

#ifdef QEL_X86_AVX2
QEL_TARGET_AVX2 inline __m256i load_block(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
#endif

}  // namespace

std::optional<uint64_t> read_hunk_number(ByteView text, uint64_t& pos) {
    uint64_t i = pos;
    uint64_t value = 0;
    while (i < text.size && text[i] >= '0' && text[i] <= '9') {
        const uint64_t digit = text[i] - '0';
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
        ++i;
    }
    if (i == pos) return std::nullopt;
    pos = i;
    return value;
}

std::optional<HunkHeader> read_hunk_header(ByteView line) {
    HunkHeader h;
    uint64_t pos = 0;
    if (!expect(line, pos, "@@ -")) return std::nullopt;
    const auto old_start = read_hunk_number(line, pos);
    if (!old_start) return std::nullopt;
    h.old_start = *old_start;
    if (pos < line.size && line[pos] == ',') {
        ++pos;
        const auto count = read_hunk_number(line, pos);
        if (!count) return std::nullopt;
        h.old_count = *count;
    }
    if (!expect(line, pos, " +")) return std::nullopt;
    const auto new_start = read_hunk_number(line, pos);
    if (!new_start) return std::nullopt;
    h.new_start = *new_start;
    if (pos < line.size && line[pos] == ',') {
        ++pos;
        const auto count = read_hunk_number(line, pos);
        if (!count) return std::nullopt;
        h.new_count = *count;
    }
    if (!expect(line, pos, " @@")) return std::nullopt;
    if (pos == line.size) return h;
    if (line[pos] != ' ') return std::nullopt;
    // Section text: no carriage return, no U+2028 (E2 80 A8) or U+2029 (E2 80 A9).
    for (uint64_t i = pos + 1; i < line.size; ++i) {
        const uint8_t b = line[i];
        if (b == '\r') return std::nullopt;
        if (b == 0xE2 && i + 2 < line.size && line[i + 1] == 0x80 && (line[i + 2] == 0xA8 || line[i + 2] == 0xA9)) {
            return std::nullopt;
        }
    }
    return h;
}

bool is_no_newline_marker(ByteView line) {
    return line.size == kMarkerLen && std::memcmp(line.data, kMarker, kMarkerLen) == 0;
}

namespace forms {

std::optional<uint64_t> same_lines_search(ByteView a, ByteView b, uint64_t lines) {
    uint64_t n = 0;
    for (; lines != 0; --lines) {
        const auto lf = find_byte('\n', a.sub(n, a.size));
        if (!lf) return std::nullopt;
        n += *lf + 1;
    }
    if (b.size < n || !same_bytes(a.data, b.data, n)) return std::nullopt;
    return n;
}

std::optional<uint64_t> same_lines_words(ByteView a, ByteView b, uint64_t lines) {
    if (lines == 0) return 0;
    const uint8_t* p = a.data;
    constexpr uint64_t feeds = 0x0A0A0A0A0A0A0A0Aull;
    uint64_t i = 0;
    std::optional<uint64_t> n;
    for (; i + 8 <= a.size; i += 8) {
        const uint64_t c = static_cast<uint64_t>(__builtin_popcountll(zero_byte_flags(load_word(p + i) ^ feeds)));
        if (c >= lines) {
            n = i + past_kth_line_feed(p + i, 8, lines);
            break;
        }
        lines -= c;
    }
    if (!n) {
        for (; i < a.size; ++i) {
            if (p[i] == '\n' && --lines == 0) {
                n = i + 1;
                break;
            }
        }
    }
    if (!n || b.size < *n || !same_bytes(a.data, b.data, *n)) return std::nullopt;
    return n;
}

#ifdef QEL_X86_AVX2
namespace {

QEL_TARGET_AVX2 inline uint64_t byte_mask64(__m256i lo, __m256i hi) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
           (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32);
}

// Position of the k-th (1-based) set bit of m, which has at least k.
QEL_TARGET_AVX2 inline uint64_t kth_bit(uint64_t m, uint64_t k) {
    while (--k != 0) m &= m - 1;
    return static_cast<uint64_t>(__builtin_ctzll(m));
}

// Blocks of 64 bytes of a: its line feeds counted, and the same block of b
// compared on the way, as long as both texts hold a whole block. A difference
// (or the end of b) before the wanted line feed already decides: those bytes
// lie inside the n that would have to match.
QEL_TARGET_AVX2 std::optional<uint64_t> same_lines_kernel(const uint8_t* a, uint64_t a_size, const uint8_t* b,
                                                        uint64_t b_size, uint64_t lines) {
    const __m256i lf = _mm256_set1_epi8('\n');
    const uint64_t both = a_size < b_size ? a_size : b_size;
    uint64_t i = 0;
    // Two blocks per step while both texts hold them and the wanted line feed
    // lies beyond them.
    for (; i + 128 <= both; i += 128) {
        const __m256i a0 = load_block(a + i), a1 = load_block(a + i + 32);
        const __m256i a2 = load_block(a + i + 64), a3 = load_block(a + i + 96);
        const uint64_t lo = byte_mask64(_mm256_cmpeq_epi8(a0, lf), _mm256_cmpeq_epi8(a1, lf));
        const uint64_t hi = byte_mask64(_mm256_cmpeq_epi8(a2, lf), _mm256_cmpeq_epi8(a3, lf));
        const uint64_t c = static_cast<uint64_t>(_mm_popcnt_u64(lo) + _mm_popcnt_u64(hi));
        if (c >= lines) break;
        const __m256i d = _mm256_or_si256(
            _mm256_or_si256(_mm256_xor_si256(a0, load_block(b + i)), _mm256_xor_si256(a1, load_block(b + i + 32))),
            _mm256_or_si256(_mm256_xor_si256(a2, load_block(b + i + 64)), _mm256_xor_si256(a3, load_block(b + i + 96))));
        if (!_mm256_testz_si256(d, d)) return std::nullopt;
        lines -= c;
    }
    for (; i + 64 <= a_size; i += 64) {
        const __m256i a0 = load_block(a + i), a1 = load_block(a + i + 32);
        const uint64_t feeds = byte_mask64(_mm256_cmpeq_epi8(a0, lf), _mm256_cmpeq_epi8(a1, lf));
        const uint64_t c = static_cast<uint64_t>(_mm_popcnt_u64(feeds));
        if (c >= lines) {
            const uint64_t in_block = kth_bit(feeds, lines) + 1;
            const uint64_t n = i + in_block;
            if (b_size < n || std::memcmp(a + i, b + i, in_block) != 0) return std::nullopt;
            return n;
        }
        lines -= c;
        if (i + 64 > b_size) return std::nullopt;
        const __m256i d = _mm256_or_si256(_mm256_xor_si256(a0, load_block(b + i)), _mm256_xor_si256(a1, load_block(b + i + 32)));
        if (!_mm256_testz_si256(d, d)) return std::nullopt;
    }
    const uint64_t from = i;  // the blocks before were compared
    for (; i < a_size; ++i) {
        if (a[i] == '\n' && --lines == 0) break;
    }
    if (i == a_size) return std::nullopt;
    const uint64_t n = i + 1;
    if (b_size < n || std::memcmp(a + from, b + from, n - from) != 0) return std::nullopt;
    return n;
}

}  // namespace

std::optional<uint64_t> same_lines_avx2(ByteView a, ByteView b, uint64_t lines) {
    if (lines == 0) return 0;
    return same_lines_kernel(a.data, a.size, b.data, b.size, lines);
}
#endif

}  // namespace forms

std::optional<uint64_t> same_lines(ByteView a, ByteView b, uint64_t lines) {
#ifdef QEL_X86_AVX2
    if (cpu_has_avx2()) return forms::same_lines_avx2(a, b, lines);
#endif
    return forms::same_lines_words(a, b, lines);
}

namespace {

#ifdef QEL_X86_AVX2
constexpr uint64_t kNoMatch = UINT64_MAX;

// One change line in a single pass: 32 bytes of its content at a time, the
// line feed searched and the bytes compared with one text (t2 null) or two
// at once. Gives the content's length when the line ends with a line feed
// within reach and the text(s) hold the same bytes, that line feed included;
// kNoMatch whenever it cannot say so (a difference, or a block that would
// reach past the end of a range), leaving the decision to the plain path.
QEL_TARGET_AVX2 uint64_t fused_change_line(const uint8_t* c, uint64_t c_room, const uint8_t* t1, uint64_t t1_room,
                                           const uint8_t* t2, uint64_t t2_room) {
    const __m256i lf = _mm256_set1_epi8('\n');
    uint64_t room = c_room < t1_room ? c_room : t1_room;
    if (t2 != nullptr && t2_room < room) room = t2_room;
    for (uint64_t k = 0; k + 32 <= room; k += 32) {
        const __m256i p = load_block(c + k);
        const uint32_t feeds = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(p, lf)));
        uint32_t differ = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(p, load_block(t1 + k))));
        if (t2 != nullptr) {
            differ |= ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(p, load_block(t2 + k))));
        }
        if (feeds != 0) {
            const uint32_t at = static_cast<uint32_t>(__builtin_ctz(feeds));
            const uint64_t upto = (uint64_t{2} << at) - 1;  // bytes 0 to at, the line feed included
            if ((differ & upto) != 0) return kNoMatch;
            return k + at;
        }
        if (differ != 0) return kNoMatch;
    }
    return kNoMatch;
}
#endif

enum class WalkForm { plain, words, avx2 };

bool is_marker_at(ByteView patch, uint64_t pos) {
    if (patch.size - pos < kMarkerLen || std::memcmp(patch.data + pos, kMarker, kMarkerLen) != 0) return false;
    return pos + kMarkerLen == patch.size || patch[pos + kMarkerLen] == '\n';
}

template <WalkForm Form>
std::optional<PatchCounts> walk(ByteView patch, ByteView old_text, ByteView new_text) {
    constexpr bool words = Form != WalkForm::plain;
    // The final line feed is dropped, once; every line left must be non-empty.
    if (patch.size != 0 && patch[patch.size - 1] == '\n') patch.size -= 1;

    Side old_side{old_text};
    Side new_side{new_text};
    PatchCounts counts;
    bool in_hunk = false;

    // Lines as split_lines() cuts them: up to each line feed, the rest last.
    uint64_t pos = 0;
    while (true) {
#ifdef QEL_X86_AVX2
        if constexpr (Form == WalkForm::avx2) {
            const uint8_t kind = pos < patch.size ? patch[pos] : 0;
            const bool from_old = kind == ' ' || kind == '-', from_new = kind == ' ' || kind == '+';
            if (in_hunk && (from_old || from_new) && (!from_old || old_side.pending != 0) &&
                (!from_new || new_side.pending != 0)) {
                const uint8_t* c = patch.data + pos + 1;
                const uint64_t room = patch.size - pos - 1;
                const Side& first = from_old ? old_side : new_side;
                const uint64_t len =
                    fused_change_line(c, room, first.here(), first.left(), kind == ' ' ? new_side.here() : nullptr,
                                      kind == ' ' ? new_side.left() : 0);
                // A line followed by a backslash may be followed by the marker: the plain path decides.
                if (len != kNoMatch && (len + 1 == room || c[len + 1] != '\\')) {
                    if (from_old) old_side.took(len);
                    if (from_new) new_side.took(len);
                    counts.additions += kind == '+';
                    counts.deletions += kind == '-';
                    pos += len + 2;
                    continue;
                }
            }
        }
#endif
        const ByteView rest = patch.sub(pos, patch.size);
        const std::optional<uint64_t> lf = find_byte('\n', rest);
        const ByteView text = rest.sub(0, lf ? *lf : rest.size);
        bool last = !lf;
        uint64_t next = pos + text.size + 1;
        if (text.size == 0) return std::nullopt;
        const uint8_t kind = text[0];
        if (kind == '@') {
            const auto h = read_hunk_header(text);
            if (!h) return std::nullopt;
            const auto old_before = lines_before(h->old_start, h->old_count);
            const auto new_before = lines_before(h->new_start, h->new_count);
            if (!old_before || !new_before) return std::nullopt;
            if (old_side.pending != 0 || new_side.pending != 0) return std::nullopt;  // previous hunk unfinished
            if (h->old_count == 0 && h->new_count == 0) return std::nullopt;
            // Every line takes at least one byte: a hunk reaching past the end cannot fit.
            if (saturating_add(*old_before, h->old_count) > old_side.line + old_side.left()) return std::nullopt;
            if (saturating_add(*new_before, h->new_count) > new_side.line + new_side.left()) return std::nullopt;
            // In order, not overlapping, and the same number of unchanged lines on both sides.
            if (*old_before < old_side.line || *new_before < new_side.line) return std::nullopt;
            const uint64_t gap = *old_before - old_side.line;
            if (gap != *new_before - new_side.line) return std::nullopt;
            old_side.pending = h->old_count;
            new_side.pending = h->new_count;
            new_side.line = *new_before;
            in_hunk = true;
            if (gap != 0) {
                // The unchanged lines before this hunk, compared as one block.
                std::optional<uint64_t> n;
                if constexpr (Form == WalkForm::plain) {
                    n = forms::same_lines_search(old_side.rest(), new_side.rest(), gap);
                } else {
                    n = same_lines(old_side.rest(), new_side.rest(), gap);
                }
                if (!n) return std::nullopt;
                old_side.pos += *n;
                new_side.pos += *n;
                old_side.line = *old_before;
            }
        } else if (kind == ' ' || kind == '-' || kind == '+') {
            if (!in_hunk) return std::nullopt;
            // Without a line feed in its text when the marker line follows.
            const bool marker = !last && is_marker_at(patch, next);
            const ByteView content = text.sub(1, text.size);
            if (kind != '+' && !old_side.take<words>(content, !marker)) return std::nullopt;
            if (kind != '-' && !new_side.take<words>(content, !marker)) return std::nullopt;
            counts.additions += kind == '+';
            counts.deletions += kind == '-';
            if (marker) {
                // The marker line is used up.
                next += kMarkerLen;
                if (next == patch.size) {
                    last = true;
                } else {
                    next += 1;
                }
            }
        } else {
            return std::nullopt;
        }
        if (last) break;
        pos = next;
    }

    if (old_side.pending != 0 || new_side.pending != 0) return std::nullopt;
    if (counts.additions + counts.deletions == 0) return std::nullopt;
    // The unchanged tail after the last hunk.
    if (old_side.left() != new_side.left() || !same_bytes(old_side.here(), new_side.here(), old_side.left())) {
        return std::nullopt;
    }
    return counts;
}

}  // namespace

namespace forms {
std::optional<PatchCounts> walk_patch_plain(ByteView patch, ByteView old_text, ByteView new_text) {
    return walk<WalkForm::plain>(patch, old_text, new_text);
}
std::optional<PatchCounts> walk_patch_words(ByteView patch, ByteView old_text, ByteView new_text) {
    return walk<WalkForm::words>(patch, old_text, new_text);
}
#ifdef QEL_X86_AVX2
std::optional<PatchCounts> walk_patch_avx2(ByteView patch, ByteView old_text, ByteView new_text) {
    return walk<WalkForm::avx2>(patch, old_text, new_text);
}
#endif
}  // namespace forms

std::optional<PatchCounts> walk_patch(ByteView patch, ByteView old_text, ByteView new_text) {
#ifdef QEL_X86_AVX2
    if (cpu_has_avx2()) return forms::walk_patch_avx2(patch, old_text, new_text);
#endif
    return forms::walk_patch_words(patch, old_text, new_text);
}

int32_t complete_patch(ByteView patch, ByteView old_text, ByteView new_text, double expected_additions,
                       double expected_deletions, double expected_changes) {
    const std::optional<PatchCounts> counts = walk_patch(patch, old_text, new_text);
    if (!counts) return 0;
    // Plain floating-point equality: a NaN or a fraction never matches.
    const bool match = static_cast<double>(counts->additions) == expected_additions &&
                       static_cast<double>(counts->deletions) == expected_deletions &&
                       static_cast<double>(counts->additions + counts->deletions) == expected_changes;
    return match ? 1 : 0;
}

}  // namespace qel

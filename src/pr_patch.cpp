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
    bool take(ByteView c, bool with_line_feed) {
        if (pending == 0) return false;
        if (with_line_feed) {
            if (left() < c.size + 1 || here()[c.size] != '\n' || !same_bytes(here(), c.data, c.size)) return false;
            pos += c.size + 1;
        } else {
            if (c.size == 0 || left() != c.size || !same_bytes(here(), c.data, c.size)) return false;
            pos = text.size;
        }
        --pending;
        ++line;
        return true;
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

inline uint64_t load_word(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// Offset just past the k-th (1-based) line feed of the n bytes at p, which hold
// at least k line feeds.
uint64_t past_kth_line_feed(const uint8_t* p, uint64_t n, uint64_t k) {
    for (uint64_t i = 0; i < n; ++i) {
        if (p[i] == '\n' && --k == 0) return i + 1;
    }
    return n;  // not reached: the caller counted the line feeds
}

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

std::optional<uint64_t> lines_prefix_search(ByteView text, uint64_t lines) {
    uint64_t n = 0;
    for (; lines != 0; --lines) {
        const auto lf = find_byte('\n', text.sub(n, text.size));
        if (!lf) return std::nullopt;
        n += *lf + 1;
    }
    return n;
}

std::optional<uint64_t> lines_prefix_words(ByteView text, uint64_t lines) {
    if (lines == 0) return 0;
    const uint8_t* p = text.data;
    const uint64_t n = text.size;
    constexpr uint64_t feeds = 0x0A0A0A0A0A0A0A0Aull;
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t c = static_cast<uint64_t>(__builtin_popcountll(zero_byte_flags(load_word(p + i) ^ feeds)));
        if (c >= lines) return i + past_kth_line_feed(p + i, 8, lines);
        lines -= c;
    }
    for (; i < n; ++i) {
        if (p[i] == '\n' && --lines == 0) return i + 1;
    }
    return std::nullopt;
}

#ifdef QEL_X86_AVX2
namespace {

QEL_TARGET_AVX2 inline uint64_t line_feed_mask64(const uint8_t* p) {
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i a = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), lf);
    const __m256i b = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), lf);
    return static_cast<uint32_t>(_mm256_movemask_epi8(a)) |
           (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(b))) << 32);
}

// Position of the k-th (1-based) set bit of m, which has at least k.
QEL_TARGET_AVX2 inline uint64_t kth_bit(uint64_t m, uint64_t k) {
    while (--k != 0) m &= m - 1;
    return static_cast<uint64_t>(__builtin_ctzll(m));
}

QEL_TARGET_AVX2 std::optional<uint64_t> lines_prefix_avx2_kernel(const uint8_t* p, uint64_t n, uint64_t lines) {
    uint64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const uint64_t m = line_feed_mask64(p + i);
        const uint64_t c = static_cast<uint64_t>(_mm_popcnt_u64(m));
        if (c >= lines) return i + kth_bit(m, lines) + 1;
        lines -= c;
    }
    if (i < n) {
        // The tail in a zeroed block: the padding holds no line feed.
        alignas(32) uint8_t block[64] = {};
        std::memcpy(block, p + i, n - i);
        const uint64_t m = line_feed_mask64(block);
        if (static_cast<uint64_t>(_mm_popcnt_u64(m)) >= lines) return i + kth_bit(m, lines) + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<uint64_t> lines_prefix_avx2(ByteView text, uint64_t lines) {
    if (lines == 0) return 0;
    return lines_prefix_avx2_kernel(text.data, text.size, lines);
}
#endif

}  // namespace forms

std::optional<uint64_t> lines_prefix(ByteView text, uint64_t lines) {
#ifdef QEL_X86_AVX2
    if (cpu_has_avx2()) return forms::lines_prefix_avx2(text, lines);
#endif
    return forms::lines_prefix_words(text, lines);
}

int32_t complete_patch(ByteView patch, ByteView old_text, ByteView new_text, double expected_additions,
                       double expected_deletions, double expected_changes) {
    // The final line feed is dropped, once; every line left must be non-empty.
    if (patch.size != 0 && patch[patch.size - 1] == '\n') patch.size -= 1;

    Side old_side{old_text};
    Side new_side{new_text};
    uint64_t additions = 0;
    uint64_t deletions = 0;
    bool in_hunk = false;

    Lines lines = split_lines(patch);
    Line line;
    bool have = lines.next(line);
    while (have) {
        Line next{};
        bool have_next = lines.next(next);
        const ByteView text = line.text;
        if (text.size == 0) return 0;
        const uint8_t kind = text[0];
        if (kind == '@') {
            const auto h = read_hunk_header(text);
            if (!h) return 0;
            const auto old_before = lines_before(h->old_start, h->old_count);
            const auto new_before = lines_before(h->new_start, h->new_count);
            if (!old_before || !new_before) return 0;
            if (old_side.pending != 0 || new_side.pending != 0) return 0;  // previous hunk unfinished
            if (h->old_count == 0 && h->new_count == 0) return 0;
            // Every line takes at least one byte: a hunk reaching past the end cannot fit.
            if (saturating_add(*old_before, h->old_count) > old_side.line + old_side.left()) return 0;
            if (saturating_add(*new_before, h->new_count) > new_side.line + new_side.left()) return 0;
            // In order, not overlapping, and the same number of unchanged lines on both sides.
            if (*old_before < old_side.line || *new_before < new_side.line) return 0;
            const uint64_t gap = *old_before - old_side.line;
            if (gap != *new_before - new_side.line) return 0;
            old_side.pending = h->old_count;
            new_side.pending = h->new_count;
            new_side.line = *new_before;
            in_hunk = true;
            if (gap != 0) {
                // The unchanged lines before this hunk, compared as one block.
                const auto n = lines_prefix(old_side.rest(), gap);
                if (!n || new_side.left() < *n || !same_bytes(old_side.here(), new_side.here(), *n)) return 0;
                old_side.pos += *n;
                new_side.pos += *n;
                old_side.line = *old_before;
            }
        } else if (kind == ' ' || kind == '-' || kind == '+') {
            if (!in_hunk) return 0;
            const bool marker = have_next && is_no_newline_marker(next.text);
            const ByteView content = text.sub(1, text.size);
            if (kind != '+' && !old_side.take(content, !marker)) return 0;
            if (kind != '-' && !new_side.take(content, !marker)) return 0;
            additions += kind == '+';
            deletions += kind == '-';
            if (marker) have_next = lines.next(next);  // the marker line is used up
        } else {
            return 0;
        }
        line = next;
        have = have_next;
    }

    if (old_side.pending != 0 || new_side.pending != 0) return 0;
    if (additions + deletions == 0) return 0;
    // The unchanged tail after the last hunk.
    if (old_side.left() != new_side.left() || !same_bytes(old_side.here(), new_side.here(), old_side.left())) return 0;
    const bool counts_match = static_cast<double>(additions) == expected_additions &&
                              static_cast<double>(deletions) == expected_deletions &&
                              static_cast<double>(additions + deletions) == expected_changes;
    return counts_match ? 1 : 0;
}

}  // namespace qel

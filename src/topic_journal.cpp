#include "topic_journal.h"

#include <array>
#include <cstring>
#include <vector>

#include "string_blocks.h"
#include "string_blocks_avx2.h"
#include "text_scan.h"

namespace qel {
namespace {

// Every item of a text array begins with these 23 bytes, and its text must
// close within kItemReach bytes of the item's start (so at most 1023 bytes).
constexpr char kItemHead[] = "{\"type\":\"text\",\"text\":\"";
constexpr uint64_t kItemHeadLen = sizeof kItemHead - 1;
constexpr uint64_t kItemReach = 1047;
// The ten bytes that must stand right before a text array's bracket.
constexpr char kContentKey[] = "\"content\":";
constexpr uint64_t kContentKeyLen = sizeof kContentKey - 1;

static_assert(kItemHeadLen == 23 && kContentKeyLen == 10);

// Bytes of the object scan: 1 for those it must look at ('{', '}', '"', '['
// and the line feed), 2 for bytes of 0x80 or more, 0 for the rest.
constexpr std::array<uint8_t, 256> kByteClass = [] {
    std::array<uint8_t, 256> c{};
    for (int b = 0x80; b < 256; ++b) c[b] = 2;
    for (uint8_t b : {'{', '}', '"', '[', '\n'}) c[b] = 1;
    return c;
}();

// Two ways to scan the journal's strings, with the same results:
//  - Whole: scan_json_string, and the whole journal validated at the end;
//  - Split: each string body is checked for UTF-8 as it is scanned, and the
//    rest of the journal only if a byte of 0x80 or more lies outside the
//    strings. A body has its quotes on both sides, which no sequence can
//    span, so the journal is valid UTF-8 exactly when every body is and the
//    bytes outside them are.
struct WholeCheck {
    static StringScan scan(ByteView j, uint64_t limit, uint64_t start) { return scan_json_string(j, limit, start); }
    void outside(uint8_t) {}
    bool valid(ByteView j) const { return validate_utf8(j); }
};

#ifdef QEL_X86_AVX2
struct SplitCheck {
    bool bodies_valid = true;
    bool high_outside = false;

    QEL_TARGET_AVX2 StringScan scan(ByteView j, uint64_t limit, uint64_t start) {
        const CheckedScan s = blocks_avx2::scan_checked(j.data, limit, start);
        if (s.scan.kind != StringKind::invalid) bodies_valid &= s.utf8;
        return s.scan;
    }
    void outside(uint8_t cls) { high_outside |= cls == 2; }
    bool valid(ByteView j) const { return high_outside ? validate_utf8(j) : bodies_valid; }
};
#endif

inline uint64_t load64(const void* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The 23 bytes at p (p has them) are the item head: three 8-byte words, the
// last overlapping the second.
inline bool is_item_head(const uint8_t* p) {
    return ((load64(p) ^ load64(kItemHead)) | (load64(p + 8) ^ load64(kItemHead + 8)) |
            (load64(p + 15) ^ load64(kItemHead + 15))) == 0;
}

// A string closed by the quote at q is an object key when, past tab,
// carriage return and space, a colon follows.
bool is_key(ByteView j, uint64_t q) {
    uint64_t i = q + 1;
    while (i < j.size && is_line_space(j[i])) ++i;
    return i < j.size && j[i] == ':';
}

// For a '[' at b preceded by "content":, the offset of the closing ']' when
// the array holds nothing but text items of the exact form; 0 otherwise.
template <class Check>
uint64_t text_array_end(ByteView j, uint64_t b, Check& check) {
    uint64_t item = b + 1;
    for (;;) {
        if (j.size - item < kItemHeadLen || !is_item_head(j.data + item)) return 0;
        const uint64_t reach = j.size - item < kItemReach ? j.size : item + kItemReach;
        const StringScan s = check.scan(j, reach, item + kItemHeadLen);
        if (s.kind != StringKind::plain) return 0;
        if (j.size - s.pos < 3 || j[s.pos + 1] != '}') return 0;
        const uint8_t after = j[s.pos + 2];
        if (after == ']') return s.pos + 2;
        if (after != ',') return 0;
        item = s.pos + 3;
    }
}

template <class Check>
uint32_t journal_spans(ByteView j, uint32_t* out, uint32_t out_words) {
    const uint64_t n = j.size;
    Check check;
    std::vector<uint32_t> words{0};  // word 0 becomes the line count
    uint64_t covered = 0;            // sum of the span lengths
    uint64_t line_index = 0;
    uint64_t line_start = 0;
    const auto record = [&](uint64_t from, uint64_t to) {
        if (words.size() + 5 > out_words) return false;
        const uint32_t w[5] = {static_cast<uint32_t>(from), static_cast<uint32_t>(to),
                               static_cast<uint32_t>(line_start), 0, static_cast<uint32_t>(line_index)};
        words.insert(words.end(), w, w + 5);
        covered += to - from;
        return true;
    };

    uint64_t pos = 0;
    while (pos < n) {
        // Line start: optional tab, carriage return and space, then '{'.
        line_start = pos;
        while (pos < n && is_line_space(j[pos])) ++pos;
        if (pos >= n || j[pos] != '{') return 0;
        const size_t first_word = words.size();
        const bool searched = line_index >= 2;
        ++pos;
        uint64_t depth = 1;
        // Object scan, to the brace that closes the line's object.
        while (depth > 0) {
            uint8_t cls;
            while (pos < n && (cls = kByteClass[j[pos]]) != 1) {
                check.outside(cls);
                ++pos;
            }
            if (pos >= n) return 0;
            const uint8_t b = j[pos];
            if (b == '{') {
                ++depth;
                ++pos;
            } else if (b == '}') {
                --depth;
                ++pos;
            } else if (b == '"') {
                const StringScan s = check.scan(j, n, pos + 1);
                if (s.kind == StringKind::invalid) return 0;
                if (searched && s.kind == StringKind::plain && s.pos - (pos + 1) >= kJournalMinSpan &&
                    !is_key(j, s.pos)) {
                    if (!record(pos + 1, s.pos)) return 0;
                }
                pos = s.pos + 1;
            } else if (b == '[') {
                uint64_t end = 0;
                if (searched && pos >= kContentKeyLen &&
                    std::memcmp(j.data + pos - kContentKeyLen, kContentKey, kContentKeyLen) == 0) {
                    end = text_array_end(j, pos, check);
                }
                if (end != 0 && end - (pos + 1) >= kJournalMinSpan) {
                    if (!record(pos + 1, end)) return 0;
                    pos = end + 1;
                } else {
                    ++pos;
                }
            } else {
                return 0;  // a line feed inside the object
            }
        }
        // Line end: optional tab, carriage return and space, then a line feed.
        while (pos < n && is_line_space(j[pos])) ++pos;
        if (pos >= n || j[pos] != '\n') return 0;
        for (size_t k = first_word; k < words.size(); k += 5) words[k + 3] = static_cast<uint32_t>(pos);
        ++line_index;
        if (n > kJournalEarlyLen && pos >= kJournalEarlyFrom && covered < (pos + 1) / 2) return 0;
        ++pos;
    }
    if (covered < n / 2 || words.size() == 1) return 0;
    if (!check.valid(j)) return 0;
    words[0] = static_cast<uint32_t>(line_index);
    std::memcpy(out, words.data(), words.size() * sizeof(uint32_t));
    return static_cast<uint32_t>(words.size());
}

}  // namespace

namespace forms {

uint32_t topic_journal_spans_whole(ByteView journal, uint32_t* out, uint32_t out_words) {
    return journal_spans<WholeCheck>(journal, out, out_words);
}

#ifdef QEL_X86_AVX2
// The whole walk in one AVX2 function, the string scan taken into its loops.
QEL_TARGET_AVX2 __attribute__((flatten)) uint32_t topic_journal_spans_split(ByteView journal, uint32_t* out,
                                                                            uint32_t out_words) {
    return journal_spans<SplitCheck>(journal, out, out_words);
}
#endif

}  // namespace forms

uint32_t topic_journal_spans(ByteView journal, uint32_t* out, uint32_t out_words) {
#ifdef QEL_X86_AVX2
    if (cpu_has_avx2()) return forms::topic_journal_spans_split(journal, out, out_words);
#endif
    return forms::topic_journal_spans_whole(journal, out, out_words);
}

}  // namespace qel

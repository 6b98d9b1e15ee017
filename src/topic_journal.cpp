#include "topic_journal.h"

#include <cstring>
#include <vector>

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

struct Scan {
    ByteView j;
    std::vector<uint32_t> words{0};  // word 0 becomes the line count
    uint64_t covered = 0;            // sum of the span lengths
    uint32_t capacity;
    uint64_t line_start = 0;
    uint64_t line_index = 0;

    // Appends a span of the current line; false when out cannot hold it.
    bool record(uint64_t from, uint64_t to) {
        if (words.size() + 5 > capacity) return false;
        const uint32_t w[5] = {static_cast<uint32_t>(from), static_cast<uint32_t>(to),
                               static_cast<uint32_t>(line_start), 0, static_cast<uint32_t>(line_index)};
        words.insert(words.end(), w, w + 5);
        covered += to - from;
        return true;
    }
};

// A string closed by the quote at q is an object key when, past tab,
// carriage return and space, a colon follows.
bool is_key(ByteView j, uint64_t q) {
    uint64_t i = q + 1;
    while (i < j.size && is_line_space(j[i])) ++i;
    return i < j.size && j[i] == ':';
}

// For a '[' at b preceded by "content":, the offset of the closing ']' when
// the array holds nothing but text items of the exact form; 0 otherwise.
uint64_t text_array_end(ByteView j, uint64_t b) {
    uint64_t item = b + 1;
    for (;;) {
        if (j.size - item < kItemHeadLen || std::memcmp(j.data + item, kItemHead, kItemHeadLen) != 0) return 0;
        const uint64_t reach = j.size - item < kItemReach ? j.size : item + kItemReach;
        const StringScan s = scan_json_string(j, reach, item + kItemHeadLen);
        if (s.kind != StringKind::plain) return 0;
        if (j.size - s.pos < 3 || j[s.pos + 1] != '}') return 0;
        const uint8_t after = j[s.pos + 2];
        if (after == ']') return s.pos + 2;
        if (after != ',') return 0;
        item = s.pos + 3;
    }
}

}  // namespace

namespace forms {

// Offset of the first byte at or after pos that the object scan must look
// at ('{', '}', '"', '[' or a line feed), or j.size.
uint64_t next_structural_bytes(ByteView j, uint64_t pos) {
    for (; pos < j.size; ++pos) {
        const uint8_t b = j[pos];
        if (b == '{' || b == '}' || b == '"' || b == '[' || b == '\n') return pos;
    }
    return j.size;
}

}  // namespace forms

uint32_t topic_journal_spans(ByteView j, uint32_t* out, uint32_t out_words) {
    const uint64_t n = j.size;
    Scan st{j, {0}, 0, out_words};
    uint64_t pos = 0;
    while (pos < n) {
        // Line start: optional tab, carriage return and space, then '{'.
        st.line_start = pos;
        while (pos < n && is_line_space(j[pos])) ++pos;
        if (pos >= n || j[pos] != '{') return 0;
        const size_t first_word = st.words.size();
        const bool searched = st.line_index >= 2;
        ++pos;
        uint64_t depth = 1;
        // Object scan, to the brace that closes the line's object.
        while (depth > 0) {
            pos = forms::next_structural_bytes(j, pos);
            if (pos >= n) return 0;
            const uint8_t b = j[pos];
            if (b == '{') {
                ++depth;
                ++pos;
            } else if (b == '}') {
                --depth;
                ++pos;
            } else if (b == '"') {
                const StringScan s = scan_json_string(j, n, pos + 1);
                if (s.kind == StringKind::invalid) return 0;
                if (searched && s.kind == StringKind::plain && s.pos - (pos + 1) >= kJournalMinSpan &&
                    !is_key(j, s.pos)) {
                    if (!st.record(pos + 1, s.pos)) return 0;
                }
                pos = s.pos + 1;
            } else if (b == '[') {
                uint64_t end = 0;
                if (searched && pos >= kContentKeyLen &&
                    std::memcmp(j.data + pos - kContentKeyLen, kContentKey, kContentKeyLen) == 0) {
                    end = text_array_end(j, pos);
                }
                if (end != 0 && end - (pos + 1) >= kJournalMinSpan) {
                    if (!st.record(pos + 1, end)) return 0;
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
        for (size_t k = first_word; k < st.words.size(); k += 5) st.words[k + 3] = static_cast<uint32_t>(pos);
        ++st.line_index;
        if (n > kJournalEarlyLen && pos >= kJournalEarlyFrom && st.covered < (pos + 1) / 2) return 0;
        ++pos;
    }
    if (st.covered < n / 2 || st.words.size() == 1) return 0;
    if (!validate_utf8(j)) return 0;
    st.words[0] = static_cast<uint32_t>(st.line_index);
    std::memcpy(out, st.words.data(), st.words.size() * sizeof(uint32_t));
    return static_cast<uint32_t>(st.words.size());
}

}  // namespace qel

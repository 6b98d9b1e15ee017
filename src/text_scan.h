// Byte-level scanning primitives shared by the modules: JSON string bodies,
// whitespace classes, strict UTF-8 validation, byte search and line splitting.
// All are pure functions that never read outside the range they are given.
#pragma once

#include <cstdint>
#include <optional>

#include "byte_view.h"
#include "cpu.h"

namespace qel {

enum class StringKind : uint8_t { plain, unicode_escaped, invalid };

struct StringScan {
    uint64_t pos;     // closing quote on success, where the scan gave up otherwise
    StringKind kind;
};

// Scans a JSON string body from `start` (just after the opening quote); no
// byte at or after `limit` is read (limit <= text.size).
StringScan scan_json_string(ByteView text, uint64_t limit, uint64_t start);

// The high bit of each byte of a word, loaded little-endian, that is a quote,
// a backslash or below 0x20; `quote` gets the quotes' bits alone. Only the
// lowest flagged byte is exact (a borrow flags only bytes above a true one),
// and a word without such a byte has none flagged.
inline uint64_t string_stop_bits(uint64_t w, uint64_t& quote) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const uint64_t q = w ^ (kOnes * '"');
    const uint64_t b = w ^ (kOnes * '\\');
    quote = (q - kOnes) & ~q & kHigh;
    return quote | ((((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w)) & kHigh);
}

constexpr bool is_json_hex_digit(uint8_t b) {
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
}

// The byte rules of a string body at offset p < limit: true when the scan
// ends there (result in r); otherwise p has moved past the byte or escape and
// `unicode` records a \u escape. The scanners' fast paths hand over to this
// at every quote, backslash or control byte.
inline bool string_byte_rule(const uint8_t* t, uint64_t limit, uint64_t& p, bool& unicode, StringScan& r) {
    const uint8_t b = t[p];
    if (b == '"') {
        r = {p, unicode ? StringKind::unicode_escaped : StringKind::plain};
        return true;
    }
    if (b < 0x20) {
        r = {p, StringKind::invalid};
        return true;
    }
    if (b != '\\') {
        ++p;
        return false;
    }
    if (p + 1 >= limit) {
        r = {p, StringKind::invalid};
        return true;
    }
    switch (t[p + 1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            p += 2;
            return false;
        case 'u':
            if (p + 6 <= limit && is_json_hex_digit(t[p + 2]) && is_json_hex_digit(t[p + 3]) &&
                is_json_hex_digit(t[p + 4]) && is_json_hex_digit(t[p + 5])) {
                unicode = true;
                p += 6;
                return false;
            }
            break;
        default:
            break;
    }
    r = {p, StringKind::invalid};
    return true;
}

// Tab, line feed, carriage return, space.
constexpr bool is_json_space(uint8_t b) { return b <= 0x20 && ((0x100002600ull >> b) & 1u); }
// Tab, carriage return, space: JSON whitespace without the line feed.
constexpr bool is_line_space(uint8_t b) { return b <= 0x20 && ((0x100002200ull >> b) & 1u); }

// Strict UTF-8 (RFC 3629): shortest forms only, no surrogates, nothing above U+10FFFF.
bool validate_utf8(ByteView text);

// Offset of the first byte equal to `value`, if any.
std::optional<uint64_t> find_byte(uint8_t value, ByteView text);

// The successive lines of a range, from split_lines(): stretches between line
// feeds, the line feed excluded (a carriage return before it stays in the
// line); the text after the last line feed is the last line, empty when the
// range ends with a line feed. An empty range is one empty line.
//   Lines lines = split_lines(text);
//   for (Line line; lines.next(line);) { ... }
struct Line {
    ByteView text;    // the line without its line feed
    uint64_t offset;  // where the line starts in the split range
};

class Lines {
public:
    explicit Lines(ByteView text) : text_(text) {}
    // Yields the next line; false once every line was given.
    bool next(Line& line);

private:
    ByteView text_;
    uint64_t pos_ = 0;
    bool done_ = false;
};

inline Lines split_lines(ByteView text) { return Lines(text); }

// Each form of the primitives, for the differential tests; callers use the
// dispatching functions above. The AVX2 forms exist only where QEL_X86_AVX2
// is defined and may run only when cpu_has_avx2() is true.
namespace forms {
StringScan scan_string_words(const uint8_t* text, uint64_t limit, uint64_t start);
bool validate_utf8_scalar(const uint8_t* p, uint64_t n);
bool validate_utf8_lookup(const uint8_t* p, uint64_t n);
std::optional<uint64_t> find_byte_words(uint8_t value, const uint8_t* p, uint64_t n);
#ifdef QEL_X86_AVX2
StringScan scan_string_avx2(const uint8_t* text, uint64_t limit, uint64_t start);
bool validate_utf8_avx2(const uint8_t* p, uint64_t n);
std::optional<uint64_t> find_byte_avx2(uint8_t value, const uint8_t* p, uint64_t n);
#endif
}  // namespace forms

}  // namespace qel

// Token syntax shared by the JSON reader's cursor and its skippers: number
// literals, the three word literals and plain string bodies, checked where
// they start.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "text_scan.h"

namespace qel::json::syntax {

inline bool is_digit(uint8_t b) { return b >= '0' && b <= '9'; }

// The high bit of each byte of w that is no ASCII digit: x = byte ^ '0' is
// below 10 for digits alone, and adding 0x76 to its low seven bits sets the
// high bit from 10 on, with no carry between bytes.
constexpr uint64_t non_digit_bytes(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    const uint64_t x = w ^ (kOnes * '0');
    return (((x & (kOnes * 0x7F)) + kOnes * 0x76) | x) & (kOnes * 0x80);
}

// The value of a hex digit, one that is_json_hex_digit accepts.
inline uint32_t hex_value(uint8_t b) { return b <= '9' ? b - '0' : (b | 0x20u) - 'a' + 10; }

// The four hex digits at p, checked already, as one number.
inline uint32_t hex4(const uint8_t* p) {
    return hex_value(p[0]) << 12 | hex_value(p[1]) << 8 | hex_value(p[2]) << 4 | hex_value(p[3]);
}

// The byte that the escape of one letter \c stands for, or -1 when c is not
// one of " \ / b f n r t.
inline int escaped_letter(uint8_t c) {
    switch (c) {
        case '"': case '\\': case '/': return c;
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return -1;
    }
}

// The UTF-8 bytes of the code point cp (no surrogate) written at `at`: the end.
inline uint8_t* put_utf8(uint8_t* at, uint32_t cp) {
    if (cp < 0x80) {
        *at++ = static_cast<uint8_t>(cp);
    } else if (cp < 0x800) {
        *at++ = static_cast<uint8_t>(0xC0 | cp >> 6);
        *at++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *at++ = static_cast<uint8_t>(0xE0 | cp >> 12);
        *at++ = static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3F));
        *at++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    } else {
        *at++ = static_cast<uint8_t>(0xF0 | cp >> 18);
        *at++ = static_cast<uint8_t>(0x80 | (cp >> 12 & 0x3F));
        *at++ = static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3F));
        *at++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    }
    return at;
}

// The parts of a number literal at [start, end): JSON number syntax
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, taken greedily.
struct NumberSyntax {
    uint64_t end;        // one past the literal
    uint64_t int_begin;  // first digit of the integer part
    uint64_t int_end;
    bool negative;
    bool integer;        // no fraction and no exponent
};

inline bool scan_number(const uint8_t* p, uint64_t pos, uint64_t end, NumberSyntax& s) {
    s.negative = pos < end && p[pos] == '-';
    if (s.negative) ++pos;
    s.int_begin = pos;
    if (pos >= end || !is_digit(p[pos])) return false;
    if (p[pos] == '0') {
        ++pos;
    } else {
        while (pos < end && is_digit(p[pos])) ++pos;
    }
    s.int_end = pos;
    s.integer = true;
    if (pos < end && p[pos] == '.') {
        ++pos;
        if (pos >= end || !is_digit(p[pos])) return false;
        while (pos < end && is_digit(p[pos])) ++pos;
        s.integer = false;
    }
    if (pos < end && (p[pos] == 'e' || p[pos] == 'E')) {
        ++pos;
        if (pos < end && (p[pos] == '+' || p[pos] == '-')) ++pos;
        if (pos >= end || !is_digit(p[pos])) return false;
        while (pos < end && is_digit(p[pos])) ++pos;
        s.integer = false;
    }
    s.end = pos;
    return true;
}

// Digits [b, e) as an unsigned 64-bit value; false when it does not fit.
inline bool digits_to_u64(const uint8_t* p, uint64_t b, uint64_t e, uint64_t& out) {
    uint64_t v = 0;
    for (uint64_t k = b; k < e; ++k) {
        const uint64_t d = p[k] - '0';
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// Literal `word` at pos.
inline bool match_literal(const uint8_t* p, uint64_t pos, uint64_t end, const char* word, uint64_t n) {
    return end - pos >= n && std::memcmp(p + pos, word, n) == 0;
}

// A number, true, false or null starting at pos: one past its end, or 0 when
// none starts there (a scalar never ends at offset 0).
inline uint64_t scalar_end(const uint8_t* p, uint64_t pos, uint64_t end) {
    switch (p[pos]) {
        case 't': return match_literal(p, pos, end, "true", 4) ? pos + 4 : 0;
        case 'f': return match_literal(p, pos, end, "false", 5) ? pos + 5 : 0;
        case 'n': return match_literal(p, pos, end, "null", 4) ? pos + 4 : 0;
        default: {
            NumberSyntax s;
            return scan_number(p, pos, end, s) ? s.end : 0;
        }
    }
}

// scalar_end of the scalar at p[pos] (pos below end), the usual integer
// found first from whole words of its bytes (up to 16 digits, each word
// wholly before end): digits 1-9 first, or a lone 0, up to a byte other than
// a digit, '.', 'e' or 'E'. Any other scalar goes to scalar_end.
inline uint64_t fast_scalar_end(const uint8_t* p, uint64_t pos, uint64_t end) {
    if (std::endian::native == std::endian::little && is_digit(p[pos])) {
        for (uint64_t from = pos; from < pos + 16 && end - from >= 8; from += 8) {
            uint64_t w;
            std::memcpy(&w, p + from, 8);
            const uint64_t not_digit = non_digit_bytes(w);
            if (not_digit == 0) continue;
            const uint64_t stop = from + (static_cast<uint64_t>(std::countr_zero(not_digit)) >> 3);
            const uint8_t after = p[stop];
            if ((p[pos] != '0' || stop == pos + 1) && after != '.' && (after | 0x20) != 'e') return stop;
            break;
        }
    }
    return scalar_end(p, pos, end);
}

// The body of a string without escapes, from p[at] up to `limit`, looked at 8
// bytes at a time (at most `max_words` words, each wholly before `limit`).
// True when a closing quote comes before any backslash or byte below 0x20:
// `close` is its offset and `ascii` tells whether every body byte is below
// 0x80 (`high` on entry counts as a body byte of 0x80 or more seen before
// `at`). False decides nothing (an escape, a fault, a string longer than the
// words looked at): a full scan takes over.
inline bool plain_body_words(const uint8_t* p, uint64_t at, uint64_t limit, uint64_t max_words, bool high,
                             uint64_t& close, bool& ascii) {
    if constexpr (std::endian::native != std::endian::little) return false;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    uint64_t seen = high ? kHigh : 0;  // the body bytes before the current word, OR-ed
    for (uint64_t k = 0; k < max_words && at < limit && limit - at >= 8; ++k, at += 8) {
        uint64_t w;
        std::memcpy(&w, p + at, 8);
        uint64_t quote;
        const uint64_t special = string_stop_bits(w, quote);
        if (special != 0) {
            const uint64_t first = special & (0 - special);
            if ((first & quote) == 0) return false;  // a backslash or control byte first
            const unsigned i = static_cast<unsigned>(std::countr_zero(first)) >> 3;
            seen |= w & ((1ull << (8 * i)) - 1);
            close = at + i;
            ascii = (seen & kHigh) == 0;
            return true;
        }
        seen |= w;
    }
    return false;
}

}  // namespace qel::json::syntax

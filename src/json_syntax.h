// Token syntax shared by the JSON reader's cursor and its skippers: number
// literals and the three word literals, checked where they start.
#pragma once

#include <cstdint>
#include <cstring>

namespace qel::json::syntax {

inline bool is_digit(uint8_t b) { return b >= '0' && b <= '9'; }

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

}  // namespace qel::json::syntax

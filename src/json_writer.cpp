/*
 * Appends JSON tokens to the end of the caller's byte vector. Nesting is not tracked and no comma
 * is added automatically, so the caller must make the begin, next and end calls in a valid order.
 * Strings are driven by an escape table built at compile time.
 */
#include "json_writer.h"

#include <array>

namespace qel {
namespace {

// Escape letter of each byte, 0 for none.
constexpr std::array<uint8_t, 256> make_escapes() {
    std::array<uint8_t, 256> t{};
    // Every control byte first gets the six-byte form; the assignments below must come after, as
    // they overwrite the five that have a short escape.
    for (int b = 0; b < 0x20; ++b) t[b] = 'u';
    t['"'] = '"';
    t['\\'] = '\\';
    t[0x08] = 'b';
    t[0x09] = 't';
    t[0x0A] = 'n';
    t[0x0C] = 'f';
    t[0x0D] = 'r';
    return t;
}

constexpr std::array<uint8_t, 256> kEscape = make_escapes();

void append(JsonOut& out, const uint8_t* p, uint64_t n) { out.insert(out.end(), p, p + n); }

}  // namespace

void json_begin_array(JsonOut& out) { out.push_back('['); }
void json_next_element(JsonOut& out) { out.push_back(','); }
void json_end_array(JsonOut& out) { out.push_back(']'); }

void json_null(JsonOut& out) {
    static constexpr uint8_t kNull[4] = {'n', 'u', 'l', 'l'};
    append(out, kNull, 4);
}

void json_uint(JsonOut& out, uint64_t value) {
    uint8_t digits[20];
    int n = 0;
    do {
        // Digits emerge lowest first, so they fill the buffer from its end; UINT64_MAX needs all
        // 20 places.
        digits[19 - n++] = static_cast<uint8_t>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    append(out, digits + 20 - n, static_cast<uint64_t>(n));
}

void json_int(JsonOut& out, int64_t value) {
    if (value < 0) {
        out.push_back('-');
        // Magnitude computed unsigned, so INT64_MIN needs no special case.
        json_uint(out, 0 - static_cast<uint64_t>(value));
    } else {
        json_uint(out, static_cast<uint64_t>(value));
    }
}

void json_string(JsonOut& out, ByteView text) {
    static constexpr uint8_t kHex[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                         '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    out.push_back('"');
    uint64_t run = 0;
    for (uint64_t i = 0; i < text.size; ++i) {
        const uint8_t letter = kEscape[text[i]];
        if (letter == 0) continue;
        // Flushes the unescaped bytes from run up to i: in a"b the quote at i = 1 flushes a and
        // moves run to 2, leaving b to the append after the loop.
        append(out, text.data + run, i - run);
        run = i + 1;
        if (letter == 'u') {
            const uint8_t esc[6] = {'\\', 'u', '0', '0', kHex[text[i] >> 4], kHex[text[i] & 15]};
            append(out, esc, 6);
        } else {
            const uint8_t esc[2] = {'\\', letter};
            append(out, esc, 2);
        }
    }
    append(out, text.data + run, text.size - run);
    out.push_back('"');
}

}  // namespace qel

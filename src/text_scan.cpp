/*
 * Bulk scanning of bytes: finding where a JSON string body ends, checking UTF-8, finding a byte
 * and cutting text into lines. The functions at the bottom pick a form from the length of the
 * input and cpu_has_avx2(), and the forms do the work. The string scans skip runs without special
 * bytes in wide steps and leave the decision at a stop to string_byte_rule, which either ends the
 * scan or lets it go on from an updated position. Lines::next sits on top of find_byte and keeps
 * its position between calls.
 */
#include "text_scan.h"

#include <cstring>

#include "cpu.h"
#include "text_scan_avx2.h"
#include "utf8_tables.h"

namespace qel {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

inline uint64_t load64(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;  // little-endian: byte 0 is the lowest
}

// High bit of the lowest zero byte of w is exact; bits above it may be spurious.
inline uint64_t zero_bytes(uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// Lowest byte that is a double quote, a backslash or below 0x20 (bytes of 0x80
// and above never count): its high bit is the lowest set bit of the result.
inline uint64_t string_special_word(uint64_t w) {
    uint64_t quote;
    return string_stop_bits(w, quote);
}

}  // namespace

namespace forms {

// Needs p <= limit on entry, since limit - p is unsigned and would wrap; scan_json_string sees to
// that.
StringScan scan_string_words(const uint8_t* t, uint64_t limit, uint64_t p) {
    // Lives across the whole loop, because string_byte_rule sees one stop at a time.
    bool unicode = false;
    StringScan r{};
    for (;;) {
        if (limit - p >= 8) {
            const uint64_t m = string_special_word(load64(t + p));
            if (m == 0) {
                p += 8;
                continue;
            }
            // The lowest set bit is the top bit of its byte, so the division gives the byte's
            // index: a stop in byte 3 sets bit 31, and 31 / 8 = 3.
            p += static_cast<uint64_t>(__builtin_ctzll(m)) / 8;
        } else if (p >= limit) {
            return {limit, StringKind::invalid};
        }
        // With fewer than 8 bytes left nothing has been tested, so ordinary bytes reach the rule
        // here too.
        if (string_byte_rule(t, limit, p, unicode, r)) return r;
    }
}

#ifdef QEL_X86_AVX2
QEL_TARGET_AVX2 StringScan scan_string_avx2(const uint8_t* t, uint64_t limit, uint64_t p) {
    bool unicode = false;
    StringScan r{};
    for (;;) {
        // The width is chosen anew on each turn, so after an escape the scan goes back to the
        // widest step that still fits before limit.
        if (limit - p >= 64) {
            // Two 32-byte tests at once.
            const uint64_t m = avx2::string_special_mask(t + p) |
                               static_cast<uint64_t>(avx2::string_special_mask(t + p + 32)) << 32;
            if (m == 0) {
                p += 64;
                continue;
            }
            // This mask has one bit per byte, so the bit index is the offset itself, unlike in the
            // 8-byte step below.
            p += static_cast<uint64_t>(__builtin_ctzll(m));
        } else if (limit - p >= 32) {
            const uint32_t m = avx2::string_special_mask(t + p);
            if (m == 0) {
                p += 32;
                continue;
            }
            p += static_cast<uint64_t>(__builtin_ctz(m));
        } else if (limit - p >= 8) {
            const uint64_t m = string_special_word(load64(t + p));
            if (m == 0) {
                p += 8;
                continue;
            }
            p += static_cast<uint64_t>(__builtin_ctzll(m)) / 8;
        } else if (p >= limit) {
            return {limit, StringKind::invalid};
        }
        if (string_byte_rule(t, limit, p, unicode, r)) return r;
    }
}
#endif

// Sequence-by-sequence decoder for short ranges; passes ASCII 16 bytes at a
// time once the position is 8-byte aligned.
bool validate_utf8_scalar(const uint8_t* p, uint64_t n) {
    uint64_t i = 0;
    while (i < n) {
        if ((reinterpret_cast<uintptr_t>(p + i) & 7) == 0) {
            while (i + 16 <= n && ((load64(p + i) | load64(p + i + 8)) & kHighs) == 0) i += 16;
            // The ASCII steps may end exactly at n, where p[i] would lie past the range.
            if (i >= n) break;
        }
        const uint8_t b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        uint64_t len;
        uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
        // Leads 0xC0 and 0xC1 could only start overlong forms; they fall through to the rejection,
        // as do stray continuation bytes and 0xF5 and above.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            // Below 0xA0 the sequence would be overlong; after 0xED, a second byte above 0x9F
            // would encode a surrogate.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            // The same for four bytes: below 0x90 is overlong, and 0xF4 followed by more than 0x8F
            // passes U+10FFFF.
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // Must come before the reads of p[i + 1] and beyond.
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (uint64_t k = 2; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

// The lookup method one byte at a time: the form that builds without vector
// instructions, giving the same verdict as the vector kernel.
struct Utf8Lookup {
    uint8_t error = 0;
    // Zeros stand for ASCII before the first byte, so no sequence is open at the start.
    uint8_t prev1 = 0, prev2 = 0, prev3 = 0;

    void check(uint8_t cur) {
        const uint8_t sc = utf8::kFirstHigh[prev1 >> 4] & utf8::kFirstLow[prev1 & 15] & utf8::kSecondHigh[cur >> 4];
        const uint8_t must23 = (prev2 >= 0xE0 || prev3 >= 0xF0) ? 0x80 : 0;
        // The error stays 0 only while both values agree. In E2 82 AC, prev2 is E2 when AC
        // arrives, so must23 is 0x80 and the lookups have to give exactly 0x80.
        error |= static_cast<uint8_t>(sc ^ must23);
        prev3 = prev2;
        prev2 = prev1;
        prev1 = cur;
    }
    // An unfinished sequence shows as an error only at the byte after it. When n is a multiple of
    // 64 no padding follows, so an ending such as E2 82 is caught here, by prev2.
    bool incomplete() const { return prev1 >= 0xC0 || prev2 >= 0xE0 || prev3 >= 0xF0; }
};

bool validate_utf8_lookup(const uint8_t* p, uint64_t n) {
    uint64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        uint64_t any = 0;
        for (int k = 0; k < 64; k += 8) any |= load64(p + i + k);
        if (any & kHighs) break;
    }
    // Starting from zeros is right even after skipped blocks, as those were all ASCII.
    Utf8Lookup s;
    for (; i + 64 <= n; i += 64) {
        for (int k = 0; k < 64; ++k) s.check(p[i + k]);
    }
    if (i < n) {
        // The copy keeps reads inside the range, and its zero padding counts as ASCII, which
        // cannot change the verdict on complete text.
        uint8_t last[64] = {};
        std::memcpy(last, p + i, n - i);
        for (int k = 0; k < 64; ++k) s.check(last[k]);
    }
    return s.error == 0 && !s.incomplete();
}

std::optional<uint64_t> find_byte_words(uint8_t value, const uint8_t* p, uint64_t n) {
    uint64_t i = 0;
    while (i < n && (reinterpret_cast<uintptr_t>(p + i) & 7) != 0) {
        if (p[i] == value) return i;
        ++i;
    }
    // The product repeats value in all 8 bytes, so the XOR below turns matching bytes into zero:
    // 0x0A gives 0x0A0A0A0A0A0A0A0A.
    const uint64_t pattern = kOnes * value;
    for (; i + 16 <= n; i += 16) {
        const uint64_t a = zero_bytes(load64(p + i) ^ pattern);
        const uint64_t b = zero_bytes(load64(p + i + 8) ^ pattern);
        // The first word is tested first to return the earliest match; taking the lowest bit
        // avoids the spurious ones above it.
        if (a) return i + static_cast<uint64_t>(__builtin_ctzll(a)) / 8;
        if (b) return i + 8 + static_cast<uint64_t>(__builtin_ctzll(b)) / 8;
    }
    for (; i < n; ++i) {
        if (p[i] == value) return i;
    }
    return std::nullopt;
}

#ifdef QEL_X86_AVX2
bool validate_utf8_avx2(const uint8_t* p, uint64_t n) { return avx2::validate_utf8(p, n); }
std::optional<uint64_t> find_byte_avx2(uint8_t value, const uint8_t* p, uint64_t n) {
    const uint64_t at = avx2::find_byte(p, n, value);
    // The kernel reports "not found" as n, which no real match can equal.
    if (at == n) return std::nullopt;
    return at;
}
#endif

}  // namespace forms

StringScan scan_json_string(ByteView text, uint64_t limit, uint64_t start) {
    // Also keeps the unsigned limit - start below from wrapping.
    if (start >= limit) return {start, StringKind::invalid};
#ifdef QEL_X86_AVX2
    // Under 32 bytes the AVX2 form would take only its 8-byte and single-byte steps, which the
    // word form does as well.
    if (limit - start >= 32 && cpu_has_avx2()) return forms::scan_string_avx2(text.data, limit, start);
#endif
    return forms::scan_string_words(text.data, limit, start);
}

bool validate_utf8(ByteView text) {
    if (text.size < 64) {
        // Short texts are mostly ASCII: one pass of 8-byte words decides that
        // before the decoder runs.
        if (text.size >= 8) {
            // The last 8 bytes are read first and may overlap the loop's words: for size 13 they
            // cover 5 to 12, and the loop covers 0 to 7.
            uint64_t any = load64(text.data + text.size - 8);
            for (uint64_t i = 0; i + 8 <= text.size; i += 8) any |= load64(text.data + i);
            if ((any & kHighs) == 0) return true;
        } else {
            uint8_t any = 0;
            for (uint64_t i = 0; i < text.size; ++i) any |= text.data[i];
            if (any < 0x80) return true;
        }
        return forms::validate_utf8_scalar(text.data, text.size);
    }
#ifdef QEL_X86_AVX2
    if (cpu_has_avx2()) return forms::validate_utf8_avx2(text.data, text.size);
#endif
    return forms::validate_utf8_lookup(text.data, text.size);
}

std::optional<uint64_t> find_byte(uint8_t value, ByteView text) {
#ifdef QEL_X86_AVX2
    if (text.size >= 32 && cpu_has_avx2()) return forms::find_byte_avx2(value, text.data, text.size);
#endif
    return forms::find_byte_words(value, text.data, text.size);
}

// Gives each line without its '\n'; a '\r' before it stays in the text. The piece after the last
// '\n' is given even when empty: "a\n" yields "a" at offset 0, then "" at offset 2, and empty text
// yields one empty line.
bool Lines::next(Line& line) {
    if (done_) return false;
    const uint64_t rest = text_.size - pos_;
    std::optional<uint64_t> lf;
    if (rest >= 16) {
        lf = find_byte('\n', text_.sub(pos_, text_.size));
    } else {
        for (uint64_t i = 0; i < rest; ++i) {
            if (text_[pos_ + i] == '\n') {
                lf = i;
                break;
            }
        }
    }
    line.offset = pos_;
    if (lf) {
        line.text = text_.sub(pos_, pos_ + *lf);
        // *lf counts from pos_, not from the start of the text; the extra 1 steps over the '\n'.
        pos_ += *lf + 1;
    } else {
        line.text = text_.sub(pos_, text_.size);
        pos_ = text_.size;
        done_ = true;
    }
    return true;
}

}  // namespace qel

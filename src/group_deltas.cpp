#include "group_deltas.h"

#include <cstddef>
#include <cstring>

#include "text_scan.h"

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

// p holds at least as many bytes as the literal (8 or more): compared as
// whole 8-byte words, the last one overlapping its predecessor.
template <size_t N>
inline bool same_words(const uint8_t* p, const char (&lit)[N]) {
    constexpr size_t len = N - 1;
    static_assert(len >= 8);
    uint64_t diff = 0;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) diff |= load64(p + i) ^ load64(lit + i);
    if (i < len) diff |= load64(p + len - 8) ^ load64(lit + len - 8);
    return diff == 0;
}

template <size_t N>
inline bool same_bytes(const uint8_t* p, const char (&lit)[N]) {
    for (size_t i = 0; i + 1 < N; ++i) {
        if (p[i] != static_cast<uint8_t>(lit[i])) return false;
    }
    return true;
}

// End (one past the line feed) of the delta line starting at p, or 0 when the
// line is not one. Equal is the fixed-string comparison to use.
template <bool Words>
uint64_t delta_line_end(const uint8_t* buf, uint64_t len, uint64_t p) {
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
    if (rest >= 85 && equal(at + kUpdateLen, kTextKind)) {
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
    const StringScan s = scan_json_string(ByteView(buf, len), len, body);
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
            const StringScan s = scan_json_string(line, end, i + 1);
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

}  // namespace

uint32_t compact_deltas(uint8_t* buf, uint64_t len) {
    Compactor c{buf};
    uint64_t p = 0;
    while (p < len) {
        if (const uint64_t end = delta_line_end<true>(buf, len, p)) {
            const bool nothing_kept = c.w == 0 && c.run == p;
            c.drop(p, end);
            if (nothing_kept) {
                buf[0] = '\n';
                c.w = 1;
            }
            p = end;
            continue;
        }
        const auto lf = find_byte('\n', ByteView(buf + p, len - p));
        const uint64_t end = lf ? p + *lf + 1 : len;
        if (end - p >= kDeltasLongLine && same_words(buf + p, kEndPrefix)) thin_messages(c, p, end);
        p = end;
    }
    c.drop(len, len);
    return static_cast<uint32_t>(c.w);
}

namespace forms {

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

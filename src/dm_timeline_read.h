// The timeline record reader and the array walk, included by dm_timeline.h.
//
// Values are scanned once: eight bytes per step with word arithmetic, or 32
// per step with AVX2 where the processor has it. Fixed keys are compared as
// whole little-endian words. No load ever reaches past the bytes the cursor
// has left. The AVX2 walk is one function carrying the AVX2 target (flattened,
// so the reader and the caller's visitor are compiled into it); it runs only
// after cpu_has_avx2() said yes.
#pragma once

#include <bit>
#include <cstring>

#ifdef QEL_X86_AVX2
#include <immintrin.h>
#endif

namespace qel {
namespace dm_read {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

inline uint64_t to_little(uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline uint64_t load8(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return to_little(v);
}

inline uint64_t load4(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline uint64_t load2(const uint8_t* p) { return uint64_t{p[0]} | (uint64_t{p[1]} << 8); }

// High bit set in each zero byte of x. Bytes above the lowest flagged one may
// be flagged wrongly (borrows), the lowest flag is always exact; every user
// looks at the lowest only.
constexpr uint64_t zero_bytes(uint64_t x) { return (x - kOnes) & ~x & kHigh; }

// Bytes that cannot stand in a plain string body: below 0x20, 0x7F and above
// (x + 1 carries into the high bit exactly from 0x7F), the double quote (which
// ends the body) and the backslash. Lowest flag exact.
constexpr uint64_t non_body_bytes(uint64_t w) {
    return (((w - kOnes * 0x20) | w | (w + kOnes)) & kHigh) | zero_bytes(w ^ (kOnes * '"')) |
           zero_bytes(w ^ (kOnes * '\\'));
}
constexpr bool is_body_byte(uint8_t b) { return b >= 0x20 && b <= 0x7E && b != '"' && b != '\\'; }

// Bytes other than '0'..'9': y = w ^ '0' is at most 9 exactly for digits, and
// y + 0x76 reaches the high bit from 10 on. Lowest flag exact.
constexpr uint64_t non_digit_bytes(uint64_t w) {
    const uint64_t y = w ^ (kOnes * '0');
    return ((y + kOnes * 0x76) | y) & kHigh;
}
constexpr bool is_digit(uint8_t b) { return b >= '0' && b <= '9'; }

// Length of the run of bytes at p (at most n) that Flags does not flag, eight
// bytes per step; the last step is a load that ends exactly at p + n, whose
// lowest flag is exact because every byte before it is known to pass.
template <uint64_t (*Flags)(uint64_t), bool (*Ok)(uint8_t)>
inline uint64_t word_run(const uint8_t* p, uint64_t n) {
    if (n < 8) {
        uint64_t i = 0;
        while (i < n && Ok(p[i])) ++i;
        return i;
    }
    for (uint64_t i = 0; n - i > 8; i += 8) {
        const uint64_t f = Flags(load8(p + i));
        if (f != 0) return i + (static_cast<uint64_t>(std::countr_zero(f)) >> 3);
    }
    const uint64_t f = Flags(load8(p + n - 8));
    return f != 0 ? n - 8 + (static_cast<uint64_t>(std::countr_zero(f)) >> 3) : n;
}

// The scanners the reader is built with: the length of the run of plain string
// body bytes, and of digits, at p within n bytes.
struct WordScan {
    static uint64_t body_run(const uint8_t* p, uint64_t n) { return word_run<non_body_bytes, is_body_byte>(p, n); }
    static uint64_t digit_run(const uint8_t* p, uint64_t n) { return word_run<non_digit_bytes, is_digit>(p, n); }
};

#ifdef QEL_X86_AVX2
struct Avx2Scan {
    // Bit i set when byte i of the 32 at p is not a body byte (signed compares:
    // 0x20 <= b <= 0x7E exactly when b > 0x1F and b < 0x7F as signed bytes).
    QEL_TARGET_AVX2 static uint32_t non_body_mask(const uint8_t* p) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i printable =
            _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8(0x1F)), _mm256_cmpgt_epi8(_mm256_set1_epi8(0x7F), v));
        const __m256i stop =
            _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
        return ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_andnot_si256(stop, printable)));
    }
    QEL_TARGET_AVX2 static uint32_t non_digit_mask(const uint8_t* p) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i digit = _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8('0' - 1)),
                                               _mm256_cmpgt_epi8(_mm256_set1_epi8('9' + 1), v));
        return ~static_cast<uint32_t>(_mm256_movemask_epi8(digit));
    }
    // 32 bytes per step; the last step ends exactly at p + n. Below 32 bytes
    // the word form takes over.
    template <uint32_t (*Mask)(const uint8_t*)>
    QEL_TARGET_AVX2 static uint64_t run(const uint8_t* p, uint64_t n) {
        for (uint64_t i = 0; n - i > 32; i += 32) {
            const uint32_t m = Mask(p + i);
            if (m != 0) return i + static_cast<uint64_t>(std::countr_zero(m));
        }
        const uint32_t m = Mask(p + n - 32);
        return m != 0 ? n - 32 + static_cast<uint64_t>(std::countr_zero(m)) : n;
    }
    QEL_TARGET_AVX2 static uint64_t body_run(const uint8_t* p, uint64_t n) {
        return n < 32 ? WordScan::body_run(p, n) : run<non_body_mask>(p, n);
    }
    QEL_TARGET_AVX2 static uint64_t digit_run(const uint8_t* p, uint64_t n) {
        return n < 32 ? WordScan::digit_run(p, n) : run<non_digit_mask>(p, n);
    }
};
#endif

// Fixed key sequences, compared as whole little-endian words: the first eight
// bytes, then (keys up to 16 bytes) the eight that end the key, overlapping
// the first; longer keys take bytes 8..15 and then the last two bytes (the
// 18-byte key) or the eight that end the key.
struct Key {
    uint64_t w0 = 0, w1 = 0, w2 = 0;
    uint32_t len = 0;

    static constexpr uint64_t pack(const char* s, uint32_t from, uint32_t n) {
        uint64_t v = 0;
        for (uint32_t i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(s[from + i])} << (8 * i);
        return v;
    }

    template <uint32_t N>
    consteval Key(const char (&s)[N]) : len(N - 1) {
        static_assert(N - 1 >= 9 && N - 1 <= 24, "keys of 9 to 24 bytes");
        w0 = pack(s, 0, 8);
        if (len <= 16) {
            w1 = pack(s, len - 8, 8);
        } else {
            w1 = pack(s, 8, 8);
            w2 = len == 18 ? pack(s, 16, 2) : pack(s, len - 8, 8);
        }
    }
};

template <Key K>
inline bool key_at(const uint8_t* p) {
    uint64_t d = load8(p) ^ K.w0;
    if constexpr (K.len <= 16) {
        d |= load8(p + K.len - 8) ^ K.w1;
    } else if constexpr (K.len == 18) {
        d |= (load8(p + 8) ^ K.w1) | (load2(p + 16) ^ K.w2);
    } else {
        d |= (load8(p + 8) ^ K.w1) | (load8(p + K.len - 8) ^ K.w2);
    }
    return d == 0;
}

// Takes the key at the cursor; compared only when that many bytes remain.
template <Key K>
inline bool take_key(TimelineCursor& c) {
    if (c.left < K.len || !key_at<K>(c.at)) return false;
    c.at += K.len;
    c.left -= K.len;
    return true;
}

inline constexpr Key kEventId("{\"eventId\":");
inline constexpr Key kMessageId(",\"messageId\":");
inline constexpr Key kReceivedAt(",\"receivedAt\":");
inline constexpr Key kInvocationId(",\"invocationId\":");
inline constexpr Key kAnchorMessageId(",\"anchorMessageId\":");
inline constexpr Key kInsertionOrder(",\"insertionOrder\":");
inline constexpr Key kTopicId(",\"topicId\":");
static_assert(kEventId.len == 11 && kMessageId.len == 13 && kReceivedAt.len == 14 && kInvocationId.len == 16 &&
              kAnchorMessageId.len == 19 && kInsertionOrder.len == 18 && kTopicId.len == 11);

inline constexpr uint64_t kNull = Key::pack("null", 0, 4);
inline constexpr uint64_t kNoDigitLimit = UINT64_MAX;
inline constexpr uint64_t kInsertionOrderDigits = 15;

template <class Scan>
inline bool read_string(TimelineCursor& c, ByteView& value) {
    if (c.left == 0 || c.at[0] != '"') return false;
    const uint8_t* body = c.at + 1;
    const uint64_t n = c.left - 1;
    const uint64_t len = Scan::body_run(body, n);
    if (len == n || body[len] != '"') return false;
    value = ByteView(body, len);
    c.at = body + len + 1;
    c.left = n - len - 1;
    return true;
}

// The four bytes `null` alone decide; what follows them is the next step's.
template <class Scan>
inline bool read_string_or_null(TimelineCursor& c, ByteView& value) {
    if (c.left >= 4 && load4(c.at) == kNull) {
        value = ByteView();
        c.at += 4;
        c.left -= 4;
        return true;
    }
    return read_string<Scan>(c, value);
}

// A digit run with at least one byte after it; "0" alone or no leading zero.
template <class Scan, uint64_t MaxDigits>
inline bool read_integer(TimelineCursor& c, ByteView& digits) {
    const uint64_t len = Scan::digit_run(c.at, c.left);
    if (len == 0 || len == c.left || len > MaxDigits) return false;
    if (len > 1 && c.at[0] == '0') return false;
    digits = ByteView(c.at, len);
    c.at += len;
    c.left -= len;
    return true;
}

template <RecordShape Shape, class Scan>
inline bool read_record(TimelineCursor& c, TimelineRecord& r) {
    if (!take_key<kEventId>(c) || !read_string<Scan>(c, r.event_id)) return false;
    if constexpr (Shape == RecordShape::message) {
        if (!take_key<kMessageId>(c) || !read_string<Scan>(c, r.message_id)) return false;
        if (!take_key<kReceivedAt>(c) || !read_integer<Scan, kNoDigitLimit>(c, r.order_key)) return false;
        r.invocation_id = ByteView();
    } else {
        if (!take_key<kInvocationId>(c) || !read_string<Scan>(c, r.invocation_id)) return false;
        if (!take_key<kAnchorMessageId>(c) || !read_string_or_null<Scan>(c, r.message_id)) return false;
        if (!take_key<kInsertionOrder>(c) || !read_integer<Scan, kInsertionOrderDigits>(c, r.order_key)) return false;
    }
    if (!take_key<kTopicId>(c) || !read_string_or_null<Scan>(c, r.topic_id)) return false;
    if (c.left == 0 || c.at[0] != '}') return false;
    ++c.at;
    --c.left;
    return true;
}

template <RecordShape Shape, class Scan, class Visit>
inline WalkResult walk(ByteView data, Visit& visit) {
    if (data.size == 0 || data[0] != '[') return WalkResult::malformed;
    if (data.size == 2 && data[1] == ']') return WalkResult::empty;
    TimelineCursor cursor{data.data + 1, data.size - 1};
    for (;;) {
        const uint8_t* start = cursor.at;
        TimelineRecord record;
        if (!read_record<Shape, Scan>(cursor, record)) return WalkResult::malformed;
        if (!visit(static_cast<const TimelineRecord&>(record), static_cast<uint64_t>(start - data.data),
                   static_cast<uint64_t>(cursor.at - start))) {
            return WalkResult::stopped;
        }
        if (cursor.left == 1 && cursor.at[0] == ']') return WalkResult::complete;
        if (cursor.left == 0 || cursor.at[0] != ',') return WalkResult::malformed;
        ++cursor.at;
        --cursor.left;
    }
}

#ifdef QEL_X86_AVX2
template <RecordShape Shape, class Visit>
QEL_TARGET_AVX2 __attribute__((flatten)) WalkResult walk_avx2(ByteView data, Visit& visit) {
    return walk<Shape, Avx2Scan>(data, visit);
}
#endif

}  // namespace dm_read

template <RecordShape Shape, class Visit>
WalkResult for_each_timeline_record(ByteView data, Visit&& visit) {
#ifdef QEL_X86_AVX2
    if (cpu_has_avx2()) return dm_read::walk_avx2<Shape>(data, visit);
#endif
    return dm_read::walk<Shape, dm_read::WordScan>(data, visit);
}

// Each form of the reader, for the differential tests; callers use
// read_timeline_record and for_each_timeline_record. The AVX2 forms exist only
// where QEL_X86_AVX2 is defined and may run only when cpu_has_avx2() is true.
namespace forms {
bool read_record_words(TimelineCursor& cursor, RecordShape shape, TimelineRecord& record);
uint64_t body_run_words(const uint8_t* p, uint64_t n);
uint64_t digit_run_words(const uint8_t* p, uint64_t n);
#ifdef QEL_X86_AVX2
bool read_record_avx2(TimelineCursor& cursor, RecordShape shape, TimelineRecord& record);
uint64_t body_run_avx2(const uint8_t* p, uint64_t n);
uint64_t digit_run_avx2(const uint8_t* p, uint64_t n);
#endif
}  // namespace forms

}  // namespace qel

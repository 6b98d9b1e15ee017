// The timeline record reader and the array walk, included by dm_timeline.h.
//
// Values are scanned once: eight bytes per step with word arithmetic, or 32
// per step with AVX2 where the processor has it. Fixed keys are compared as
// whole little-endian words. No load ever reaches past the bytes the cursor
// has left. The AVX2 walk is one function carrying the AVX2 target (flattened,
// so the reader and the caller's visitor are compiled into it); it runs only
// after cpu_has_avx2() said yes. It checks records against templates of the
// layouts it has met (dm_timeline_template.h) and reads the others with the
// careful AVX2 reader, which remembers the length of each field from the
// record before and reads records with room after them without length checks
// (see HintedAvx2Reader); its results are those of the word walk.
#pragma once

#include <bit>
#include <cstring>
#include <type_traits>

#ifdef QEL_X86_AVX2
#include <immintrin.h>
#endif

namespace qel {
namespace dm_read {

// What a walk knows of a record's message identifier without parsing it:
// int_len > 0 when the identifier has no leading zero, is of the form the
// caller asked for and has int_len digits before any dot; 0 when not known.
// keyed_shape is the identifier's size | int_len << 32 when int_len > 0 and
// the size is 8 to 24 bytes (the identifiers the questions hold as words),
// 0 otherwise: a template knows it for all its records, so that the caller
// need not work it out at each one.
//
// layout is the number of the template that read the record (0 for the
// others): every template a walk learns has a number of its own, so records
// of one number have one layout (the same field places and lengths, the same
// nulls), and a visitor may keep what it worked out from one of them for the
// next. A template is learnt from a record of some fifty bytes at least, and
// a timeline holds less than 4 GiB (the exports take a 32-bit length), so
// the numbers never come round again and never reach UINT32_MAX.
struct IdFacts {
    uint32_t int_len = 0;
    uint32_t layout = 0;
    uint64_t keyed_shape = 0;
};

// What the caller wants to know of a record's message identifier, and so how
// strict the AVX2 walk's templates are about it.
enum class IdKind : uint8_t { any, integer, fractional };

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
    // Range tests with one add and one signed compare: adding 0x80 - lo maps
    // lo..hi onto -128..(hi - lo - 128) and every other byte above that.
    QEL_TARGET_AVX2 static __m256i in_range(__m256i v, char lo, char hi) {
        const __m256i t = _mm256_add_epi8(v, _mm256_set1_epi8(static_cast<char>(0x80 - lo)));
        return _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(hi - lo - 127)), t);
    }
    // Bit i set when byte i of v is not a body byte.
    QEL_TARGET_AVX2 static uint32_t non_body_bits(__m256i v, __m256i printable_bias, __m256i printable_limit,
                                                  __m256i quote, __m256i backslash) {
        const __m256i printable = _mm256_cmpgt_epi8(printable_limit, _mm256_add_epi8(v, printable_bias));
        const __m256i stop = _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash));
        return ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_andnot_si256(stop, printable)));
    }
    QEL_TARGET_AVX2 static uint32_t non_body_mask(const uint8_t* p) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        return ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_andnot_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
            in_range(v, 0x20, 0x7E))));
    }
    QEL_TARGET_AVX2 static uint32_t non_digit_mask(const uint8_t* p) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        return ~static_cast<uint32_t>(_mm256_movemask_epi8(in_range(v, '0', '9')));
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

// The same keys with the quotes around them, for the AVX2 walk: the quote
// that closes the value before and the one that opens the value after.
inline constexpr Key kEventIdOpen("{\"eventId\":\"");
inline constexpr Key kMessageIdBetween("\",\"messageId\":\"");
inline constexpr Key kReceivedAtAfter("\",\"receivedAt\":");
inline constexpr Key kInvocationIdBetween("\",\"invocationId\":\"");
inline constexpr Key kAnchorMessageIdAfter("\",\"anchorMessageId\":");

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

// The walk with any record reader: read(cursor, record) -> bool. from is the
// offset of the first record to read: 1, or the byte after a comma that
// follows a record (a walk stopped there goes on from it as if it had not
// stopped; offsets stay those of data).
template <class Read, class Visit>
inline WalkResult walk(ByteView data, Read& read, Visit& visit, uint64_t from = 1) {
    if (data.size == 0 || data[0] != '[') return WalkResult::malformed;
    if (data.size == 2 && data[1] == ']') return WalkResult::empty;
    TimelineCursor cursor{data.data + from, data.size - from};
    for (;;) {
        const uint8_t* start = cursor.at;
        TimelineRecord record;
        if (!read(cursor, record)) return WalkResult::malformed;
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
// The AVX2 reader of a whole timeline. Values of one field tend to keep their
// length from record to record, so each field remembers the last length it
// had: when the 32-byte mask at the value's start shows that length again,
// the cursor moves on without waiting for the mask to be counted, which takes
// the scan off the chain of dependent loads. The mask decides either way, so
// the hint changes no result. Values of 32 bytes or more, and values that end
// less than 32 bytes before the end of the buffer, take the plain AVX2 path.
struct HintedAvx2Reader {
    uint64_t event = 0, message = 0, invocation = 0, order = 0, topic = 0;
    // The constants of the two masks, made once per walk.
    __m256i printable_bias, printable_limit, quote, backslash, digit_bias, digit_limit;

    QEL_TARGET_AVX2 HintedAvx2Reader()
        : printable_bias(_mm256_set1_epi8(static_cast<char>(0x80 - 0x20))),
          printable_limit(_mm256_set1_epi8(static_cast<char>(0x7E - 0x20 - 127))),
          quote(_mm256_set1_epi8('"')),
          backslash(_mm256_set1_epi8('\\')),
          digit_bias(_mm256_set1_epi8(static_cast<char>(0x80 - '0'))),
          digit_limit(_mm256_set1_epi8(static_cast<char>('9' - '0' - 127))) {
        // Hidden from constant folding, so that the walk keeps them in
        // registers (or reads them from its frame) instead of building each
        // one again at every mask.
        __asm__("" : "+x"(printable_bias), "+x"(printable_limit), "+x"(quote), "+x"(backslash), "+x"(digit_bias),
                "+x"(digit_limit));
    }

    QEL_TARGET_AVX2 uint32_t body_mask(const uint8_t* p) const {
        return Avx2Scan::non_body_bits(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), printable_bias,
                                       printable_limit, quote, backslash);
    }
    QEL_TARGET_AVX2 uint32_t digit_mask(const uint8_t* p) const {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        return ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(digit_limit, _mm256_add_epi8(v, digit_bias))));
    }

    // True when the lowest set bit of m is bit len (len < 32).
    static bool lowest_bit_is(uint64_t m, uint64_t len) {
        return (m & ((uint64_t{2} << len) - 1)) == (uint64_t{1} << len);
    }

    QEL_TARGET_AVX2 static bool string(TimelineCursor& c, ByteView& value, uint64_t& hint) {
        if (c.left < 33 || c.at[0] != '"') return read_string<Avx2Scan>(c, value);
        const uint8_t* body = c.at + 1;
        const uint64_t m = Avx2Scan::non_body_mask(body);
        uint64_t len = hint;
        if (!lowest_bit_is(m, len)) {
            if (m == 0) return read_string<Avx2Scan>(c, value);
            len = static_cast<uint64_t>(std::countr_zero(m));
            hint = len;
        }
        if (body[len] != '"') return false;
        value = ByteView(body, len);
        c.at = body + len + 1;
        c.left -= len + 2;
        return true;
    }

    QEL_TARGET_AVX2 static bool string_or_null(TimelineCursor& c, ByteView& value, uint64_t& hint) {
        if (c.left >= 4 && load4(c.at) == kNull) {
            value = ByteView();
            c.at += 4;
            c.left -= 4;
            return true;
        }
        return string(c, value, hint);
    }

    template <uint64_t MaxDigits>
    QEL_TARGET_AVX2 static bool integer(TimelineCursor& c, ByteView& digits, uint64_t& hint) {
        if (c.left < 32) return read_integer<Avx2Scan, MaxDigits>(c, digits);
        const uint64_t m = Avx2Scan::non_digit_mask(c.at);
        uint64_t len = hint;
        if (!lowest_bit_is(m, len)) {
            if (m == 0) return read_integer<Avx2Scan, MaxDigits>(c, digits);
            len = static_cast<uint64_t>(std::countr_zero(m));
            hint = len;
        }
        // len < 32 <= c.left: a byte follows the digits.
        if (len == 0 || len > MaxDigits || (len > 1 && c.at[0] == '0')) return false;
        digits = ByteView(c.at, len);
        c.at += len;
        c.left -= len;
        return true;
    }

    // The length of a value from the mask at its start: the hint when the
    // mask shows it, else the mask's count (and the new hint); -1 when the
    // value runs on for 32 bytes or more.
    static int64_t hinted_length(uint64_t m, uint64_t& hint) {
        if (lowest_bit_is(m, hint)) return static_cast<int64_t>(hint);
        if (m == 0) return -1;
        hint = static_cast<uint64_t>(std::countr_zero(m));
        return static_cast<int64_t>(hint);
    }

    // A record with room to spare: with values below 32 bytes (and at most
    // 15 digits of "insertionOrder") a record ends within 223 bytes of its
    // start, and so do the 32-byte masks taken at its values, so no length
    // needs checking on the way. Returns 1 with *end set
    // after the record, 0 when it is refused, -1 when a value is too long for
    // this path (the careful path then reads the record again).
    static constexpr uint64_t kRoom = 288;

    QEL_TARGET_AVX2 int string_after(const uint8_t*& q, ByteView& value, uint64_t& hint) {
        const int64_t len = hinted_length(body_mask(q), hint);
        if (len < 0) return -1;
        value = ByteView(q, static_cast<uint64_t>(len));
        q += len;
        return 1;
    }

    // null, or a whole string with both quotes.
    QEL_TARGET_AVX2 int string_or_null_at(const uint8_t*& q, ByteView& value, uint64_t& hint) {
        if (load4(q) == kNull) {
            value = ByteView();
            q += 4;
            return 1;
        }
        if (q[0] != '"') return 0;
        ++q;
        const int f = string_after(q, value, hint);
        if (f <= 0) return f;
        if (q[0] != '"') return 0;
        ++q;
        return 1;
    }

    template <uint64_t MaxDigits>
    QEL_TARGET_AVX2 int digits_at(const uint8_t*& q, ByteView& digits, uint64_t& hint) {
        const int64_t len = hinted_length(digit_mask(q), hint);
        if (len < 0) return -1;
        if (len == 0 || static_cast<uint64_t>(len) > MaxDigits || (len > 1 && q[0] == '0')) return 0;
        digits = ByteView(q, static_cast<uint64_t>(len));
        q += len;
        return 1;
    }

    template <RecordShape Shape>
    QEL_TARGET_AVX2 int read_with_room(const uint8_t* q, TimelineRecord& r, const uint8_t*& end) {
        int f;
        if (!key_at<kEventIdOpen>(q)) return 0;
        q += kEventIdOpen.len;
        if ((f = string_after(q, r.event_id, event)) <= 0) return f;
        if constexpr (Shape == RecordShape::message) {
            if (!key_at<kMessageIdBetween>(q)) return 0;
            q += kMessageIdBetween.len;
            if ((f = string_after(q, r.message_id, message)) <= 0) return f;
            if (!key_at<kReceivedAtAfter>(q)) return 0;
            q += kReceivedAtAfter.len;
            if ((f = digits_at<kNoDigitLimit>(q, r.order_key, order)) <= 0) return f;
            r.invocation_id = ByteView();
        } else {
            if (!key_at<kInvocationIdBetween>(q)) return 0;
            q += kInvocationIdBetween.len;
            if ((f = string_after(q, r.invocation_id, invocation)) <= 0) return f;
            if (!key_at<kAnchorMessageIdAfter>(q)) return 0;
            q += kAnchorMessageIdAfter.len;
            if ((f = string_or_null_at(q, r.message_id, message)) <= 0) return f;
            if (!key_at<kInsertionOrder>(q)) return 0;
            q += kInsertionOrder.len;
            if ((f = digits_at<kInsertionOrderDigits>(q, r.order_key, order)) <= 0) return f;
        }
        if (!key_at<kTopicId>(q)) return 0;
        q += kTopicId.len;
        if ((f = string_or_null_at(q, r.topic_id, topic)) <= 0) return f;
        if (q[0] != '}') return 0;
        end = q + 1;
        return 1;
    }

    template <RecordShape Shape>
    QEL_TARGET_AVX2 bool read(TimelineCursor& c, TimelineRecord& r) {
        if (c.left >= kRoom) {
            const uint8_t* end;
            const int f = read_with_room<Shape>(c.at, r, end);
            if (f == 0) return false;
            if (f > 0) {
                c.left -= static_cast<uint64_t>(end - c.at);
                c.at = end;
                return true;
            }
        }
        if (!take_key<kEventId>(c) || !string(c, r.event_id, event)) return false;
        if constexpr (Shape == RecordShape::message) {
            if (!take_key<kMessageId>(c) || !string(c, r.message_id, message)) return false;
            if (!take_key<kReceivedAt>(c) || !integer<kNoDigitLimit>(c, r.order_key, order)) return false;
            r.invocation_id = ByteView();
        } else {
            if (!take_key<kInvocationId>(c) || !string(c, r.invocation_id, invocation)) return false;
            if (!take_key<kAnchorMessageId>(c) || !string_or_null(c, r.message_id, message)) return false;
            if (!take_key<kInsertionOrder>(c) || !integer<kInsertionOrderDigits>(c, r.order_key, order)) return false;
        }
        if (!take_key<kTopicId>(c) || !string_or_null(c, r.topic_id, topic)) return false;
        if (c.left == 0 || c.at[0] != '}') return false;
        ++c.at;
        --c.left;
        return true;
    }
};

#endif

template <RecordShape Shape, class Visit>
inline WalkResult walk_words(ByteView data, Visit& visit, uint64_t from = 1) {
    auto read = [](TimelineCursor& c, TimelineRecord& r) { return read_record<Shape, WordScan>(c, r); };
    return walk(data, read, visit, from);
}

// The word scanners with the length hints of the AVX2 walk: the scan still
// measures every value, but when it finds the remembered length the cursor
// moves on by the remembered value (a register ready long before the scan
// ends), so the next value's scan need not wait for this one. The empty asm
// keeps the compiler from replacing the remembered length by the measured one.
struct HintedWordScan {
    static uint64_t settle(uint64_t measured, uint64_t& hint) {
        if (measured == hint) {
            uint64_t len = hint;
            __asm__("" : "+r"(len));
            return len;
        }
        hint = measured;
        return measured;
    }
};

struct HintedWordReader {
    uint64_t event = 0, message = 0, invocation = 0, order = 0, topic = 0;

    static bool string(TimelineCursor& c, ByteView& value, uint64_t& hint) {
        if (c.left == 0 || c.at[0] != '"') return false;
        const uint8_t* body = c.at + 1;
        const uint64_t n = c.left - 1;
        const uint64_t len = HintedWordScan::settle(WordScan::body_run(body, n), hint);
        if (len == n || body[len] != '"') return false;
        value = ByteView(body, len);
        c.at = body + len + 1;
        c.left = n - len - 1;
        return true;
    }
    static bool string_or_null(TimelineCursor& c, ByteView& value, uint64_t& hint) {
        if (c.left >= 4 && load4(c.at) == kNull) {
            value = ByteView();
            c.at += 4;
            c.left -= 4;
            return true;
        }
        return string(c, value, hint);
    }
    template <uint64_t MaxDigits>
    static bool integer(TimelineCursor& c, ByteView& digits, uint64_t& hint) {
        const uint64_t len = HintedWordScan::settle(WordScan::digit_run(c.at, c.left), hint);
        if (len == 0 || len == c.left || len > MaxDigits) return false;
        if (len > 1 && c.at[0] == '0') return false;
        digits = ByteView(c.at, len);
        c.at += len;
        c.left -= len;
        return true;
    }

    template <RecordShape Shape>
    bool read(TimelineCursor& c, TimelineRecord& r) {
        if (!take_key<kEventId>(c) || !string(c, r.event_id, event)) return false;
        if constexpr (Shape == RecordShape::message) {
            if (!take_key<kMessageId>(c) || !string(c, r.message_id, message)) return false;
            if (!take_key<kReceivedAt>(c) || !integer<kNoDigitLimit>(c, r.order_key, order)) return false;
            r.invocation_id = ByteView();
        } else {
            if (!take_key<kInvocationId>(c) || !string(c, r.invocation_id, invocation)) return false;
            if (!take_key<kAnchorMessageId>(c) || !string_or_null(c, r.message_id, message)) return false;
            if (!take_key<kInsertionOrder>(c) || !integer<kInsertionOrderDigits>(c, r.order_key, order)) return false;
        }
        if (!take_key<kTopicId>(c) || !string_or_null(c, r.topic_id, topic)) return false;
        if (c.left == 0 || c.at[0] != '}') return false;
        ++c.at;
        --c.left;
        return true;
    }
};

template <RecordShape Shape, class Visit>
inline WalkResult walk_hinted_words(ByteView data, Visit& visit, uint64_t from = 1) {
    HintedWordReader reader;
    auto read = [&reader](TimelineCursor& c, TimelineRecord& r) { return reader.read<Shape>(c, r); };
    return walk(data, read, visit, from);
}

}  // namespace dm_read
}  // namespace qel

#include "dm_timeline_template.h"

namespace qel {

namespace dm_read {
// The caller's visitor without the facts of the AVX2 walk. Visit is the
// visitor's own type (a copy, see for_each_timeline_record) or a reference.
template <class Visit>
struct WithoutFacts {
    Visit visit;
    bool operator()(const TimelineRecord& r, uint64_t offset, uint64_t size, IdFacts) const {
        return visit(r, offset, size);
    }
};
}  // namespace dm_read

template <RecordShape Shape, class Visit>
WalkResult for_each_timeline_record(ByteView data, Visit&& visit) {
#ifdef QEL_X86_AVX2
    if (cpu_has_avx2()) {
        // A visitor of plain bytes that is called as const has nothing of
        // its own to change, so the walk may use a copy, which it keeps in
        // its frame (a lambda's captures then stay in registers instead of
        // being reached through the reference at every record).
        using V = std::remove_cvref_t<Visit>;
        if constexpr (std::is_trivially_copyable_v<V> &&
                      std::is_invocable_r_v<bool, const V&, const TimelineRecord&, uint64_t, uint64_t>) {
            const dm_read::WithoutFacts<V> without{visit};
            return dm_read::walk_templates<Shape, dm_read::IdKind::any>(data, without);
        } else {
            const dm_read::WithoutFacts<Visit&> without{visit};
            return dm_read::walk_templates<Shape, dm_read::IdKind::any>(data, without);
        }
    }
#endif
    return dm_read::walk_hinted_words<Shape>(data, visit);
}

// Each form of the reader, for the differential tests (with
// dm_read::walk_words, the plain walk every other form must match); callers
// use read_timeline_record and for_each_timeline_record. The AVX2 forms exist only
// where QEL_X86_AVX2 is defined and may run only when cpu_has_avx2() is true.
namespace forms {
// The two questions with the plain walk and every identifier parsed, and
// with the word walk and the fast identifier order.
int32_t dm_boundary_plain(ByteView data, ByteView query, int32_t mode, uint32_t* out);
int32_t dm_metadata_plain(ByteView data, ByteView query, uint32_t mode, uint32_t* out);
int32_t dm_boundary_words(ByteView data, ByteView query, int32_t mode, uint32_t* out);
int32_t dm_metadata_words(ByteView data, ByteView query, uint32_t mode, uint32_t* out);
bool read_record_words(TimelineCursor& cursor, RecordShape shape, TimelineRecord& record);
uint64_t body_run_words(const uint8_t* p, uint64_t n);
uint64_t digit_run_words(const uint8_t* p, uint64_t n);
#ifdef QEL_X86_AVX2
bool read_record_avx2(TimelineCursor& cursor, RecordShape shape, TimelineRecord& record);
uint64_t body_run_avx2(const uint8_t* p, uint64_t n);
uint64_t digit_run_avx2(const uint8_t* p, uint64_t n);
// parse_decimal_id for a text with at least 32 readable bytes from its start.
std::optional<DecimalId> parse_decimal_id_avx2(ByteView text, IdForm form);
#endif
}  // namespace forms

}  // namespace qel

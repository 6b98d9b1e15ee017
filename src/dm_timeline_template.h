// Record templates: the AVX2 walk's fast form, included by dm_timeline_read.h.
//
// The host writes records whose fields keep their lengths for long stretches,
// so a timeline holds few distinct layouts (lengths of the values, which of
// them are null). A template is one record of a layout with every byte's rule:
// the byte itself where the layout fixes it (keys, quotes, commas, colons,
// braces, `null`), a class where a value lies (string body, digit, first digit
// of a longer run). A record passes when every byte of its first 32-byte
// blocks obeys the template; then the grammar reads it exactly as the
// template says, with the same ranges: a body class excludes the quote, so a
// string ends at the template's closing quote; a digit run ends at the comma
// the template puts after it. The record's length is known before its bytes
// are checked, so the walk moves on to the next record at once and the checks
// of many records run side by side. A record no template fits is read by the
// careful reader and its layout learnt.
//
// Templates may ask more than the grammar (a message identifier made of
// digits without a leading zero, so that the caller need not parse it); a
// record that fails a template is simply read the careful way.
#pragma once

#ifdef QEL_X86_AVX2

#include <immintrin.h>

#include <cstring>

namespace qel {
namespace dm_read {

// Class bits of a byte: the AND of two 16-entry tables, indexed by its high
// and low nibble. Bytes 0x20..0x7E other than quote and backslash get one of
// the four body bits (each row of the table excludes its own stray byte:
// 0x22, 0x5C, 0x7F); digits get the digit bit, '1'..'9' also the next one;
// every byte gets kAny.
namespace byte_class {
constexpr uint8_t kBody = 0x0F;
constexpr uint8_t kDigit = 0x10;
constexpr uint8_t kNonZeroDigit = 0x20;
constexpr uint8_t kAny = 0x80;

constexpr uint8_t high_row(uint32_t h) {
    return static_cast<uint8_t>(kAny | (h == 2 ? 0x01 : 0) | (h == 3 || h == 4 || h == 6 ? 0x02 : 0) |
                                (h == 5 ? 0x04 : 0) | (h == 7 ? 0x08 : 0) | (h == 3 ? kDigit | kNonZeroDigit : 0));
}
constexpr uint8_t low_row(uint32_t l) {
    return static_cast<uint8_t>(kAny | (l != 2 ? 0x01 : 0) | 0x02 | (l != 0xC ? 0x04 : 0) | (l != 0xF ? 0x08 : 0) |
                                (l <= 9 ? kDigit : 0) | (l >= 1 && l <= 9 ? kNonZeroDigit : 0));
}
constexpr uint8_t of(uint8_t b) { return high_row(b >> 4) & low_row(b & 15); }
}  // namespace byte_class

// What the caller wants to know of a record's message identifier, and so how
// strict a template is about it.
enum class IdKind : uint8_t { any, integer, fractional };

// 32-byte blocks a template covers: the record and the comma after it.
constexpr uint32_t kTemplateBlocks = 6;
constexpr uint32_t kTemplateBytes = 32 * kTemplateBlocks;

struct RecordTemplate {
    alignas(32) uint8_t bytes[kTemplateBytes];
    alignas(32) uint8_t classes[kTemplateBytes];  // 0: exactly the byte; else bits any of which pass
    uint32_t blocks;
    uint32_t size;  // up to and including the closing brace
    // Positions from the '{'; a null value has length kNullField.
    static constexpr uint16_t kNullField = 0xFFFF;
    uint16_t event_at, event_len, invocation_at, invocation_len, message_at, message_len, order_at, order_len,
        topic_at, topic_len;
    IdFacts facts;

    ByteView field(const uint8_t* p, uint16_t at, uint16_t len) const {
        return len == kNullField ? ByteView() : ByteView(p + at, len);
    }
    void fill(const uint8_t* p, TimelineRecord& r) const {
        r.event_id = ByteView(p + event_at, event_len);
        r.order_key = ByteView(p + order_at, order_len);
        r.invocation_id = field(p, invocation_at, invocation_len);
        r.message_id = field(p, message_at, message_len);
        r.topic_id = field(p, topic_at, topic_len);
    }
};

// The integer part's length of a message identifier with no leading zero, in
// the form the caller reads it (digits; or digits, a dot and digits); 0 for
// any other text.
inline uint32_t plain_int_length(ByteView t, IdKind kind) {
    if (kind == IdKind::any || t.size == 0 || t[0] < '1' || t[0] > '9') return 0;
    uint64_t i = 0;
    while (i < t.size && is_digit(t[i])) ++i;
    if (i > 128) return 0;
    if (kind == IdKind::integer) return i == t.size ? static_cast<uint32_t>(i) : 0;
    if (i + 1 >= t.size || t[i] != '.') return 0;
    for (uint64_t j = i + 1; j < t.size; ++j) {
        if (!is_digit(t[j])) return 0;
    }
    return static_cast<uint32_t>(i);
}

// Builds the template of a record the careful reader has read at p (size
// bytes, a comma after it; size + 1 <= kTemplateBytes).
inline void make_template(const uint8_t* p, uint64_t size, const TimelineRecord& r, IdKind kind,
                          RecordTemplate& t) {
    std::memset(t.bytes, 0, sizeof t.bytes);
    std::memset(t.classes, 0, sizeof t.classes);
    std::memcpy(t.bytes, p, size + 1);
    for (uint64_t i = size + 1; i < kTemplateBytes; ++i) t.classes[i] = byte_class::kAny;
    t.blocks = static_cast<uint32_t>((size + 1 + 31) / 32);
    t.size = static_cast<uint32_t>(size);
    auto at = [p](ByteView v) { return static_cast<uint16_t>(v.data - p); };
    auto mark = [&](ByteView v, uint8_t c) {
        for (uint64_t i = 0; i < v.size; ++i) t.classes[at(v) + i] = c;
    };
    auto mark_digits = [&](ByteView v) {
        mark(v, byte_class::kDigit);
        if (v.size > 1) t.classes[at(v)] = byte_class::kNonZeroDigit;
    };
    auto place = [&](ByteView v, uint16_t& pos, uint16_t& len) {
        pos = v.data ? at(v) : 0;
        len = v.data ? static_cast<uint16_t>(v.size) : RecordTemplate::kNullField;
    };
    place(r.event_id, t.event_at, t.event_len);
    place(r.invocation_id, t.invocation_at, t.invocation_len);
    place(r.message_id, t.message_at, t.message_len);
    place(r.order_key, t.order_at, t.order_len);
    place(r.topic_id, t.topic_at, t.topic_len);
    mark(r.event_id, byte_class::kBody);
    mark(r.invocation_id, byte_class::kBody);
    mark(r.topic_id, byte_class::kBody);
    mark_digits(r.order_key);
    t.facts.int_len = r.message_id.data ? plain_int_length(r.message_id, kind) : 0;
    if (t.facts.int_len == 0) {
        mark(r.message_id, byte_class::kBody);
    } else {
        // Digits without a leading zero; a fraction keeps its dot as it is.
        const ByteView int_part(r.message_id.data, t.facts.int_len);
        mark(int_part, byte_class::kDigit);
        t.classes[at(int_part)] = byte_class::kNonZeroDigit;
        if (t.facts.int_len < r.message_id.size) mark(r.message_id.sub(t.facts.int_len + 1, r.message_id.size), byte_class::kDigit);
    }
}

// Classifies 32 bytes at once; the tables live in registers for the walk.
struct ByteClasses {
    __m256i high, low, nibble, zero;

    QEL_TARGET_AVX2 ByteClasses() {
        alignas(32) uint8_t h[32], l[32];
        for (uint32_t i = 0; i < 32; ++i) {
            h[i] = byte_class::high_row(i & 15);
            l[i] = byte_class::low_row(i & 15);
        }
        high = _mm256_load_si256(reinterpret_cast<const __m256i*>(h));
        low = _mm256_load_si256(reinterpret_cast<const __m256i*>(l));
        nibble = _mm256_set1_epi8(0x0F);
        zero = _mm256_setzero_si256();
    }

    // True when every byte at p obeys the template (p has t.blocks * 32
    // readable bytes).
    QEL_TARGET_AVX2 bool fits(const uint8_t* p, const RecordTemplate& t) const {
        __m256i least = _mm256_set1_epi8(-1);
        for (uint32_t b = 0; b < t.blocks; ++b) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * b));
            const __m256i c =
                _mm256_and_si256(_mm256_shuffle_epi8(low, _mm256_and_si256(v, nibble)),
                                 _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
            const __m256i same = _mm256_cmpeq_epi8(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(t.bytes + 32 * b)));
            const __m256i allowed =
                _mm256_and_si256(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(t.classes + 32 * b)));
            least = _mm256_min_epu8(least, _mm256_or_si256(same, allowed));
        }
        const __m256i failed = _mm256_cmpeq_epi8(least, zero);
        return _mm256_testz_si256(failed, failed) != 0;
    }
};

// The layouts met so far, most used first: each hit counts, and a template
// moves up past the one before it once it has more hits. A new layout comes
// in last, in the place of the least used, and every count is halved then,
// so that layouts of the past give way to those of the present.
struct TemplateSet {
    static constexpr uint32_t kKept = 4;
    RecordTemplate slots[kKept];
    uint32_t hits[kKept] = {};
    uint8_t order[kKept] = {0, 1, 2, 3};
    uint32_t count = 0;

    const RecordTemplate* first() const { return count != 0 ? &slots[order[0]] : nullptr; }

    // The template after the first that p fits, if any.
    QEL_TARGET_AVX2 const RecordTemplate* find_after_first(const uint8_t* p, const ByteClasses& k) {
        for (uint32_t i = 1; i < count; ++i) {
            const uint32_t slot = order[i];
            if (k.fits(p, slots[slot])) {
                if (++hits[slot] > hits[order[i - 1]]) std::swap(order[i], order[i - 1]);
                return &slots[slot];
            }
        }
        return nullptr;
    }

    void count_first() { ++hits[order[0]]; }

    void learn(const uint8_t* p, uint64_t size, const TimelineRecord& r, IdKind kind) {
        if (size + 1 > kTemplateBytes) return;
        const uint32_t slot = count < kKept ? order[count++] : order[kKept - 1];
        make_template(p, size, r, kind, slots[slot]);
        for (uint32_t i = 0; i < count; ++i) hits[order[i]] >>= 1;
        hits[slot] = 1;
    }
};

// The walk with templates; visit(record, offset, size, facts) as in the
// other walks, with the facts a template knows of the message identifier
// (none for records the careful reader read).
template <RecordShape Shape, IdKind Kind, class Visit>
QEL_TARGET_AVX2 __attribute__((flatten)) WalkResult walk_templates(ByteView data, Visit& visit) {
    if (data.size == 0 || data[0] != '[') return WalkResult::malformed;
    if (data.size == 2 && data[1] == ']') return WalkResult::empty;
    const ByteClasses classes;
    TemplateSet templates;
    HintedAvx2Reader careful;
    const RecordTemplate* usual = nullptr;
    uint64_t usual_step = 0;
    const uint8_t* const end = data.data + data.size;
    const uint8_t* p = data.data + 1;
    for (;;) {
        const uint64_t left = static_cast<uint64_t>(end - p);
        if (left >= kTemplateBytes) {
            // The usual layout first, its step kept in a register: the next
            // record's address then waits for nothing.
            const RecordTemplate* t = nullptr;
            if (usual != nullptr && classes.fits(p, *usual)) {
                t = usual;
                templates.count_first();
            } else if ((t = templates.find_after_first(p, classes)) != nullptr) {
                usual = templates.first();
                usual_step = usual->size + 1;
            }
            if (t != nullptr) {
                TimelineRecord r;
                t->fill(p, r);
                if (!visit(static_cast<const TimelineRecord&>(r), static_cast<uint64_t>(p - data.data),
                           uint64_t{t->size}, t->facts)) {
                    return WalkResult::stopped;
                }
                p += t == usual ? usual_step : t->size + 1;  // the comma is part of the template
                continue;
            }
        }
        TimelineCursor c{p, left};
        TimelineRecord r;
        if (!careful.read<Shape>(c, r)) return WalkResult::malformed;
        const uint64_t size = static_cast<uint64_t>(c.at - p);
        if (!visit(static_cast<const TimelineRecord&>(r), static_cast<uint64_t>(p - data.data), size, IdFacts{})) {
            return WalkResult::stopped;
        }
        if (c.left == 1 && c.at[0] == ']') return WalkResult::complete;
        if (c.left == 0 || c.at[0] != ',') return WalkResult::malformed;
        if (left >= kTemplateBytes) {
            templates.learn(p, size, r, Kind);
            usual = templates.first();
            usual_step = usual != nullptr ? usual->size + 1 : 0;
        }
        p = c.at + 1;
    }
}

}  // namespace dm_read
}  // namespace qel

#endif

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
// Each rule is a range and one excluded value: byte b passes when
// d = b - base (mod 256) is at most span and is not the excluded value.
// Fixed byte c: base c, span 0. Digit: base '0', span 9; first digit of a
// longer run: base '1', span 8. Body: base 0x23, span 0x5B (0x23..0x7E), which
// leaves out the quote without a compare of its own, and the space and '!'
// with it; a template learnt from a record whose bodies hold a space or a '!'
// is a spaced one, whose bodies have base 0x20, span 0x5E, excluding the
// quote (0x22 - 0x20), and which takes two more operations a block. The
// backslash, the other byte inside those ranges, can stand nowhere in a
// timeline, so a backslash in the record fails the template. Bytes after the
// record (the next one's, which their own check reads): base 0, span 0xFF.
// Failing a template only costs time: the careful reader decides then.
//
// Templates may ask more than the grammar (a message identifier made of
// digits without a leading zero, so that the caller need not parse it); a
// record that fails a template is simply read the careful way.
#pragma once

#ifdef QEL_X86_AVX2

#include <immintrin.h>

#include <concepts>
#include <cstring>
#include <type_traits>

namespace qel {
namespace dm_read {

// 32-byte blocks a template covers: the record and the comma after it.
constexpr uint32_t kTemplateBlocks = 6;
constexpr uint32_t kTemplateBytes = 32 * kTemplateBlocks;

struct RecordTemplate {
    // The rule of each byte: base, span, excluded value.
    alignas(32) uint8_t base[kTemplateBytes];
    alignas(32) uint8_t span[kTemplateBytes];
    alignas(32) uint8_t excluded[kTemplateBytes];
    uint32_t blocks;
    uint32_t size;  // up to and including the closing brace
    bool spaced;    // bodies take the space and '!', and exclude the quote
    // Positions from the '{'; a null value has length kNullField.
    static constexpr uint16_t kNullField = 0xFFFF;
    struct Places {
        uint16_t event_at, event_len, invocation_at, invocation_len, message_at, message_len, order_at, order_len,
            topic_at, topic_len;

        static ByteView field(const uint8_t* p, uint16_t at, uint16_t len) {
            return len == kNullField ? ByteView() : ByteView(p + at, len);
        }
        // An invocation record's invocation identifier is never null, so
        // that it is taken without a test.
        template <RecordShape Shape>
        void fill(const uint8_t* p, TimelineRecord& r) const {
            r.event_id = ByteView(p + event_at, event_len);
            r.order_key = ByteView(p + order_at, order_len);
            r.invocation_id = Shape == RecordShape::invocation ? ByteView(p + invocation_at, invocation_len)
                                                              : field(p, invocation_at, invocation_len);
            r.message_id = field(p, message_at, message_len);
            r.topic_id = field(p, topic_at, topic_len);
        }
    } places;
    IdFacts facts;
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
    // Fixed bytes: the record's own, then the comma; 1 is never excluded
    // where the span is 0.
    std::memcpy(t.base, p, size + 1);
    std::memset(t.span, 0, size + 1);
    std::memset(t.excluded, 1, size + 1);
    for (uint64_t i = size + 1; i < kTemplateBytes; ++i) {
        t.base[i] = 0;
        t.span[i] = 0xFF;
        t.excluded[i] = '\\';
    }
    t.blocks = static_cast<uint32_t>((size + 1 + 31) / 32);
    t.size = static_cast<uint32_t>(size);
    auto at = [p](ByteView v) { return static_cast<uint16_t>(v.data - p); };
    auto rule = [&](uint64_t i, uint8_t base, uint8_t span, uint8_t excluded) {
        t.base[i] = base;
        t.span[i] = span;
        t.excluded[i] = excluded;
    };
    auto spaced_body = [](ByteView v) {
        for (uint64_t i = 0; i < v.size; ++i) {
            if (v[i] < 0x23) return true;
        }
        return false;
    };
    t.spaced = spaced_body(r.event_id) || spaced_body(r.invocation_id) || spaced_body(r.message_id) ||
               spaced_body(r.topic_id);
    auto body = [&](ByteView v) {
        for (uint64_t i = 0; i < v.size; ++i) {
            if (t.spaced) {
                rule(at(v) + i, 0x20, 0x5E, '"' - 0x20);
            } else {
                rule(at(v) + i, 0x23, 0x5B, 1);
            }
        }
    };
    auto digits = [&](ByteView v) {
        for (uint64_t i = 0; i < v.size; ++i) rule(at(v) + i, '0', 9, 0xFF);
    };
    auto first_nonzero = [&](ByteView v) { rule(at(v), '1', 8, 0xFF); };
    auto place = [&](ByteView v, uint16_t& pos, uint16_t& len) {
        pos = v.data ? at(v) : 0;
        len = v.data ? static_cast<uint16_t>(v.size) : RecordTemplate::kNullField;
    };
    RecordTemplate::Places& at_ = t.places;
    place(r.event_id, at_.event_at, at_.event_len);
    place(r.invocation_id, at_.invocation_at, at_.invocation_len);
    place(r.message_id, at_.message_at, at_.message_len);
    place(r.order_key, at_.order_at, at_.order_len);
    place(r.topic_id, at_.topic_at, at_.topic_len);
    body(r.event_id);
    body(r.invocation_id);
    body(r.topic_id);
    digits(r.order_key);
    if (r.order_key.size > 1) first_nonzero(r.order_key);
    t.facts.int_len = r.message_id.data ? plain_int_length(r.message_id, kind) : 0;
    const uint64_t id_size = r.message_id.size;
    t.facts.keyed_shape = t.facts.int_len != 0 && id_size - 8 <= 16 ? id_size | uint64_t{t.facts.int_len} << 32 : 0;
    if (t.facts.int_len == 0) {
        body(r.message_id);
    } else {
        // Digits without a leading zero; a fraction keeps its dot as it is.
        digits(r.message_id.sub(0, t.facts.int_len));
        first_nonzero(r.message_id);
        if (t.facts.int_len < r.message_id.size) digits(r.message_id.sub(t.facts.int_len + 1, r.message_id.size));
    }
}

// The bytes of block v that break the rule of a template that is not spaced
// (its base and span there): a backslash is made 0xFF, which no rule but
// that of the bytes after the record takes, and then only the range is
// tested.
QEL_TARGET_AVX2 inline __m256i strict_broken(__m256i v, __m256i base, __m256i span, __m256i backslash) {
    const __m256i w = _mm256_or_si256(v, _mm256_cmpeq_epi8(v, backslash));
    return _mm256_subs_epu8(_mm256_sub_epi8(w, base), span);
}

// The template check, its constants in registers for the walk. Every test
// of a block leaves a nonzero byte where a byte breaks its rule (beyond the
// span: the saturated difference; the excluded value; a backslash), and all
// of them are OR-ed into one register, which must stay zero.
struct TemplateCheck {
    __m256i backslash;

    QEL_TARGET_AVX2 TemplateCheck() : backslash(_mm256_set1_epi8('\\')) {}

    // Block b of a template that is not spaced.
    QEL_TARGET_AVX2 void strict_block(const uint8_t* p, const RecordTemplate& t, uint32_t b,
                                      __m256i& broken) const {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * b));
        const __m256i base = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.base + 32 * b));
        const __m256i span = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.span + 32 * b));
        broken = _mm256_or_si256(broken, strict_broken(v, base, span, backslash));
    }

    // Block b of a spaced template: the range, the excluded value and the
    // backslash each tested.
    QEL_TARGET_AVX2 void spaced_block(const uint8_t* p, const RecordTemplate& t, uint32_t b,
                                      __m256i& broken) const {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * b));
        const __m256i d = _mm256_sub_epi8(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(t.base + 32 * b)));
        const __m256i span = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.span + 32 * b));
        const __m256i excluded = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.excluded + 32 * b));
        const __m256i stray = _mm256_or_si256(_mm256_cmpeq_epi8(d, excluded), _mm256_cmpeq_epi8(v, backslash));
        broken = _mm256_or_si256(broken, _mm256_or_si256(_mm256_subs_epu8(d, span), stray));
    }

    template <uint32_t Blocks>
    QEL_TARGET_AVX2 bool strict_fits(const uint8_t* p, const RecordTemplate& t) const {
        __m256i broken = _mm256_setzero_si256();
        for (uint32_t b = 0; b < Blocks; ++b) strict_block(p, t, b, broken);
        return _mm256_testz_si256(broken, broken) != 0;
    }

    // True when every byte at p obeys the template (p has t.blocks * 32
    // readable bytes). HeldTemplate is the unrolled form for the tight loop.
    QEL_TARGET_AVX2 bool fits(const uint8_t* p, const RecordTemplate& t) const {
        if (!t.spaced) {
            // The usual block counts unrolled, without a loop's count.
            switch (t.blocks) {
                case 3: return strict_fits<3>(p, t);
                case 4: return strict_fits<4>(p, t);
                case 5: return strict_fits<5>(p, t);
                default: break;
            }
        }
        __m256i broken = _mm256_setzero_si256();
        if (t.spaced) {
            for (uint32_t b = 0; b < t.blocks; ++b) spaced_block(p, t, b, broken);
        } else {
            for (uint32_t b = 0; b < t.blocks; ++b) strict_block(p, t, b, broken);
        }
        return _mm256_testz_si256(broken, broken) != 0;
    }
};

// The rules of a template that is not spaced, held in registers for the
// tight loop: loaded once, they are not read again at every record (the
// visitor's stores could alias the template, so the compiler would reload
// them). Each block is loaded once; left to itself the compiler folds the
// same load into two operations.
template <uint32_t Blocks>
struct HeldTemplate {
    __m256i base[Blocks], span[Blocks];
    __m256i backslash;

    QEL_TARGET_AVX2 explicit HeldTemplate(const RecordTemplate& t) : backslash(_mm256_set1_epi8('\\')) {
        for (uint32_t b = 0; b < Blocks; ++b) {
            base[b] = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.base + 32 * b));
            span[b] = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.span + 32 * b));
        }
    }

    // A block loaded once into a register. g++ is given the load itself,
    // which it can neither fold into two operations nor share with the
    // checks of other templates on the same record (it would keep a copy
    // of the first block for them at every record). clang keeps its own
    // load, which its sanitizers check, and is only kept from folding it.
    QEL_TARGET_AVX2 static __m256i load(const uint8_t* p) {
        __m256i v;
#if defined(__clang__)
        v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __asm__("" : "+x"(v));
#else
        __asm__("vmovdqu %1, %0" : "=x"(v) : "m"(*reinterpret_cast<const __m256i_u*>(p)));
#endif
        return v;
    }

    // As TemplateCheck::fits for the template held (p has Blocks * 32
    // readable bytes).
    QEL_TARGET_AVX2 bool fits(const uint8_t* p) const {
        __m256i broken = _mm256_setzero_si256();
        for (uint32_t b = 0; b < Blocks; ++b) {
            const __m256i v = load(p + 32 * b);
            broken = _mm256_or_si256(broken, strict_broken(v, base[b], span[b], backslash));
        }
        return _mm256_testz_si256(broken, broken) != 0;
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
    uint32_t learnt = 0;  // templates learnt so far, which numbers their layouts

    const RecordTemplate* first() const { return count != 0 ? &slots[order[0]] : nullptr; }

    // The template from the one at place `from` in the order on that p
    // fits, if any.
    QEL_TARGET_AVX2 const RecordTemplate* find_from(uint32_t from, const uint8_t* p, const TemplateCheck& k) {
        for (uint32_t i = from; i < count; ++i) {
            const uint32_t slot = order[i];
            if (k.fits(p, slots[slot])) {
                ++hits[slot];
                if (i > 0 && hits[slot] > hits[order[i - 1]]) std::swap(order[i], order[i - 1]);
                return &slots[slot];
            }
        }
        return nullptr;
    }

    // The templates after the first two, for the tight loop, which counts
    // the second's hits itself (second_hits so far): the one that p fits, if
    // any, its hit counted; overtakes is set when it now has more hits than
    // the second, which the loop leaves then so that the order is kept up.
    QEL_TARGET_AVX2 const RecordTemplate* find_after_second(const uint8_t* p, const TemplateCheck& k,
                                                            uint32_t second_hits, bool& overtakes) {
        for (uint32_t i = 2; i < count; ++i) {
            const uint32_t slot = order[i];
            if (k.fits(p, slots[slot])) {
                ++hits[slot];
                if (i == 2) {
                    overtakes = hits[slot] > hits[order[1]] + second_hits;
                } else if (hits[slot] > hits[order[i - 1]]) {
                    std::swap(order[i], order[i - 1]);
                }
                return &slots[slot];
            }
        }
        return nullptr;
    }

    const RecordTemplate* second() const { return count > 1 ? &slots[order[1]] : nullptr; }
    // How many more hits the first template has than the second (a template
    // just learnt may stand below one with fewer).
    uint32_t lead_of_first() const {
        return hits[order[0]] > hits[order[1]] ? hits[order[0]] - hits[order[1]] : 0;
    }

    // Hits of the first two templates, counted by the walk in registers; the
    // third moves up when it has more than the second, and then the second
    // when it has more than the first.
    void count_first_two(uint32_t first_hits, uint32_t second_hits) {
        hits[order[0]] += first_hits;
        if (count > 1) {
            hits[order[1]] += second_hits;
            if (count > 2 && hits[order[2]] > hits[order[1]]) std::swap(order[1], order[2]);
            if (hits[order[1]] > hits[order[0]]) std::swap(order[0], order[1]);
        }
    }

    void learn(const uint8_t* p, uint64_t size, const TimelineRecord& r, IdKind kind) {
        if (size + 1 > kTemplateBytes) return;
        const uint32_t slot = count < kKept ? order[count++] : order[kKept - 1];
        make_template(p, size, r, kind, slots[slot]);
        slots[slot].facts.layout = ++learnt;
        for (uint32_t i = 0; i < count; ++i) hits[order[i]] >>= 1;
        hits[slot] = 1;
    }
};

// A visitor may take the records of a layout it knows by where they start
// alone: visit.by_layout(layout, record) (record: the address of its '{')
// returns 1 when it took the record (as a visit returning true), 0 when it
// gives up (a visit returning false), -1 when it does not know the layout,
// and the record is then visited as usual. The tight loop asks it first,
// before it finds the record's fields.
template <class Visit>
concept VisitsByLayout = requires(Visit& v, uint32_t layout, const uint8_t* record) {
    { v.by_layout(layout, record) } -> std::same_as<int>;
};

template <class Visit>
inline int visit_by_layout(Visit& visit, uint32_t layout, const uint8_t* record) {
    if constexpr (VisitsByLayout<Visit>) {
        return visit.by_layout(layout, record);
    } else {
        (void)visit, (void)layout, (void)record;
        return -1;
    }
}

constexpr uint32_t kCarefulRecords = 32;
constexpr uint64_t kCarefulStretch = 64 * 1024;

// The walk with templates; visit(record, offset, size, facts) as in the
// other walks, with the facts a template knows of the message identifier
// (none for records the careful reader read). from is the offset of the
// first record to read, 1 or the byte after a comma the walk would have
// met (see walk).
template <RecordShape Shape, IdKind Kind, class Visit>
QEL_TARGET_AVX2 inline WalkResult walk_templates_on(ByteView data, Visit& visit, uint64_t from) {
    if (data.size == 0 || data[0] != '[') return WalkResult::malformed;
    if (data.size == 2 && data[1] == ']') return WalkResult::empty;
    const TemplateCheck check;
    TemplateSet templates;
    HintedAvx2Reader careful;
    const RecordTemplate* usual = nullptr;
    uint64_t usual_step = 0;
    const uint8_t* const end = data.data + data.size;
    const uint8_t* p = data.data + from;
    uint64_t since = from;       // offset where the careful reads were last counted
    uint64_t careful_until = 0;  // templates rest until this offset
    uint64_t careful_bytes = 0;
    uint32_t careful_records = 0;
    // Records whose template check may read a whole template's bytes start
    // at or before hot_end.
    const uint8_t* const hot_end = data.size > kTemplateBytes ? end - kTemplateBytes : data.data;
    for (;;) {
        // The usual layout, in a tight loop: its step and field places stay
        // in registers, so the next record's address waits for nothing. A
        // record of another layout (a null topic among strings, say) is
        // checked in the loop too, against the second template and then the
        // others, so that mixing layouts does not leave the loop at every
        // record of a rarer one.
        uint32_t tried = 0;  // templates at the head of the order that p is known not to fit
        if (usual != nullptr && static_cast<uint64_t>(p - data.data) >= careful_until) {
            const RecordTemplate& t = *usual;
            const uint64_t step = usual_step;
            const IdFacts facts = t.facts;
            const RecordTemplate::Places places = t.places;
            const RecordTemplate* const second = templates.second();
            // The second layout leaves the loop once it has more hits than
            // the usual one, so that the order of the two is kept up.
            const uint32_t lead = second != nullptr ? templates.lead_of_first() : 0;
            uint32_t hits = 0, second_hits = 0;
            bool stopped = false;
            // One loop per block count of the usual records' sizes, the
            // check unrolled in it and the rules in registers (Blocks 0:
            // the check from memory, and the one block held goes unused).
            // The loop works on locals of its own, not on the variables it
            // captures, which the compiler would keep in memory. It counts
            // no hits of the usual layout: they are the bytes the usual
            // records took, over their step, and the second layout's hits
            // are weighed against them in bytes.
            auto run = [&]<uint32_t Blocks>() QEL_TARGET_AVX2 {
                const HeldTemplate<Blocks == 0 ? 1 : Blocks> held(t);
                const uint8_t* q = p;
                const uint8_t* const from = p;
                const uint8_t* const last = hot_end;
                const uint8_t* const base = data.data;
                const uint64_t lead_bytes = uint64_t{lead} * step;
                uint64_t other_bytes = 0;   // taken by records of other layouts
                uint64_t second_bytes = 0;  // the second layout's hits times step
                uint32_t seconds = 0;
                bool stop = false;
                while (q <= last) {
                    if (__builtin_expect(Blocks != 0 ? held.fits(q) : check.fits(q, t), 1)) {
                        const int known = visit_by_layout(visit, facts.layout, q);
                        if (known == 0) {
                            stop = true;
                            break;
                        }
                        if (known < 0) {
                            TimelineRecord r;
                            places.template fill<Shape>(q, r);
                            if (!visit(static_cast<const TimelineRecord&>(r), static_cast<uint64_t>(q - base),
                                       step - 1, facts)) {
                                stop = true;
                                break;
                            }
                        }
                        q += step;  // the comma is part of the template
                        continue;
                    }
                    if (second == nullptr) {
                        tried = 1;
                        break;
                    }
                    // The second layout; failing that the others, still in
                    // the loop.
                    const RecordTemplate* other = second;
                    bool overtakes = false;
                    if (!check.fits(q, *second)) {
                        other = templates.find_after_second(q, check, seconds, overtakes);
                        if (other == nullptr) {
                            tried = templates.count;
                            break;
                        }
                    }
                    const int known = visit_by_layout(visit, other->facts.layout, q);
                    if (known == 0) {
                        stop = true;
                        break;
                    }
                    if (known < 0) {
                        TimelineRecord r;
                        other->places.template fill<Shape>(q, r);
                        if (!visit(static_cast<const TimelineRecord&>(r), static_cast<uint64_t>(q - base),
                                   uint64_t{other->size}, other->facts)) {
                            stop = true;
                            break;
                        }
                    }
                    const uint64_t taken = other->size + 1;
                    q += taken;
                    other_bytes += taken;
                    if (other == second) {
                        ++seconds;
                        second_bytes += step;
                        // More hits than the usual layout (with its lead).
                        if (second_bytes > static_cast<uint64_t>(q - from) - other_bytes + lead_bytes) break;
                    } else if (overtakes) {
                        break;
                    }
                }
                p = q;
                hits = static_cast<uint32_t>((static_cast<uint64_t>(q - from) - other_bytes) / step);
                second_hits = seconds;
                stopped = stop;
            };
            switch (t.spaced ? 0 : t.blocks) {
                case 3: run.template operator()<3>(); break;
                case 4: run.template operator()<4>(); break;
                case 5: run.template operator()<5>(); break;
                default: run.template operator()<0>(); break;
            }
            if (stopped) return WalkResult::stopped;
            templates.count_first_two(hits, second_hits);
            usual = templates.first();
            usual_step = usual->size + 1;
        }
        const uint64_t left = static_cast<uint64_t>(end - p);
        if (left >= kTemplateBytes && static_cast<uint64_t>(p - data.data) >= careful_until) {
            if (const RecordTemplate* t = templates.find_from(tried, p, check)) {
                usual = templates.first();
                usual_step = usual->size + 1;
                TimelineRecord r;
                t->places.template fill<Shape>(p, r);
                if (!visit(static_cast<const TimelineRecord&>(r), static_cast<uint64_t>(p - data.data),
                           uint64_t{t->size}, t->facts)) {
                    return WalkResult::stopped;
                }
                p += t->size + 1;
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
        if (left >= kTemplateBytes && static_cast<uint64_t>(p - data.data) >= careful_until) {
            templates.learn(p, size, r, Kind);
            usual = templates.first();
            usual_step = usual != nullptr ? usual->size + 1 : 0;
            // Layouts that keep changing make every template miss: when a
            // quarter of the bytes since the last look went the careful way,
            // the next stretch is read without templates.
            careful_bytes += size + 1;
            if (++careful_records == kCarefulRecords) {
                const uint64_t next = static_cast<uint64_t>(c.at + 1 - data.data);
                if (careful_bytes * 4 > next - since) careful_until = next + kCarefulStretch;
                careful_records = 0;
                careful_bytes = 0;
                since = next;
            }
        }
        p = c.at + 1;
    }
}

// A visitor that can be copied back is copied into the walk's own frame for
// the walk, where its state can stay in registers instead of being stored
// through a reference at every record; so is a const one of plain bytes,
// which has nothing to copy back.
template <RecordShape Shape, IdKind Kind, class Visit>
QEL_TARGET_AVX2 __attribute__((flatten)) WalkResult walk_templates(ByteView data, Visit& visit, uint64_t from = 1) {
    if constexpr (std::is_copy_assignable_v<Visit>) {
        Visit local = visit;
        const WalkResult w = walk_templates_on<Shape, Kind>(data, local, from);
        visit = local;
        return w;
    } else if constexpr (std::is_const_v<Visit> && std::is_trivially_copyable_v<Visit>) {
        Visit local = visit;
        return walk_templates_on<Shape, Kind>(data, local, from);
    } else {
        return walk_templates_on<Shape, Kind>(data, visit, from);
    }
}

}  // namespace dm_read
}  // namespace qel

#endif

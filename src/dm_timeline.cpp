#include "dm_timeline.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <type_traits>

#include "json_syntax.h"

#ifdef QEL_X86_AVX2
#include <immintrin.h>
#endif

namespace qel {
namespace {

using dm_read::load8;
using dm_read::to_little;

inline uint64_t big_endian8(const uint8_t* p) { return __builtin_bswap64(load8(p)); }
inline uint64_t big_endian4(const uint8_t* p) { return __builtin_bswap64(dm_read::load4(p)) >> 32; }
inline uint64_t big_endian2(const uint8_t* p) { return (uint64_t{p[0]} << 8) | p[1]; }

// Byte order of two runs of n bytes, as big-endian words. Below eight bytes
// two overlapping loads cover the run (the first and the last four, or two,
// bytes); where the first ones agree the overlap is equal too, so comparing
// the pair compares the bytes in order.
inline int compare_bytes(const uint8_t* a, const uint8_t* b, uint64_t n) {
    uint64_t x, y;
    if (n >= 8) {
        for (uint64_t i = 0; n - i > 8; i += 8) {
            x = big_endian8(a + i);
            y = big_endian8(b + i);
            if (x != y) return x < y ? -1 : 1;
        }
        x = big_endian8(a + n - 8);
        y = big_endian8(b + n - 8);
    } else if (n >= 4) {
        x = (big_endian4(a) << 32) | big_endian4(a + n - 4);
        y = (big_endian4(b) << 32) | big_endian4(b + n - 4);
    } else if (n >= 2) {
        x = (big_endian2(a) << 16) | big_endian2(a + n - 2);
        y = (big_endian2(b) << 16) | big_endian2(b + n - 2);
    } else if (n == 1) {
        x = a[0];
        y = b[0];
    } else {
        return 0;
    }
    return x == y ? 0 : x < y ? -1 : 1;
}

// Per-byte flags without carries between bytes (every flag exact): bytes
// other than '0' (those other than '0'..'9' are json::syntax::non_digit_bytes).
constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
constexpr uint64_t non_zero_digits_exact(uint64_t w) {
    const uint64_t y = w ^ (dm_read::kOnes * '0');
    return (((y & kLow7) + kLow7) | y) & dm_read::kHigh;
}

// Whether two runs of n bytes are equal: the same overlapping loads as
// compare_bytes, without the byte swaps and the order.
inline bool same_bytes(const uint8_t* a, const uint8_t* b, uint64_t n) {
    if (n >= 8) {
        for (uint64_t i = 0; n - i > 8; i += 8) {
            if (load8(a + i) != load8(b + i)) return false;
        }
        return load8(a + n - 8) == load8(b + n - 8);
    }
    if (n >= 4) return ((dm_read::load4(a) ^ dm_read::load4(b)) | (dm_read::load4(a + n - 4) ^ dm_read::load4(b + n - 4))) == 0;
    if (n >= 2) return ((dm_read::load2(a) ^ dm_read::load2(b)) | (dm_read::load2(a + n - 2) ^ dm_read::load2(b + n - 2))) == 0;
    return n == 0 || a[0] == b[0];
}

inline bool same_text(ByteView a, ByteView b) { return a.size == b.size && same_bytes(a.data, b.data, a.size); }

// Both absent, or both present with the same bytes.
inline bool same_optional_text(ByteView a, ByteView b) {
    if (a.data == nullptr || b.data == nullptr) return a.data == b.data;
    return same_text(a, b);
}

// A text that many others are compared with, the query's: one of 8 to 16
// bytes is held as its first and last eight bytes, so that a text of its
// length is two loads and two compares.
struct HeldText {
    ByteView text;
    bool words = false;
    uint64_t first = 0, last = 0;

    HeldText() = default;
    explicit HeldText(ByteView t) : text(t), words(t.size - 8 <= 8) {
        if (words) {
            first = load8(t.data);
            last = load8(t.data + t.size - 8);
        }
    }
    // t (present) has the same length and bytes.
    bool same(ByteView t) const {
        if (t.size != text.size) return false;
        if (words) return ((load8(t.data) ^ first) | (load8(t.data + t.size - 8) ^ last)) == 0;
        return same_bytes(t.data, text.data, t.size);
    }
    // As same, for texts that are seldom equal to this one and mostly differ
    // in their first eight bytes already (identifiers made each of its own
    // random bytes): the last eight are loaded only when those agree.
    bool same_seldom(ByteView t) const {
        if (t.size != text.size) return false;
        if (words) {
            if (load8(t.data) != first) [[likely]] return false;
            return load8(t.data + t.size - 8) == last;
        }
        return same_bytes(t.data, text.data, t.size);
    }
};

// ---------------------------------------------------------------------------
// Output words.

inline TextSpan span_in(ByteView data, ByteView v) {
    if (v.data == nullptr) return {};
    return {static_cast<uint32_t>(v.data - data.data), static_cast<uint32_t>(v.size)};
}

// The caller's array holds 32-bit slots; spans are stored as 64-bit words at
// any 4-byte position, so they go through memcpy.
inline void store_span(uint32_t* out, uint32_t byte_offset, TextSpan span) {
    const uint64_t w = to_little(span.word());
    std::memcpy(reinterpret_cast<unsigned char*>(out) + byte_offset, &w, 8);
}

inline void store_slot(uint32_t* out, uint32_t slot, uint32_t value) {
    std::memcpy(reinterpret_cast<unsigned char*>(out) + 4 * slot, &value, 4);
}

inline bool is_empty_timeline(ByteView data) { return data.size == 2 && data[0] == '[' && data[1] == ']'; }

// ---------------------------------------------------------------------------
// Identifiers as the questions keep them. Two policies with one interface:
// make(text, facts, readable_end, id) reads a record's identifier (a null
// text gives the null identifier; false when it is refused); less(a, b) and
// greater(a, b) order a record's identifier a against the query's or a kept
// one b; keep(to, from) makes a record's identifier the kept one;
// make_order(digits) keeps the "insertionOrder" run of a record read whole and
// below(a, ao, b, bo) orders pairs of an identifier and such a run, the run
// deciding between equal identifiers. take_candidate(text, facts,
// readable_end, digits, q, best, best_order) is the step of boundary mode 2:
// a record's identifier below the query's q is a candidate, whose pair is
// kept as the best unless it is below the best so far (1: kept, 0: not,
// -1: refused identifier).

// The identifier id and "insertionOrder" run `digits` of a record kept
// unless their pair is below the kept one (1: kept, 0: not).
template <class Ids>
inline int keep_unless_below(const typename Ids::Id& id, ByteView digits, typename Ids::Id& kept,
                             typename Ids::Order& kept_order) {
    const typename Ids::Order order = Ids::make_order(digits);
    if (Ids::below(id, order, kept, kept_order)) return 0;
    Ids::keep(kept, id);
    Ids::keep_order(kept_order, order);
    return 1;
}

// take_candidate with the interface above.
template <class Ids>
inline int take_candidate_of(ByteView text, dm_read::IdFacts facts, const uint8_t* readable_end, ByteView digits,
                             const typename Ids::Id& q, typename Ids::Id& best, typename Ids::Order& best_order) {
    typename Ids::Id id;
    if (!Ids::make(text, facts, readable_end, id)) return -1;
    if (!Ids::less(id, q)) return 0;
    return keep_unless_below<Ids>(id, digits, best, best_order);
}

// take_unless_below(text, facts, readable_end, digits, kept, kept_order) is
// the step of metadata mode 2: the record's pair is kept unless it is below
// the kept one (1: kept, 0: not, -1: refused identifier).
template <class Ids>
inline int take_unless_below_of(ByteView text, dm_read::IdFacts facts, const uint8_t* readable_end, ByteView digits,
                                typename Ids::Id& kept, typename Ids::Order& kept_order) {
    typename Ids::Id id;
    if (!Ids::make(text, facts, readable_end, id)) return -1;
    return keep_unless_below<Ids>(id, digits, kept, kept_order);
}

// The plain form: every identifier parsed, the order of compare_decimal_ids.
template <IdForm Form>
struct ParsedIds {
    using Id = DecimalId;
    static bool make(ByteView text, dm_read::IdFacts, const uint8_t*, Id& id) {
        if (text.data == nullptr) {
            id = DecimalId{};
            return true;
        }
        const std::optional<DecimalId> d = parse_decimal_id(text, Form);
        if (!d) return false;
        id = *d;
        return true;
    }
    static bool less(const Id& a, const Id& b) { return compare_decimal_ids(a, b) < 0; }
    static bool greater(const Id& a, const Id& b) { return compare_decimal_ids(a, b) > 0; }
    static void keep(Id& to, const Id& from) { to = from; }

    using Order = ByteView;
    static Order make_order(ByteView digits) { return digits; }
    static bool below(const Id& a, const Order& ao, const Id& b, const Order& bo) {
        const std::strong_ordering c = compare_decimal_ids(a, b);
        return c < 0 || (c == 0 && compare_digit_runs(ao, bo) < 0);
    }
    static void keep_order(Order& to, const Order& from) { to = from; }
    static int take_candidate(ByteView text, dm_read::IdFacts facts, const uint8_t* readable_end, ByteView digits,
                              const Id& q, Id& best, Order& best_order) {
        return take_candidate_of<ParsedIds>(text, facts, readable_end, digits, q, best, best_order);
    }
    static int take_unless_below(ByteView text, dm_read::IdFacts facts, const uint8_t* readable_end, ByteView digits,
                                 Id& kept, Order& kept_order) {
        return take_unless_below_of<ParsedIds>(text, facts, readable_end, digits, kept, kept_order);
    }
};

// The fast form. An identifier without a leading zero (plain) orders against
// another plain one by the length of its integer part, and when both have
// the same integer length and the same length in all by its bytes (the dots,
// if any, stand in the same place). Any other pair is parsed and compared as
// in the plain form. Where the walk knows the identifier is plain (its
// template said so) nothing is parsed at all.
//
// A plain identifier of 8 to 24 bytes is keyed: its bytes are loaded once,
// when it is made, as the words of key_of, and every compare of it with one
// of its shape (the query, the best or latest record so far, which keep
// their keys) is a compare of those words, without a load of either text.
//
// The shape of an identifier: its size in the low half, its integer length
// in the high half (0: not plain); equal shapes with an integer length make
// the bytes decide. `match` is the shape of a keyed identifier and ~0 for
// any other, which no shape equals, so that one compare, a record's shape
// against the other identifier's match, says whether the keys decide. An
// identifier that is not keyed keeps its text and shape in the first two
// words instead; a keyed one can give its text back from its words.
struct IdKey {
    uint64_t w[3];
};
struct FastId {
    uint64_t match = ~uint64_t{0};
    IdKey key{};         // not keyed: text pointer (null: the null identifier) and shape
    uint64_t shape = 0;  // read only of a record's identifier, not of a kept one
};

__extension__ typedef unsigned __int128 U128;  // a GCC and Clang type

// A text of 8 to 24 bytes as three big-endian words: the first eight, the
// next eight, the last eight; up to 16 bytes the first and the last eight,
// then 0. Each word starts at or after the one before and together they
// cover the text, so two texts of one length compare as their words in
// order: the first word that differs holds the first byte that differs, and
// its bytes before that one are equal. (The second word at a fixed place
// leaves only the last one's to be worked out from the length.)
inline IdKey key_of(const uint8_t* t, uint64_t n) {
    const uint64_t last = n - 8;
    if (n <= 16) return {{big_endian8(t), big_endian8(t + last), 0}};
    return {{big_endian8(t), big_endian8(t + 8), big_endian8(t + last)}};
}

// The text of key_of(t, n), written back to out.
inline void text_of_key(const IdKey& k, uint64_t n, uint8_t* out) {
    const uint64_t last = n - 8;
    auto put = [out](uint64_t at, uint64_t w) {
        const uint64_t b = __builtin_bswap64(w);
        std::memcpy(out + at, &b, 8);
    };
    put(0, k.w[0]);
    if (n <= 16) {
        put(last, k.w[1]);
    } else {
        put(8, k.w[1]);
        put(last, k.w[2]);
    }
}

// a < b for two numbers of N words (3 or 5), the most significant first: the
// borrow out of a - b, taken from the least significant word up, one
// subtraction with borrow a word on x86-64 and no branch. Written out, as the
// compiler keeps the words of _subborrow_u64 in memory and turns its flag
// into a byte before it branches on it; here the branch reads the flag.
template <size_t N>
inline bool words_less(const uint64_t (&a)[N], const uint64_t (&b)[N]) {
    static_assert(N == 3 || N == 5);
#if defined(__x86_64__)
    bool borrow;
    uint64_t w0 = a[0], w1 = a[1];
    if constexpr (N == 3) {
        __asm__("cmp %[b2], %[a2]\n\t"
                "sbb %[b1], %[w1]\n\t"
                "sbb %[b0], %[w0]"
                : "=@ccb"(borrow), [w0] "+r"(w0), [w1] "+r"(w1)
                : [a2] "r"(a[2]), [b2] "rm"(b[2]), [b1] "rm"(b[1]), [b0] "rm"(b[0]));
    } else {
        uint64_t w2 = a[2], w3 = a[3];
        __asm__("cmp %[b4], %[a4]\n\t"
                "sbb %[b3], %[w3]\n\t"
                "sbb %[b2], %[w2]\n\t"
                "sbb %[b1], %[w1]\n\t"
                "sbb %[b0], %[w0]"
                : "=@ccb"(borrow), [w0] "+r"(w0), [w1] "+r"(w1), [w2] "+r"(w2), [w3] "+r"(w3)
                : [a4] "r"(a[4]), [b4] "rm"(b[4]), [b3] "rm"(b[3]), [b2] "rm"(b[2]), [b1] "rm"(b[1]),
                  [b0] "rm"(b[0]));
    }
    return borrow;
#else
    bool borrow = false;
    for (size_t i = N; i-- > 0;) borrow = (a[i] < b[i]) | ((a[i] == b[i]) & borrow);
    return borrow;
#endif
}

// ---------------------------------------------------------------------------
// Layouts a question knows. A record template of the AVX2 walk fixes where
// every field of its records lies and how long it is, and the walk numbers
// its templates (IdFacts::layout). A question that has worked out what a
// record of one template means for it (where its identifier's key words
// lie, which of its tests cannot fail) takes the later records of that
// template by where they start alone (VisitsByLayout).

// No layout: the walk numbers its layouts from 1 and never reaches this one,
// and gives records read without a template layout 0.
constexpr uint32_t kNoLayout = UINT32_MAX;

// The key words (key_of) of the identifiers of one layout, found from where
// each record starts: their places after its '{'. Up to 16 bytes an
// identifier has no third word: its mask is 0 (the load at w2_at reads the
// first word again).
struct LayoutKeys {
    uint64_t w0_at = 0, w1_at = 0, w2_at = 0;
    uint64_t w2_mask = 0;

    LayoutKeys() = default;
    // The records' identifier of n bytes (8 to 24) starts id_at bytes after
    // their '{'; its words lie where key_of loads them.
    LayoutKeys(uint64_t id_at, uint64_t n) : w0_at(id_at) {
        const uint64_t last = n - 8;
        w1_at = id_at + (n <= 16 ? last : 8);
        w2_at = n <= 16 ? id_at : id_at + last;
        w2_mask = n <= 16 ? 0 : ~uint64_t{0};
    }
    IdKey key(const uint8_t* record) const {
        return {{big_endian8(record + w0_at), big_endian8(record + w1_at), big_endian8(record + w2_at) & w2_mask}};
    }
    // The same where the number of words, N (2: up to 16 bytes), is known;
    // with three words the second one is found from the first's place (it
    // lies eight bytes after it), so that a place fewer is read.
    // The two loads are written out on x86-64, as the compiler would add
    // the place to the record first instead of giving both loads the sum as
    // their address (an instruction more at every record); the memory
    // operand tells it which bytes they read.
    template <size_t N>
    IdKey key_near(const uint8_t* record) const {
        if constexpr (N == 3) {
#if defined(__x86_64__)
            uint64_t w0, w1;
            __asm__("mov (%[r],%[i]), %[w0]\n\t"
                    "mov 8(%[r],%[i]), %[w1]"
                    : [w0] "=&r"(w0), [w1] "=r"(w1)
                    : [r] "r"(record), [i] "r"(w0_at), "m"(*reinterpret_cast<const uint8_t(*)[16]>(record + w0_at)));
            return {{__builtin_bswap64(w0), __builtin_bswap64(w1), big_endian8(record + w2_at)}};
#else
            const uint8_t* id = record + w0_at;
            return {{big_endian8(id), big_endian8(id + 8), big_endian8(record + w2_at)}};
#endif
        }
        return {{big_endian8(record + w0_at), big_endian8(record + w1_at), 0}};
    }
    // The key's first word alone.
    uint64_t first_word(const uint8_t* record) const { return big_endian8(record + w0_at); }
    bool operator==(const LayoutKeys&) const = default;
};

// Up to two layouts with the same Facts: a timeline's records often come in
// two layouts that differ only after what a question looks at (a topic that
// is null or not), and the records of the two are mixed.
template <class Facts>
struct KnownLayouts {
    uint32_t first = kNoLayout, second = kNoLayout;
    Facts facts{};

    void forget() { first = second = kNoLayout; }
    // The records of layout (not kNoLayout) have the facts f.
    void learn(uint32_t layout, const Facts& f) {
        if (first != kNoLayout && f == facts) {
            if (layout != first) second = layout;
            return;
        }
        first = layout;
        second = kNoLayout;
        facts = f;
    }
};

// a < b for two keys of one shape that hold N words (2: the third is 0 in
// both). With Stored, b's words are taken from memory as the instructions'
// operands: a kept key that the walk holds in its frame, which the compiler
// would otherwise load into registers first.
template <size_t N, bool Stored = false>
inline bool key_less(const IdKey& a, const IdKey& b) {
#if defined(__x86_64__)
    bool borrow;
    uint64_t w0 = a.w[0];
    if constexpr (N == 3 && Stored) {
        uint64_t w1 = a.w[1];
        __asm__("cmp %[b2], %[a2]\n\t"
                "sbb %[b1], %[w1]\n\t"
                "sbb %[b0], %[w0]"
                : "=@ccb"(borrow), [w0] "+r"(w0), [w1] "+r"(w1)
                : [a2] "r"(a.w[2]), [b2] "m"(b.w[2]), [b1] "m"(b.w[1]), [b0] "m"(b.w[0]));
    } else if constexpr (N == 3) {
        return words_less(a.w, b.w);
    } else if constexpr (Stored) {
        __asm__("cmp %[b1], %[a1]\n\t"
                "sbb %[b0], %[w0]"
                : "=@ccb"(borrow), [w0] "+r"(w0)
                : [a1] "r"(a.w[1]), [b1] "m"(b.w[1]), [b0] "m"(b.w[0]));
    } else {
        __asm__("cmp %[b1], %[a1]\n\t"
                "sbb %[b0], %[w0]"
                : "=@ccb"(borrow), [w0] "+r"(w0)
                : [a1] "r"(a.w[1]), [b1] "rm"(b.w[1]), [b0] "rm"(b.w[0]));
    }
    return borrow;
#else
    return words_less(a.w, b.w);
#endif
}

// key_less for a record's key and the query's: their first words are
// compared first, and decide alone where they differ. A record far from the
// query, as most are, shares no first eight bytes with it, and is then
// ordered by one compare.
template <size_t N, bool Stored = false>
inline bool key_less_first(const IdKey& a, const IdKey& b) {
    if (a.w[0] < b.w[0]) return true;
    if (a.w[0] > b.w[0]) return false;
    return key_less<N, Stored>(a, b);
}

// A kept identifier takes a key of its own shape that holds N words, word by
// word through general registers, as FastIds::keep does (with N 2 its third
// word is 0 already).
template <size_t N>
inline void keep_key(FastId& to, const IdKey& k) {
    uint64_t w0 = k.w[0], w1 = k.w[1];
    __asm__("" : "+r"(w0), "+r"(w1));
    to.key.w[0] = w0;
    to.key.w[1] = w1;
    if constexpr (N == 3) {
        uint64_t w2 = k.w[2];
        __asm__("" : "+r"(w2));
        to.key.w[2] = w2;
    }
}

// An "insertionOrder" digit run (1 to 15 digits, no leading zero) as one
// number: the sixteen bytes that end with its last digit, big-endian, the
// first of them replaced by the run's length. The bytes in front of the
// digits are those of the key `,"insertionOrder":` (18 bytes, so always
// there in a record read whole), the same in every record: runs of one
// length compare by their digits, and a longer run is the greater number by
// its first byte. A run of up to eight digits lies in the low word, and the
// bytes above it in the high one are key bytes, the same for every run of
// its length, so they are left out (the high word is the length alone) and
// one load does. No shift and no bound to check.
inline U128 order_key_of(ByteView digits) {
    const uint8_t* end = digits.data + digits.size;
    uint64_t high = digits.size << 56;
    if (digits.size > 8) high |= big_endian8(end - 16) & (~uint64_t{0} >> 8);
    return (U128{high} << 64) | big_endian8(end - 8);
}

template <IdForm Form, bool Vector>
struct FastIds {
    using Id = FastId;
    using Order = U128;

    // The parsed form; with Vector (chosen only where the processor has
    // AVX2) identifiers below 32 bytes with 32 readable bytes from their
    // start are parsed from one mask.
    static std::optional<DecimalId> parse(ByteView text, const uint8_t* readable_end) {
#ifdef QEL_X86_AVX2
        if constexpr (Vector) {
            if (text.size < 32 && readable_end - text.data >= 32) return forms::parse_decimal_id_avx2(text, Form);
        }
#endif
        (void)readable_end;
        return parse_decimal_id(text, Form);
    }

    static bool make(ByteView text, dm_read::IdFacts facts, const uint8_t* readable_end, Id& id) {
        // The usual record: a template has vouched for a keyed identifier
        // and knows its shape.
        if (facts.keyed_shape != 0) [[likely]] {
            id.shape = id.match = facts.keyed_shape;
            id.key = key_of(text.data, text.size);
            return true;
        }
        id.match = ~uint64_t{0};
        id.shape = 0;
        id.key = {{reinterpret_cast<uintptr_t>(text.data), 0, 0}};
        if (text.data == nullptr) return true;
        uint64_t int_len = facts.int_len;
        if (int_len == 0) [[unlikely]] {
            const int64_t parsed = parsed_int_length(text, readable_end);
            if (parsed < 0) return false;
            int_len = static_cast<uint64_t>(parsed);
        }
        id.shape = text.size | int_len << 32;
        if (int_len != 0 && text.size - 8 <= 16) [[likely]] {
            id.match = id.shape;
            id.key = key_of(text.data, text.size);
        } else {
            id.key.w[1] = id.shape;
        }
        return true;
    }

    // The walk did not vouch for the identifier: parsed, and its integer
    // length when it is plain, 0 when not, -1 when it is refused. Out of
    // line, so that the walk's loop holds only the usual path.
    __attribute__((noinline)) static int64_t parsed_int_length(ByteView text, const uint8_t* readable_end) {
        const std::optional<DecimalId> d = parse(text, readable_end);
        if (!d) return -1;
        return d->int_digits.data == text.data ? static_cast<int64_t>(d->int_digits.size) : 0;
    }

    // The kept identifier (the best or latest so far) takes a record's
    // through general registers, field by field. A plain assignment may
    // become vector loads of the record's identifier, just written by 8-byte
    // stores in the walk's frame, and such a load cannot take its bytes
    // from the store buffer: it waits until the stores are done, at every
    // record taken. Runs the same way.
    static void keep(Id& to, const Id& from) {
        uint64_t match = from.match, w0 = from.key.w[0], w1 = from.key.w[1], w2 = from.key.w[2];
        __asm__("" : "+r"(match), "+r"(w0), "+r"(w1), "+r"(w2));
        to.match = match;
        to.key = {{w0, w1, w2}};
    }
    static void keep_order(Order& to, const Order& from) {
        uint64_t high = static_cast<uint64_t>(from >> 64), low = static_cast<uint64_t>(from);
        __asm__("" : "+r"(high), "+r"(low));
        to = (U128{high} << 64) | low;
    }

    // a is a record's identifier, b the query's or a kept one. One order
    // each, not a three-way compare: the walk asks one question at a time.
    static bool less(const Id& a, const Id& b) {
        if (a.shape == b.match) [[likely]] return words_less(a.key.w, b.key.w);
        return compare_other(a, b) < 0;
    }
    static bool greater(const Id& a, const Id& b) {
        if (a.shape == b.match) [[likely]] return words_less(b.key.w, a.key.w);
        return compare_other(a, b) > 0;
    }

    // Out of line, as the walk seldom needs it, and given the words by value,
    // so that the walk need not keep its identifiers in memory.
    static std::strong_ordering compare_other(const Id& a, const Id& b) {
        return compare_words(a.match, a.key.w[0], a.key.w[1], a.key.w[2], b.match, b.key.w[0], b.key.w[1],
                             b.key.w[2]);
    }
    __attribute__((noinline)) static std::strong_ordering compare_words(uint64_t a_match, uint64_t a0, uint64_t a1,
                                                                        uint64_t a2, uint64_t b_match, uint64_t b0,
                                                                        uint64_t b1, uint64_t b2) {
        uint8_t a_bytes[24], b_bytes[24];
        const ShapedText x = shaped_text(Id{a_match, {{a0, a1, a2}}}, a_bytes);
        const ShapedText y = shaped_text(Id{b_match, {{b0, b1, b2}}}, b_bytes);
        if (x.text == nullptr || y.text == nullptr) return (x.text != nullptr) <=> (y.text != nullptr);
        const uint64_t x_int = x.shape >> 32, y_int = y.shape >> 32;
        const uint64_t x_size = x.shape & 0xFFFFFFFFu, y_size = y.shape & 0xFFFFFFFFu;
        if (x_int != 0 && y_int != 0) {
            if (x_int != y_int) return x_int <=> y_int;
            if (x_size == y_size) return compare_bytes(x.text, y.text, x_size) <=> 0;
        }
        return compare_decimal_ids(*parse_decimal_id(ByteView(x.text, x_size), Form),
                                   *parse_decimal_id(ByteView(y.text, y_size), Form));
    }
    struct ShapedText {
        const uint8_t* text;
        uint64_t shape;
    };
    // The text of an identifier: where it lies, or its key's bytes written
    // to bytes.
    static ShapedText shaped_text(const Id& id, uint8_t (&bytes)[24]) {
        if (id.match == ~uint64_t{0}) return {reinterpret_cast<const uint8_t*>(id.key.w[0]), id.key.w[1]};
        text_of_key(id.key, id.match & 0xFFFFFFFFu, bytes);
        return {bytes, id.match};
    }

    static Order make_order(ByteView digits) { return order_key_of(digits); }
    // Equal identifiers are common (invocations of one message) and come in
    // no pattern, so the identifier and the run are ordered as one number,
    // without a branch.
    static bool below(const Id& a, const Order& ao, const Id& b, const Order& bo) {
        if (a.shape == b.match) [[likely]] {
            // The identifier's words, then the run's: one number of five words.
            const uint64_t l[5] = {a.key.w[0], a.key.w[1], a.key.w[2], static_cast<uint64_t>(ao >> 64),
                                   static_cast<uint64_t>(ao)};
            const uint64_t r[5] = {b.key.w[0], b.key.w[1], b.key.w[2], static_cast<uint64_t>(bo >> 64),
                                   static_cast<uint64_t>(bo)};
            return words_less(l, r);
        }
        const std::strong_ordering c = compare_other(a, b);
        return c < 0 || (c == 0 && ao < bo);
    }

    // The usual record: a template has vouched for a keyed identifier of
    // the query's shape, and mostly of the best one's. A record's
    // keyed_shape equals a match only then (it is 0 when the template
    // vouches for nothing, a match never is), so that one compare tells
    // both, and the key is ordered at once; the best one's match stays.
    static int take_candidate(ByteView text, dm_read::IdFacts facts, const uint8_t* readable_end, ByteView digits,
                              const Id& q, Id& best, Order& best_order) {
        if (facts.keyed_shape != q.match) [[unlikely]] {
            return take_candidate_of<FastIds>(text, facts, readable_end, digits, q, best, best_order);
        }
        const IdKey k = key_of(text.data, text.size);
        if (!words_less(k.w, q.key.w)) return 0;
        const Order order = order_key_of(digits);
        if (facts.keyed_shape == best.match) [[likely]] {
            const uint64_t l[5] = {k.w[0], k.w[1], k.w[2], static_cast<uint64_t>(order >> 64),
                                   static_cast<uint64_t>(order)};
            const uint64_t r[5] = {best.key.w[0], best.key.w[1], best.key.w[2],
                                   static_cast<uint64_t>(best_order >> 64), static_cast<uint64_t>(best_order)};
            if (words_less(l, r)) return 0;
            uint64_t w0 = k.w[0], w1 = k.w[1], w2 = k.w[2];
            __asm__("" : "+r"(w0), "+r"(w1), "+r"(w2));
            best.key = {{w0, w1, w2}};
        } else {
            Id id;
            id.shape = id.match = facts.keyed_shape;
            id.key = k;
            if (below(id, order, best, best_order)) return 0;
            keep(best, id);
        }
        keep_order(best_order, order);
        return 1;
    }

    // The same for the latest record of metadata mode 2.
    static int take_unless_below(ByteView text, dm_read::IdFacts facts, const uint8_t* readable_end, ByteView digits,
                                 Id& kept, Order& kept_order) {
        if (facts.keyed_shape != kept.match) [[unlikely]] {
            return take_unless_below_of<FastIds>(text, facts, readable_end, digits, kept, kept_order);
        }
        const IdKey k = key_of(text.data, text.size);
        const Order order = order_key_of(digits);
        const uint64_t l[5] = {k.w[0], k.w[1], k.w[2], static_cast<uint64_t>(order >> 64),
                               static_cast<uint64_t>(order)};
        const uint64_t r[5] = {kept.key.w[0], kept.key.w[1], kept.key.w[2], static_cast<uint64_t>(kept_order >> 64),
                               static_cast<uint64_t>(kept_order)};
        if (words_less(l, r)) return 0;
        uint64_t w0 = k.w[0], w1 = k.w[1], w2 = k.w[2];
        __asm__("" : "+r"(w0), "+r"(w1), "+r"(w2));
        kept.key = {{w0, w1, w2}};
        keep_order(kept_order, order);
        return 1;
    }
};

// The number of key words (2 or 3) most identifiers of a form have, whose
// layouts a question tests first: integers of up to 16 digits (milliseconds
// since 1970 have 13) two; seconds with their fraction (17 bytes with
// microseconds) three. Layouts of the other number are tested next.
template <class Ids>
constexpr size_t kUsualWords = 3;
template <bool Vector>
constexpr size_t kUsualWords<FastIds<IdForm::integer, Vector>> = 2;

// How a question runs: the plain walk with parsed identifiers (the reference
// the other forms must match), the word walk, or the AVX2 walk with
// templates.
enum class Path : uint8_t { plain, words, avx2 };

template <Path P, IdForm Form>
using IdsFor = std::conditional_t<P == Path::plain, ParsedIds<Form>, FastIds<Form, P == Path::avx2>>;

constexpr dm_read::IdKind kind_of(IdForm form) {
    return form == IdForm::integer ? dm_read::IdKind::integer : dm_read::IdKind::fractional;
}

// The walk of the path; visit(record, offset, size, facts). from: the offset
// of the first record read (see dm_read::walk).
template <Path P, RecordShape Shape, dm_read::IdKind Kind, class Visit>
WalkResult walk_for(ByteView data, Visit& visit, uint64_t from = 1) {
#ifdef QEL_X86_AVX2
    if constexpr (P == Path::avx2) return dm_read::walk_templates<Shape, Kind>(data, visit, from);
#endif
    auto no_facts = [&visit](const TimelineRecord& r, uint64_t offset, uint64_t size) {
        return visit(r, offset, size, dm_read::IdFacts{});
    };
    if constexpr (P == Path::words) {
        return dm_read::walk_hinted_words<Shape>(data, no_facts, from);
    } else {
        return dm_read::walk_words<Shape>(data, no_facts, from);
    }
}

// ---------------------------------------------------------------------------
// Mode 2 pairs compared where they lie.
//
// A record of a template layout whose anchor the template vouched for (a
// keyed identifier: digits without a leading zero, a dot, digits) holds,
// from the anchor's first byte to the last digit of "insertionOrder", the
// anchor, the fixed bytes `","insertionOrder":` and the run, at the same
// offsets in every record of the layout: its window. Two windows of the same
// anchor shape and run length order as their (anchor, run) pairs, byte by
// byte, first byte first: values of one length and no leading zero order as
// their bytes, and the bytes between them are equal. So mode 2 keeps its
// record (the latest, or the best candidate) as a pointer to its window when
// it has one, and compares the records of the layouts it knows with it in
// place: a compare of two blocks, one pointer stored when the record is
// taken.

// `","insertionOrder":`, between the anchor and the run.
constexpr uint64_t kAnchorToRun = 19;
// Bytes loaded from a window: two blocks, more than the longest window
// (24 + 19 + 15 bytes).
constexpr uint64_t kWindowLoad = 64;

// The bytes of a record of size bytes (up to its '}') that a template check
// has read: whole 32-byte blocks over the record and the comma after it.
constexpr uint64_t checked_bytes(uint64_t size) { return (size + 1 + 31) / 32 * 32; }

// What the windows of a layout share.
struct WindowFacts {
    uint64_t shape = 0;      // the anchors' shape (FastId)
    uint64_t order_len = 0;  // digits of "insertionOrder"
    uint64_t win_at = 0;     // the window's offset from the record's '{'
    uint64_t invocation_at = 0;  // see PairWindows::note
    bool operator==(const WindowFacts&) const = default;

    uint64_t anchor_len() const { return shape & 0xFFFFFFFFu; }
    // A bit for each byte of the window.
    uint64_t mask() const { return ~uint64_t{0} >> (64 - (anchor_len() + kAnchorToRun + order_len)); }
};

#ifdef QEL_X86_AVX2
// The bytes of two blocks at b equal to those of a0, a1: a bit each.
QEL_TARGET_AVX2 inline uint64_t equal_bytes(__m256i a0, __m256i a1, const uint8_t* b) {
    const uint32_t lo = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)))));
    const uint32_t hi = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32)))));
    return uint64_t{lo} | uint64_t{hi} << 32;
}

// How the bytes at w order against those at k, over the bytes mask has a
// bit for (equal: a bit for each byte the two share): by the first of them
// that differs, 0 when none does.
inline int masked_order(const uint8_t* w, const uint8_t* k, uint64_t equal, uint64_t mask) {
    const uint64_t differ = ~equal & mask;
    if (differ == 0) return 0;
    const uint64_t i = static_cast<uint64_t>(std::countr_zero(differ));
    return w[i] > k[i] ? 1 : -1;
}

// The window at w (its first block w0) is not below the kept one at k, of
// the same facts (mask: its bytes): equal windows too, as the later record
// wins a tie. Both have kWindowLoad readable bytes.
QEL_TARGET_AVX2 inline bool window_not_below(const uint8_t* w, __m256i w0, const uint8_t* k, uint64_t mask) {
    const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 32));
    return masked_order(w, k, equal_bytes(w0, w1, k), mask) >= 0;
}
#endif

// kept = w, on a branch of its own: records are mostly taken, and a
// conditional move would make the next record's compare wait for this one's
// (the loads of the kept window, the compare, the byte loads), where the
// predicted branch lets the compares of many records run side by side.
inline void keep_window(const uint8_t*& kept, const uint8_t* w) {
    __asm__ volatile("" : "+r"(w));
    kept = w;
}

// The last N layouts learnt with the same facts. A timeline mixes a few
// layouts of one kind (a topic null or not) among its usual records, and the
// walk may give one of them a new number when it learns its template again,
// so the one learnt least recently gives way to a new one. Other facts make
// the new layout the only one.
template <class Facts, uint32_t N>
struct RecentLayouts {
    uint32_t ids[N];
    Facts facts{};
    uint32_t next = 0;  // the place of the next one learnt

    RecentLayouts() { std::fill(ids, ids + N, kNoLayout); }
    void learn(uint32_t layout, const Facts& f) {
        if (f != facts) {
            std::fill(ids, ids + N, kNoLayout);
            facts = f;
        } else if (has(layout)) {
            return;
        }
        ids[next] = layout;
        next = (next + 1) % N;
    }
    bool has(uint32_t layout) const {
        for (uint32_t i = 0; i < N; ++i) {
            if (ids[i] == layout) return true;
        }
        return false;
    }
};

// The layouts whose windows a mode 2 question compares in place, and whether
// its kept record is a window (of the known layouts' facts). Only the AVX2
// walk numbers layouts, so only its visitors (Ids of the AVX2 path) learn
// them. The records of the layouts known are taken by by_layout, which keeps
// the kept record's window pointer up to date, not its identifier and run:
// the walk's other records are read as before (the generic path), which
// makes those two again from the window first (refresh) and tells what it
// took (note).
template <class Ids>
struct PairWindows {
    static constexpr bool kOn = std::is_same_v<Ids, FastIds<IdForm::fractional, true>>;
    RecentLayouts<WindowFacts, 2> windows;
    // Layouts of null anchors, which are below every kept window; their
    // facts: as WindowFacts::invocation_at.
    RecentLayouts<uint64_t, 4> nulls;
    bool kept_window = false;
    // The window layouts by_layout takes: those known while the kept record
    // is a window (and, for the boundary, the query has the windows' anchor
    // shape), else kNoLayout; worked out again at every note.
    uint32_t window1 = kNoLayout, window2 = kNoLayout;
    // Of the known windows' facts, those by_layout reads, each on its own
    // (a copy of the whole facts the compiler keeps in a vector register,
    // and takes its words out of it at every record).
    uint64_t win_at = 0, invocation_at = 0;
    uint64_t mask = 0;  // WindowFacts::mask

    // The kept record's identifier and run for the generic path, made from
    // its window (kept) when it has one.
    void refresh(const uint8_t* kept, FastId& id, U128& order) const {
        if (!kept_window) return;
        const WindowFacts& f = windows.facts;
        const uint64_t n = f.anchor_len();
        id.match = id.shape = f.shape;
        id.key = key_of(kept, n);
        order = order_key_of(ByteView(kept + n + kAnchorToRun, f.order_len));
    }

    // The generic path has read record r (size bytes at record, with the
    // walk's facts) and taken it as the kept one or not; kept points into
    // the kept record, and is made its window when it has one. The offset of
    // "invocationId" in a layout's facts is that of a record's whose length
    // is invocation_len (the query's), else 0. query_shape: the boundary's
    // query's match, whose shape the windows' anchors must have to be
    // ordered against it by their bytes; 0 where there is none.
    void note(const TimelineRecord& r, const uint8_t* record, uint64_t size, dm_read::IdFacts f, bool taken,
              uint64_t invocation_len, const uint8_t*& kept, uint64_t query_shape) {
        const uint64_t at =
            r.invocation_id.size == invocation_len ? static_cast<uint64_t>(r.invocation_id.data - record) : 0;
        // Layout 0: a record the careful reader read, which no template
        // vouched for.
        if (f.layout != 0 && r.message_id.data == nullptr) nulls.learn(f.layout, at);
        if (taken) {
            kept_window = false;
            if (f.layout != 0 && f.keyed_shape != 0) {
                const WindowFacts w{f.keyed_shape, r.order_key.size, static_cast<uint64_t>(r.message_id.data - record),
                                    at};
                if (w.win_at + kWindowLoad <= checked_bytes(size)) {
                    windows.learn(f.layout, w);
                    kept = r.message_id.data;
                    kept_window = true;
                }
            }
        }
        window1 = window2 = kNoLayout;
        if (!kept_window) return;
        win_at = windows.facts.win_at;
        invocation_at = windows.facts.invocation_at;
        mask = windows.facts.mask();
        if (query_shape == 0 || query_shape == windows.facts.shape) {
            window1 = windows.ids[0];
            window2 = windows.ids[1];
        }
    }
};

// ---------------------------------------------------------------------------
// Boundary.

// The record that starts at offset `at` of data, read again at the end of a
// walk that has read it already (so it reads the same way).
template <RecordShape Shape>
TimelineRecord record_at(ByteView data, uint64_t at) {
    TimelineCursor c{data.data + at, data.size - at};
    TimelineRecord r{};
    dm_read::read_record<Shape, dm_read::WordScan>(c, r);
    return r;
}

// The offset of the record whose "eventId" body starts at event: every
// record has it kEventIdOpen.len bytes after its '{'.
inline uint64_t record_of(ByteView data, const uint8_t* event) {
    return static_cast<uint64_t>(event - data.data) - dm_read::kEventIdOpen.len;
}

// The offset of the record that holds the byte at offset `at` of a timeline
// the walk has read whole: its '{' is the last one up to there that opens
// `{"eventId":"`, as no other can: a '{' in a string body is followed by the
// quote that ends it, and then by a comma or a brace, never by `eventId`.
// Found from that byte back, so that the walk need not note where the
// records it keeps start.
inline uint64_t record_holding(ByteView data, uint64_t at) {
    while (!(data[at] == '{' && data.size - at >= dm_read::kEventIdOpen.len &&
             dm_read::key_at<dm_read::kEventIdOpen>(data.data + at))) {
        --at;
    }
    return at;
}

// Modes 0, 1 and 2, the walk's part: a plain value, so that the walk can keep
// it in its own frame. A choice is kept as the offset of its record, read
// again when the walk is over, so that taking a record stores little.
template <class Ids, int Mode>
struct BoundaryById {
    using Id = typename Ids::Id;
    const uint8_t* data_end = nullptr;
    Id q{};
    // The record of the predecessor (mode 0) or of the best candidate (mode
    // 1), null before there is one: a pointer, which the quick path has at
    // hand, so that taking a record is one store.
    const uint8_t* chosen = nullptr;
    bool exact = false;  // mode 0: the first record equal to the query
    // The best candidate so far; before the first, the null identifier and
    // the smallest run, below every candidate, so that the first one is
    // taken without a test of its own.
    Id best_id{};
    typename Ids::Order best_order{};

    // Modes 0 and 1: the layouts whose identifiers have the query's shape,
    // and where their key words lie (see by_layout).
    const uint8_t* data = nullptr;
    KnownLayouts<LayoutKeys> known;
    // The known layouts by the number of their key's words, quick[0] for
    // two and quick[1] for three, so that the compare of a record's layout
    // tells that number too (the usual number, kUsualWords, is tested
    // first); in mode 1 only while the best candidate has the query's shape
    // too (so that the keys order a record against both), else kNoLayout.
    // In mode 0, once the exact match is taken, the known layouts are
    // settled instead: their records change nothing any more, and the
    // template has vouched for their identifiers, so they are taken at once
    // (the first layout tested before all others, the second after them).
    // Worked out again whenever the layouts known, the best one's shape or
    // the exact match change.
    uint32_t quick[2][2] = {{kNoLayout, kNoLayout}, {kNoLayout, kNoLayout}};
    uint32_t settled[2] = {kNoLayout, kNoLayout};

    void route_known() {
        quick[0][0] = quick[0][1] = quick[1][0] = quick[1][1] = kNoLayout;
        settled[0] = settled[1] = kNoLayout;
        if (known.first == kNoLayout || (Mode == 1 && best_id.match != q.match)) return;
        uint32_t* to = Mode == 0 && exact ? settled : quick[known.facts.w2_mask != 0 ? 1 : 0];
        to[0] = known.first;
        to[1] = known.second;
    }

    bool operator()(const TimelineRecord& r, uint64_t offset, uint64_t size, dm_read::IdFacts facts) {
        (void)size;
        if constexpr (Mode == 2) {
            // Candidates below the query, the greatest pair kept; the
            // policy takes the usual record by its key at once.
            // The best one is kept as the start of its "insertionOrder"
            // run, a pointer the policy has just read (see record_holding).
#ifdef QEL_X86_AVX2
            // A record of a layout known that the walk reads outside its
            // tight loop (the first after it left the loop).
            if constexpr (PairWindows<Ids>::kOn) {
                if (candidate_by_layout(facts.layout, data + offset) >= 0) return true;
            }
#endif
            // With windows, best_run is the best one's window when it has
            // one, and its identifier and run are made again from it here.
            if constexpr (PairWindows<Ids>::kOn) pairs.refresh(best_run, best_id, best_order);
            const int taken = Ids::take_candidate(r.message_id, facts, data_end, r.order_key, q, best_id, best_order);
            if (taken < 0) return false;
            if (taken > 0) best_run = r.order_key.data;
            if constexpr (PairWindows<Ids>::kOn) {
                pairs.note(r, data + offset, size, facts, taken > 0, ~uint64_t{0}, best_run, q.match);
            }
            return true;
        }
        // After the exact match only the identifier's validity counts, and a
        // template has vouched for it where it gives facts.
        if (Mode == 0 && exact && facts.int_len != 0) return true;
        Id id;
        if (!Ids::make(r.message_id, facts, data_end, id)) return false;
        if constexpr (Mode != 2 && std::is_same_v<Id, FastId>) {
            if (facts.keyed_shape != 0 && facts.keyed_shape == q.match) {
                known.learn(facts.layout,
                            LayoutKeys(static_cast<uint64_t>(r.message_id.data - data) - offset, r.message_id.size));
            }
            route_known();
        }
        if constexpr (Mode == 0) {
            // A lesser identifier first: the records before the one looked
            // for, and after an exact match none is ordered any more.
            if (exact) return true;
            if (!Ids::less(id, q)) {
                if (Ids::greater(id, q)) return true;
                exact = true;
                if constexpr (std::is_same_v<Id, FastId>) route_known();
            }
            chosen = data + offset;
        } else if constexpr (Mode == 1) {
            if (Ids::greater(id, q)) return true;  // not a candidate
            if (Ids::less(id, best_id)) return true;
            Ids::keep(best_id, id);
            chosen = data + offset;
            if constexpr (std::is_same_v<Id, FastId>) route_known();
        }
        return true;
    }

    // Modes 0 and 1: a record of a layout whose identifiers have the
    // query's shape (a template vouched for them), taken by its key's words
    // as operator() would take it.
    int by_layout(uint32_t layout, const uint8_t* record) {
        if constexpr (Mode == 2) {
#ifdef QEL_X86_AVX2
            return candidate_by_layout(layout, record);
#else
            return -1;
#endif
        } else if constexpr (!std::is_same_v<Id, FastId>) {
            return -1;
        } else {
            constexpr size_t kUsual = kUsualWords<Ids>, kOther = 5 - kUsual;
            const uint32_t(&usual)[2] = quick[kUsual - 2];
            const uint32_t(&other)[2] = quick[kOther - 2];
            if (Mode == 0 && layout == settled[0]) return 1;
            if (layout == usual[0] || layout == usual[1]) {
                return Mode == 0 ? known_record<kUsual>(record) : candidate<kUsual>(record);
            }
            if (layout == other[0] || layout == other[1]) {
                return Mode == 0 ? known_record<kOther>(record) : candidate<kOther>(record);
            }
            return Mode == 0 && layout == settled[1] ? 1 : -1;
        }
    }

    // Mode 0.
    template <size_t N>
    int known_record(const uint8_t* record) {
        // The first word alone orders most records against the query; the
        // others are loaded only where it does not.
        const uint64_t first = known.facts.first_word(record);
        if (first < q.key.w[0]) {
            chosen = record;
            return 1;
        }
        if (first > q.key.w[0]) return 1;
        const IdKey k = known.facts.template key_near<N>(record);
        if (!key_less<N>(k, q.key)) {
            if (key_less<N>(q.key, k)) return 1;
            exact = true;
            route_known();
        }
        chosen = record;
        return 1;
    }

    // Mode 1: a record of a quick layout, taken by its key's words as
    // operator() would take it.
    template <size_t N>
    int candidate(const uint8_t* record) {
        const IdKey k = known.facts.template key_near<N>(record);
        if (key_less_first<N>(q.key, k)) return 1;  // above the query
        if (key_less<N, true>(k, best_id.key)) return 1;
        keep_key<N>(best_id, k);
        chosen = record;
        return 1;
    }

    // Mode 2: the best candidate (a pointer into it, see record_holding),
    // the layouts whose windows are compared in place, and the query's
    // bytes in a block of their own, for the compare with windows of its
    // shape.
    const uint8_t* best_run = nullptr;
    PairWindows<Ids> pairs;
    alignas(32) uint8_t q_block[32] = {};
    uint64_t q_mask = 0;

#ifdef QEL_X86_AVX2
    // Mode 2: a record of a layout known (PairWindows), as operator() would
    // take it. A window's anchor is below the query's when the first byte
    // that differs is lower; then it is a candidate, kept unless its window
    // is below the best one's. A null anchor is a candidate below the best.
    QEL_TARGET_AVX2 int candidate_by_layout(uint32_t layout, const uint8_t* record) {
        if constexpr (!PairWindows<Ids>::kOn) {
            return -1;
        } else {
            if (layout == pairs.window1 || layout == pairs.window2) [[likely]] {
                const uint8_t* w = record + pairs.win_at;
                const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
                const uint64_t equal = static_cast<uint32_t>(_mm256_movemask_epi8(
                    _mm256_cmpeq_epi8(w0, _mm256_load_si256(reinterpret_cast<const __m256i*>(q_block)))));
                if (masked_order(w, q_block, equal, q_mask) >= 0) return 1;  // the query's anchor or above
                if (window_not_below(w, w0, best_run, pairs.mask)) keep_window(best_run, w);
                return 1;
            }
            if (pairs.kept_window && pairs.nulls.has(layout)) return 1;
            return -1;
        }
    }
#endif

    bool chosen_any() const { return Mode == 2 ? best_run != nullptr : chosen != nullptr; }
};

// Modes 0, 1 and 2: the record at or before a message identifier.
template <Path P, RecordShape Shape, IdForm Form, int Mode>
int32_t boundary_by_id(ByteView data, ByteView query, uint32_t* out) {
    using Ids = IdsFor<P, Form>;
    BoundaryById<Ids, Mode> b;
    b.data = data.data;
    b.data_end = data.data + data.size;
    if (query.size == 0 || !Ids::make(query, {}, query.data + query.size, b.q)) return 0;
    if constexpr (Mode == 2 && PairWindows<Ids>::kOn) {
        // A keyed query has at most 24 bytes.
        if (b.q.match != ~uint64_t{0}) {
            std::memcpy(b.q_block, query.data, query.size);
            b.q_mask = (uint64_t{1} << query.size) - 1;
        }
    }
    if (walk_for<P, Shape, kind_of(Form)>(data, b) != WalkResult::complete) return 0;
    if (!b.chosen_any()) return 1;
    const uint64_t at = Mode == 2 ? record_holding(data, static_cast<uint64_t>(b.best_run - data.data))
                                  : static_cast<uint64_t>(b.chosen - data.data);
    const TimelineRecord r = record_at<Shape>(data, at);
    store_span(out, 0, span_in(data, r.topic_id));
    store_span(out, 8, span_in(data, b.exact ? r.event_id : r.message_id));
    return b.exact ? 3 : 2;
}

// Modes 3 and 4, the walk's part: a plain value, which the walk copies into
// its own frame, so that the query's words and the match are read there and
// not through a chain of references.
struct TopicMatch {
    HeldText query;
    bool found = false;
    TextSpan match;

    explicit TopicMatch(ByteView q) : query(q) {}
    bool operator()(const TimelineRecord& r, uint64_t offset, uint64_t size, dm_read::IdFacts) {
        if (!found && r.topic_id.data != nullptr && query.same(r.topic_id)) {
            found = true;
            match = {static_cast<uint32_t>(offset), static_cast<uint32_t>(size)};
        }
        return true;
    }
};

// Modes 3 and 4: the first record of a topic.
template <Path P, RecordShape Shape>
int32_t boundary_by_topic(ByteView data, ByteView query, uint32_t* out) {
    TopicMatch m(query);
    if (walk_for<P, Shape, dm_read::IdKind::any>(data, m) != WalkResult::complete) return 0;
    if (!m.found) return 1;
    store_span(out, 0, m.match);
    return 4;
}

// ---------------------------------------------------------------------------
// Metadata.

// Result 1: the timeline is [].
int32_t metadata_of_empty(ByteView data, uint32_t* out) {
    store_slot(out, 0, static_cast<uint32_t>(data.size - 1));
    store_span(out, 20, TextSpan{});
    return 1;
}

void store_metadata(uint32_t* out, uint32_t insertion, TextSpan message, TextSpan topic, TextSpan order) {
    store_slot(out, 0, insertion);
    store_span(out, 4, message);
    store_span(out, 12, topic);
    store_span(out, 20, order);
}

// The last record: the one that holds its own '}'.
inline uint64_t last_record_at(ByteView data) { return record_holding(data, data.size - 2); }

// Modes 0 and 1, the walk's part: a plain value, so that the walk can keep it
// in its own frame. The latest record is kept as its identifier, and without
// a query record as where it starts; with one, whose order makes every record
// the latest, it is the last one, found when the walk is over
// (last_record_at). With or without a query record are two forms, so that
// the walk without one does not even find the fields only the query needs.
//
// The layout of the latest record, when a template vouched for its
// identifier, is known: a later record of it has an identifier of the same
// shape at the same place, a "receivedAt" of the same length (below 16
// digits, or the latest would have failed) and an "eventId" of the same
// length, so it needs only its key's words and their compares (by_layout).
template <class Ids, bool WithQuery>
struct MessageMetadata {
    using Id = typename Ids::Id;
    static constexpr bool kKeyed = std::is_same_v<Id, FastId>;
    ByteView data;
    const uint8_t* data_end = nullptr;
    HeldText q_event;
    // The eight bytes from the start of the query record's "eventId" body:
    // the body and, below eight bytes, the `","messageId"` after it, which
    // a record of a layout that fits a template has there too.
    uint64_t q_event_head = 0;
    ByteView q_topic;
    Id q_id{};
    uint64_t insertion = 0;
    bool insertion_set = false;
    bool duplicate = false;
    // The latest record (where it starts: without a query record only);
    // before the first, the null identifier, below every record's, so that
    // the first is taken without a test of its own.
    Id latest_id{};
    const uint8_t* latest = nullptr;

    // What a known layout tells: its identifiers' shape and key words;
    // where its "eventId" lies after the '{' when it has the query record's
    // length, else 0; whether its identifiers have the query's shape, so
    // that the keys order the two.
    struct LayoutFacts {
        uint64_t shape = 0;
        LayoutKeys keys;
        uint64_t event_at = 0;
        bool query_words = false;
        bool operator==(const LayoutFacts&) const = default;
    };
    KnownLayouts<LayoutFacts> known;

    // The known layouts whose records take the quick path, by the compare of
    // the layout a record has: with a query record, as below[d][w] until
    // the insertion offset is set (quick_below: the key's compares with the
    // latest record's and the query's) and as above[d][w] from then on
    // (quick_above: the compare with the latest record's alone); without
    // one, as quick[w]. d is 1 where the layout's "eventId" has the query
    // record's length (its records are then compared with the query
    // record's too: a host's event identifiers mostly have one length), 0
    // where it has another; w is 0 for keys of two words, 1 for three. The
    // layouts of the usual number of words (kUsualWords) with d 0 are
    // tested first; [.][w][0] is the first layout known, [.][w][1] the
    // second. So one compare at a record stands for the tests of the
    // layout, of the number of words, of the insertion offset, and, with a
    // query record, of the length of its "eventId"; the known layouts'
    // records whose keys do not order them against the query while no
    // insertion offset is set take known_record. Worked out again whenever
    // what it depends on changes (the layouts known, the insertion offset).
    using Route = uint32_t[2][2];
    Route below[2] = {{{kNoLayout, kNoLayout}, {kNoLayout, kNoLayout}}, {{kNoLayout, kNoLayout}, {kNoLayout, kNoLayout}}};
    Route above[2] = {{{kNoLayout, kNoLayout}, {kNoLayout, kNoLayout}}, {{kNoLayout, kNoLayout}, {kNoLayout, kNoLayout}}};
    Route quick = {{kNoLayout, kNoLayout}, {kNoLayout, kNoLayout}};

    void route_known() {
        // Stored one by one, as the walk keeps the visitor's fields in
        // registers where it can, which a pointer to them would prevent.
        for (size_t w = 0; w < 2; ++w) {
            for (size_t i = 0; i < 2; ++i) {
                quick[w][i] = kNoLayout;
                for (size_t d = 0; d < 2; ++d) below[d][w][i] = above[d][w][i] = kNoLayout;
            }
        }
        const LayoutFacts& f = known.facts;
        if (known.first == kNoLayout || (WithQuery && !insertion_set && !f.query_words)) return;
        const size_t w = f.keys.w2_mask != 0 ? 1 : 0;
        const size_t d = f.event_at != 0 ? 1 : 0;
        for (size_t i = 0; i < 2; ++i) {
            const uint32_t layout = i == 0 ? known.first : known.second;
            if (!WithQuery) {
                quick[w][i] = layout;
            } else if (insertion_set) {
                above[d][w][i] = layout;
            } else {
                below[d][w][i] = layout;
            }
        }
    }

    bool operator()(const TimelineRecord& r, uint64_t offset, uint64_t, dm_read::IdFacts facts) {
        if (WithQuery && r.order_key.size >= 16) return false;
        Id id;
        if (!Ids::make(r.message_id, facts, data_end, id)) return false;
        if constexpr (WithQuery) {
            if (Ids::less(id, latest_id)) return false;
            // The order is enforced, so once a record above the query has
            // been seen every later one is above it too.
            if (!insertion_set && !Ids::less(id, q_id)) {
                if (Ids::greater(id, q_id)) {
                    insertion = offset;
                    insertion_set = true;
                    if constexpr (kKeyed) route_known();
                } else if (!topic_agrees(data, q_topic, offset)) {
                    return false;  // the query's identifier, another topic
                }
            }
            if (q_event.same(r.event_id)) duplicate = true;
        } else if (Ids::less(id, latest_id)) {
            return true;
        }
        Ids::keep(latest_id, id);
        if constexpr (!WithQuery) latest = data.data + offset;
        if constexpr (kKeyed) learn_layout(r, offset, facts);
        return true;
    }

    // A record of a known layout, as operator() would take it. Identifiers
    // of up to 16 bytes compare as their first two words (the third is 0).
    int by_layout(uint32_t layout, const uint8_t* record) {
        if constexpr (!kKeyed) {
            return -1;
        } else {
            constexpr size_t kUsual = kUsualWords<Ids>, kOther = 5 - kUsual;
            if (const int taken = quick_by_words<kUsual, false>(layout, record); taken >= 0) [[likely]] return taken;
            // Records of layouts that are not known (identifiers of another
            // shape than the latest one's) are many where they come: they
            // leave at once.
            if (known.first == kNoLayout) return -1;
            if constexpr (WithQuery) {
                if (const int taken = quick_by_words<kUsual, true>(layout, record); taken >= 0) return taken;
                if (const int taken = quick_by_words<kOther, true>(layout, record); taken >= 0) return taken;
            }
            if (const int taken = quick_by_words<kOther, false>(layout, record); taken >= 0) return taken;
            if (layout != known.first && layout != known.second) return -1;
            return known.facts.keys.w2_mask == 0 ? known_record<2>(record) : known_record<3>(record);
        }
    }

    // The quick path of the layouts routed with keys of N words; -1 for any
    // other layout. Each stage's first layout before its second, as most
    // records are of the first.
    template <size_t N, bool Event>
    int quick_by_words(uint32_t layout, const uint8_t* record) {
        constexpr size_t w = N - 2;
        if constexpr (WithQuery) {
            const Route& a = above[Event ? 1 : 0];
            const Route& b = below[Event ? 1 : 0];
            if (layout == a[w][0]) [[likely]] return quick_above<N, Event>(record);
            if (layout == b[w][0]) return quick_below<N, Event>(record);
            if (layout == a[w][1]) return quick_above<N, Event>(record);
            if (layout == b[w][1]) return quick_below<N, Event>(record);
        } else if constexpr (!Event) {
            if (layout == quick[w][0] || layout == quick[w][1]) [[likely]] return quick_record<N>(record);
        }
        return -1;
    }

    // A record of a quick layout without a query record: the latest when
    // it is not below the latest so far.
    template <size_t N>
    int quick_record(const uint8_t* record) {
        const IdKey k = known.facts.keys.template key_near<N>(record);
        if (key_less<N>(k, latest_id.key)) return 1;
        keep_key<N>(latest_id, k);
        latest = record;
        return 1;
    }

    // A record of a quick layout with a query record, once the insertion
    // offset is set: every record in order from there is above the query,
    // as the one that set it was, so the order is all there is to test.
    // With Event the layout's "eventId" has the query record's length and
    // is compared with it.
    template <size_t N, bool Event>
    int quick_above(const uint8_t* record) {
        const IdKey k = known.facts.keys.template key_near<N>(record);
        if (key_less<N, true>(k, latest_id.key)) return 0;
        keep_key<N>(latest_id, k);
        if constexpr (Event) same_event(record);
        return 1;
    }

    // The same before the insertion offset is set: in order, and below the
    // query unless at_query says otherwise.
    template <size_t N, bool Event>
    int quick_below(const uint8_t* record) {
        const IdKey k = known.facts.keys.template key_near<N>(record);
        if (key_less<N, true>(k, latest_id.key)) return 0;
        if (!key_less_first<N, true>(k, q_id.key)) return at_query(record);
        keep_key<N>(latest_id, k);
        if constexpr (Event) same_event(record);
        return 1;
    }

    // A record of a known layout whose "eventId" has the query record's
    // length: the duplicate flag set when it has its bytes too. That is
    // seldom, so the eight bytes from the body's start decide first: they
    // differ only where the bodies do, as below eight bytes both go on with
    // the same key.
    void same_event(const uint8_t* record) {
        const uint8_t* event = record + known.facts.event_at;
        if (load8(event) != q_event_head) [[likely]] return;
        if (q_event.same(ByteView(event, q_event.text.size))) duplicate = true;
    }

    template <size_t N>
    int known_record(const uint8_t* record) {
        const LayoutFacts& f = known.facts;
        const IdKey k = f.keys.key(record);
        if constexpr (WithQuery) {
            if (key_less<N, true>(k, latest_id.key)) return 0;
            // Below the query: the records before the insertion offset.
            if (!insertion_set && !(f.query_words && key_less<N, true>(k, q_id.key))) return at_query(record);
            if (f.event_at != 0 && q_event.same(ByteView(record + f.event_at, q_event.text.size))) duplicate = true;
        } else if (key_less<N>(k, latest_id.key)) {
            return 1;
        }
        keep_key<N>(latest_id, k);
        if constexpr (!WithQuery) latest = record;
        return 1;
    }

    // A record of a known layout that is not below the query, while the
    // insertion offset is not set: out of line, as there are few.
    __attribute__((noinline)) int at_query(const uint8_t* record) {
        const LayoutFacts& f = known.facts;
        const uint64_t offset = static_cast<uint64_t>(record - data.data);
        const FastId id{f.shape, f.keys.key(record), f.shape};
        if (!Ids::less(id, q_id)) {
            if (Ids::greater(id, q_id)) {
                insertion = offset;
                insertion_set = true;
                route_known();
            } else if (!topic_agrees(data, q_topic, offset)) {
                return 0;  // the query's identifier, another topic
            }
        }
        if (f.event_at != 0 && q_event.same(ByteView(record + f.event_at, q_event.text.size))) duplicate = true;
        keep_key<3>(latest_id, id.key);
        return 1;
    }

    // The record at offset has just become the latest: its layout is known
    // from now on when a template vouched for its identifier.
    void learn_layout(const TimelineRecord& r, uint64_t offset, dm_read::IdFacts facts) {
        if (facts.keyed_shape == 0) {
            known.forget();
            route_known();
            return;
        }
        const uint8_t* record = data.data + offset;
        LayoutFacts f;
        f.shape = facts.keyed_shape;
        f.keys = LayoutKeys(static_cast<uint64_t>(r.message_id.data - record), r.message_id.size);
        if (WithQuery && r.event_id.size == q_event.text.size) f.event_at = static_cast<uint64_t>(r.event_id.data - record);
        f.query_words = q_id.match == facts.keyed_shape;
        known.learn(facts.layout, f);
        route_known();
    }

    // Whether the record at offset, whose identifier is the query's, has the
    // query record's topic. Records of the query's identifier are usually
    // few, so the walk does not find the topics of the others: this one is
    // read again.
    __attribute__((noinline)) static bool topic_agrees(ByteView data, ByteView q_topic, uint64_t offset) {
        return same_optional_text(record_at<RecordShape::message>(data, offset).topic_id, q_topic);
    }
};

// Modes 0 and 1: message records, with or without a query record.
template <Path P, IdForm Form, bool WithQuery>
int32_t metadata_of_messages_with(ByteView data, ByteView query, uint32_t* out) {
    using Ids = IdsFor<P, Form>;
    MessageMetadata<Ids, WithQuery> m;
    m.data = data;
    m.data_end = data.data + data.size;
    if constexpr (WithQuery) {
        TimelineRecord q{};
        TimelineCursor c{query.data, query.size};
        if (!dm_read::read_record<RecordShape::message, dm_read::WordScan>(c, q) || c.left != 0) return 0;
        if (!Ids::make(q.message_id, {}, query.data + query.size, m.q_id)) return 0;
        m.q_event = HeldText(q.event_id);
        m.q_event_head = load8(q.event_id.data);  // the record goes on for 15 bytes at least
        m.q_topic = q.topic_id;
    }
    if (is_empty_timeline(data)) return metadata_of_empty(data, out);
    m.insertion = data.size - 1;  // the closing bracket
    if (walk_for<P, RecordShape::message, kind_of(Form)>(data, m) != WalkResult::complete) return 0;
    const uint64_t latest_at = WithQuery ? last_record_at(data) : static_cast<uint64_t>(m.latest - data.data);
    const TimelineRecord latest = record_at<RecordShape::message>(data, latest_at);
    store_metadata(out, m.duplicate ? 0 : static_cast<uint32_t>(m.insertion), span_in(data, latest.message_id),
                   span_in(data, latest.topic_id), TextSpan{});
    return 2;
}

template <Path P, IdForm Form>
int32_t metadata_of_messages(ByteView data, ByteView query, uint32_t* out) {
    return query.size != 0 ? metadata_of_messages_with<P, Form, true>(data, query, out)
                           : metadata_of_messages_with<P, Form, false>(data, query, out);
}

// Mode 2, the walk's part: a plain value, so that the walk can keep it in its
// own frame. Records are kept as pointers the walk has made anyway (an
// offset would be worked out at every record): the found one as the start of
// its "eventId" body, the latest one as the start of its "insertionOrder"
// run, which the identifier's policy has just read (see record_holding).
// Looking for an invocation or not are two forms, so that the walk without a
// query does not even find the invocation identifiers. Once the
// invocation is found, later records are read for their grammar only: with
// Stop the visitor stops the walk at the found record, and the caller reads
// the rest with a walk that does nothing else (metadata_of_invocations_with);
// without it (the plain form) it lets the walk go on and looks at nothing
// more.
template <class Ids, bool WithQuery, bool Stop>
struct InvocationMetadata {
    using Id = typename Ids::Id;
    const uint8_t* data = nullptr;
    const uint8_t* data_end = nullptr;
    HeldText query;
    // The found record (see record_of) and the latest one (record_holding).
    const uint8_t* found = nullptr;
    // The latest record; before the first, the null identifier and the
    // smallest run, below every record, so that the first is taken without a
    // test of its own. With windows, latest is the latest record's window
    // when it has one, and its identifier and run are made again from it
    // when needed.
    Id latest_id{};
    typename Ids::Order latest_order{};
    const uint8_t* latest = nullptr;
    PairWindows<Ids> pairs;

    bool operator()(const TimelineRecord& r, uint64_t offset, uint64_t size, dm_read::IdFacts facts) {
#ifdef QEL_X86_AVX2
        // A record of a layout known that the walk reads outside its tight
        // loop (the first after it left the loop).
        if constexpr (PairWindows<Ids>::kOn) {
            if (const int known = by_layout(facts.layout, data + offset); known >= 0) return known != 0;
        }
#endif
        if constexpr (WithQuery) {
            if (!Stop && found != nullptr) return true;  // only the grammar matters from here on
            if (query.same_seldom(r.invocation_id)) {
                found = r.event_id.data;
                return !Stop;
            }
        }
        if constexpr (PairWindows<Ids>::kOn) pairs.refresh(latest, latest_id, latest_order);
        const int taken = Ids::take_unless_below(r.message_id, facts, data_end, r.order_key, latest_id, latest_order);
        if (taken < 0) return false;
        if (taken > 0) latest = r.order_key.data;
        if constexpr (PairWindows<Ids>::kOn) {
            pairs.note(r, data + offset, size, facts, taken > 0, WithQuery ? query.text.size : ~uint64_t{0}, latest, 0);
        }
        return true;
    }

#ifdef QEL_X86_AVX2
    // A record of a layout known (PairWindows), as operator() would take it:
    // the query's invocation looked for where the layout's have its length,
    // then the window compared with the latest one; a null anchor is below
    // it.
    QEL_TARGET_AVX2 int by_layout(uint32_t layout, const uint8_t* record) {
        if constexpr (!PairWindows<Ids>::kOn || !Stop) {
            return -1;
        } else {
            if (layout == pairs.window1 || layout == pairs.window2) [[likely]] {
                if (WithQuery && pairs.invocation_at != 0 && is_query(record, pairs.invocation_at)) return 0;
                const uint8_t* w = record + pairs.win_at;
                const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
                if (window_not_below(w, w0, latest, pairs.mask)) keep_window(latest, w);
                return 1;
            }
            if (!pairs.kept_window) return -1;
            if (pairs.nulls.has(layout)) {
                const uint64_t at = pairs.nulls.facts;
                if (WithQuery && at != 0 && is_query(record, at)) return 0;
                return 1;
            }
            return -1;
        }
    }

    // Whether the record's "invocationId", of the query's length at
    // offset at, is the query's: then it is the found one.
    bool is_query(const uint8_t* record, uint64_t at) {
        if (!query.same_seldom(ByteView(record + at, query.text.size))) [[likely]] return false;
        found = record + dm_read::kEventIdOpen.len;
        return true;
    }
#endif
};

// The records after the one at offset `at` (which a walk has read), read for
// their grammar only: whether the timeline runs on from there to its closing
// bracket.
struct GrammarOnly {
    bool operator()(const TimelineRecord&, uint64_t, uint64_t, dm_read::IdFacts) const { return true; }
};
template <Path P, RecordShape Shape>
bool rest_is_well_formed(ByteView data, uint64_t at) {
    TimelineCursor c{data.data + at, data.size - at};
    TimelineRecord r{};
    dm_read::read_record<Shape, dm_read::WordScan>(c, r);
    if (c.left == 1 && c.at[0] == ']') return true;
    if (c.left == 0 || c.at[0] != ',') return false;
    GrammarOnly nothing;
    return walk_for<P, Shape, dm_read::IdKind::any>(data, nothing, static_cast<uint64_t>(c.at + 1 - data.data)) ==
           WalkResult::complete;
}

// Mode 2: invocation records, optionally looking for an invocation identifier.
template <Path P, bool WithQuery>
int32_t metadata_of_invocations_with(ByteView data, ByteView query, uint32_t* out) {
    using Ids = IdsFor<P, IdForm::fractional>;
    constexpr bool kStop = P != Path::plain;
    if (is_empty_timeline(data)) return metadata_of_empty(data, out);
    InvocationMetadata<Ids, WithQuery, kStop> m;
    m.data = data.data;
    m.data_end = data.data + data.size;
    m.query = HeldText(query);
    const WalkResult w = walk_for<P, RecordShape::invocation, dm_read::IdKind::fractional>(data, m);
    if (kStop && w == WalkResult::stopped && m.found != nullptr) {
        if (!rest_is_well_formed<P, RecordShape::invocation>(data, record_of(data, m.found))) return 0;
    } else if (w != WalkResult::complete) {
        return 0;
    }
    if (m.found != nullptr) {
        const TimelineRecord f = record_at<RecordShape::invocation>(data, record_of(data, m.found));
        store_span(out, 4, span_in(data, f.event_id));
        store_span(out, 12, span_in(data, f.topic_id));
        return 3;
    }
    const ByteView last_order = record_at<RecordShape::invocation>(data, last_record_at(data)).order_key;
    const TimelineRecord latest =
        record_at<RecordShape::invocation>(data, record_holding(data, static_cast<uint64_t>(m.latest - data.data)));
    if (WithQuery && compare_digit_runs(latest.order_key, last_order) > 0) return 0;
    store_metadata(out, static_cast<uint32_t>(data.size - 1), span_in(data, latest.message_id),
                   span_in(data, latest.topic_id), span_in(data, last_order));
    return 2;
}

template <Path P>
int32_t metadata_of_invocations(ByteView data, ByteView query, uint32_t* out) {
    return query.size != 0 ? metadata_of_invocations_with<P, true>(data, query, out)
                           : metadata_of_invocations_with<P, false>(data, query, out);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reader.

namespace forms {

bool read_record_words(TimelineCursor& cursor, RecordShape shape, TimelineRecord& record) {
    return shape == RecordShape::message
               ? dm_read::read_record<RecordShape::message, dm_read::WordScan>(cursor, record)
               : dm_read::read_record<RecordShape::invocation, dm_read::WordScan>(cursor, record);
}
uint64_t body_run_words(const uint8_t* p, uint64_t n) { return dm_read::WordScan::body_run(p, n); }
uint64_t digit_run_words(const uint8_t* p, uint64_t n) { return dm_read::WordScan::digit_run(p, n); }

#ifdef QEL_X86_AVX2
QEL_TARGET_AVX2 __attribute__((flatten)) bool read_record_avx2(TimelineCursor& cursor, RecordShape shape,
                                                              TimelineRecord& record) {
    return shape == RecordShape::message
               ? dm_read::read_record<RecordShape::message, dm_read::Avx2Scan>(cursor, record)
               : dm_read::read_record<RecordShape::invocation, dm_read::Avx2Scan>(cursor, record);
}
QEL_TARGET_AVX2 uint64_t body_run_avx2(const uint8_t* p, uint64_t n) { return dm_read::Avx2Scan::body_run(p, n); }

// One 32-byte mask of digits and one of '0' bytes hold the whole identifier.
QEL_TARGET_AVX2 std::optional<DecimalId> parse_decimal_id_avx2(ByteView text, IdForm form) {
    const uint64_t n = text.size;
    if (n == 0 || n >= 32) return parse_decimal_id(text, form);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data));
    const uint64_t within = (uint64_t{1} << n) - 1;
    const uint64_t other = ~static_cast<uint64_t>(static_cast<uint32_t>(
                               _mm256_movemask_epi8(dm_read::Avx2Scan::in_range(v, '0', '9')))) &
                           within;
    const uint64_t zeros =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('0')))) & within;
    DecimalId id;
    uint64_t int_len = n;
    if (form == IdForm::integer) {
        if (other != 0) return std::nullopt;
    } else {
        // Exactly one byte that is not a digit, a dot with digits on both sides.
        if (other == 0 || (other & (other - 1)) != 0) return std::nullopt;
        int_len = static_cast<uint64_t>(std::countr_zero(other));
        if (int_len == 0 || int_len + 1 == n || text.data[int_len] != '.') return std::nullopt;
        // One past the last byte that is not '0': the dot at least.
        const uint64_t end = 64 - static_cast<uint64_t>(std::countl_zero(~zeros & within));
        id.frac_digits = ByteView(text.data + int_len + 1, end - int_len - 1);
    }
    uint64_t lead = static_cast<uint64_t>(std::countr_one(zeros));
    if (lead > int_len) lead = int_len;
    id.int_digits = ByteView(text.data + lead, int_len - lead);
    return id;
}
QEL_TARGET_AVX2 uint64_t digit_run_avx2(const uint8_t* p, uint64_t n) { return dm_read::Avx2Scan::digit_run(p, n); }
#endif

}  // namespace forms

TimelineRecord read_timeline_record(TimelineCursor& cursor, RecordShape shape) {
    TimelineRecord r{};
    bool ok;
#ifdef QEL_X86_AVX2
    if (cpu_has_avx2()) {
        ok = forms::read_record_avx2(cursor, shape, r);
    } else
#endif
    {
        ok = forms::read_record_words(cursor, shape, r);
    }
    if (!ok) r = TimelineRecord{};
    return r;
}

bool read_plain_string_or_null(TimelineCursor& cursor, ByteView& value) {
    return dm_read::read_string_or_null<dm_read::WordScan>(cursor, value);
}

bool read_plain_integer(TimelineCursor& cursor, ByteView& digits) {
    return dm_read::read_integer<dm_read::WordScan, dm_read::kNoDigitLimit>(cursor, digits);
}

// ---------------------------------------------------------------------------
// Identifiers.

std::optional<DecimalId> parse_decimal_id(ByteView text, IdForm form) {
    const uint8_t* t = text.data;
    const uint64_t n = text.size;
    const uint64_t int_len = dm_read::WordScan::digit_run(t, n);
    if (int_len == 0 || int_len > 128) return std::nullopt;
    DecimalId id;
    if (form == IdForm::integer) {
        if (int_len != n) return std::nullopt;
    } else {
        if (int_len == n || t[int_len] != '.') return std::nullopt;
        const uint64_t from = int_len + 1;  // the fraction
        if (from == n) return std::nullopt;
        uint64_t end = n;
        if (n >= 8 && n - from <= 8) {
            // One word ending with the text holds the whole fraction; the
            // bytes in front of it (the dot at least) stop the zero count.
            const uint64_t w = load8(t + n - 8);
            const uint64_t before = from - (n - 8);
            if ((json::syntax::non_digit_bytes(w) >> (8 * before)) != 0) return std::nullopt;
            const uint64_t significant = non_zero_digits_exact(w);
            end -= significant == 0 ? 8 : static_cast<uint64_t>(std::countl_zero(significant)) >> 3;
        } else {
            if (dm_read::WordScan::digit_run(t + from, n - from) != n - from) return std::nullopt;
            while (end > from && t[end - 1] == '0') --end;
        }
        id.frac_digits = ByteView(t + from, end - from);
    }
    uint64_t zeros = 0;
    while (zeros < int_len && t[zeros] == '0') ++zeros;
    id.int_digits = ByteView(t + zeros, int_len - zeros);
    return id;
}

std::strong_ordering compare_decimal_ids(const DecimalId& a, const DecimalId& b) {
    if (a.is_null() || b.is_null()) return !a.is_null() <=> !b.is_null();
    if (a.int_digits.size != b.int_digits.size) return a.int_digits.size <=> b.int_digits.size;
    const int ci = compare_bytes(a.int_digits.data, b.int_digits.data, a.int_digits.size);
    if (ci != 0) return ci <=> 0;
    const uint64_t n = a.frac_digits.size < b.frac_digits.size ? a.frac_digits.size : b.frac_digits.size;
    const int cf = compare_bytes(a.frac_digits.data, b.frac_digits.data, n);
    if (cf != 0) return cf <=> 0;
    return a.frac_digits.size <=> b.frac_digits.size;
}

std::strong_ordering compare_digit_runs(ByteView a, ByteView b) {
    if (a.size != b.size) return a.size <=> b.size;
    return compare_bytes(a.data, b.data, a.size) <=> 0;
}

// ---------------------------------------------------------------------------
// The two questions.

namespace {

template <Path P>
int32_t boundary_with(ByteView data, ByteView query, int32_t mode, uint32_t* out) {
    if (is_empty_timeline(data)) return 1;
    switch (mode) {
        case 0: return boundary_by_id<P, RecordShape::message, IdForm::integer, 0>(data, query, out);
        case 1: return boundary_by_id<P, RecordShape::message, IdForm::fractional, 1>(data, query, out);
        case 2: return boundary_by_id<P, RecordShape::invocation, IdForm::fractional, 2>(data, query, out);
        case 3: return boundary_by_topic<P, RecordShape::message>(data, query, out);
        case 4: return boundary_by_topic<P, RecordShape::invocation>(data, query, out);
        default: return 0;
    }
}

template <Path P>
int32_t metadata_with(ByteView data, ByteView query, uint32_t mode, uint32_t* out) {
    switch (mode) {
        case 0: return metadata_of_messages<P, IdForm::integer>(data, query, out);
        case 1: return metadata_of_messages<P, IdForm::fractional>(data, query, out);
        case 2: return metadata_of_invocations<P>(data, query, out);
        default: return 0;
    }
}

}  // namespace

namespace forms {
int32_t dm_boundary_plain(ByteView data, ByteView query, int32_t mode, uint32_t* out) {
    return boundary_with<Path::plain>(data, query, mode, out);
}
int32_t dm_metadata_plain(ByteView data, ByteView query, uint32_t mode, uint32_t* out) {
    return metadata_with<Path::plain>(data, query, mode, out);
}
int32_t dm_boundary_words(ByteView data, ByteView query, int32_t mode, uint32_t* out) {
    return boundary_with<Path::words>(data, query, mode, out);
}
int32_t dm_metadata_words(ByteView data, ByteView query, uint32_t mode, uint32_t* out) {
    return metadata_with<Path::words>(data, query, mode, out);
}
}  // namespace forms

int32_t dm_boundary(ByteView data, ByteView query, int32_t mode, uint32_t* out) {
#ifdef QEL_X86_AVX2
    if (cpu_has_avx2()) return boundary_with<Path::avx2>(data, query, mode, out);
#endif
    return boundary_with<Path::words>(data, query, mode, out);
}

int32_t dm_metadata(ByteView data, ByteView query, uint32_t mode, uint32_t* out) {
#ifdef QEL_X86_AVX2
    if (cpu_has_avx2()) return metadata_with<Path::avx2>(data, query, mode, out);
#endif
    return metadata_with<Path::words>(data, query, mode, out);
}

}  // namespace qel

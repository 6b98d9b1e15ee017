#include "completion_index.h"

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "json_syntax.h"
#include "json_writer.h"

#ifdef QEL_X86_AVX2
#include <immintrin.h>

#include "string_blocks_avx2.h"
#endif

namespace qel {
namespace {

bool equals(ByteView text, std::string_view word) {
    return text.size == word.size() && std::memcmp(text.data, word.data(), word.size()) == 0;
}

// Keys ordered as unsigned bytes (std::string compares through
// char_traits<char>, which orders as unsigned char), shorter prefix first.
using KeySet = std::set<std::string, std::less<>>;

void add_key(KeySet& set, const JsonOut& key) {
    const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
    if (set.find(text) == set.end()) set.emplace(text);
}

// A decimal number as a JSON string: its digits need no escape.
void json_quoted_int(JsonOut& out, int64_t value) {
    out.push_back('"');
    json_int(out, value);
    out.push_back('"');
}

// owner, id, generation: the first three elements of both keys.
void key_start(JsonOut& key, const DaemonCompletion& d) {
    key.clear();
    json_begin_array(key);
    json_string(key, d.owner);
    json_next_element(key);
    json_string(key, d.id);
    json_next_element(key);
    if (d.generation) {
        json_string(key, *d.generation);
    } else {
        json_null(key);
    }
    json_next_element(key);
}

void write_set(JsonOut& out, const KeySet& set) {
    json_begin_array(out);
    bool first = true;
    for (const std::string& key : set) {
        if (!first) json_next_element(out);
        first = false;
        json_string(out, ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
    }
    json_end_array(out);
}


}  // namespace

bool line_utf8(ByteView line) {
#ifdef QEL_X86_AVX2
    if (cpu_has_avx2()) return forms::line_utf8_avx2(line.data, line.size);
#endif
    return validate_utf8(line);
}

#ifdef QEL_X86_AVX2
QEL_TARGET_AVX2 bool forms::line_utf8_avx2(const uint8_t* p, uint64_t n) {
    return avx2::validate_utf8<avx2::Utf8Mix::dense>(p, n);
}
#endif

bool forms::read_entry_kind_general(ByteView log, uint64_t start, EntryKind& kind, uint64_t& line_end, bool& high) {
    static constexpr std::string_view kKeys[] = {"type", "customType"};
    json::Reader r(log, start, json::Spaces::line, true);
    kind.customType.reset();
    bool ok;
    switch (r.peek()) {
        case '{':
            ok = r.read_record(kKeys, json::all_fields(1), [&](size_t field) {
                return field == 0 ? r.read_text(kind.type) : r.read_optional_text(kind.customType);
            });
            break;
        case '[':
            ok = r.consume('[') && r.read_text(kind.type) && r.consume(',') &&
                 r.read_optional_text(kind.customType) && r.consume(']');
            break;
        default:
            return false;
    }
    if (!ok) return false;
    const int next = r.peek();  // after tabs, carriage returns and spaces
    if (next != -1 && next != '\n') return false;
    line_end = r.pos();
    high = r.passed_high_bytes();
    return true;
}

#ifdef QEL_X86_AVX2
namespace {

// Quote and stop bits (a backslash, a control byte or a byte of 0x80 or
// more) of the 128 bytes of a line from `base`, one bit per byte, in two
// words each. Most headers lie in them whole: `{"type":"message","id":...,
// "timestamp":...,` up to the value that holds the line's text. Near the end
// of the log the bytes are copied into a zeroed block: a zero is a stop,
// never a quote. `bytes` points at the 128 bytes the masks were made of
// (the log's or the block's), so that a byte of them may be read without a
// test of the log's end.
struct HeadMasks {
    uint64_t base = 0;
    uint64_t quote[2] = {};
    uint64_t stop[2] = {};
    const uint8_t* bytes = nullptr;
    uint8_t* block = nullptr;  // 128 bytes
};

// The byte constants of head_masks, read from memory (see qel::avx2::opaque):
// built from immediates they would be a good part of a refresh, which runs a
// few times a line.
enum HeadSplat { kHeadQuote, kHeadBackslash, kHeadSpace, kHeadSplats };
inline constexpr uint8_t kHeadValues[kHeadSplats] = {'"', '\\', 0x20};
inline constexpr qel::avx2::SplatRows<kHeadSplats> kHeadBytes = qel::avx2::splat_rows(kHeadValues);

// The stops of v: a backslash, or below 0x20 as a signed byte (the control
// bytes and those of 0x80 or more).
QEL_TARGET_AVX2 inline __m256i stop_bytes(__m256i v, __m256i slash, __m256i space) {
    return _mm256_or_si256(_mm256_cmpeq_epi8(v, slash), _mm256_cmpgt_epi8(space, v));
}

QEL_TARGET_AVX2 inline void head_masks(ByteView log, uint64_t base, HeadMasks& m) {
    const uint8_t* p = log.data + base;
    if (log.size - base < 128) {
        std::memset(m.block, 0, 128);
        std::memcpy(m.block, p, log.size - base);
        p = m.block;
    }
    m.bytes = p;
    using avx2::load32;
    const uint8_t (*k)[32] = qel::avx2::opaque(kHeadBytes.row);
    const __m256i quote = _mm256_load_si256(reinterpret_cast<const __m256i*>(k[kHeadQuote]));
    const __m256i slash = _mm256_load_si256(reinterpret_cast<const __m256i*>(k[kHeadBackslash]));
    const __m256i space = _mm256_load_si256(reinterpret_cast<const __m256i*>(k[kHeadSpace]));
    const __m256i v0 = load32(p), v1 = load32(p + 32), v2 = load32(p + 64), v3 = load32(p + 96);
    m.base = base;
    m.quote[0] = avx2::movemask64(_mm256_cmpeq_epi8(v0, quote), _mm256_cmpeq_epi8(v1, quote));
    m.quote[1] = avx2::movemask64(_mm256_cmpeq_epi8(v2, quote), _mm256_cmpeq_epi8(v3, quote));
    m.stop[0] = avx2::movemask64(stop_bytes(v0, slash, space), stop_bytes(v1, slash, space));
    m.stop[1] = avx2::movemask64(stop_bytes(v2, slash, space), stop_bytes(v3, slash, space));
}

// The offset of x from the masks' base, below 64: the masks made afresh
// from x when x lies further.
QEL_TARGET_AVX2 inline unsigned masks_at(ByteView log, uint64_t x, HeadMasks& m) {
    const uint64_t at = x - m.base;
    if (at <= 63) return static_cast<unsigned>(at);
    head_masks(log, x, m);
    return 0;
}

// The 64 bits of a pair of words from bit `at` (below 64) on: one double
// shift (a count of 0 leaves the first word as it is), which the compiler
// does not make of the two shifts this takes in C++.
inline uint64_t bits_from(const uint64_t (&w)[2], unsigned at) {
    uint64_t low = w[0];
    __asm__("shrdq %%cl, %1, %0" : "+r"(low) : "r"(w[1]), "c"(static_cast<uint64_t>(at)) : "cc");
    return low;
}

// A member `"key":` whose opening quote is at m.base + open (open below 64;
// a byte at or past the log's end is no quote) and whose key closes within
// the 64 bytes from there, with no stop byte before its closing quote and a
// colon right after it: true with `key_close` at that quote. Then, when a string opens two bytes
// after it and closes within those 64 bytes with no stop byte before its
// closing quote, `value_close` receives that quote, otherwise 0. Offsets from
// open; such strings are plain ASCII, their decoded text their body.
QEL_TARGET_AVX2 inline bool member_in_masks(const HeadMasks& m, unsigned open, unsigned& key_close, unsigned& value_close) {
    const uint64_t quote = bits_from(m.quote, open);
    const uint64_t stop = bits_from(m.stop, open);
    // The byte at open a quote, and another quote after it: a quote at kc,
    // the first of the bits from 1 on, exactly when quote ^ 1 has bit kc
    // (1 to 63) lowest (its count of trailing zeros is 0 when the byte at
    // open is no quote, 64 when no quote follows).
    const unsigned kc = static_cast<unsigned>(_tzcnt_u64(quote ^ 1));
    if (kc - 1 >= 63) return false;
    // The colon lies at most 127 bytes from m.base: within the masks' bytes.
    if ((stop & ((1ull << kc) - 1)) != 0 || m.bytes[open + kc + 1] != ':') return false;
    key_close = kc;
    value_close = 0;
    const unsigned vo = kc + 2;
    if (vo <= 62 && ((quote >> vo) & 1) != 0) {
        const uint64_t after_value_open = quote & ~((2ull << vo) - 1);
        if (after_value_open != 0) {
            const unsigned vc = static_cast<unsigned>(__builtin_ctzll(after_value_open));
            if ((stop & ((1ull << vc) - 1) & ~((2ull << vo) - 1)) == 0) value_close = vc;
        }
    }
    return true;
}

// The string whose opening quote is at m.base + open (open below 64) when it
// closes within the 64 bytes from there with no stop byte before its closing
// quote: true with `close` at that quote, an offset from open.
inline bool string_in_masks(const HeadMasks& m, unsigned open, unsigned& close) {
    const uint64_t after_open = bits_from(m.quote, open) & ~1ull;
    if (after_open == 0) return false;
    close = static_cast<unsigned>(__builtin_ctzll(after_open));
    return (bits_from(m.stop, open) & ((1ull << close) - 1)) == 0;
}

// The value at log[pos] when it is written compactly: no whitespace, every
// key plain, nesting below 64 levels. Strings are taken from the masks when
// plain and short, otherwise by the reader's string scan (their high bytes
// noted in `high`), numbers and literals by their syntax, each followed
// right away by a comma or a closing bracket. True with `end` one past the
// value, which is then valid, its end the one the reader's skipper finds, and
// `high` set when a byte of 0x80 or more lies in it; false decides nothing.
QEL_TARGET_AVX2 bool skip_compact(ByteView log, uint64_t pos, HeadMasks& m, uint64_t& end, bool& high) {
    const uint8_t* t = log.data;
    const uint64_t size = log.size;
    uint64_t open = 0;  // bit n: the bracket n levels in is an object
    unsigned depth = 0;
    uint64_t x = pos;
    unsigned close, value_close;
value:
    if (x >= size) return false;
    switch (t[x]) {
        case '"':
            if (string_in_masks(m, masks_at(log, x, m), close)) {
                x += close + 1;
            } else {
                if (size - x < 65) return false;
                bool backslash, h = false;
                const StringScan sc = json::forms::scan_string_avx2(t, size, x + 1, backslash, h);
                if (sc.kind == StringKind::invalid) return false;
                high = high || h;
                x = sc.pos + 1;
            }
            break;
        case '{':
            if (depth == 63 || ++x >= size) return false;
            if (t[x] == '}') {
                ++x;
                break;
            }
            open = open << 1 | 1;
            ++depth;
            goto key;
        case '[':
            if (depth == 63 || ++x >= size) return false;
            if (t[x] == ']') {
                ++x;
                break;
            }
            open <<= 1;
            ++depth;
            goto value;
        default:
            x = json::syntax::fast_scalar_end(t, x, size);
            if (x == 0) return false;
            break;
    }
after_value:
    if (depth == 0) {
        end = x;
        return true;
    }
in_container:
    if (x >= size) return false;
    if (t[x] == ',') {
        ++x;
        if ((open & 1) == 0) goto value;
        goto key;
    }
    if (t[x] != (open & 1 ? '}' : ']')) return false;
    --depth;
    open >>= 1;
    ++x;
    goto after_value;
key:  // x is at most the log's end
    unsigned key_close;
    if (!member_in_masks(m, masks_at(log, x, m), key_close, value_close)) return false;
    if (value_close != 0) {
        x += value_close + 1;
        goto in_container;
    }
    x += key_close + 2;
    goto value;
}

inline bool key_is(const uint8_t* key, uint64_t n, std::string_view name) {
    return n == name.size() && std::memcmp(key, name.data(), name.size()) == 0;
}

}  // namespace

// The header read of an object line written compactly (no whitespace
// between its tokens), its keys plain: each key, each value that is a plain
// string and each compact value of another key from the masks; any other
// value read in place by a reader there, which is how the record read takes
// it. True when it read the header, with the results of
// read_entry_kind_general; false decides nothing (whitespace, an escaped
// key, a fault, a repeated field...): the general read then takes the line
// from its start.

QEL_TARGET_AVX2 bool forms::read_entry_kind_blocks(ByteView log, uint64_t start, EntryKind& kind, uint64_t& line_end,
                                                   bool& high) {
    const uint8_t* t = log.data;
    if (log.size - start < 2 || t[start] != '{' || t[start + 1] != '"') return false;
    alignas(32) uint8_t block[128];
    HeadMasks m;
    m.block = block;
    head_masks(log, start, m);
    bool seen_type = false, seen_custom = false;
    bool passed_high = false;
    kind.customType.reset();
    uint64_t x = start + 1;  // a key's opening quote
    for (;;) {
        unsigned key_close, value_close;
        if (!member_in_masks(m, masks_at(log, x, m), key_close, value_close)) return false;
        const uint64_t colon = x + key_close + 1;
        const uint8_t* key = t + x + 1;
        const uint64_t key_size = key_close - 1;
        const int field = key_is(key, key_size, "type") ? 0 : key_is(key, key_size, "customType") ? 1 : -1;
        if ((field == 0 && seen_type) || (field == 1 && seen_custom)) return false;
        uint64_t after;
        uint8_t next;  // the byte at `after`
        if (value_close != 0) {
            const ByteView text = log.sub(colon + 2, x + value_close);
            if (field == 0) kind.type.set_view(text);
            if (field == 1) kind.customType.emplace().set_view(text);
            after = x + value_close + 1;
            next = m.bytes[after - m.base];  // within the masks' bytes: no test of the log's end
        } else if (bool h = false; field < 0 && skip_compact(log, colon + 1, m, after, h)) {
            // A value of another key, most often the object that holds the line's text.
            passed_high = passed_high || h;
            if (after >= log.size) return false;
            next = t[after];
        } else {
            json::Reader r(log, colon + 1, json::Spaces::line, true);
            const bool ok = field == 0   ? r.read_text(kind.type)
                            : field == 1 ? r.read_optional_text(kind.customType)
                                         : r.skip_value();
            if (!ok) return false;
            passed_high = passed_high || r.passed_high_bytes();
            after = r.pos();
            if (after >= log.size) return false;
            next = t[after];
        }
        seen_type = seen_type || field == 0;
        seen_custom = seen_custom || field == 1;
        if (next == '}') {
            x = after + 1;
            break;
        }
        if (next != ',') return false;
        x = after + 1;  // at most the log's end
    }
    if (!seen_type) return false;
    if (x == log.size || t[x] != '\n') {  // most often the line feed right away
        while (x < log.size && is_line_space(t[x])) ++x;
        if (x < log.size && t[x] != '\n') return false;
    }
    line_end = x;
    high = passed_high;
    return true;
}
#endif

bool read_entry_kind_at(ByteView log, uint64_t start, EntryKind& kind, uint64_t& line_end, bool& high) {
#ifdef QEL_X86_AVX2
    if (cpu_has_avx2() && forms::read_entry_kind_blocks(log, start, kind, line_end, high)) return true;
#endif
    return forms::read_entry_kind_general(log, start, kind, line_end, high);
}

bool read_entry_kind(ByteView line, EntryKind& kind) {
    uint64_t end;
    bool high;
    return read_entry_kind_at(line, 0, kind, end, high) && end == line.size;
}

bool is_launch_completion(const EntryKind& kind) {
    return kind.customType && equals(kind.type.bytes(), "custom_message") &&
           equals(kind.customType->bytes(), "launch-completion");
}

std::optional<int64_t> safe_integer(json::Value value) {
    const std::optional<json::Number> n = value.number();
    if (!n) return std::nullopt;
    const double d = n->as_double();
    if (!(std::fabs(d) <= 9007199254740991.0) || d - std::trunc(d) != 0.0) return std::nullopt;
    return static_cast<int64_t>(d);  // exact here; -0.0 gives 0
}

DaemonCheck check_daemon(json::Value element, bool& null_entry_seen, DaemonCompletion& out) {
    if (element.is_null()) {
        null_entry_seen = true;
        return DaemonCheck::skipped;
    }
    const std::optional<ByteView> state = element.member("state").string();
    if (!state) return DaemonCheck::skipped;
    if (equals(*state, "exited")) {
        out.state = DaemonState::exited;
    } else if (equals(*state, "failed")) {
        out.state = DaemonState::failed;
    } else {
        return DaemonCheck::skipped;
    }
    const std::optional<ByteView> owner = element.member("owner").string();
    if (!owner) return DaemonCheck::fatal;
    const std::optional<ByteView> id = element.member("id").string();
    if (!id) return DaemonCheck::fatal;
    out.owner = *owner;
    out.id = *id;
    const json::Value generation = element.member("generation");
    if (generation.kind() == json::Kind::none) {
        out.generation.reset();
    } else {
        const std::optional<ByteView> g = generation.string();
        if (!g || g->size == 0) return DaemonCheck::skipped;
        out.generation = *g;
    }
    const std::optional<int64_t> started = safe_integer(element.member("startedAt"));
    if (!started) return DaemonCheck::fatal;
    const std::optional<int64_t> restarts = safe_integer(element.member("restartCount"));
    if (!restarts) return DaemonCheck::fatal;
    const std::optional<int64_t> exited = safe_integer(element.member("exitedAt"));
    if (!exited) return DaemonCheck::fatal;
    out.startedAt = *started;
    out.restartCount = *restarts;
    out.exitedAt = *exited;
    out.after_null_entry = null_entry_seen;
    return DaemonCheck::accepted;
}

int64_t completion_index(ByteView log, uint8_t* out, uint64_t out_cap, uint64_t max_text, Utf8Check check) {
    KeySet launch_keys, exited_keys, failed_keys;
    JsonOut key;
    key.reserve(128);
    const bool ok = read_completions(log, [&](const DaemonCompletion& d) {
        key_start(key, d);
        json_quoted_int(key, d.startedAt);
        json_next_element(key);
        json_quoted_int(key, d.restartCount);
        json_next_element(key);
        json_quoted_int(key, d.exitedAt);
        json_end_array(key);
        add_key(d.state == DaemonState::exited ? exited_keys : failed_keys, key);
        if (!d.after_null_entry) {
            key_start(key, d);
            json_int(key, d.startedAt);
            json_next_element(key);
            json_int(key, d.restartCount);
            json_end_array(key);
            add_key(launch_keys, key);
        }
    }, check);
    if (!ok) return 0;

    JsonOut text;
    text.reserve(128);
    json_begin_array(text);
    write_set(text, launch_keys);
    json_next_element(text);
    write_set(text, exited_keys);
    json_next_element(text);
    write_set(text, failed_keys);
    json_end_array(text);
    if (text.size() > max_text) return 0;
    if (text.size() <= out_cap) std::memcpy(out, text.data(), text.size());
    return static_cast<int64_t>(text.size());
}

}  // namespace qel

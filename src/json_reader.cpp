#include "json_reader.h"

#include <bit>
#include <charconv>
#include <cstring>

#include "cpu.h"
#include "json_reader_avx2.h"
#include "json_skip.h"
#include "json_syntax.h"
#include "text_scan.h"

namespace qel::json {
namespace {

using syntax::digits_to_u64;
using syntax::is_digit;
using syntax::match_literal;
using syntax::NumberSyntax;
using syntax::scan_number;

constexpr uint64_t kJsonSpaces = 0x100002600ull;  // tab, line feed, carriage return, space
constexpr uint64_t kLineSpaces = 0x100002200ull;  // the same without the line feed

inline bool in_set(uint8_t b, uint64_t mask) { return b <= 0x20 && ((mask >> b) & 1u); }

inline uint64_t skip_ws(const uint8_t* p, uint64_t pos, uint64_t end, uint64_t mask = kJsonSpaces) {
    while (pos < end && in_set(p[pos], mask)) ++pos;
    return pos;
}

// Decimal order of magnitude of a literal that std::from_chars found out of
// range: value = 0.d1d2... x 10^E with d1 its first non-zero digit. E > 0
// means at least 1, so the literal overflowed; otherwise it underflowed.
int64_t decimal_order(const uint8_t* p, uint64_t begin, uint64_t end) {
    uint64_t k = begin;
    int64_t order = 0;
    bool found = false;
    // Integer part.
    for (; k < end && is_digit(p[k]); ++k) {
        if (found) {
            ++order;
        } else if (p[k] != '0') {
            found = true;
            order = 1;
        }
    }
    if (k < end && p[k] == '.') {
        for (++k; k < end && is_digit(p[k]); ++k) {
            if (!found) {
                if (p[k] != '0') {
                    found = true;
                } else {
                    --order;
                }
            }
        }
    }
    int64_t exp = 0;
    if (k < end && (p[k] == 'e' || p[k] == 'E')) {
        ++k;
        bool neg = false;
        if (k < end && (p[k] == '+' || p[k] == '-')) neg = p[k++] == '-';
        for (; k < end; ++k) {
            if (exp < 1000000000000ll) exp = exp * 10 + (p[k] - '0');  // saturates far beyond any double
        }
        if (neg) exp = -exp;
    }
    return order + exp;
}

// Converts a literal already checked by scan_number.
bool convert_number(const uint8_t* p, uint64_t start, const NumberSyntax& s, Number& out) {
    if (s.integer) {
        uint64_t mag;
        if (digits_to_u64(p, s.int_begin, s.int_end, mag)) {
            if (!s.negative) {
                out.type = Number::Type::uint;
                out.u = mag;
                return true;
            }
            if (mag != 0 && mag <= (1ull << 63)) {
                out.type = Number::Type::sint;
                out.i = static_cast<int64_t>(0 - mag);
                return true;
            }
        }
    }
    out.type = Number::Type::real;
    double d = 0;
    const char* first = reinterpret_cast<const char*>(p + start);
    const char* last = reinterpret_cast<const char*>(p + s.end);
    const auto r = std::from_chars(first, last, d, std::chars_format::general);
    if (r.ptr != last) return false;
    if (r.ec == std::errc::result_out_of_range) {
        if (decimal_order(p, s.int_begin, s.end) > 0) return false;  // beyond the double range
        d = s.negative ? -0.0 : 0.0;                                 // underflow is zero
    } else if (r.ec != std::errc()) {
        return false;
    }
    out.d = d;
    return true;
}

// The UTF-8 bytes of cp appended to out.
void put_utf8(std::vector<uint8_t>& out, uint32_t cp) {
    uint8_t b[4];
    out.insert(out.end(), b, syntax::put_utf8(b, cp));
}

// Appends the decoded body [b, e) (syntax already checked by
// scan_json_string) to out; false on a lone surrogate.
bool decode_body(const uint8_t* p, uint64_t b, uint64_t e, std::vector<uint8_t>& out) {
    uint64_t run = b;
    uint64_t k = b;
    while (k < e) {
        if (p[k] != '\\') {
            ++k;
            continue;
        }
        out.insert(out.end(), p + run, p + k);
        const uint8_t c = p[k + 1];
        if (c != 'u') {
            out.push_back(static_cast<uint8_t>(syntax::escaped_letter(c)));
            k += 2;
        } else {
            uint32_t cp = syntax::hex4(p + k + 2);
            k += 6;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // low surrogate first
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (e - k < 6 || p[k] != '\\' || p[k + 1] != 'u') return false;
                const uint32_t lo = syntax::hex4(p + k + 2);
                if (lo < 0xDC00 || lo > 0xDFFF) return false;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                k += 6;
            }
            put_utf8(out, cp);
        }
        run = k;
    }
    out.insert(out.end(), p + run, p + e);
    return true;
}

// Whether any of the n bytes at p is 0x80 or more: 8 bytes at a time.
inline bool any_high(const uint8_t* p, uint64_t n) {
    uint64_t seen = 0;
    uint64_t k = 0;
    for (; n - k >= 8; k += 8) {
        uint64_t w;
        std::memcpy(&w, p + k, 8);
        seen |= w;
    }
    for (; k < n; ++k) seen |= p[k];
    return (seen & 0x8080808080808080ull) != 0;
}

// The body of the string whose opening quote is at t[pos]: the vector scan
// where it may run, the primitive otherwise. `backslash` tells whether the
// body holds any escape, `high` whether it holds any byte of 0x80 or more
// (both only on success; `high` only with Track).
template <bool Track>
inline StringScan scan_body(ByteView t, uint64_t pos, bool& backslash, bool& high) {
    const uint64_t start = pos + 1;
#ifdef QEL_X86_AVX2
    if (t.size - start >= 64 && cpu_has_avx2()) return avx2::scan_string<Track>(t.data, t.size, start, backslash, high);
#endif
    const StringScan s = scan_json_string(t, t.size, start);
    const uint64_t n = s.kind == StringKind::invalid ? 0 : s.pos - start;
    backslash = s.kind == StringKind::unicode_escaped || (n != 0 && std::memchr(t.data + start, '\\', n));
    if constexpr (Track) high = any_high(t.data + start, n);
    return s;
}

// Syntax alone: the offset of the closing quote, or nothing. `high` as for scan_body.
template <bool Track>
inline bool skip_body(ByteView t, uint64_t pos, uint64_t& close, bool& high) {
#ifdef QEL_X86_AVX2
    if (t.size - pos - 1 >= 64 && cpu_has_avx2()) {
        bool backslash;
        const StringScan s = avx2::scan_string<Track>(t.data, t.size, pos + 1, backslash, high);
        close = s.pos;
        return s.kind != StringKind::invalid;
    }
#endif
    const StringScan s = scan_json_string(t, t.size, pos + 1);
    close = s.pos;
    if (s.kind == StringKind::invalid) return false;
    if constexpr (Track) high = any_high(t.data + pos + 1, s.pos - pos - 1);
    return true;
}

// A string at t[pos] == '"': end is its closing quote; escaped tells whether
// it holds any escape, high whether it holds any byte of 0x80 or more.
// Syntax only.
template <bool Track>
inline bool scan_string_at(ByteView t, uint64_t pos, uint64_t& end, bool& escaped, bool& high) {
    const StringScan s = scan_body<Track>(t, pos, escaped, high);
    if (s.kind == StringKind::invalid) return false;
    end = s.pos;
    return true;
}

// Bit stack of open brackets for the skipper (1 = object): 256 levels in
// place, more on the heap.
class BracketStack {
public:
    void push(bool object) {
        const uint64_t word = depth_ >> 6;
        const uint64_t bit = 1ull << (depth_ & 63);
        uint64_t* w;
        if (word < kInline) {
            w = &inline_[word];
        } else {
            if (heap_.size() <= word - kInline) heap_.push_back(0);
            w = &heap_[word - kInline];
        }
        *w = object ? (*w | bit) : (*w & ~bit);
        ++depth_;
    }
    void pop() { --depth_; }
    uint64_t depth() const { return depth_; }
    bool top_is_object() const {
        const uint64_t i = depth_ - 1;
        const uint64_t word = i >> 6;
        const uint64_t w = word < kInline ? inline_[word] : heap_[word - kInline];
        return (w >> (i & 63)) & 1;
    }

private:
    static constexpr uint64_t kInline = 4;
    uint64_t inline_[kInline] = {};
    std::vector<uint64_t> heap_;
    uint64_t depth_ = 0;
};

}  // namespace

double Number::as_double() const {
    switch (type) {
        case Type::uint: return static_cast<double>(u);
        case Type::sint: return static_cast<double>(i);
        default: return d;
    }
}

// Reader -----------------------------------------------------------------

void Reader::skip_space() { pos_ = skip_ws(t_.data, pos_, t_.size, space_mask_); }

int Reader::peek() {
    skip_space();
    return pos_ < t_.size ? t_.data[pos_] : -1;
}

Kind Reader::peek_kind() {
    switch (peek()) {
        case 'n': return Kind::null;
        case 't': case 'f': return Kind::boolean;
        case '"': return Kind::string;
        case '[': return Kind::array;
        case '{': return Kind::object;
        case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': return Kind::number;
        default: return Kind::none;
    }
}

bool Reader::consume_after_space(uint8_t byte) {
    if (peek() != byte) return false;
    ++pos_;
    return true;
}

bool Reader::finish() {
    skip_space();
    return pos_ == t_.size;
}

bool Reader::read_null() {
    skip_space();
    if (!match_literal(t_.data, pos_, t_.size, "null", 4)) return false;
    pos_ += 4;
    return true;
}

bool Reader::read_bool(bool& out) {
    skip_space();
    if (match_literal(t_.data, pos_, t_.size, "true", 4)) {
        out = true;
        pos_ += 4;
        return true;
    }
    if (match_literal(t_.data, pos_, t_.size, "false", 5)) {
        out = false;
        pos_ += 5;
        return true;
    }
    return false;
}

bool Reader::read_uint(uint64_t& out) {
    skip_space();
    NumberSyntax s;
    if (!scan_number(t_.data, pos_, t_.size, s) || s.negative || !s.integer) return false;
    if (!digits_to_u64(t_.data, s.int_begin, s.int_end, out)) return false;
    pos_ = s.end;
    return true;
}

bool Reader::read_number(Number& out) {
    skip_space();
    NumberSyntax s;
    if (!scan_number(t_.data, pos_, t_.size, s) || !convert_number(t_.data, pos_, s, out)) return false;
    pos_ = s.end;
    return true;
}

bool Reader::string_body(uint64_t& body, uint64_t& end, bool& escaped) {
    if (peek() != '"') return false;
    bool high = false;
    if (note_high_ ? !scan_string_at<true>(t_, pos_, end, escaped, high)
                   : !scan_string_at<false>(t_, pos_, end, escaped, high)) {
        return false;
    }
    high_ |= high;
    body = pos_ + 1;
    pos_ = end + 1;
    return true;
}

namespace {

// A string at t[open] == '"' whose closing quote lies within the 32 bytes
// after it (so a timestamp like 2026-12-22T10:11:12.123Z, 24 bytes, is one),
// with no backslash or raw control byte before the quote, found 8 bytes at a
// time by word arithmetic: true with `close` at its closing quote
// and `ascii` telling whether every body byte is below 0x80. False decides
// nothing (a longer string, an escape, a fault, the end of the text near):
// the full scan takes over.
// Out of line: near the end of the text only, where vectors are at hand, so
// that the callers' common path keeps a small frame.
__attribute__((noinline)) bool short_string_words(ByteView t, uint64_t open, uint64_t& close, bool& ascii) {
    return syntax::plain_body_words(t.data, open + 1, t.size, 4, false, close, ascii);
}

// The same, on one vector where the 32 bytes lie in the text.
inline bool short_string(ByteView t, uint64_t open, uint64_t& close, bool& ascii) {
#ifdef QEL_X86_AVX2
    if (t.size - open > 32 && cpu_has_avx2()) return avx2::short_string(t.data, open, close, ascii);
#endif
    return short_string_words(t, open, close, ascii);
}

}  // namespace

bool forms::short_plain_string(ByteView text, uint64_t open, uint64_t& close, bool& ascii) {
    return short_string(text, open, close, ascii);
}

bool forms::short_plain_string_words(ByteView text, uint64_t open, uint64_t& close, bool& ascii) {
    return short_string_words(text, open, close, ascii);
}

// After whitespace, a short string without escapes taken as a view into the
// text, the cursor moved past its closing quote; false (cursor after the
// whitespace) when the string there is long, escaped or not one at all.
bool Reader::short_plain_at_cursor(ByteView& text, bool& ascii) {
    skip_space();
    uint64_t close;
    if (pos_ == known_open_) {  // the value the member test found
        close = known_close_;
        ascii = true;
    } else if (pos_ >= t_.size || t_.data[pos_] != '"' || !short_string(t_, pos_, close, ascii)) {
        return false;
    }
    text = t_.sub(pos_ + 1, close);
    pos_ = close + 1;
    high_ |= !ascii;
    return true;
}

// After whitespace, a member's key and colon as short_member finds them: the
// cursor moves past the colon, and `value_close` receives the closing quote
// of a short plain string value right after it, or 0. False (cursor after
// the whitespace) decides nothing: the general path takes the member.
bool Reader::short_member_at_cursor(ByteView& key, uint64_t& value_close) {
#ifdef QEL_X86_AVX2
    skip_space();
    if (t_.size - pos_ < 64 || t_.data[pos_] != '"' || !cpu_has_avx2()) return false;
    uint64_t key_close;
    if (!avx2::short_member(t_.data, pos_, key_close, value_close)) return false;
    key = t_.sub(pos_ + 1, key_close);
    pos_ = key_close + 2;
    return true;
#else
    (void)key;
    (void)value_close;
    return false;
#endif
}

bool Reader::read_string_decoded(ByteView& out, bool& decoded) {
    bool ascii;
    if (short_plain_at_cursor(out, ascii)) {
        decoded = false;
        return ascii || validate_utf8(out);
    }
    uint64_t body, end;
    if (!string_body(body, end, decoded)) return false;
    if (!decoded) {
        out = t_.sub(body, end);
    } else {
        scratch_.clear();
        if (!decode_body(t_.data, body, end, scratch_)) return false;
        out = ByteView(scratch_.data(), scratch_.size());
    }
    return validate_utf8(out);
}

bool Reader::read_string(ByteView& out) {
    bool decoded;
    return read_string_decoded(out, decoded);
}

bool Reader::read_key(ByteView& key) {
    uint64_t value_close;
    if (short_members_ && short_member_at_cursor(key, value_close)) {
        if (value_close != 0) {
            known_open_ = pos_;
            known_close_ = value_close;
        }
        return true;
    }
    bool ascii;
    if (short_plain_at_cursor(key, ascii)) {
        if (!ascii && !validate_utf8(key)) return false;
        if (pos_ < t_.size && t_.data[pos_] == ':') {  // most keys: the colon right after
            ++pos_;
            return true;
        }
        return consume(':');
    }
    uint64_t body, end;
    bool escaped;
    if (!string_body(body, end, escaped)) return false;
    if (!escaped) {
        key = t_.sub(body, end);
    } else {
        key_scratch_.clear();
        if (!decode_body(t_.data, body, end, key_scratch_)) return false;
        key = ByteView(key_scratch_.data(), key_scratch_.size());
    }
    return validate_utf8(key) && consume(':');
}

bool Reader::read_text(Text& out) {
    ByteView s;
    bool decoded;
    if (!read_string_decoded(s, decoded)) return false;
    if (decoded) {
        out.set_copy(s);
    } else {
        out.set_view(s);
    }
    return true;
}

bool Reader::read_optional_text(std::optional<Text>& out) {
    if (peek() == 'n') {
        if (!read_null()) return false;
        out.reset();
        return true;
    }
    if (!out) out.emplace();
    return read_text(*out);
}

bool Reader::skip_value() {
    skip_space();
    if (pos_ == known_open_) {  // the value the member test found
        pos_ = known_close_ + 1;
        return true;
    }
    if (pos_ >= t_.size) return false;
    // Strings and scalars, the commonest values, need no stack of brackets:
    // each is checked where it stands.
    const uint8_t first = t_.data[pos_];
    if (first == '"') return skip_string();
    if (first != '{' && first != '[') {
        const uint64_t scalar = syntax::scalar_end(t_.data, pos_, t_.size);
        if (scalar == 0) return false;
        pos_ = scalar;
        return true;
    }
    const Spaces spaces = space_mask_ == kJsonSpaces ? Spaces::json : Spaces::line;
    uint64_t end;
    bool high;
#ifdef QEL_X86_AVX2
    // Arrays and objects by blocks.
    if (forms::skip_blocks_supported()) {
        // The tracking form only where it is asked for: it costs a little per block.
        if (note_high_ ? !forms::skip_container_blocks(t_, pos_, spaces, end, high)
                       : !forms::skip_container_blocks(t_, pos_, spaces, end)) {
            return false;
        }
        pos_ = end;
        if (note_high_) high_ |= high;
        return true;
    }
#endif
    if (note_high_ ? !forms::skip_value_plain(t_, pos_, spaces, end, high)
                   : !forms::skip_value_plain(t_, pos_, spaces, end)) {
        return false;
    }
    pos_ = end;
    if (note_high_) high_ |= high;
    return true;
}

bool Reader::skip_string() {
    uint64_t close;
    bool ascii;
    if (short_string(t_, pos_, close, ascii)) {
        high_ |= !ascii;
    } else {
        bool high = false;
        if (note_high_ ? !skip_body<true>(t_, pos_, close, high) : !skip_body<false>(t_, pos_, close, high)) {
            return false;
        }
        high_ |= high;
    }
    pos_ = close + 1;
    return true;
}

namespace {

// The plain skipper; with Track, `high` receives whether a string body held
// a byte of 0x80 or more.
template <bool Track>
bool skip_plain(ByteView t, uint64_t pos, Spaces space_kind, uint64_t& value_end, bool& high) {
    high = false;
    const uint8_t* p = t.data;
    const uint64_t end = t.size;
    const uint64_t spaces = space_kind == Spaces::json ? kJsonSpaces : kLineSpaces;
    BracketStack stack;
    for (;;) {
        // A value starts here.
        pos = skip_ws(p, pos, end, spaces);
        if (pos >= end) return false;
        switch (p[pos]) {
            case '{':
                pos = skip_ws(p, pos + 1, end, spaces);
                if (pos < end && p[pos] == '}') {
                    ++pos;
                    break;
                }
                stack.push(true);
                goto key;
            case '[':
                pos = skip_ws(p, pos + 1, end, spaces);
                if (pos < end && p[pos] == ']') {
                    ++pos;
                    break;
                }
                stack.push(false);
                continue;
            case '"': {
                uint64_t close;
                bool h = false;
                if (!skip_body<Track>(t, pos, close, h)) return false;
                high |= h;
                pos = close + 1;
                break;
            }
            case 't':
                if (!match_literal(p, pos, end, "true", 4)) return false;
                pos += 4;
                break;
            case 'f':
                if (!match_literal(p, pos, end, "false", 5)) return false;
                pos += 5;
                break;
            case 'n':
                if (!match_literal(p, pos, end, "null", 4)) return false;
                pos += 4;
                break;
            default: {
                NumberSyntax s;
                if (!scan_number(p, pos, end, s)) return false;
                pos = s.end;
                break;
            }
        }
        // A value ended here: close brackets, or go on after a comma.
        for (;;) {
            if (stack.depth() == 0) {
                value_end = pos;
                return true;
            }
            pos = skip_ws(p, pos, end, spaces);
            if (pos >= end) return false;
            const uint8_t c = p[pos++];
            const bool object = stack.top_is_object();
            if (c == ',') {
                if (object) goto key;
                break;  // next element
            }
            if (c != (object ? '}' : ']')) return false;
            stack.pop();
        }
        continue;
    key:
        // A member key and its colon; the value follows.
        pos = skip_ws(p, pos, end, spaces);
        if (pos >= end || p[pos] != '"') return false;
        {
            uint64_t close;
            bool h = false;
            if (!skip_body<Track>(t, pos, close, h)) return false;
            high |= h;
            pos = skip_ws(p, close + 1, end, spaces);
        }
        if (pos >= end || p[pos] != ':') return false;
        ++pos;
    }
}

}  // namespace

bool forms::skip_value_plain(ByteView t, uint64_t pos, Spaces spaces, uint64_t& end) {
    bool high;
    return skip_plain<false>(t, pos, spaces, end, high);
}

bool forms::skip_value_plain(ByteView t, uint64_t pos, Spaces spaces, uint64_t& end, bool& high) {
    return skip_plain<true>(t, pos, spaces, end, high);
}

// Document ---------------------------------------------------------------

ByteView Document::node_string(const Node& n) const {
    if (n.flags) return ByteView(arena_.data() + n.a, n.b);
    return text_.sub(n.a, n.a + n.b);
}

bool Document::parse(ByteView text) {
    if (parse_nodes(text)) return true;
    nodes_.clear();
    arena_.clear();
    return false;
}

bool Document::parse_nodes(ByteView text) {
    text_ = text;
    nodes_.clear();
    arena_.clear();
    const uint8_t* p = text.data;
    const uint64_t end = text.size;
    uint64_t pos = 0;
    uint64_t open[kMaxDepth];  // node index of each open container
    unsigned depth = 0;

    // Appends the string at p[pos] == '"' as a node; pos moves past it.
    auto string_node = [&]() -> bool {
        uint64_t close;
        bool escaped, high;
        if (!scan_string_at<false>(text, pos, close, escaped, high)) return false;
        Node n{Kind::string, 0, pos + 1, close - pos - 1};
        ByteView s = text.sub(pos + 1, close);
        if (escaped) {
            const uint64_t at = arena_.size();
            if (!decode_body(p, pos + 1, close, arena_)) return false;
            n.flags = 1;
            n.a = at;
            n.b = arena_.size() - at;
            s = ByteView(arena_.data() + at, n.b);
        }
        if (!validate_utf8(s)) return false;
        nodes_.push_back(n);
        pos = close + 1;
        return true;
    };
    auto key_node = [&]() -> bool {
        pos = skip_ws(p, pos, end);
        if (pos >= end || p[pos] != '"' || !string_node()) return false;
        pos = skip_ws(p, pos, end);
        if (pos >= end || p[pos] != ':') return false;
        ++pos;
        return true;
    };

    for (;;) {
        // A value starts here.
        pos = skip_ws(p, pos, end);
        if (pos >= end) return false;
        const uint8_t c = p[pos];
        if (c == '{' || c == '[') {
            if (depth == kMaxDepth) return false;
            const Kind kind = c == '{' ? Kind::object : Kind::array;
            open[depth++] = nodes_.size();
            nodes_.push_back(Node{kind, 0, 0, 0});
            pos = skip_ws(p, pos + 1, end);
            if (pos < end && p[pos] == (c == '{' ? '}' : ']')) {
                ++pos;
                nodes_[open[--depth]].a = nodes_.size();
            } else {
                if (kind == Kind::object && !key_node()) return false;
                continue;
            }
        } else if (c == '"') {
            if (!string_node()) return false;
        } else if (c == 't' || c == 'f') {
            const bool v = c == 't';
            if (!match_literal(p, pos, end, v ? "true" : "false", v ? 4 : 5)) return false;
            pos += v ? 4 : 5;
            nodes_.push_back(Node{Kind::boolean, 0, v, 0});
        } else if (c == 'n') {
            if (!match_literal(p, pos, end, "null", 4)) return false;
            pos += 4;
            nodes_.push_back(Node{Kind::null, 0, 0, 0});
        } else {
            NumberSyntax s;
            Number num;
            if (!scan_number(p, pos, end, s) || !convert_number(p, pos, s, num)) return false;
            Node n{Kind::number, static_cast<uint8_t>(num.type), 0, 0};
            switch (num.type) {
                case Number::Type::uint: n.a = num.u; break;
                case Number::Type::sint: n.a = static_cast<uint64_t>(num.i); break;
                case Number::Type::real: std::memcpy(&n.a, &num.d, 8); break;
            }
            nodes_.push_back(n);
            pos = s.end;
        }
        // A value ended here: count it in its container, then close
        // containers (each closed one is a value of the one around it) or go
        // on after a comma.
        for (;;) {
            if (depth == 0) return skip_ws(p, pos, end) == end;
            const uint64_t top = open[depth - 1];
            ++nodes_[top].b;
            pos = skip_ws(p, pos, end);
            if (pos >= end) return false;
            const uint8_t sep = p[pos++];
            const bool object = nodes_[top].kind == Kind::object;
            if (sep == ',') {
                if (object && !key_node()) return false;
                break;
            }
            if (sep != (object ? '}' : ']')) return false;
            nodes_[top].a = nodes_.size();
            --depth;
        }
    }
}

// Value ------------------------------------------------------------------

Kind Value::kind() const { return doc_ ? doc_->nodes_[index_].kind : Kind::none; }

std::optional<bool> Value::boolean() const {
    if (kind() != Kind::boolean) return std::nullopt;
    return doc_->nodes_[index_].a != 0;
}

std::optional<Number> Value::number() const {
    if (kind() != Kind::number) return std::nullopt;
    const Document::Node& n = doc_->nodes_[index_];
    Number num;
    num.type = static_cast<Number::Type>(n.flags);
    switch (num.type) {
        case Number::Type::uint: num.u = n.a; break;
        case Number::Type::sint: num.i = static_cast<int64_t>(n.a); break;
        case Number::Type::real: std::memcpy(&num.d, &n.a, 8); break;
    }
    return num;
}

std::optional<ByteView> Value::string() const {
    if (kind() != Kind::string) return std::nullopt;
    return doc_->node_string(doc_->nodes_[index_]);
}

uint64_t Value::size() const {
    const Kind k = kind();
    return k == Kind::array || k == Kind::object ? doc_->nodes_[index_].b : 0;
}

Value Value::member(std::string_view key) const {
    if (kind() != Kind::object) return Value();
    const Document::Node& obj = doc_->nodes_[index_];
    uint64_t found = 0;
    bool any = false;
    uint64_t k = index_ + 1;
    for (uint64_t m = 0; m < obj.b; ++m) {
        const ByteView name = doc_->node_string(doc_->nodes_[k]);
        if (name.size == key.size() && (key.empty() || std::memcmp(name.data, key.data(), key.size()) == 0)) {
            found = k + 1;
            any = true;
        }
        k = doc_->after(k + 1);
    }
    return any ? Value(doc_, found) : Value();
}

Value::Elements Value::elements() const {
    if (kind() != Kind::array) return Elements(nullptr, 0, 0);
    return Elements(doc_, index_ + 1, doc_->nodes_[index_].b);
}

Value::Elements::iterator& Value::Elements::iterator::operator++() {
    index_ = doc_->after(index_);
    --left_;
    return *this;
}

#ifdef QEL_X86_AVX2
namespace forms {
StringScan scan_string_avx2(const uint8_t* text, uint64_t limit, uint64_t start, bool& backslash, bool& high) {
    return avx2::scan_string<true>(text, limit, start, backslash, high);
}
StringScan scan_string_avx2(const uint8_t* text, uint64_t limit, uint64_t start, bool& backslash) {
    bool high;
    return avx2::scan_string<false>(text, limit, start, backslash, high);
}
}  // namespace forms
#endif

}  // namespace qel::json

// Strict JSON reader over a caller's bytes: a cursor that reads one token at a
// time, a value skipper, typed record reading and a small document model.
//
// Usage (every read skips JSON whitespace first and returns false on any
// fault; a reader that failed is not used again):
//
//   json::Reader r(text);                       // a ByteView; reading starts at offset 0
//   static constexpr std::string_view kKeys[] = {"id", "name", "url"};
//   uint64_t id = 0;
//   json::Text name;                            // a view, or an owned copy when it had escapes
//   std::optional<json::Text> url;              // null gives nullopt
//   bool ok = r.read_array([&] {                // '[' value, value ... ']'
//       return r.read_record(kKeys, json::all_fields(3), [&](size_t field) {
//           switch (field) {                    // index into kKeys; the value follows
//               case 0: return r.read_uint(id);
//               case 1: return r.read_text(name);
//               default: return r.read_optional_text(url);
//           }
//       });                                     // other keys: values skipped; a known key twice,
//   }) && r.finish();                           // or a required one missing, fails; then only
//                                               // whitespace may remain
//
//   json::Document doc;                         // for texts read whole, nesting at most 127 levels
//   if (doc.parse(line)) {
//       json::Value daemons = doc.root().member("details").member("daemons");
//       for (json::Value e : daemons.elements()) { ... e.string(), e.number() ... }
//   }
//
// Strings whose content is used (keys of read_object/read_record, read_string,
// read_text, every string of a Document) are decoded: escapes, surrogate
// pairs (a lone surrogate fails), \u0000 as a NUL byte, and the decoded bytes
// must be well-formed UTF-8. Skipped values (skip_value, unknown keys of a
// record) are checked for syntax alone: literals, number syntax, string
// escapes and raw control bytes, brackets and separators, with an explicit
// stack and no nesting limit; their numbers are not converted and their
// strings are not checked for UTF-8 or surrogate pairing.
//
// Reader(text, pos, Spaces::line) reads one line of a larger text in place:
// its whitespace leaves out the line feed, so a value stops before it.
//
// Allocation (the skipper's stack beyond 256 levels, decoded copies, document
// nodes) may throw std::bad_alloc; the exports turn it into their failure result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "byte_view.h"
#include "cpu.h"
#include "text_scan.h"

namespace qel::json {

// Kind of a JSON value, and `none` for a value that is absent.
enum class Kind : uint8_t { none, null, boolean, number, string, array, object };

// A JSON number typed as the document model types it.
struct Number {
    enum class Type : uint8_t {
        uint,  // integer literal without a minus sign that fits 64 bits
        sint,  // integer literal with a minus sign that fits 64 bits (never -0)
        real,  // everything else, correctly rounded; underflow gives (signed) zero
    };
    Type type = Type::uint;
    uint64_t u = 0;
    int64_t i = 0;
    double d = 0;
    // The value as a double, rounded to nearest from the integer types.
    double as_double() const;
};

// Decoded text of a JSON string: a view into the reader's text when the string
// held no escape, otherwise an owned decoded copy. Copies and moves are safe.
class Text {
public:
    Text() = default;
    // The view follows the copy: a short copy's bytes lie inside the string
    // object itself, which a copy or a move does not take along.
    Text(const Text& other) : view_(other.view_), copy_(other.copy_), owned_(other.owned_) { follow_copy(); }
    Text(Text&& other) noexcept : view_(other.view_), copy_(std::move(other.copy_)), owned_(other.owned_) {
        follow_copy();
    }
    Text& operator=(const Text& other) {
        if (this != &other) {
            copy_ = other.copy_;
            view_ = other.view_;
            owned_ = other.owned_;
            follow_copy();
        }
        return *this;
    }
    Text& operator=(Text&& other) noexcept {
        if (this != &other) {
            copy_ = std::move(other.copy_);
            view_ = other.view_;
            owned_ = other.owned_;
            follow_copy();
        }
        return *this;
    }

    ByteView bytes() const { return view_; }
    std::string_view view() const {
        return {reinterpret_cast<const char*>(view_.data), static_cast<size_t>(view_.size)};
    }
    bool owned() const { return owned_; }  // true when the string held escapes

    // A view of bytes that need no decoding (they must outlive the Text).
    void set_view(ByteView bytes) {
        view_ = bytes;
        owned_ = false;
        copy_.clear();
    }
    // An owned copy of decoded bytes.
    void set_copy(ByteView bytes) {
        copy_.assign(reinterpret_cast<const char*>(bytes.data), static_cast<size_t>(bytes.size));
        owned_ = true;
        follow_copy();
    }

private:
    void follow_copy() {
        if (owned_) view_ = ByteView(reinterpret_cast<const uint8_t*>(copy_.data()), copy_.size());
    }

    ByteView view_;  // the bytes: the caller's, or those of copy_
    std::string copy_;
    bool owned_ = false;
};

// Mask of the first n fields of a record (n <= 64): all of them required.
constexpr uint64_t all_fields(size_t n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

// Which bytes a Reader passes over as whitespace: JSON's four, or all of them
// but the line feed, for reading one line of a larger text in place (the
// value then ends before the line feed, and finish() is false there).
enum class Spaces : uint8_t { json, line };

class Reader {
public:
    // `note_high_bytes`: keep passed_high_bytes() exact (for a little work
    // in skip_value); otherwise it is always true.
    explicit Reader(ByteView text, uint64_t pos = 0, Spaces spaces = Spaces::json, bool note_high_bytes = false)
        : t_(text),
          pos_(pos),
          space_mask_(spaces == Spaces::json ? 0x100002600ull : 0x100002200ull),
          note_high_(note_high_bytes),
          high_(!note_high_bytes) {}

    uint64_t pos() const { return pos_; }
    ByteView text() const { return t_; }
    // For a reader made with note_high_bytes: whether some string body it
    // passed (read, decoded or skipped; keys included) held a byte of 0x80 or
    // more (it may also be true after a fault). Every such byte of a text
    // read without a fault lies in a string body, so when this is false the
    // bytes read so far are all ASCII.
    bool passed_high_bytes() const { return high_; }

    void skip_space();
    // After whitespace: the next byte, or -1 at the end of the text.
    int peek();
    // After whitespace: the kind of value the next byte begins (none when it
    // begins no value, or at the end).
    Kind peek_kind();
    // After whitespace: takes `byte` when it is next.
    bool consume(uint8_t byte) {
        // Most often the byte is right there; no whitespace byte is above 0x20.
        if (byte > 0x20 && pos_ < t_.size && t_.data[pos_] == byte) {
            ++pos_;
            return true;
        }
        return consume_after_space(byte);
    }
    // Only whitespace up to the end of the text.
    bool finish();

    // Whether a member's key written "key": in plain ASCII (of read_record
    // and read_object) is read by one vector test of the 64 bytes at it where
    // it can, which also finds a plain ASCII string value right after the
    // colon, so that the value is then skipped or read without a second scan
    // (on by default). Off, every key and value takes the general path: the
    // plain form, for the differential tests.
    void set_short_members(bool on) { short_members_ = on; }

    // Single values. Each fails, leaving the position unspecified, when the
    // next value is of another kind or malformed.
    bool read_null();
    bool read_bool(bool& out);
    bool read_uint(uint64_t& out);     // integer syntax only: no minus, fraction or exponent
    bool read_number(Number& out);     // fails beyond the double range
    bool read_string(ByteView& out);   // view into the text or into the reader's scratch,
                                       // valid until the next string is read
    bool read_text(Text& out);
    bool read_optional_text(std::optional<Text>& out);  // null or a string
    bool skip_value();

    // '[' then element() once per element (it must read exactly one value
    // through this reader and return false on a fault), commas, ']'.
    template <class Element>
    bool read_array(Element&& element);
    // '{' then member(key) once per member with its decoded key (valid until
    // the value is read), which must read the value; commas, '}'.
    template <class Member>
    bool read_object(Member&& member);
    // An object read as a record: each key is decoded and compared exactly
    // with `keys`; a known key calls field(index), which reads its value; a
    // known key seen twice fails; other keys (repeats allowed) have their
    // values skipped. At '}', every field whose bit is set in `required` must
    // have been seen. `seen`, when given, receives the mask of fields read.
    template <class Field>
    bool read_record(std::span<const std::string_view> keys, uint64_t required, Field&& field,
                     uint64_t* seen = nullptr);

private:
    bool consume_after_space(uint8_t byte);
    bool read_key(ByteView& key);  // a string, then ':'
    bool read_string_decoded(ByteView& out, bool& decoded);
    bool string_body(uint64_t& body, uint64_t& end, bool& escaped);
    bool short_plain_at_cursor(ByteView& text, bool& ascii);
    bool short_member_at_cursor(ByteView& key, uint64_t& value_close);
    bool skip_string();  // at its opening quote

    ByteView t_;
    uint64_t pos_;
    uint64_t space_mask_;
    bool note_high_;
    bool high_;
    bool short_members_ = true;
    // A plain ASCII string that the member test found right after a key's
    // colon, opening at known_open_ and closing at known_close_ (a fact of
    // the text, which never changes).
    uint64_t known_open_ = UINT64_MAX;
    uint64_t known_close_ = 0;
    std::vector<uint8_t> scratch_;
    std::vector<uint8_t> key_scratch_;
};

// Document model ---------------------------------------------------------

class Document;

// A handle to one value of a Document (or to no value: kind() == none). Every
// accessor works on any handle and gives an empty answer for the wrong kind.
class Value {
public:
    Value() = default;
    Kind kind() const;
    bool is_null() const { return kind() == Kind::null; }
    std::optional<bool> boolean() const;
    std::optional<Number> number() const;
    std::optional<ByteView> string() const;  // decoded text
    // Object member by exact key; the last of repeated keys. none when this is
    // not an object or has no such member.
    Value member(std::string_view key) const;
    uint64_t size() const;  // elements of an array, members of an object, else 0

    class Elements;
    Elements elements() const;  // elements of an array (nothing for other kinds)

private:
    friend class Document;
    Value(const Document* doc, uint64_t index) : doc_(doc), index_(index) {}
    const Document* doc_ = nullptr;
    uint64_t index_ = 0;
};

class Value::Elements {
public:
    class iterator {
    public:
        Value operator*() const { return Value(doc_, index_); }
        iterator& operator++();
        bool operator!=(const iterator& o) const { return left_ != o.left_; }

    private:
        friend class Elements;
        iterator(const Document* doc, uint64_t index, uint64_t left) : doc_(doc), index_(index), left_(left) {}
        const Document* doc_;
        uint64_t index_;
        uint64_t left_;
    };
    iterator begin() const { return iterator(doc_, first_, count_); }
    iterator end() const { return iterator(doc_, 0, 0); }

private:
    friend class Value;
    Elements(const Document* doc, uint64_t first, uint64_t count) : doc_(doc), first_(first), count_(count) {}
    const Document* doc_;
    uint64_t first_;
    uint64_t count_;
};

// A whole JSON text read into values: one value with only JSON whitespace
// around it, at most kMaxDepth nested arrays and objects (the outermost
// included), numbers typed as Number, every string decoded. Strings without
// escapes are views into the parsed text, which must outlive the document.
// parse() may be called again; it reuses the memory, and the values of the
// earlier text are then no longer valid.
class Document {
public:
    static constexpr unsigned kMaxDepth = 127;

    bool parse(ByteView text);
    Value root() const { return nodes_.empty() ? Value() : Value(this, 0); }

private:
    friend class Value;
    struct Node {
        Kind kind;
        uint8_t flags;     // number: Number::Type; string: 1 when decoded into arena_
        uint64_t a;        // container: index past its subtree; string: offset; number/bool: bits
        uint64_t b;        // container: element or member count; string: length; number: sint/uint bits
    };
    uint64_t after(uint64_t index) const {
        const Node& n = nodes_[index];
        return n.kind == Kind::array || n.kind == Kind::object ? n.a : index + 1;
    }
    ByteView node_string(const Node& n) const;
    bool parse_nodes(ByteView text);

    ByteView text_;
    std::vector<Node> nodes_;
    std::vector<uint8_t> arena_;
};

// The vector form of the reader's string-body scan, for the differential
// tests: the kind scan_json_string gives, the same closing quote on success,
// and whether the body held any escape and any byte of 0x80 or more. Runs
// only when cpu_has_avx2().
namespace forms {
#ifdef QEL_X86_AVX2
StringScan scan_string_avx2(const uint8_t* text, uint64_t limit, uint64_t start, bool& backslash, bool& high);
StringScan scan_string_avx2(const uint8_t* text, uint64_t limit, uint64_t start, bool& backslash);
#endif
}  // namespace forms

// Template bodies --------------------------------------------------------

template <class Element>
bool Reader::read_array(Element&& element) {
    if (!consume('[')) return false;
    if (consume(']')) return true;
    for (;;) {
        if (!element()) return false;
        if (consume(',')) continue;
        return consume(']');
    }
}

template <class Member>
bool Reader::read_object(Member&& member) {
    if (!consume('{')) return false;
    if (consume('}')) return true;
    for (;;) {
        ByteView key;
        if (!read_key(key) || !member(key)) return false;
        if (consume(',')) continue;
        return consume('}');
    }
}

namespace detail {

// a[0, n) == b[0, n), for the short keys of records: whole words, the last
// ones overlapping, instead of a call.
inline bool same_bytes(const char* a, const uint8_t* b, size_t n) {
    auto word = [](const void* p, auto v) {
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    };
    if (n >= 8) {
        for (size_t k = 0; k + 8 < n; k += 8) {
            if (word(a + k, uint64_t{}) != word(b + k, uint64_t{})) return false;
        }
        return word(a + n - 8, uint64_t{}) == word(b + n - 8, uint64_t{});
    }
    if (n >= 4) {
        return word(a, uint32_t{}) == word(b, uint32_t{}) && word(a + n - 4, uint32_t{}) == word(b + n - 4, uint32_t{});
    }
    for (size_t k = 0; k < n; ++k) {
        if (static_cast<uint8_t>(a[k]) != b[k]) return false;
    }
    return true;
}

}  // namespace detail

template <class Field>
bool Reader::read_record(std::span<const std::string_view> keys, uint64_t required, Field&& field,
                         uint64_t* seen) {
    uint64_t mask = 0;
    // Bit n set when some key is n bytes long (n < 64): most other keys are
    // passed over by their length alone.
    uint64_t lengths = 0;
    for (size_t k = 0; k < keys.size() && k < 64; ++k) lengths |= keys[k].size() < 64 ? 1ull << keys[k].size() : 0;
    const bool ok = read_object([&](ByteView key) {
        if (key.size < 64 && (lengths >> key.size & 1) == 0) return skip_value();
        for (size_t k = 0; k < keys.size() && k < 64; ++k) {
            if (keys[k].size() != key.size) continue;
            if (!detail::same_bytes(keys[k].data(), key.data, key.size)) continue;
            if (mask & (1ull << k)) return false;  // duplicate field
            mask |= 1ull << k;
            return static_cast<bool>(field(k));
        }
        return skip_value();
    });
    if (seen) *seen = mask;
    return ok && (mask & required) == required;
}

}  // namespace qel::json

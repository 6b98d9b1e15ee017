#include "pr_ci.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "json_skip.h"
#include "json_syntax.h"
#include "json_writer.h"
#include "text_scan.h"
#include "text_scan_avx2.h"

namespace qel {
namespace {

using json::Reader;

constexpr uint64_t kMaxId = (uint64_t{1} << 53) - 1;  // 9007199254740991

// Fewer bytes than the shortest check-run record: its eight keys alone take more.
constexpr uint64_t kMinRunBytes = 64;

constexpr std::string_view kPageKeys[] = {"total_count", "check_runs"};
constexpr std::string_view kRunKeys[] = {"id",         "head_sha",     "status", "conclusion",
                                         "started_at", "completed_at", "name",   "html_url"};
constexpr std::string_view kStatusKeys[] = {"id", "context", "state", "target_url", "created_at"};

constexpr std::string_view kRunStatuses[] = {"queued", "in_progress", "completed", "waiting", "requested", "pending"};
constexpr std::string_view kConclusions[] = {"action_required", "cancelled", "failure",   "neutral",        "success",
                                             "skipped",         "stale",     "timed_out", "startup_failure"};
constexpr std::string_view kQuietConclusions[] = {"success", "neutral", "skipped"};
constexpr std::string_view kStates[] = {"error", "failure", "pending", "success"};

// The closed sets' words are short: compared inline, not by a call.
bool equals(ByteView bytes, std::string_view literal) {
    return bytes.size == literal.size() && json::detail::same_bytes(literal.data(), bytes.data, literal.size());
}

template <size_t N>
bool in_set(const Text& text, const std::string_view (&set)[N]) {
    const ByteView b = text.bytes();
    return std::any_of(std::begin(set), std::end(set), [&](std::string_view v) { return equals(b, v); });
}

bool same_bytes(ByteView a, ByteView b) {
    return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
}

bool id_accepted(uint64_t id) { return id >= 1 && id <= kMaxId; }


bool read_check_run(Reader& r, CheckRun& run) {
    return r.read_record(kRunKeys, json::all_fields(std::size(kRunKeys)), [&](size_t field) {
        switch (field) {
            case 0: return r.read_uint(run.id);
            case 1: return r.read_text(run.head_sha);
            case 2: return r.read_text(run.status);
            case 3: return r.read_optional_text(run.conclusion);
            case 4: return r.read_optional_text(run.started_at);
            case 5: return r.read_optional_text(run.completed_at);
            case 6: return r.read_text(run.name);
            default: return r.read_optional_text(run.html_url);
        }
    });
}

bool read_page_plain(Reader& r, CheckRunPage& page) {
    return r.read_record(kPageKeys, json::all_fields(std::size(kPageKeys)), [&](size_t field) {
        if (field == 0) return r.read_uint(page.total_count);
        // Room for the runs the page announces when "total_count" came first,
        // as many as the rest of the input can hold: a run record takes far
        // more than kMinRunBytes, so a false count costs no more than the input.
        const uint64_t room = (r.text().size - r.pos()) / kMinRunBytes;
        page.check_runs.reserve(static_cast<size_t>(std::min(page.total_count, room)));
        return r.read_array([&] {
            CheckRun& run = page.check_runs.emplace_back();
            return read_check_run(r, run);
        });
    });
}

bool read_status(Reader& r, CommitStatus& status) {
    return r.read_record(kStatusKeys, json::all_fields(std::size(kStatusKeys)), [&](size_t field) {
        switch (field) {
            case 0: return r.read_uint(status.id);
            case 1: return r.read_text(status.context);
            case 2: return r.read_text(status.state);
            case 3: return r.read_optional_text(status.target_url);
            default: return r.read_text(status.created_at);
        }
    });
}

enum class Plain : uint8_t { closed, broken, open };

#ifdef QEL_X86_AVX2
// The vector steps of a plain string's scan from text[at], 32 bytes at a
// time while 32 remain before `limit`: `closed` with `at` at the closing
// quote when a quote is the first special byte, `broken` when a backslash
// or a byte below 0x20 is, otherwise `open` with `at` where the steps
// stopped. `high` is set when a body byte passed is 0x80 or more.
QEL_TARGET_AVX2 Plain plain_prefix_avx2(const uint8_t* text, uint64_t& at, uint64_t limit, bool& high) {
    uint32_t seen = 0;
    for (; limit - at >= 32; at += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at));
        const uint32_t special = avx2::string_special_mask(text + at);
        const uint32_t top = static_cast<uint32_t>(_mm256_movemask_epi8(v));
        if (special != 0) {
            const unsigned i = static_cast<unsigned>(__builtin_ctz(special));
            if (text[at + i] != '"') return Plain::broken;
            high = high || (seen | (top & ((1u << i) - 1))) != 0;
            at += i;
            return Plain::closed;
        }
        seen |= top;
    }
    high = high || seen != 0;
    return Plain::open;
}

// 0xFF in the bytes that are equal among the 32 at a and at b.
QEL_TARGET_AVX2 inline __m256i same_block_avx2(const uint8_t* a, const uint8_t* b) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    return _mm256_cmpeq_epi8(x, y);
}

QEL_TARGET_AVX2 inline uint64_t equal_bits_avx2(__m256i e) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(e));
}

// The bits of the bytes that differ among the 32 at a and at b.
QEL_TARGET_AVX2 inline uint32_t differ_avx2(const uint8_t* a, const uint8_t* b) {
    return ~static_cast<uint32_t>(equal_bits_avx2(same_block_avx2(a, b)));
}

// How many bytes a and b have in common from their first, up to n (at
// least 32), the first k of them known to be equal: four blocks of 32 at a
// step while that many remain (records repeat long stretches of the one
// before), then one, then the last 32 before n, over bytes already found
// equal.
QEL_TARGET_AVX2 inline uint64_t same_run_avx2(const uint8_t* a, const uint8_t* b, uint64_t k, uint64_t n) {
    for (; n - k >= 128; k += 128) {
        const __m256i e0 = same_block_avx2(a + k, b + k), e1 = same_block_avx2(a + k + 32, b + k + 32);
        const __m256i e2 = same_block_avx2(a + k + 64, b + k + 64), e3 = same_block_avx2(a + k + 96, b + k + 96);
        const __m256i all = _mm256_and_si256(_mm256_and_si256(e0, e1), _mm256_and_si256(e2, e3));
        if (static_cast<uint32_t>(_mm256_movemask_epi8(all)) != 0xFFFFFFFFu) {
            const uint64_t low = equal_bits_avx2(e0) | equal_bits_avx2(e1) << 32;
            if (low != ~0ull) return k + static_cast<unsigned>(std::countr_zero(~low));
            return k + 64 + static_cast<unsigned>(std::countr_zero(~(equal_bits_avx2(e2) | equal_bits_avx2(e3) << 32)));
        }
    }
    for (; n - k >= 32; k += 32) {
        const uint32_t differ = differ_avx2(a + k, b + k);
        if (differ != 0) return k + static_cast<unsigned>(__builtin_ctz(differ));
    }
    if (k == n) return n;
    const uint32_t differ = differ_avx2(a + n - 32, b + n - 32);
    return differ != 0 ? n - 32 + static_cast<unsigned>(__builtin_ctz(differ)) : n;
}

// Like same_run_avx2 from the first byte, for a member of `size` bytes
// that comes first, but 32 when the member's last 32 bytes (within n)
// differ: the member differs (its key is then known by the first 32), and
// a value that differs late (a link with a run's id in it) is not gone
// over. A lower bound, then.
QEL_TARGET_AVX2 inline uint64_t same_member_avx2(const uint8_t* a, const uint8_t* b, uint64_t size, uint64_t n) {
    const uint32_t differ = differ_avx2(a, b);
    if (differ != 0) return static_cast<unsigned>(__builtin_ctz(differ));
    if (size > 32 && size <= n && differ_avx2(a + size - 32, b + size - 32) != 0) return 32;
    return same_run_avx2(a, b, 32, n);
}
#endif

// Both documents read by a cursor of its own, with the same verdicts and
// records as the general reader's record reading: records of a listing
// share their layout and mostly repeat the record before, so each record is
// compared with the one before from member to member, whole members found
// equal are passed as read there, and of the others most keys are taken by
// that comparison or one of the key alone; plain texts are found by vector
// steps or word arithmetic and kept as views. Whatever the fast paths do not
// decide (escapes, strings near the end of the input or longer than
// kPlainLimit, keys seen for the first time) goes to the general reader at
// the same offset.
class RecordReader {
public:
    struct Scratch;

    RecordReader(ByteView text, Scratch& scratch) : t_(text), scratch_(&scratch) {}

    bool read_check_run_pages(std::vector<CheckRunPage>& pages) {
        const bool ok = read_array([&] { return read_page(pages.emplace_back()); });
        skip_space();
        return ok && pos_ == t_.size;
    }

    bool read_status_pages(std::vector<std::vector<CommitStatus>>& pages) {
        const bool ok = read_array([&] {
            std::vector<CommitStatus>& page = pages.emplace_back();
            // Pages of one listing are mostly of one size: room for as many
            // statuses as the page before held (no more than were read).
            if (pages.size() > 1) page.reserve(pages[pages.size() - 2].size());
            return read_array([&] { return read_status(page.emplace_back()); });
        });
        skip_space();
        return ok && pos_ == t_.size;
    }

    // The check-run document, each run read into one reused record and
    // handed to on_run(run, fresh, id_digits) at once (false stops the
    // read), `fresh` holding the fields read from the run's own bytes: the
    // others were passed as equal to the run's before, and hold its values;
    // `id_digits` the bytes of the integer literal of its "id" (or of the
    // same bytes of a run before); each page's "total_count" appended to
    // `totals`.
    template <class OnRun>
    bool read_check_runs_each(std::vector<uint64_t>& totals, OnRun&& on_run) {
        CheckRun run;
        const bool ok = read_array([&] {
            uint64_t& total = totals.emplace_back();
            return read_page_with(total, [&] { return read_array([&] { return read_run<true>(run) && on_run(run, fresh_, id_digits_); }); });
        });
        skip_space();
        return ok && pos_ == t_.size;
    }

private:
    // A key of the previous record, by its place among the members: its
    // bytes (a plain string) and its field, or kUnknown.
    static constexpr uint32_t kResumes = 15;
    struct KeyGuess {
        ByteView raw;
        int field = kNoGuess;
        uint64_t skipped = UINT64_MAX;  // for an unknown key: the length of the value skipped last
        ByteView repeat;  // for an unknown key: the array or object skipped last, whole
        // When that was an object: where its members after the first began
        // (offsets from its '{', just past a comma of its own level), the
        // first kResumes of them.
        uint32_t resumes[kResumes];
        uint32_t resume_count = 0;
        // A key of up to 13 bytes as the 16 bytes from its opening quote on:
        // quotes and colon, then bytes that `mask` leaves out.
        uint64_t member[2] = {0, 0};
        uint64_t mask[2] = {0, 0};
        bool short_key = false;
    };

    // The guess of a plain key for the next record.
    static KeyGuess key_guess(ByteView key, int field) {
        KeyGuess g;
        g.raw = key;
        g.field = field;
        if (key.size <= 13) {
            uint8_t member[16] = {}, mask[16] = {};
            member[0] = '"';
            if (key.size != 0) std::memcpy(member + 1, key.data, key.size);
            member[key.size + 1] = '"';
            member[key.size + 2] = ':';
            std::memset(mask, 0xFF, key.size + 3);
            std::memcpy(g.member, member, 16);
            std::memcpy(g.mask, mask, 16);
            g.short_key = true;
        }
        return g;
    }
    static constexpr int kUnknown = -1;
    static constexpr int kNoGuess = -2;
    static constexpr size_t kGuesses = 32;

    // The members of the record read last, by place, the first kGuesses of
    // them (`count`): each one's bytes from its start (the record's '{' for
    // the first, the end of the value before for the others, after which
    // come any spaces and its separator) to the end of its value, the
    // distance to its value's first byte, its field, and the fields seen
    // before it (and after the last); where the record began. After the
    // last member the size is kNoMember, which no stretch of bytes covers.
    static constexpr uint64_t kNoMember = UINT64_MAX / 2;
    struct Layout {
        uint64_t size[kGuesses + 1] = {kNoMember};
        uint64_t value_at[kGuesses];
        int field[kGuesses];
        uint64_t seen_before[kGuesses + 1];
        uint64_t start = 0;
        size_t count = 0;
    };

public:
    // The key guesses and a decoded key with escapes: kept apart from the
    // reader, so that the reader itself (its cursor above all) is a few
    // words that no call it makes can reach, which stay in registers where
    // its steps are inlined.
    struct Scratch {
        KeyGuess guesses[kGuesses];
        Layout layout;
        std::vector<uint8_t> key;
    };

private:
    static constexpr uint64_t kPlainLimit = 256;
    static constexpr uint64_t kSmallValue = 64;  // shorter than one block of the block form

    void skip_space() {
        while (pos_ < t_.size && is_json_space(t_.data[pos_])) ++pos_;
    }
    bool take(uint8_t byte) {
        if (pos_ < t_.size && t_.data[pos_] == byte) {
            ++pos_;
            return true;
        }
        skip_space();
        if (pos_ < t_.size && t_.data[pos_] == byte) {
            ++pos_;
            return true;
        }
        return false;
    }

    // '[' then element() per element, commas, ']'.
    template <class Element>
    bool read_array(Element&& element) {
        if (!take('[')) return false;
        if (take(']')) return true;
        for (;;) {
            if (!element()) return false;
            if (take(',')) continue;
            return take(']');
        }
    }

    // The string at t_[open] == '"' when no backslash or byte below 0x20
    // comes before its closing quote: true with `close` at that quote and
    // `ascii` telling whether all body bytes are below 0x80. 32 bytes at a
    // time where the vector form may run, then eight; false (deciding
    // nothing) at any other first special byte, near the end of the text or
    // past kPlainLimit bytes.
    bool plain_string(uint64_t open, uint64_t& close, bool& ascii) const {
        if constexpr (std::endian::native != std::endian::little) return false;
        const uint64_t limit = std::min(t_.size, open + 1 + kPlainLimit);
        uint64_t at = open + 1;
        bool high = false;
#ifdef QEL_X86_AVX2
        if (limit - at >= 32 && avx2_) {
            switch (plain_prefix_avx2(t_.data, at, limit, high)) {
                case Plain::closed: close = at; ascii = !high; return true;
                case Plain::broken: return false;
                case Plain::open: break;  // fewer than 32 bytes left before the limit
            }
        }
#endif
        return json::syntax::plain_body_words(t_.data, at, limit, UINT64_MAX, high, close, ascii);
    }

    // A key and its colon; `plain` tells whether `key` is a view of the
    // text (no escape), which the next record may then guess.
    bool read_key(ByteView& key, bool& plain) {
        skip_space();
        uint64_t close;
        bool ascii;
        if (pos_ < t_.size && t_.data[pos_] == '"' && plain_string(pos_, close, ascii)) {
            key = t_.sub(pos_ + 1, close);
            if (!ascii && !validate_utf8(key)) return false;
            pos_ = close + 1;
            plain = true;
            return take(':');
        }
        Reader r(t_, pos_);
        ByteView decoded;
        if (!r.read_string(decoded)) return false;
        std::vector<uint8_t>& copy = scratch_->key;
        copy.assign(decoded.data, decoded.data + decoded.size);
        key = ByteView(copy.data(), copy.size());
        pos_ = r.pos();
        plain = false;
        return take(':');
    }

    bool read_text(Text& out) {
        skip_space();
        return read_text_here(out);
    }

    // A text at the cursor, whitespace already passed.
    bool read_text_here(Text& out) {
        uint64_t close;
        bool ascii;
        if (pos_ < t_.size && t_.data[pos_] == '"' && plain_string(pos_, close, ascii)) {
            const ByteView body = t_.sub(pos_ + 1, close);
            if (!ascii && !validate_utf8(body)) return false;
            out.set_view(body);
            pos_ = close + 1;
            return true;
        }
        uint64_t end;
        if (pos_ < t_.size && t_.data[pos_] == '"') {
#ifdef QEL_X86_AVX2
            const bool decoded = avx2_ ? simple_escapes_avx2(t_, pos_, out, end) : simple_escapes(t_, pos_, out, end);
#else
            const bool decoded = simple_escapes(t_, pos_, out, end);
#endif
            if (decoded) {
                pos_ = end;
                return true;
            }
        }
        if (!read_text_general(t_, pos_, out, end)) return false;
        pos_ = end;
        return true;
    }

    // The general reader's text at t[pos], `end` after it: out of line, so
    // that the common paths above keep a small frame.
    __attribute__((noinline)) static bool read_text_general(ByteView t, uint64_t pos, Text& out, uint64_t& end) {
        Reader r(t, pos);
        if (!r.read_text(out)) return false;
        end = r.pos();
        return true;
    }

    enum class Piece : uint8_t { more, closed, refused };

    // One piece of a string's body from p[k], before `limit`: a plain byte
    // or a common escape (one letter, or \u of a code point that is no
    // surrogate) appended to d[n] and passed; `closed` at the closing
    // quote, with k there; `refused` for anything else (a raw control byte,
    // another escape, one cut by the limit).
    static Piece decode_piece(const uint8_t* p, uint64_t& k, uint64_t limit, uint8_t* d, size_t& n, bool& high,
                              bool& escaped) {
        const uint8_t b = p[k];
        if (b == '"') return Piece::closed;
        if (b < 0x20) return Piece::refused;
        if (b != '\\') {
            high |= b >= 0x80;
            d[n++] = b;
            ++k;
            return Piece::more;
        }
        if (limit - k < 2) return Piece::refused;
        escaped = true;
        const uint8_t e = p[k + 1];
        if (e == 'u') {
            if (limit - k < 6) return Piece::refused;
            for (int j = 2; j < 6; ++j) {
                if (!is_json_hex_digit(p[k + j])) return Piece::refused;
            }
            const uint32_t cp = json::syntax::hex4(p + k + 2);
            if (cp >= 0xD800 && cp <= 0xDFFF) return Piece::refused;
            n = static_cast<size_t>(json::syntax::put_utf8(d + n, cp) - d);
            k += 6;
            return Piece::more;
        }
        const int letter = json::syntax::escaped_letter(e);
        if (letter < 0) return Piece::refused;
        d[n++] = static_cast<uint8_t>(letter);
        k += 2;
        return Piece::more;
    }

    // The text of the string at t[open] closed at t[close], decoded into d:
    // without an escape the bytes are the text, held as a view.
    static bool decoded_text(ByteView t, uint64_t open, uint64_t close, const uint8_t* d, size_t n, bool high,
                             bool escaped, Text& out, uint64_t& end) {
        const ByteView text = escaped ? ByteView(d, n) : t.sub(open + 1, close);
        if (high && !validate_utf8(text)) return false;
        if (escaped) {
            out.set_copy(text);
        } else {
            out.set_view(text);
        }
        end = close + 1;
        return true;
    }

    // The string at t[open] == '"' decoded here when its escapes are the
    // common ones (pairs of surrogates are left to the general reader).
    // True with the decoded copy in `out` and `end` after the string; false
    // decides nothing (any other escape, a raw control byte, a failed UTF-8
    // check, the end of the text or more than kPlainLimit bytes): the
    // general reader then reads the string from its start. No escape
    // decodes to more bytes than it takes, so the decoded text fits the
    // kPlainLimit bytes it came from.
    __attribute__((noinline)) static bool simple_escapes(ByteView t, uint64_t open, Text& out, uint64_t& end) {
        const uint64_t limit = std::min(t.size, open + 1 + kPlainLimit);
        uint8_t d[kPlainLimit];
        size_t n = 0;
        bool high = false, escaped = false;
        for (uint64_t k = open + 1; k < limit;) {
            switch (decode_piece(t.data, k, limit, d, n, high, escaped)) {
                case Piece::more: break;
                case Piece::closed: return decoded_text(t, open, k, d, n, high, escaped, out, end);
                case Piece::refused: return false;
            }
        }
        return false;
    }

#ifdef QEL_X86_AVX2
    // The same, the bytes between special ones (a quote, a backslash, a
    // byte below 0x20) found and copied 32 at a time while 32 remain
    // before the limit: each block is stored whole at d[n], of which the
    // bytes before its first special one are kept (d has room: n is at
    // most k - open - 1, at most kPlainLimit - 32 here).
    __attribute__((noinline)) QEL_TARGET_AVX2 static bool simple_escapes_avx2(ByteView t, uint64_t open, Text& out,
                                                                             uint64_t& end) {
        const uint8_t* p = t.data;
        const uint64_t limit = std::min(t.size, open + 1 + kPlainLimit);
        uint8_t d[kPlainLimit];
        size_t n = 0;
        bool high = false, escaped = false;
        uint64_t k = open + 1;
        for (;;) {
            while (limit - k >= 32) {
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + n), v);
                const uint32_t special = avx2::string_special_mask(p + k);
                const uint32_t top = static_cast<uint32_t>(_mm256_movemask_epi8(v));
                if (special == 0) {
                    high = high || top != 0;
                    n += 32;
                    k += 32;
                    continue;
                }
                const unsigned i = static_cast<unsigned>(__builtin_ctz(special));
                high = high || (top & ((1u << i) - 1)) != 0;
                n += i;
                k += i;
                break;
            }
            if (k >= limit) return false;
            switch (decode_piece(p, k, limit, d, n, high, escaped)) {
                case Piece::more: break;
                case Piece::closed: return decoded_text(t, open, k, d, n, high, escaped, out, end);
                case Piece::refused: return false;
            }
        }
    }
#endif

    bool read_optional_text(std::optional<Text>& out) {
        skip_space();
        if (pos_ < t_.size && t_.data[pos_] == 'n') {
            if (!json::syntax::match_literal(t_.data, pos_, t_.size, "null", 4)) return false;
            pos_ += 4;
            out.reset();
            return true;
        }
        if (!out) out.emplace();
        return read_text_here(*out);
    }

    static constexpr uint64_t kOnes = 0x0101010101010101ull;
    static constexpr uint64_t kPowers[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

    // How many bytes of the word, from its first, are digits.
    static unsigned digit_run(uint64_t w) {
        const uint64_t not_digit = json::syntax::non_digit_bytes(w);
        return not_digit == 0 ? 8 : static_cast<unsigned>(std::countr_zero(not_digit)) >> 3;
    }

    // The value of the first n (1 to 8) bytes of w, all digits, the first
    // the most significant: the digits moved to the word's top, then joined
    // pairwise three times (tens and ones in bytes, then hundreds in 16-bit
    // lanes, then ten thousands), each product kept within its lane.
    static uint64_t digits_value(uint64_t w, unsigned n) {
        uint64_t x = (w - kOnes * '0') << (8 * (8 - n));
        x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFull;
        x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFull;
        return (x * 10000 + (x >> 32)) & 0xFFFFFFFFull;
    }

    // An integer literal without sign, fraction or exponent that fits 64 bits.
    bool read_uint(uint64_t& out) {
        skip_space();
        // The common form: 1-9 and at most 18 more digits, which cannot pass
        // 2^64 - 1, so no digit needs an overflow test. Longer numbers and
        // all other forms take the general rule.
        const uint8_t* p = t_.data;
        uint64_t k = pos_;
        if (k < t_.size && p[k] >= '1' && p[k] <= '9' && t_.size - k >= 16) {
            if constexpr (std::endian::native == std::endian::little) {
                uint64_t w[2];
                std::memcpy(w, p + k, 16);
                const unsigned n0 = digit_run(w[0]);
                const unsigned n = n0 < 8 ? n0 : 8 + digit_run(w[1]);
                if (n < 16) {
                    const uint8_t after = p[k + n];
                    if (after == '.' || after == 'e' || after == 'E') return false;  // no integer either way
                    out = n <= 8 ? digits_value(w[0], n) : digits_value(w[0], 8) * kPowers[n - 8] + digits_value(w[1], n - 8);
                    pos_ = k + n;
                    return true;
                }
            }
        }
        if (k < t_.size && p[k] >= '1' && p[k] <= '9') {
            const uint64_t stop = std::min(t_.size, k + 19);
            uint64_t v = 0;
            for (; k < stop && json::syntax::is_digit(p[k]); ++k) v = v * 10 + (p[k] - '0');
            if (k == t_.size || !json::syntax::is_digit(p[k])) {
                // A fraction or an exponent (or a fault in one) fails either way.
                if (k < t_.size && (p[k] == '.' || p[k] == 'e' || p[k] == 'E')) return false;
                out = v;
                pos_ = k;
                return true;
            }
        }
        json::syntax::NumberSyntax s;
        if (!json::syntax::scan_number(t_.data, pos_, t_.size, s) || s.negative || !s.integer) return false;
        if (!json::syntax::digits_to_u64(t_.data, s.int_begin, s.int_end, out)) return false;
        pos_ = s.end;
        return true;
    }

    // A run's "id", its literal's bytes kept in id_digits_.
    bool read_id(uint64_t& out) {
        skip_space();
        const uint64_t from = pos_;
        if (!read_uint(out)) return false;
        id_digits_ = t_.sub(from, pos_);
        return true;
    }

    // Any value, by syntax alone, as the general reader skips it; a plain
    // string needs no more than its closing quote. `small`: the value is
    // likely short, and an array or object goes to the plain form too.
    bool skip_value(bool small = false) {
        skip_space();
        return skip_value_here(small);
    }

    bool skip_value_here(bool small) {
        if (pos_ >= t_.size) return false;
        const uint8_t c = t_.data[pos_];
        uint64_t end;
        if (c == '"') {
            uint64_t close;
            bool ascii;
            if (plain_string(pos_, close, ascii)) {
                pos_ = close + 1;
                return true;
            }
        }
#ifdef QEL_X86_AVX2
        if ((c == '{' || c == '[') && !small && blocks_) {
            if (!json::forms::skip_container_blocks(t_, pos_, json::Spaces::json, end)) return false;
            pos_ = end;
            return true;
        }
#else
        (void)small;
#endif
        if (!json::forms::skip_value_plain(t_, pos_, json::Spaces::json, end)) return false;
        pos_ = end;
        return true;
    }

    // The value of an unknown member, `guess` holding what the previous
    // record's member in the same place had, for a member that its record
    // did not pass whole: a plain string by its closing quote; an array or
    // object ends at its own closing bracket, so bytes equal to a range
    // already skipped as one whole value are that value again, and one
    // comparison passes them. Otherwise the skipper runs; a value that was
    // short last time takes its plain form, which starts faster (both forms
    // agree).
    bool skip_unknown(KeyGuess& guess) {
        skip_space();
        uint64_t close;
        bool ascii;
        if (pos_ < t_.size && t_.data[pos_] == '"' && plain_string(pos_, close, ascii)) {
            // Not a repeat of anything: no array or object begins with a quote.
            pos_ = close + 1;
            guess.repeat = ByteView();
            guess.resume_count = 0;
            return true;
        }
        const uint64_t n = guess.repeat.size;
        const bool object = pos_ < t_.size && t_.data[pos_] == '{';
        // An object last time with members to resume at: one comparison
        // tells both whether it repeats whole and how far it does.
        uint64_t same = 0;
        bool repeated;
        if (object && guess.resume_count != 0) {
            same = same_prefix(t_.data + pos_, guess.repeat.data, std::min(n, t_.size - pos_));
            repeated = same == n;
        } else {
            repeated = n != 0 && t_.size - pos_ >= n && std::memcmp(t_.data + pos_, guess.repeat.data, n) == 0;
        }
        if (repeated) {
            pos_ += n;
            return true;
        }
        const uint64_t from = pos_;
        if (object) {
            if (!skip_object(guess, same)) return false;
        } else {
            guess.resume_count = 0;
            if (!skip_value_here(guess.skipped < kSmallValue)) return false;
        }
        guess.skipped = pos_ - from;
        const uint8_t c = t_.data[from];
        guess.repeat = c == '{' || c == '[' ? t_.sub(from, pos_) : ByteView();
        return true;
    }

    // How many bytes a and b have in common from their first, up to n.
    uint64_t same_prefix(const uint8_t* a, const uint8_t* b, uint64_t n) const {
        uint64_t k = 0;
#ifdef QEL_X86_AVX2
        if (avx2_ && n >= 32) return same_run_avx2(a, b, 0, n);
#endif
        if constexpr (std::endian::native == std::endian::little) {
            for (; n - k >= 8; k += 8) {
                uint64_t x, y;
                std::memcpy(&x, a + k, 8);
                std::memcpy(&y, b + k, 8);
                if (x != y) return k + (static_cast<unsigned>(std::countr_zero(x ^ y)) >> 3);
            }
        }
        while (k < n && a[k] == b[k]) ++k;
        return k;
    }

    // How many bytes from `here` on (or fewer, but all of the member's
    // bytes when they are) equal those from `before` on, up to n, where the
    // member in the same place of the record before took `size` bytes (and
    // the byte after its value one more).
    uint64_t same_as_before(uint64_t here, uint64_t before, uint64_t size, uint64_t n) const {
#ifdef QEL_X86_AVX2
        if (avx2_ && n >= 32) return same_member_avx2(t_.data + here, t_.data + before, size, n);
#endif
        (void)size;
        return same_prefix(t_.data + here, t_.data + before, n);
    }

    // The object value of an unknown member at the cursor, skipped member by
    // member (keys and values by syntax alone, as the skipper checks them),
    // noting where its members after the first begin. Objects in one place
    // of a listing's records often differ in a late member only (a link
    // with the run's id in it): when the bytes from the '{' on are those of
    // the object skipped last in this place up to one of its members'
    // beginnings, everything before it was checked in that object, and the
    // walk is in the state it was in there (after a comma of the object's
    // own level, a key next), so it goes on from there.
    // `same`: how many bytes from the '{' on are those of that object.
    bool skip_object(KeyGuess& guess, uint64_t same) {
        const uint64_t from = pos_;
        uint32_t kept = 0;
        while (kept < guess.resume_count && guess.resumes[kept] <= same) ++kept;
        if (kept != 0) {
            pos_ = from + guess.resumes[kept - 1];
        } else {
            ++pos_;  // the '{'
            if (take('}')) {
                guess.resume_count = 0;
                return true;
            }
        }
        guess.resume_count = kept;
        for (;;) {
            skip_space();
            if (pos_ >= t_.size || t_.data[pos_] != '"' || !skip_value_here(true)) return false;
            if (!take(':') || !skip_value()) return false;
            if (take(',')) {
                if (guess.resume_count < kResumes && pos_ - from <= UINT32_MAX) {
                    guess.resumes[guess.resume_count++] = static_cast<uint32_t>(pos_ - from);
                }
                continue;
            }
            return take('}');
        }
    }

    // The index of `key` among `keys`, or kUnknown.
    template <size_t N>
    static int field_of(ByteView key, const std::string_view (&keys)[N]) {
        for (size_t k = 0; k < N; ++k) {
            if (equals(key, keys[k])) return static_cast<int>(k);
        }
        return kUnknown;
    }

    // The member at the cursor is the guessed key when its bytes are the
    // guess's, quotes and colon included: the guess was a plain key, so the
    // string holds the same decoded bytes.
    bool guessed(const KeyGuess& guess) {
        if (guess.field == kNoGuess) return false;
        const uint64_t n = guess.raw.size;
        if (guess.short_key && t_.size - pos_ >= 16) {
            // Two words against the key's: equal under the mask, or not the key.
            uint64_t w[2];
            std::memcpy(w, t_.data + pos_, 16);
            if ((((w[0] ^ guess.member[0]) & guess.mask[0]) | ((w[1] ^ guess.member[1]) & guess.mask[1])) != 0) {
                return false;
            }
            pos_ += n + 3;
            return true;
        }
        if (t_.size - pos_ < n + 3 || t_.data[pos_] != '"' || t_.data[pos_ + n + 1] != '"' ||
            t_.data[pos_ + n + 2] != ':') {
            return false;
        }
        if (!json::detail::same_bytes(reinterpret_cast<const char*>(guess.raw.data), t_.data + pos_ + 1, n)) {
            return false;
        }
        pos_ += n + 3;
        return true;
    }

    // A record object: every key of `keys` exactly once, each value read by
    // value(field) from its first byte; other keys' values skipped.
    // Records of a listing mostly repeat the one before, member for member,
    // in long stretches: each member is first compared, with what follows,
    // with the members from the same place on of the record read last.
    // Whole members found equal there (up to and with the byte after the
    // last one's value, which ends a number), with the same fields seen
    // before them, are read as they were read there: the same keys and
    // values, so the same verdict and fields. With `kReused` (the record is
    // the one the last record was read into, which holds those fields'
    // values still: each was set once there, and not yet here) they may be
    // any members; otherwise only other keys'. A member found equal only up
    // to its value's first byte has the same separator, key and colon as
    // there; otherwise its key is compared with that member's key alone.
    template <bool kReused, size_t N, class Value>
    bool read_record(const std::string_view (&keys)[N], Value&& value) {
        skip_space();
        uint64_t seen = 0;
        Layout& last = scratch_->layout;
        const size_t known = std::min(last.count, kGuesses);
        uint64_t before = last.start;  // where the member in this place began there
        last.start = pos_;
        // Bytes from the cursor known to equal those from `before` on, when
        // `carried` (found with the members before).
        uint64_t equal = 0;
        bool carried = false;
        uint64_t read_here = 0;  // fields whose values were read here
        for (size_t member = 0;; ++member) {
            int field;
            const uint64_t sep = pos_;
            bool compared = false;
            if (member < known) {
                // Up to the end of the text: a comparison that runs on past the
                // record before does no harm, only members of it are passed.
                if (!carried) equal = same_as_before(sep, before, last.size[member] + 1, t_.size - sep);
                carried = false;
                compared = true;
                uint64_t passed = last.size[member];
                if (passed < equal && seen == last.seen_before[member] &&
                    (kReused || last.seen_before[member + 1] == seen)) {
                    size_t to = member + 1;  // the members before it are passed
                    while (passed + last.size[to] < equal &&
                           (kReused || last.seen_before[to + 1] == seen)) {
                        passed += last.size[to++];
                    }
                    pos_ = sep + passed;
                    before += passed;
                    equal -= passed;
                    carried = true;
                    seen = last.seen_before[to];
                    member = to - 1;
                    continue;
                }
            }
            const bool tracked = member < kGuesses;
            if (member <= kGuesses) last.seen_before[member] = seen;
            if (compared && equal > last.value_at[member % kGuesses]) {
                // The same separator, key and colon as there (member <
                // known: the remainder is the place itself).
                pos_ = sep + last.value_at[member % kGuesses];
                field = last.field[member % kGuesses];
            } else {
                if (member == 0) {
                    if (!take('{')) return false;
                    if (take('}')) return false;  // no fields
                } else if (!take(',')) {
                    last.count = std::min(member, kGuesses);
                    last.size[last.count] = kNoMember;
                    fresh_ = read_here;
                    return take('}') && seen == json::all_fields(N);
                }
                skip_space();
                KeyGuess* guess = tracked ? &scratch_->guesses[member] : nullptr;
                if (guess != nullptr && guessed(*guess)) {
                    field = guess->field;
                } else {
                    ByteView key;
                    bool plain;
                    if (!read_key(key, plain)) return false;
                    field = field_of(key, keys);
                    if (guess != nullptr) *guess = plain ? key_guess(key, field) : KeyGuess{};
                }
                skip_space();
                if (tracked) {
                    last.value_at[member] = pos_ - sep;
                    last.field[member] = field;
                }
            }
            if (field == kUnknown && tracked) {
                if (!skip_unknown(scratch_->guesses[member])) return false;
            } else if (field == kUnknown) {
                if (!skip_value()) return false;
            } else {
                const uint64_t bit = 1ull << field;
                if (seen & bit) return false;  // a field twice
                seen |= bit;
                read_here |= bit;
                if (!value(field)) return false;
            }
            if (tracked) {
                if (member < known) before += last.size[member];
                last.size[member] = pos_ - sep;
            }
        }
    }

    template <bool kReused>
    bool read_run(CheckRun& run) {
        return read_record<kReused>(kRunKeys, [&](int field) {
            switch (field) {
                case 0: return read_id(run.id);
                case 1: return read_text(run.head_sha);
                case 2: return read_text(run.status);
                case 3: return read_optional_text(run.conclusion);
                case 4: return read_optional_text(run.started_at);
                case 5: return read_optional_text(run.completed_at);
                case 6: return read_text(run.name);
                default: return read_optional_text(run.html_url);
            }
        });
    }

    bool read_status(CommitStatus& status) {
        return read_record<false>(kStatusKeys, [&](int field) {
            switch (field) {
                case 0: return read_uint(status.id);
                case 1: return read_text(status.context);
                case 2: return read_text(status.state);
                case 3: return read_optional_text(status.target_url);
                default: return read_text(status.created_at);
            }
        });
    }

    // Pages are few: their keys are read in full. runs() reads the value of
    // "check_runs", with `total_count` already set when it came first.
    template <class Runs>
    bool read_page_with(uint64_t& total_count, Runs&& runs) {
        if (!take('{')) return false;
        if (take('}')) return false;
        uint64_t seen = 0;
        for (;;) {
            ByteView key;
            bool plain;
            if (!read_key(key, plain)) return false;
            const int field = field_of(key, kPageKeys);
            if (field == kUnknown) {
                if (!skip_value()) return false;
            } else {
                const uint64_t bit = 1ull << field;
                if (seen & bit) return false;
                seen |= bit;
                if (!(field == 0 ? read_uint(total_count) : runs())) return false;
            }
            if (take(',')) continue;
            return take('}') && seen == 3;
        }
    }

    bool read_page(CheckRunPage& page) {
        return read_page_with(page.total_count, [&] { return read_runs(page); });
    }

    bool read_runs(CheckRunPage& page) {
        // Room for the runs the page announces when "total_count" came first,
        // as many as the rest of the input can hold: a run record takes far
        // more than kMinRunBytes, so a false count costs no more than the input.
        const uint64_t room = (t_.size - pos_) / kMinRunBytes;
        page.check_runs.reserve(static_cast<size_t>(std::min(page.total_count, room)));
        return read_array([&] { return read_run<false>(page.check_runs.emplace_back()); });
    }

    ByteView t_;
    uint64_t pos_ = 0;
    Scratch* scratch_;
    uint64_t fresh_ = 0;  // the fields the last record read from its own bytes
    ByteView id_digits_;  // the literal of the last "id" read
#ifdef QEL_X86_AVX2
    // The processor's answers, asked once a read.
    const bool avx2_ = cpu_has_avx2();
    const bool blocks_ = json::forms::skip_blocks_supported();
#endif
};

// A text read as a view is the body of a JSON string without escapes, so it
// holds no quote, backslash or byte below 0x20: none that the writer escapes.
template <class Out>
void write_text(Out& out, const Text& text) {
    if (text.owned()) {
        out.text(text.bytes());
    } else {
        out.plain_text(text.bytes());
    }
}

template <class Out>
void write_optional(Out& out, const std::optional<Text>& text) {
    if (text) {
        write_text(out, *text);
    } else {
        out.null();
    }
}

// [name or context, link or null]
template <class Out>
void write_details(Out& out, const Text& label, const std::optional<Text>& link) {
    out.byte('[');
    write_text(out, label);
    out.byte(',');
    write_optional(out, link);
    out.byte(']');
}

// The summary written by the JSON writer's own calls: the plain form of
// SummaryOut.
class WriterOut {
public:
    explicit WriterOut(size_t) {}
    void byte(uint8_t c) {
        if (c == '[') {
            json_begin_array(out_);
        } else if (c == ',') {
            json_next_element(out_);
        } else {
            json_end_array(out_);
        }
    }
    void null() { json_null(out_); }
    void uint(uint64_t value) { json_uint(out_, value); }
    void text(ByteView text) { json_string(out_, text); }
    void plain_text(ByteView text) { json_string(out_, text); }
    ByteView bytes() const { return ByteView(out_.data(), out_.size()); }

private:
    JsonOut out_;
};

// Room for the summary at first: a little more than an entry of short texts.
constexpr size_t kEntryGuess = 128;

constexpr uint64_t kHeadShaField = 1u << 1, kStatusField = 1u << 2, kConclusionField = 1u << 3;

// A run's own checks: its id in range, the commit's hash, and its status and
// conclusion in their closed sets; of the fields in `fresh`, the others
// being those of a run accepted before.
bool run_accepted(const CheckRun& run, ByteView sha, uint64_t fresh = ~0ull) {
    return id_accepted(run.id) && (!(fresh & kHeadShaField) || same_bytes(run.head_sha.bytes(), sha)) &&
           (!(fresh & kStatusField) || in_set(run.status, kRunStatuses)) &&
           (!(fresh & kConclusionField) || !run.conclusion || in_set(*run.conclusion, kConclusions));
}

// Details only for a completed run that did not succeed quietly.
bool shows_details(const CheckRun& run) {
    return equals(run.status.bytes(), "completed") && run.conclusion && !in_set(*run.conclusion, kQuietConclusions);
}

// [id, status, started_at, completed_at, conclusion, details]
template <class Out>
void write_run_entry(Out& out, const CheckRun& run) {
    out.byte('[');
    out.uint(run.id);
    out.byte(',');
    write_text(out, run.status);
    out.byte(',');
    write_optional(out, run.started_at);
    out.byte(',');
    write_optional(out, run.completed_at);
    out.byte(',');
    write_optional(out, run.conclusion);
    out.byte(',');
    if (shows_details(run)) {
        write_details(out, run.name, run.html_url);
    } else {
        out.null();
    }
    out.byte(']');
}

// n (W to 2W) bytes as the first W and the last W, both read before either
// is written.
template <size_t W>
inline void put_ends(uint8_t* at, const uint8_t* p, size_t n) {
    uint8_t head[W], tail[W];
    std::memcpy(head, p, W);
    std::memcpy(tail, p + n - W, W);
    std::memcpy(at, head, W);
    std::memcpy(at + n - W, tail, W);
}

// n bytes from p at `at` by moves of fixed sizes that stay inside both
// ranges (the texts of an entry are mostly short), longer ones by memcpy:
// the end.
inline uint8_t* put_bytes(uint8_t* at, const uint8_t* p, size_t n) {
    if (n > 32) {
        std::memcpy(at, p, n);
    } else if (n >= 16) {
        put_ends<16>(at, p, n);
    } else if (n >= 8) {
        put_ends<8>(at, p, n);
    } else if (n >= 4) {
        put_ends<4>(at, p, n);
    } else if (n != 0) {
        const uint8_t a = p[0], b = p[n / 2], c = p[n - 1];
        at[0] = a;
        at[n / 2] = b;
        at[n - 1] = c;
    }
    return at + n;
}

// A text read as a view, quoted, or null: the end.
inline uint8_t* put_view(uint8_t* at, const Text& text) {
    const ByteView b = text.bytes();
    *at = '"';
    at = put_bytes(at + 1, b.data, b.size);
    *at = '"';
    return at + 1;
}

inline uint8_t* put_optional_view(uint8_t* at, const std::optional<Text>& text) {
    if (text) return put_view(at, *text);
    std::memcpy(at, "null", 4);
    return at + 4;
}

// The digits of an accepted id (at most 16) as the input wrote them: the
// reader takes an integer literal only without sign, fraction, exponent or
// leading zero, so its bytes are those json_uint writes for the value. One
// move of 16 bytes where the input holds them (the room does), else of the
// digits alone: the end.
inline uint8_t* put_id_digits(uint8_t* at, ByteView digits, const uint8_t* end) {
    if (static_cast<uint64_t>(end - digits.data) >= 16 && digits.size <= 16) {
        std::memcpy(at, digits.data, 16);
    } else {
        std::memcpy(at, digits.data, digits.size);
    }
    return at + digits.size;
}

// The entry of a run written through one pointer into room reserved for
// it at once, when every text it writes was read as a view (so needs no
// escape); otherwise piece by piece as above. `id_digits`: the literal of
// the run's id in the input, which ends at `end`.
void write_run_entry(SummaryOut& out, const CheckRun& run, bool details, ByteView id_digits, const uint8_t* end) {
    const auto owned = [](const std::optional<Text>& t) { return t && t->owned(); };
    if (run.status.owned() || owned(run.started_at) || owned(run.completed_at) || owned(run.conclusion) ||
        (details && (run.name.owned() || owned(run.html_url)))) {
        write_run_entry<SummaryOut>(out, run);
        return;
    }
    const auto size = [](const std::optional<Text>& t) { return t ? t->bytes().size : 0; };
    // 24 for the id, then brackets, commas, quotes and nulls.
    const size_t bound = 64 + run.status.bytes().size + size(run.started_at) + size(run.completed_at) +
                         size(run.conclusion) + (details ? run.name.bytes().size + size(run.html_url) : 0);
    uint8_t* at = out.reserve(bound);
    *at++ = '[';
    at = put_id_digits(at, id_digits, end);
    *at++ = ',';
    at = put_view(at, run.status);
    *at++ = ',';
    at = put_optional_view(at, run.started_at);
    *at++ = ',';
    at = put_optional_view(at, run.completed_at);
    *at++ = ',';
    at = put_optional_view(at, run.conclusion);
    *at++ = ',';
    if (details) {
        *at++ = '[';
        at = put_view(at, run.name);
        *at++ = ',';
        at = put_optional_view(at, run.html_url);
        *at++ = ']';
    } else {
        std::memcpy(at, "null", 4);
        at += 4;
    }
    *at++ = ']';
    out.commit(at);
}

template <class Out>
std::optional<Out> check_run_summary(const std::optional<std::vector<CheckRunPage>>& pages, ByteView sha) {
    if (!pages || pages->empty()) return std::nullopt;
    const uint64_t total = (*pages)[0].total_count;
    uint64_t runs_read = 0;
    for (const CheckRunPage& page : *pages) runs_read += page.check_runs.size();
    // The collected runs, kept as (id, record) pairs: the sort moves 16 bytes a run.
    std::vector<std::pair<uint64_t, const CheckRun*>> runs;
    runs.reserve(runs_read);
    for (const CheckRunPage& page : *pages) {
        if (page.total_count != total) return std::nullopt;
        for (const CheckRun& run : page.check_runs) {
            if (!run_accepted(run, sha)) return std::nullopt;
            runs.emplace_back(run.id, &run);
        }
    }
    if (runs.size() != total) return std::nullopt;
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t k = 1; k < runs.size(); ++k) {
        if (runs[k - 1].first == runs[k].first) return std::nullopt;
    }

    Out out(runs.size() * kEntryGuess);
    out.byte('[');
    for (size_t k = 0; k < runs.size(); ++k) {
        if (k != 0) out.byte(',');
        write_run_entry(out, *runs[k].second);
    }
    out.byte(']');
    return out;
}

// The check-run document read run by run into one reused record, each
// handed to on_run as it is read.
template <class OnRun>
bool read_runs_each_plain(ByteView input, std::vector<uint64_t>& totals, OnRun& on_run) {
    RecordReader::Scratch scratch;
    RecordReader r(input, scratch);
    return r.read_check_runs_each(totals, on_run);
}

#ifdef QEL_X86_AVX2
// The same read with every step of the reader and of on_run inlined into
// one function that may use AVX2 throughout; the reader is a local that no
// call can reach.
template <class OnRun>
__attribute__((flatten)) QEL_TARGET_AVX2 bool read_runs_each_avx2(ByteView input, std::vector<uint64_t>& totals,
                                                                  OnRun& on_run) {
    RecordReader::Scratch scratch;
    RecordReader r(input, scratch);
    return r.read_check_runs_each(totals, on_run);
}
#endif

// A summary ready to be written: its size, and its bytes put at a place with
// room for them. In check-run mode the runs' entries in document order and
// their order by id, each entry then put in its place at once: the
// summary is not gathered in a buffer of its own first.
class Summary {
public:
    explicit Summary(SummaryOut whole) : bytes_(std::move(whole)), whole_(true) {}
    Summary(SummaryOut entries, std::vector<std::pair<uint64_t, uint64_t>> order, std::vector<uint64_t> ends)
        : bytes_(std::move(entries)), order_(std::move(order)), ends_(std::move(ends)) {}

    uint64_t size() const {
        if (whole_) return bytes_.bytes().size;
        return bytes_.bytes().size + (order_.empty() ? 0 : order_.size() - 1) + 2;  // brackets and commas
    }

    // The size() bytes at `at`.
    void put(uint8_t* at) const {
        const ByteView all = bytes_.bytes();
        if (whole_) {
            std::memcpy(at, all.data, all.size);
            return;
        }
        // An entry is moved 32 bytes at a time (an entry takes three to six
        // moves, with no call) while the summary goes on for 32 bytes past
        // it: the moves' last bytes past the entry land where the entries,
        // commas and bracket after it are written over them, never after the
        // summary. They read up to 31 bytes past the entry, inside the
        // entries' room. The last entries are copied by memcpy.
        uint8_t* const last = at + size() - 1;  // where the closing bracket goes
        const bool slack = bytes_.room_after() >= 32;
        *at++ = '[';
        for (size_t k = 0; k < order_.size(); ++k) {
            if (k != 0) *at++ = ',';
            const uint64_t place = order_[k].second;
            const uint64_t from = place == 0 ? 0 : ends_[place - 1];
            const uint64_t n = ends_[place] - from;
            if (slack && static_cast<uint64_t>(last - at) >= n + 32) {
                for (uint64_t i = 0; i < n; i += 32) std::memcpy(at + i, all.data + from + i, 32);
            } else {
                std::memcpy(at, all.data + from, n);
            }
            at += n;
        }
        *at = ']';
    }

private:
    SummaryOut bytes_;
    std::vector<std::pair<uint64_t, uint64_t>> order_;  // (id, place in the document) by id
    std::vector<uint64_t> ends_;                        // where each run's entry ends
    bool whole_ = false;
};

// The check-run summary of the document without keeping its records: each
// run checked and its entry written as soon as it is read, in document
// order, beside its id and where it ends; then the ids sorted, and the
// entries put out in their order by Summary::put. The entries are then read
// from one small buffer rather than gathered from records and texts all
// over the input, in id order.
std::optional<Summary> check_run_summary_streamed(ByteView input, ByteView sha) {
    std::vector<uint64_t> totals;
    std::vector<std::pair<uint64_t, uint64_t>> ids;  // (id, place in the document)
    std::vector<uint64_t> ends;                      // where each run's entry ends
    // Most runs' entries are shorter than kEntryGuess: room for the runs the
    // input could hold.
    SummaryOut entries(std::min<uint64_t>(input.size / 16, 1u << 20));
    // Whether the run before showed details: so does a run with its status
    // and conclusion.
    bool details = false;
    const uint8_t* const end = input.data + input.size;
    auto on_run = [&](const CheckRun& run, uint64_t fresh, ByteView id_digits) {
        if (!run_accepted(run, sha, fresh)) return false;
        if (fresh & (kStatusField | kConclusionField)) details = shows_details(run);
        write_run_entry(entries, run, details, id_digits, end);
        ids.emplace_back(run.id, ids.size());
        ends.push_back(entries.bytes().size);
        return true;
    };
#ifdef QEL_X86_AVX2
    const bool read = cpu_has_avx2() ? read_runs_each_avx2(input, totals, on_run) : read_runs_each_plain(input, totals, on_run);
#else
    const bool read = read_runs_each_plain(input, totals, on_run);
#endif
    if (!read || totals.empty()) return std::nullopt;
    entries.reserve(32);  // room for what Summary::put's moves read past the last entry
    for (const uint64_t total : totals) {
        if (total != totals[0]) return std::nullopt;
    }
    if (ids.size() != totals[0]) return std::nullopt;
    sort_by_id(ids);
    for (size_t k = 1; k < ids.size(); ++k) {
        if (ids[k - 1].first == ids[k].first) return std::nullopt;
    }
    return Summary(std::move(entries), std::move(ids), std::move(ends));
}

template <class Out>
std::optional<Out> status_summary(const std::optional<std::vector<std::vector<CommitStatus>>>& pages) {
    if (!pages || pages->empty()) return std::nullopt;
    // Each context's first position in the kept list; the status there is the
    // one with the greatest id so far (the first of equal ids).
    std::vector<const CommitStatus*> kept;
    std::unordered_map<std::string_view, size_t> position;
    for (const auto& page : *pages) {
        for (const CommitStatus& status : page) {
            if (!id_accepted(status.id)) return std::nullopt;
            if (!in_set(status.state, kStates)) return std::nullopt;
            const auto [it, fresh] = position.try_emplace(status.context.view(), kept.size());
            if (fresh) {
                kept.push_back(&status);
            } else if (status.id > kept[it->second]->id) {
                kept[it->second] = &status;
            }
        }
    }

    Out out(kept.size() * kEntryGuess);
    out.byte('[');
    for (size_t k = 0; k < kept.size(); ++k) {
        const CommitStatus& status = *kept[k];
        if (k != 0) out.byte(',');
        out.byte('[');
        out.uint(status.id);
        out.byte(',');
        write_text(out, status.state);
        out.byte(',');
        if (equals(status.state.bytes(), "error") || equals(status.state.bytes(), "failure")) {
            write_details(out, status.context, status.target_url);
        } else {
            out.null();
        }
        out.byte(']');
    }
    out.byte(']');
    return out;
}

std::optional<Summary> summarize(ByteView input, ByteView sha) {
    if (sha.size != 0) return check_run_summary_streamed(input, sha);
    std::optional<SummaryOut> statuses = status_summary<SummaryOut>(read_status_pages(input));
    if (!statuses) return std::nullopt;
    return Summary(std::move(*statuses));
}

}  // namespace

std::optional<std::vector<CheckRunPage>> read_check_run_pages(ByteView input) {
    RecordReader::Scratch scratch;
    RecordReader r(input, scratch);
    std::vector<CheckRunPage> pages;
    if (!r.read_check_run_pages(pages)) return std::nullopt;
    return pages;
}

std::optional<std::vector<CheckRunPage>> read_check_run_pages_plain(ByteView input) {
    Reader r(input);
    std::vector<CheckRunPage> pages;
    const bool ok = r.read_array([&] {
        CheckRunPage& page = pages.emplace_back();
        return read_page_plain(r, page);
    });
    if (!ok || !r.finish()) return std::nullopt;
    return pages;
}

std::optional<std::vector<std::vector<CommitStatus>>> read_status_pages(ByteView input) {
    RecordReader::Scratch scratch;
    RecordReader r(input, scratch);
    std::vector<std::vector<CommitStatus>> pages;
    if (!r.read_status_pages(pages)) return std::nullopt;
    return pages;
}

std::optional<std::vector<std::vector<CommitStatus>>> read_status_pages_plain(ByteView input) {
    Reader r(input);
    std::vector<std::vector<CommitStatus>> pages;
    const bool ok = r.read_array([&] {
        std::vector<CommitStatus>& page = pages.emplace_back();
        return r.read_array([&] {
            CommitStatus& status = page.emplace_back();
            return read_status(r, status);
        });
    });
    if (!ok || !r.finish()) return std::nullopt;
    return pages;
}

std::optional<std::vector<uint8_t>> ci_summary_plain(ByteView input, ByteView sha) {
    const std::optional<WriterOut> summary =
        sha.size != 0 ? check_run_summary<WriterOut>(read_check_run_pages_plain(input), sha)
                      : status_summary<WriterOut>(read_status_pages_plain(input));
    if (!summary) return std::nullopt;
    const ByteView bytes = summary->bytes();
    return std::vector<uint8_t>(bytes.data, bytes.data + bytes.size);
}

std::optional<std::vector<uint8_t>> ci_summary(ByteView input, ByteView sha) {
    const std::optional<Summary> summary = summarize(input, sha);
    if (!summary) return std::nullopt;
    std::vector<uint8_t> bytes(summary->size());
    summary->put(bytes.data());
    return bytes;
}

SummaryOut::SummaryOut(size_t expected)
    : bytes_(new uint8_t[std::max<size_t>(expected, 64)]), capacity_(std::max<size_t>(expected, 64)) {}

__attribute__((noinline)) void SummaryOut::grow(size_t n) {
    const size_t capacity = std::max(capacity_ * 2, size_ + n);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[capacity]);
    if (size_ != 0) std::memcpy(bytes.get(), bytes_.get(), size_);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
}

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;

// The eight decimal digits of v < 10^8, the first in the lowest byte: the
// two halves of four digits side by side in 32-bit lanes, each split into
// two of two digits in 16-bit lanes, each of those into two in bytes, by
// multiplications that divide exactly in their ranges (x * 5243 >> 19 is x /
// 100 below 10^4, x * 103 >> 10 is x / 10 below 100).
inline uint64_t eight_digits(uint64_t v) {
    const uint64_t fours = v / 10000 | (v % 10000) << 32;
    const uint64_t hundreds = ((fours * 5243) >> 19) & 0x0000007F0000007Full;
    const uint64_t twos = hundreds | (fours - 100 * hundreds) << 16;
    const uint64_t tens = ((twos * 103) >> 10) & 0x000F000F000F000Full;
    const uint64_t ones = tens | (twos - 10 * tens) << 8;
    return ones + kOnes * '0';
}

// Leading '0' digits of a word of eight, at most seven (a value's last
// digit always stays).
inline unsigned leading_zeros(uint64_t digits) {
    const uint64_t values = digits - kOnes * '0';
    return values == 0 ? 7 : std::min(7u, static_cast<unsigned>(std::countr_zero(values)) >> 3);
}

}  // namespace

// The digits in words of eight from the first non-zero one: the first word
// stored shifted past its leading zeros, the others whole after it.
uint8_t* SummaryOut::put_uint(uint8_t* at, uint64_t value) {
    if constexpr (std::endian::native != std::endian::little) {
        char* c = reinterpret_cast<char*>(at);
        return at + (std::to_chars(c, c + 20, value).ptr - c);
    }
    constexpr uint64_t k8 = 100000000ull;
    uint64_t words[3] = {0, 0, 0};
    int n;
    if (value < k8) {
        words[0] = eight_digits(value);
        n = 1;
    } else if (value < k8 * k8) {
        words[0] = eight_digits(value / k8);
        words[1] = eight_digits(value % k8);
        n = 2;
    } else {
        words[0] = eight_digits(value / (k8 * k8));
        words[1] = eight_digits(value / k8 % k8);
        words[2] = eight_digits(value % k8);
        n = 3;
    }
    const unsigned skip = leading_zeros(words[0]);
    const uint64_t first = words[0] >> (8 * skip);
    // All three words stored whatever n is (the room holds them: at most
    // seven bytes of the first are zeros left out), with no branch on the
    // number's length; the end is after the n-th.
    const size_t length = 8 - skip;
    std::memcpy(at, &first, 8);
    std::memcpy(at + length, &words[1], 8);
    std::memcpy(at + length + 8, &words[2], 8);
    return at + length + 8 * static_cast<size_t>(n - 1);
}

void SummaryOut::uint(uint64_t value) {
    uint8_t* at = room(24);
    size_ += static_cast<size_t>(put_uint(at, value) - at);
}

// Each word copied as it is checked; the quote closes the text only when no
// word held a byte to escape, else the writer's escaping writes it over.
void SummaryOut::text(ByteView text) {
    const uint8_t* p = text.data;
    const size_t n = text.size;
    uint8_t* at = room(n + 2);
    uint64_t quote, w, stop;
    at[0] = '"';
    if (n >= 8) {
        stop = 0;
        for (size_t k = 0; n - k > 8; k += 8) {
            std::memcpy(&w, p + k, 8);
            stop |= string_stop_bits(w, quote);
            std::memcpy(at + 1 + k, &w, 8);
        }
        std::memcpy(&w, p + n - 8, 8);
        stop |= string_stop_bits(w, quote);
        std::memcpy(at + 1 + n - 8, &w, 8);
    } else if (n >= 4) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        stop = string_stop_bits(lo | uint64_t{hi} << 32, quote);
        std::memcpy(at + 1, &lo, 4);
        std::memcpy(at + 1 + n - 4, &hi, 4);
    } else {
        // Up to three bytes; the rest of the word a letter that needs no escape.
        w = kOnes * 'a';
        if (n != 0) {
            w = (w << 24) | uint64_t{p[0]} | uint64_t{p[n / 2]} << 8 | uint64_t{p[n - 1]} << 16;
            at[1] = p[0];
            at[1 + n / 2] = p[n / 2];
            at[n] = p[n - 1];
        }
        stop = string_stop_bits(w, quote);
    }
    if (stop != 0) {
        escaped(text);
        return;
    }
    at[n + 1] = '"';
    size_ += n + 2;
}

// Rare: the writer's own escaping, then copied in.
__attribute__((noinline)) void SummaryOut::escaped(ByteView text) {
    JsonOut quoted;
    json_string(quoted, text);
    std::memcpy(room(quoted.size()), quoted.data(), quoted.size());
    size_ += quoted.size();
}

// Least significant byte first, one stable counting pass per byte in which
// the ids differ (ids of one listing share their high bytes); short lists
// by comparison.
void sort_by_id(std::vector<std::pair<uint64_t, uint64_t>>& runs) {
    if (runs.size() < 64) {
        std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return;
    }
    uint64_t any = 0, all = ~0ull;
    for (const auto& r : runs) {
        any |= r.first;
        all &= r.first;
    }
    std::vector<std::pair<uint64_t, uint64_t>> other(runs.size());
    for (unsigned shift = 0; shift < 64; shift += 8) {
        if (((any ^ all) >> shift & 0xFF) == 0) continue;  // the same byte in every id
        size_t count[256] = {};
        for (const auto& r : runs) ++count[r.first >> shift & 0xFF];
        size_t at = 0;
        for (size_t& c : count) {
            const size_t n = c;
            c = at;
            at += n;
        }
        for (const auto& r : runs) other[count[r.first >> shift & 0xFF]++] = r;
        runs.swap(other);
    }
}

int64_t pr_ci_inplace(uint8_t* buf, uint64_t buf_len, ByteView sha) {
    const std::optional<Summary> summary = summarize(ByteView(buf, buf_len), sha);
    // The records (which may point into buf) are gone, and the summary's
    // pieces are private; buf is written only now, and only when the whole
    // summary fits.
    if (!summary || summary->size() > buf_len) return 0;
    summary->put(buf);
    return static_cast<int64_t>(summary->size());
}

}  // namespace qel

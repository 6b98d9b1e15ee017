// Fast forms of the reader against plain ones, against inaccessible pages.
// The value skipper's block form against its plain form: the same verdict
// and, on success, the same end, on generated documents, each byte of them
// replaced by every byte that matters, every prefix, backslash runs and
// specials on every block edge, deep nesting. The short-string scan of keys
// and texts against the string primitive.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "guarded.h"
#include "json_reader.h"
#include "json_skip.h"
#include "text_scan.h"

namespace {

using qel::ByteView;
using qel::json::Spaces;
using qel::test::Guard;
using qel::test::GuardedBuffer;
namespace forms = qel::json::forms;

// Whenever the short scan answers, the primitive finds the same closing
// quote with no escape before it, and `ascii` is exact; it answers for every
// plain string of up to 23 bytes that does not end within 8 bytes of the
// text's end. A special byte at every offset of bodies up to 40 bytes, the
// text ending at or a little after the string; reads of keys and texts for
// content give the bytes between the quotes.
TEST(JsonFastForms, ShortStringScanMatchesThePrimitive) {
    static const char* const kSpecials[] = {"",  "\"", "\\", "\\n", "\x01", "\x1f", "\t", " ", "\x7f", "\x80",
                                            "\xc3\xa9", "\xff", "\xc3", "!", "#", "\xa2"};
    const std::string room(128, ' ');
    GuardedBuffer buf(room.data(), room.size(), Guard::after);
    uint64_t answered = 0;
    for (size_t before = 0; before <= 40; ++before) {
        for (const char* special : kSpecials) {
            for (size_t after : {0, 1, 5, 30}) {
                for (const char* tail : {"", "\"", "\":1}", "\" : 1}   ", "\"\xe9\xe9\xe9"}) {
                    std::string text = "\"";
                    text.append(before, 'k').append(special).append(after, 'y').append(tail);
                    uint8_t* at = buf.data() + buf.size() - text.size();
                    std::memcpy(at, text.data(), text.size());
                    const ByteView t(at, text.size());
                    const qel::StringScan want = qel::scan_json_string(t, t.size, 1);
                    const bool plain = want.kind != qel::StringKind::invalid &&
                                       std::memchr(t.data + 1, '\\', want.pos - 1) == nullptr;
                    uint64_t close = 0, words_close = 0;
                    bool ascii = false, words_ascii = false;
                    const bool answered_here = forms::short_plain_string(t, 0, close, ascii);
                    // The vector form and the word form give the same answer.
                    ASSERT_EQ(answered_here, forms::short_plain_string_words(t, 0, words_close, words_ascii)) << text;
                    if (answered_here) {
                        ASSERT_TRUE(close == words_close && ascii == words_ascii) << text;
                    }
                    if (answered_here) {
                        ++answered;
                        ASSERT_TRUE(plain) << text;
                        ASSERT_EQ(close, want.pos) << text;
                        bool high = false;
                        for (uint64_t k = 1; k < close; ++k) high |= t.data[k] >= 0x80;
                        ASSERT_EQ(ascii, !high) << text;
                    } else if (plain && want.pos <= 32 && t.size - want.pos > 8) {
                        ADD_FAILURE() << "no answer for a short plain string: " << text;
                        return;
                    }
                    // Through the reader: a key, and a text read for content.
                    if (!plain) continue;
                    const std::string body = text.substr(1, want.pos - 1);
                    const bool utf8 = qel::validate_utf8(t.sub(1, want.pos));
                    qel::json::Reader text_reader(t);
                    ByteView out;
                    ASSERT_EQ(text_reader.read_string(out), utf8) << text;
                    if (utf8) {
                        ASSERT_EQ(std::string(reinterpret_cast<const char*>(out.data), out.size), body);
                        ASSERT_EQ(text_reader.pos(), want.pos + 1);
                    }
                    // As a member's key, where the string ends with the tail's quote.
                    if (want.pos != 1 + before + std::strlen(special) + after) continue;
                    std::string object;
                    object += '{';
                    object += text;
                    uint8_t* oat = buf.data() + buf.size() - object.size();
                    std::memcpy(oat, object.data(), object.size());
                    qel::json::Reader key_reader(ByteView(oat, object.size()));
                    std::string key;
                    const bool read = key_reader.read_object([&](ByteView k) {
                        key.assign(reinterpret_cast<const char*>(k.data), k.size);
                        return key_reader.skip_value();
                    });
                    const bool colon = std::string(tail).find(':') != std::string::npos;
                    ASSERT_EQ(read, utf8 && colon) << object;
                    if (read) {
                        ASSERT_EQ(key, body);
                    }
                }
            }
        }
    }
    EXPECT_GT(answered, 1000u);
}

// The inline comparison of record keys against memcmp: every length up to
// 40, equal and with one byte changed at every offset.
TEST(JsonFastForms, KeyComparisonMatchesMemcmp) {
    for (size_t n = 0; n <= 40; ++n) {
        std::string a(n, 'x');
        for (size_t k = 0; k < n; ++k) a[k] = static_cast<char>('a' + k % 26);
        std::vector<uint8_t> b(a.begin(), a.end());
        EXPECT_TRUE(qel::json::detail::same_bytes(a.data(), b.data(), n)) << n;
        for (size_t at = 0; at < n; ++at) {
            b[at] ^= 0x20;
            EXPECT_FALSE(qel::json::detail::same_bytes(a.data(), b.data(), n)) << n << " " << at;
            b[at] ^= 0x20;
        }
    }
}

#ifdef QEL_X86_AVX2

bool supported() { return forms::skip_blocks_supported(); }

// Both forms on the container at text[pos]; a mismatch is reported with the text.
void expect_same(ByteView t, uint64_t pos, Spaces spaces, uint64_t& checked) {
    uint64_t plain_end = 0, block_end = 0;
    const bool plain = forms::skip_value_plain(t, pos, spaces, plain_end);
    const bool blocks = forms::skip_container_blocks(t, pos, spaces, block_end);
    const std::string text(reinterpret_cast<const char*>(t.data), t.size);
    ASSERT_EQ(blocks, plain) << (spaces == Spaces::json ? "json" : "line") << " at " << pos << ": " << text;
    if (plain) {
        ASSERT_EQ(block_end, plain_end) << text;
    }
    // The forms that tell whether the value held a byte of 0x80 or more:
    // the same verdict and end, and that answer exactly.
    bool plain_high = false, block_high = false;
    uint64_t plain_end2 = 0, block_end2 = 0;
    ASSERT_EQ(forms::skip_value_plain(t, pos, spaces, plain_end2, plain_high), plain) << text;
    ASSERT_EQ(forms::skip_container_blocks(t, pos, spaces, block_end2, block_high), plain) << text;
    if (plain) {
        ASSERT_EQ(plain_end2, plain_end) << text;
        ASSERT_EQ(block_end2, plain_end) << text;
        bool any = false;
        for (uint64_t k = pos; k < plain_end; ++k) any |= t.data[k] >= 0x80;
        ASSERT_EQ(plain_high, any) << text;
        ASSERT_EQ(block_high, any) << text;
    }
    ++checked;
}

void expect_same_both_spaces(ByteView t, uint64_t pos, uint64_t& checked) {
    expect_same(t, pos, Spaces::json, checked);
    expect_same(t, pos, Spaces::line, checked);
}

// Random JSON with every kind of token, whitespace (line feeds included)
// between tokens, and strings long enough to cross blocks.
class Generator {
public:
    explicit Generator(uint64_t seed) : state_(seed) {}

    // A document of at most `limit` bytes.
    std::string document(size_t limit) {
        for (;;) {
            std::string s;
            container(s, 0);
            if (s.size() <= limit) return s;
        }
    }

private:
    uint64_t next() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return state_ >> 33;
    }
    uint64_t below(uint64_t n) { return next() % n; }

    void space(std::string& s) {
        static const char* const kSpaces[] = {"", "", "", " ", "\n", "\t", "\r\n", "  "};
        s += kSpaces[below(8)];
    }

    void string(std::string& s) {
        static const char* const kPieces[] = {"a", "key", "https://example.test/a/b", "\\\"", "\\\\", "\\/", "\\n",
                                              "\\b\\f\\r\\t", "\\u00e9", "\\uD83D\\uDE00", "\\udc00", "\xc3\xa9",
                                              "\xff", "{[:,]}", " ", "0", "\x7f"};
        s += '"';
        const uint64_t pieces = below(4) == 0 ? 10 + below(30) : below(5);
        for (uint64_t k = 0; k < pieces; ++k) s += kPieces[below(17)];
        s += '"';
    }

    void scalar(std::string& s) {
        static const char* const kScalars[] = {"0", "-0", "7", "12345678901234567890123", "-1.5e-3", "0.25", "1E+9",
                                               "true", "false", "null"};
        s += kScalars[below(10)];
    }

    void value(std::string& s, int depth) {
        const uint64_t kind = below(depth < 5 ? 6 : 3);
        if (kind == 0) {
            string(s);
        } else if (kind < 3) {
            scalar(s);
        } else {
            container(s, depth + 1);
        }
    }

    void container(std::string& s, int depth) {
        const bool object = below(2) == 0;
        s += object ? '{' : '[';
        space(s);
        const uint64_t n = below(6);
        for (uint64_t k = 0; k < n; ++k) {
            if (k != 0) {
                s += ',';
                space(s);
            }
            if (object) {
                string(s);
                space(s);
                s += ':';
                space(s);
            }
            value(s, depth);
            space(s);
        }
        s += object ? '}' : ']';
    }

    uint64_t state_;
};

// Bytes that change a document's meaning wherever they land.
const uint8_t kSpecials[] = {'"', '\\', '{', '}', '[', ']', ',', ':', ' ', '\n', '\r', '\t', 0x00, 0x01, 0x1f,
                             'u',  '0',  '9', '-', '.', 'e', 'a', 'n', 't', 'f', '/', 0x7f, 0x80, 0xff};

TEST(JsonSkip, GeneratedDocumentsWithEveryByteReplaced) {
    if (!supported()) GTEST_SKIP() << "no AVX2 and carry-less multiplication here";
    uint64_t checked = 0;
    uint64_t accepted = 0;
    Generator gen(1);
    for (int round = 0; round < 24; ++round) {
        const std::string doc = gen.document(round < 4 ? 1000 : 300);
        for (Guard g : {Guard::after, Guard::before}) {
            GuardedBuffer buf(doc.data(), doc.size(), g);
            const ByteView t(buf.data(), doc.size());
            uint64_t end = 0;
            ASSERT_TRUE(forms::skip_container_blocks(t, 0, Spaces::json, end)) << doc;
            ASSERT_EQ(end, doc.size());
            for (size_t at = 0; at < doc.size(); ++at) {
                const uint8_t was = buf.data()[at];
                for (uint8_t b : kSpecials) {
                    buf.data()[at] = b;
                    if (at == 0 && b != '{' && b != '[') continue;  // the block form starts at a bracket
                    expect_same_both_spaces(t, 0, checked);
                    if (HasFatalFailure()) return;
                    uint64_t e;
                    accepted += forms::skip_value_plain(t, 0, Spaces::json, e);
                }
                buf.data()[at] = was;
            }
        }
        // Followed by more text, high bytes and brackets among it: the value
        // still ends where it ends, and its high-byte answer covers it alone.
        const std::string more = doc + " \xc3\xa9,\xff]}[\"\\" + std::string(130, '\x80') + "]";
        GuardedBuffer followed(more.data(), more.size(), Guard::after);
        expect_same_both_spaces(ByteView(followed.data(), more.size()), 0, checked);
        if (HasFatalFailure()) return;
        // Every prefix, ending at an inaccessible page.
        for (size_t n = 1; n <= doc.size(); ++n) {
            GuardedBuffer buf(doc.data(), n, Guard::after);
            expect_same_both_spaces(ByteView(buf.data(), n), 0, checked);
            if (HasFatalFailure()) return;
        }
    }
    EXPECT_GT(checked, 50000u);
    EXPECT_GT(accepted, 1000u);  // the replacements leave many documents well-formed
}

// Runs of backslashes, quotes, escapes and control bytes at every offset of
// the first four blocks, so that each lands on every block edge and every
// carry between blocks is used, and past a whole block of string body, where
// the block form hands the rest of a long string to the string scan; the
// value ends inside or after the string.
TEST(JsonSkip, SpecialsOnEveryBlockEdge) {
    if (!supported()) GTEST_SKIP() << "no AVX2 and carry-less multiplication here";
    static const char* const kInserts[] = {"\\",      "\\\\",   "\\\\\\", "\\\"",   "\\\\\"", "\\u00e9", "\\u00g9",
                                           "\\u12",   "\\x",    "\x01",    "\n",     "\t",     "\"",      "\"]",
                                           "\"],\"",  "1",      "tru",     "null",   "\\ud83d"};
    // Texts are copied to the end of one buffer against an inaccessible page
    // and to the start of one after such a page.
    const std::string room(512, ' ');
    GuardedBuffer tail(room.data(), room.size(), Guard::after);
    GuardedBuffer head(room.data(), room.size(), Guard::before);
    uint64_t checked = 0;
    for (size_t before = 0; before <= 256; ++before) {
        for (const char* insert : kInserts) {
            for (const char* after :
                 {"\"]", "x\"]", "\"] junk \"", "\"}", "\",1]", "\":1}", "\"] \xc3\xa9 \xff [\"\\"}) {
                for (bool object : {false, true}) {
                    const std::string text = std::string(object ? "{\"" : "[\"") + std::string(before, 'a') + insert +
                                             after;
                    uint8_t* at_end = tail.data() + tail.size() - text.size();
                    std::memcpy(at_end, text.data(), text.size());
                    expect_same_both_spaces(ByteView(at_end, text.size()), 0, checked);
                    if (HasFatalFailure()) return;
                    // The same with the string as an array's second element.
                    const std::string later = "[0, " + text.substr(1) + "]";
                    std::memcpy(head.data(), later.data(), later.size());
                    expect_same_both_spaces(ByteView(head.data(), later.size()), 0, checked);
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
    EXPECT_GT(checked, 50000u);
}

// Every byte value inside a string, after an escape, as a value, after a
// scalar and between tokens, at offsets that put it in both halves of a
// block, in the zero-padded last block and past it: the block form's byte
// classes must agree with the plain form for each.
TEST(JsonSkip, EveryByteValueInEveryContext) {
    if (!supported()) GTEST_SKIP() << "no AVX2 and carry-less multiplication here";
    static const char* const kContexts[] = {"[\"a@b\"]", "[\"\\@\"]", "[@]", "[1@]", "[1,@2]", "{\"k\"@:1}", "{\"k\":@0}"};
    const std::string room(256, ' ');
    GuardedBuffer buf(room.data(), room.size(), Guard::after);
    uint64_t checked = 0;
    for (int b = 0; b < 256; ++b) {
        for (const char* context : kContexts) {
            std::string text = context;
            text[text.find('@')] = static_cast<char>(b);
            for (size_t pad = 0; pad <= 70; ++pad) {
                // The padding goes after the bracket, so that the byte moves through the block.
                const std::string padded = text.substr(0, 1) + std::string(pad, ' ') + text.substr(1);
                for (const std::string& t : {padded, padded + std::string(80, ' ')}) {
                    uint8_t* at = buf.data() + buf.size() - t.size();
                    std::memcpy(at, t.data(), t.size());
                    expect_same_both_spaces(ByteView(at, t.size()), 0, checked);
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
    EXPECT_GT(checked, 100000u);
}

// Thousands of open brackets (beyond the bits the block form keeps in a
// register), closed correctly or with one wrong bracket at some depth.
TEST(JsonSkip, DeepNesting) {
    if (!supported()) GTEST_SKIP() << "no AVX2 and carry-less multiplication here";
    uint64_t checked = 0;
    const size_t depth = 3000;
    std::string open, close;
    for (size_t k = 0; k < depth; ++k) {
        const bool object = k % 3 == 1;
        open += object ? "{\"k\":" : "[";
        close.insert(close.begin(), object ? '}' : ']');
    }
    const std::string doc = open + "0" + close;
    uint64_t end = 0;
    ASSERT_TRUE(forms::skip_container_blocks(ByteView(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()), 0,
                                             Spaces::json, end));
    EXPECT_EQ(end, doc.size());
    for (size_t at : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{200}, depth - 1}) {
        std::string bad = doc;
        char& c = bad[open.size() + 1 + at];
        c = c == ']' ? '}' : ']';
        expect_same_both_spaces(ByteView(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()), 0, checked);
        std::string cut = doc.substr(0, doc.size() - 1 - at);
        expect_same_both_spaces(ByteView(reinterpret_cast<const uint8_t*>(cut.data()), cut.size()), 0, checked);
    }
}

#else

TEST(JsonSkip, BuiltWithoutVectorCode) { GTEST_SKIP() << "built without vector code"; }

#endif

}  // namespace

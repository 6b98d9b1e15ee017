// The strict JSON reader: skipper, decoded strings, numbers, records and the
// document model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "guarded.h"
#include "json_reader.h"

namespace {

using qel::ByteView;
using qel::json::Document;
using qel::json::Kind;
using qel::json::Number;
using qel::json::Reader;
using qel::json::Text;
using qel::json::Value;
using qel::test::Guard;
using qel::test::GuardedBuffer;

ByteView bv(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
std::string str(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data), b.size); }

bool skips(std::string_view text) {
    Reader r(bv(text));
    return r.skip_value() && r.finish();
}

bool parses(std::string_view text) {
    Document d;
    return d.parse(bv(text));
}

// Syntax is checked exactly by both the skipper and the document model.
TEST(JsonReader, SyntaxAcceptedAndRejectedByBoth) {
    const char* good[] = {
        "0", "-0", "1.5", "-1.25e+10", "1E5", "0e0", "123456789012345678901234567890", "true", "false", "null",
        "\"\"", "\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"", "[]", "{}", " [ 1 , 2 ] ", "{\"a\":{\"b\":[null,{}]}}",
        "\t\r\n[\"\x7f\"]\n", "{\"\":0}", "[[[]],[{}]]",
    };
    for (const char* t : good) {
        EXPECT_TRUE(skips(t)) << t;
        EXPECT_TRUE(parses(t)) << t;
    }
    const char* bad[] = {
        "", " ", "01", "-01", "1.", ".5", "-", "+1", "1e", "1e+", "0x10", "1.e3", "NaN", "Infinity",
        "tru", "nul", "True", "nulll", "\"abc", "\"a\tb\"", "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"", "'a'",
        "[1,]", "[,1]", "[1 2]", "{\"a\"}", "{\"a\":}", "{\"a\" 1}", "{a:1}", "{1:1}", "{\"a\":1,}",
        "[1}", "{\"a\":1]", "[", "{", "[[]", "]", "1 2", "[] x", "[]\0", "\xef\xbb\xbf[]", "\x0c[]", "[\xa0]",
        "{\"a\":1 \"b\":2}", "[\"a\" : 1]",
    };
    for (const char* t : bad) {
        const std::string_view text(t, t[0] == '[' && t[1] == ']' && t[2] == 0 ? 3 : std::strlen(t));
        EXPECT_FALSE(skips(text)) << t;
        EXPECT_FALSE(parses(text)) << t;
    }
}

// What only the skipper lets through: no nesting limit, no number range, no
// UTF-8 or surrogate checks on strings.
TEST(JsonReader, SkipperChecksSyntaxAlone) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_TRUE(skips(deep));
    EXPECT_FALSE(parses(deep));
    const std::string deep_objects = [] {
        std::string s;
        for (int i = 0; i < 5000; ++i) s += "{\"k\":[";
        s += "1";
        for (int i = 0; i < 5000; ++i) s += "]}";
        return s;
    }();
    EXPECT_TRUE(skips(deep_objects));
    EXPECT_FALSE(skips(deep_objects.substr(0, deep_objects.size() - 1)));
    EXPECT_FALSE(skips(deep_objects + "]"));
    for (const char* t : {"1e400", "-1e99999", "[\"\\ud800\"]", "[\"\\udc00\\ud800\"]", "[\"\xc3\x28\"]",
                          "{\"\xff\":\"\xed\xa0\x80\"}"}) {
        EXPECT_TRUE(skips(t)) << t;
        EXPECT_FALSE(parses(t)) << t;
    }
    // The skipper stops right after the value and leaves the rest to its caller.
    Reader r(bv("{\"a\":[1,{\"b\":2}]} ,7"));
    ASSERT_TRUE(r.skip_value());
    EXPECT_EQ(r.pos(), 17u);
    EXPECT_TRUE(r.consume(','));
    EXPECT_FALSE(r.finish());
}

struct StringCase {
    const char* json;
    std::string decoded;  // empty with ok false: must fail
    bool ok;
    bool owned;
};

TEST(JsonReader, DecodedStrings) {
    const StringCase cases[] = {
        {"\"plain text\"", "plain text", true, false},
        {"\"\"", "", true, false},
        {"\"caf\xc3\xa9\"", "caf\xc3\xa9", true, false},
        {"\"a\\nb\\\"c\\\\d\\/e\\tf\\bg\\fh\\ri\"", "a\nb\"c\\d/e\tf\bg\fh\ri", true, true},
        {"\"\\u00e9\\u00E9\"", "\xc3\xa9\xc3\xa9", true, true},
        {"\"\\u0041\\u07ff\\u0800\\uffff\"", "A\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf", true, true},
        {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80", true, true},
        {"\"\\uDBFF\\uDFFF\"", "\xf4\x8f\xbf\xbf", true, true},
        {"\"a\\u0000b\"", std::string("a\0b", 3), true, true},
        {"\"\\u\"", "", false, false},
        {"\"\\ud83d\"", "", false, false},          // lone high surrogate
        {"\"\\ud83dx\"", "", false, false},
        {"\"\\ud83d\\n\"", "", false, false},
        {"\"\\ud83d\\u0041\"", "", false, false},   // high surrogate, then not a low one
        {"\"\\ud83d\\ud83d\\ude00\"", "", false, false},
        {"\"\\ude00\"", "", false, false},          // lone low surrogate
        {"\"\\ude00\\ud83d\"", "", false, false},
        {"\"\xc3\x28\"", "", false, false},         // invalid UTF-8, raw
        {"\"\xed\xa0\x80\"", "", false, false},     // encoded surrogate, raw
        {"\"\xc3\\u00a9\"", "", false, false},      // cut sequence before an escape
        {"\"a\x01\"", "", false, false},
        {"null", "", false, false},
        {"5", "", false, false},
    };
    for (const StringCase& c : cases) {
        Reader r(bv(c.json));
        Text t;
        const bool ok = r.read_text(t) && r.finish();
        EXPECT_EQ(ok, c.ok) << c.json;
        if (ok) {
            EXPECT_EQ(std::string(t.view()), c.decoded) << c.json;
            EXPECT_EQ(t.owned(), c.owned) << c.json;
        }
        Document d;
        const bool parsed = d.parse(bv(c.json)) && d.root().kind() == Kind::string;
        EXPECT_EQ(parsed, c.ok) << c.json;
        if (parsed) {
            EXPECT_EQ(str(*d.root().string()), c.decoded) << c.json;
        }
    }
}

TEST(JsonReader, TextViewsPointIntoTheInputAndCopiesSurvive) {
    const std::string json = "[\"view\",\"co\\u0070y\"]";
    Reader r(bv(json));
    std::vector<Text> texts;
    ASSERT_TRUE(r.read_array([&] { return r.read_text(texts.emplace_back()); }) && r.finish());
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].bytes().data, reinterpret_cast<const uint8_t*>(json.data()) + 2);
    const Text moved = std::move(texts[1]);
    texts.clear();
    EXPECT_EQ(moved.view(), "copy");
    EXPECT_TRUE(moved.owned());
    // A short copy's bytes lie inside the Text: each copy or move shows its
    // own, whatever later becomes of the one it came from.
    Text source;
    source.set_copy(moved.bytes());
    const Text kept = source;
    Text copied = source;
    Text assigned;
    assigned = copied;
    source.set_copy(bv("xxx"));
    copied.set_copy(bv("other"));
    EXPECT_EQ(kept.view(), "copy");
    EXPECT_EQ(assigned.view(), "copy");
    Text taken = std::move(assigned);
    assigned.set_copy(bv("zzzz"));
    Text taken_again;
    taken_again = std::move(copied);
    copied.set_copy(bv("yyyyy"));
    EXPECT_EQ(taken.view(), "copy");
    EXPECT_EQ(taken_again.view(), "other");
    EXPECT_EQ(assigned.view(), "zzzz");
}

TEST(JsonReader, UnsignedIntegersWrittenAsIntegersOnly) {
    const std::pair<const char*, std::optional<uint64_t>> cases[] = {
        {"0", 0},
        {"7", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-0", std::nullopt},
        {"-3", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"1E0", std::nullopt},
        {"\"5\"", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"01", std::nullopt},
    };
    for (const auto& [json, want] : cases) {
        Reader r(bv(json));
        uint64_t v = 12345;
        const bool ok = r.read_uint(v) && r.finish();
        EXPECT_EQ(ok, want.has_value()) << json;
        if (ok) {
            EXPECT_EQ(v, *want) << json;
        }
    }
}

struct NumberCase {
    const char* json;
    bool ok;
    Number::Type type;
    uint64_t u;
    int64_t i;
    double d;
};

TEST(JsonReader, NumbersTypedAndCorrectlyRounded) {
    using T = Number::Type;
    const NumberCase cases[] = {
        {"5", true, T::uint, 5, 0, 0},
        {"18446744073709551615", true, T::uint, UINT64_MAX, 0, 0},
        {"18446744073709551616", true, T::real, 0, 0, 18446744073709551616.0},
        {"-5", true, T::sint, 0, -5, 0},
        {"-9223372036854775808", true, T::sint, 0, INT64_MIN, 0},
        {"-9223372036854775809", true, T::real, 0, 0, -9223372036854775808.0},
        {"-0", true, T::real, 0, 0, -0.0},
        {"5.0", true, T::real, 0, 0, 5.0},
        {"0.5e1", true, T::real, 0, 0, 5.0},
        {"0.1", true, T::real, 0, 0, 0.1},
        {"9007199254740993", true, T::uint, 9007199254740993ull, 0, 0},
        {"9007199254740993.0", true, T::real, 0, 0, 9007199254740992.0},
        {"1.7976931348623157e308", true, T::real, 0, 0, DBL_MAX},
        {"1.7976931348623158e308", true, T::real, 0, 0, DBL_MAX},  // rounds down to the largest
        {"-1.7976931348623158e308", true, T::real, 0, 0, -DBL_MAX},
        {"1.7976931348623159e308", false, T::real, 0, 0, 0},         // rounds past it
        {"1e309", false, T::real, 0, 0, 0},
        {"-1e400", false, T::real, 0, 0, 0},
        {"0.001e312", false, T::real, 0, 0, 0},
        {"123456789e301", false, T::real, 0, 0, 0},
        {"1e99999999999999999999999", false, T::real, 0, 0, 0},
        {"0.1e309", true, T::real, 0, 0, 1e308},
        {"1e-400", true, T::real, 0, 0, 0.0},                        // underflow is zero
        {"-1e-400", true, T::real, 0, 0, -0.0},
        {"123e-99999999999999999999", true, T::real, 0, 0, 0.0},
        {"0.0000000000000000000000000000000000001e-300", true, T::real, 0, 0, 0.0},
        {"4.9406564584124654e-324", true, T::real, 0, 0, 4.9406564584124654e-324},
        {"0e999999999999", true, T::real, 0, 0, 0.0},
    };
    for (const NumberCase& c : cases) {
        Reader r(bv(c.json));
        Number n;
        const bool ok = r.read_number(n) && r.finish();
        ASSERT_EQ(ok, c.ok) << c.json;
        Document doc;
        ASSERT_EQ(doc.parse(bv(c.json)), c.ok) << c.json;
        if (!ok) continue;
        const Number m = *doc.root().number();
        for (const Number& x : {n, m}) {
            ASSERT_EQ(x.type, c.type) << c.json;
            if (c.type == T::uint) {
                EXPECT_EQ(x.u, c.u) << c.json;
            }
            if (c.type == T::sint) {
                EXPECT_EQ(x.i, c.i) << c.json;
            }
            if (c.type == T::real) {
                EXPECT_EQ(x.d, c.d) << c.json;
                EXPECT_EQ(std::signbit(x.d), std::signbit(c.d)) << c.json;
            }
        }
    }
}

struct Check {
    uint64_t id = 0;
    std::optional<Text> url;
    Text name;
};

bool read_checks(std::string_view json, std::vector<Check>& out) {
    static constexpr std::string_view kKeys[] = {"id", "url", "name"};
    Reader r(bv(json));
    return r.read_array([&] {
        Check& c = out.emplace_back();
        return r.read_record(kKeys, qel::json::all_fields(3), [&](size_t field) {
            switch (field) {
                case 0: return r.read_uint(c.id);
                case 1: return r.read_optional_text(c.url);
                default: return r.read_text(c.name);
            }
        });
    }) && r.finish();
}

TEST(JsonReader, RecordsMatchDecodedKeysAndCatchDuplicatesAndGaps) {
    std::vector<Check> checks;
    ASSERT_TRUE(read_checks(
        "[{\"name\":\"n\",\"x\":[1,{\"id\":\"skipped\"}],\"id\":7,\"url\":null,\"x\":1e999},"
        " {\"\\u0069d\":8,\"u\\u0072l\":\"h\",\"n\\u0061me\":\"\\u00e9\",\"\":0,\"Name\":5}]\n",
        checks));
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].id, 7u);
    EXPECT_FALSE(checks[0].url.has_value());
    EXPECT_EQ(checks[0].name.view(), "n");
    EXPECT_EQ(checks[1].id, 8u);
    EXPECT_EQ(checks[1].url->view(), "h");
    EXPECT_EQ(checks[1].name.view(), "\xc3\xa9");

    const char* bad[] = {
        "[{\"id\":7,\"id\":7,\"url\":null,\"name\":\"n\"}]",         // duplicate, same value
        "[{\"id\":7,\"\\u0069d\":7,\"url\":null,\"name\":\"n\"}]",   // duplicate through an escape
        "[{\"id\":7,\"name\":\"n\"}]",                                 // nullable yet required
        "[{\"id\":7,\"url\":5,\"name\":\"n\"}]",
        "[{\"id\":7,\"url\":null,\"name\":null}]",
        "[[7,null,\"n\"]]",                                            // an array of the values
        "[null]",
        "[{\"id\":7,\"url\":null,\"name\":\"n\"},]",
        "[{\"id\":7,\"url\":null,\"name\":\"n\",\"\\ud800\":1}]",      // a key's content is used
        "[{\"id\":7,\"url\":null,\"name\":\"n\",\"\xc3\x28\":1}]",
        "[{\"id\":7,\"url\":null,\"name\":\"\xc3\x28\"}]",
        "[{\"id\":7,\"url\":null,\"name\":\"n\"}] x",
        "{\"id\":7,\"url\":null,\"name\":\"n\"}",
    };
    for (const char* t : bad) {
        std::vector<Check> c;
        EXPECT_FALSE(read_checks(t, c)) << t;
    }
    // Unknown keys are skipped by syntax alone: bad UTF-8 and lone surrogates pass.
    std::vector<Check> c;
    EXPECT_TRUE(read_checks("[{\"id\":7,\"url\":null,\"name\":\"n\",\"o\":\"\xc3\x28\\ud800\"}]", c));
    // Missing-field detection follows the required mask.
    static constexpr std::string_view kKeys[] = {"type", "customType"};
    Reader r(bv("{\"type\":\"t\"}"));
    uint64_t seen = 0;
    EXPECT_TRUE(r.read_record(kKeys, 1, [&](size_t) { return r.skip_value(); }, &seen));
    EXPECT_EQ(seen, 1u);
}

TEST(JsonReader, DocumentLookupAndStructure) {
    Document d;
    ASSERT_TRUE(d.parse(bv(" {\"a\":1,\"b\":{\"c\":[true,null,\"x\",[1,2],{}]},\"a\":-2,\"\\u0062\":{\"c\":3}}\r\n")));
    const Value root = d.root();
    EXPECT_EQ(root.kind(), Kind::object);
    EXPECT_EQ(root.size(), 4u);
    const auto a = root.member("a").number();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->type, Number::Type::sint);
    EXPECT_EQ(a->i, -2);  // the last repeated key wins
    // "b" is repeated too (once through an escape): the last one is found.
    EXPECT_EQ(root.member("b").member("c").number()->u, 3u);
    EXPECT_EQ(root.member("zz").kind(), Kind::none);
    EXPECT_EQ(root.member("a").member("x").kind(), Kind::none);
    EXPECT_EQ(root.member("zz").member("x").kind(), Kind::none);

    ASSERT_TRUE(d.parse(bv("[true,null,\"x\",[1,[2]],{\"k\":[3]},-1.5]")));
    std::vector<Kind> kinds;
    for (Value e : d.root().elements()) kinds.push_back(e.kind());
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::boolean, Kind::null, Kind::string, Kind::array, Kind::object,
                                        Kind::number}));
    auto it = d.root().elements().begin();
    EXPECT_EQ(*(*it).boolean(), true);
    ++it;
    ++it;
    EXPECT_EQ(str(*(*it).string()), "x");
    ++it;
    EXPECT_EQ((*it).size(), 2u);
    ++it;
    EXPECT_EQ((*it).member("k").size(), 1u);
    ++it;
    EXPECT_EQ((*it).number()->d, -1.5);
    EXPECT_FALSE(d.root().number().has_value());
    EXPECT_FALSE(d.root().string().has_value());
    EXPECT_EQ(d.root().member("k").kind(), Kind::none);

    // A failed parse leaves no value behind.
    EXPECT_FALSE(d.parse(bv("[1,2")));
    EXPECT_EQ(d.root().kind(), Kind::none);
}

TEST(JsonReader, DocumentNestsAtMost127Levels) {
    for (unsigned levels : {1u, 126u, 127u, 128u, 129u}) {
        std::string arrays = std::string(levels, '[') + std::string(levels, ']');
        std::string objects;  // {"k":{"k":...{}...}}, `levels` deep
        for (unsigned i = 1; i < levels; ++i) objects += "{\"k\":";
        objects += "{}" + std::string(levels - 1, '}');
        EXPECT_EQ(parses(arrays), levels <= 127) << levels;
        EXPECT_EQ(parses(objects), levels <= 127) << levels;
        EXPECT_TRUE(skips(arrays));
        EXPECT_TRUE(skips(objects));
    }
}

// No reader ever looks past the end of its text: every prefix of a document,
// at the edge of an inaccessible page, is read without a fault, and only the
// complete text parses.
TEST(JsonReader, NeverReadsPastTheEnd) {
    const std::string json =
        "{\"k\\u00e9y\":[1,-2.5e3,true,false,null,\"s\\ud83d\\ude00\\n\"],\"o\":{\"\":{}},\"n\":-0}";
    for (size_t n = 0; n <= json.size(); ++n) {
        for (Guard g : {Guard::after, Guard::before}) {
            GuardedBuffer buf(json.data(), n, g);
            const ByteView text(buf.data(), n);
            Reader r(text);
            EXPECT_EQ(r.skip_value() && r.finish(), n == json.size()) << n;
            Document d;
            EXPECT_EQ(d.parse(text), n == json.size()) << n;
            Reader s(text);
            ByteView out;
            s.read_string(out);
            Number num;
            Reader t(text, 1);
            t.read_number(num);
        }
    }
}

#ifdef QEL_X86_AVX2
// The vector scan of the body starting at `start` of t against the primitive:
// the same kind, the same closing quote, whether the body held an escape and
// whether it held a byte of 0x80 or more. False (with a message) on the first
// difference.
::testing::AssertionResult same_scan(ByteView t, uint64_t start) {
    const qel::StringScan want = qel::scan_json_string(t, t.size, start);
    bool backslash = false, high = false;
    const qel::StringScan got = qel::json::forms::scan_string_avx2(t.data, t.size, start, backslash, high);
    const std::string text = str(t);
    if (got.kind != want.kind) {
        return ::testing::AssertionFailure() << "kind " << static_cast<int>(got.kind) << " for "
                                             << static_cast<int>(want.kind) << " from " << start << ": " << text;
    }
    if (want.kind == qel::StringKind::invalid) return ::testing::AssertionSuccess();
    if (got.pos != want.pos) {
        return ::testing::AssertionFailure() << "close " << got.pos << " for " << want.pos << ": " << text;
    }
    const bool any = std::memchr(t.data + start, '\\', want.pos - start) != nullptr;
    if (backslash != any) return ::testing::AssertionFailure() << "backslash " << backslash << ": " << text;
    bool any_high = false;
    for (uint64_t k = start; k < want.pos; ++k) any_high |= t.data[k] >= 0x80;
    if (high != any_high) return ::testing::AssertionFailure() << "high " << high << ": " << text;
    return ::testing::AssertionSuccess();
}
#endif

// The reader's vector string scan gives the primitive's verdict. Inputs are
// dense in the bytes that matter (quotes, runs of backslashes of every
// length, escape letters good and bad, \u digits cut short, control and high
// bytes), or long plain stretches with escapes between them, in bodies of up
// to several blocks, with starts around every block edge, against an
// inaccessible page.
TEST(JsonReader, VectorStringScanMatchesThePrimitive) {
#ifdef QEL_X86_AVX2
    if (!qel::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 here";
    static const std::string_view kPieces[] = {
        "a", "\"", "\\", "\\\\", "\\\"", "\\u", "0", "F", "e", "g", "\\n", "\\x", "\\u00e9", "\\ud83d\\ude00",
        "\\u12", "\t", "\x01", "\xc3\xa9", "\x7f", "/", "u", "\\\\\\", "bcdefghijklmnopq", "n", "\\t", "\\/",
        "\\r", "\\b", "\\f", "\\\\\\\\", "\\\\\\\\\\", "\\\\\"", "\n", "\x1f", "\\\x01", "\\u00", "\\uD83D",
        // The bytes on each side of the edges between control, ASCII and high bytes.
        std::string_view("\0", 1), " ", "\x80", "\xff"};
    constexpr uint64_t kCount = sizeof kPieces / sizeof kPieces[0];
    uint64_t state = 12345;
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    };
    uint64_t checked = 0;
    for (int round = 0; round < 6000; ++round) {
        std::string text;
        const uint64_t target = next() % (round % 4 == 0 ? 700 : 200);
        const bool sparse = round % 3 == 0;  // long runs of plain bytes
        // Bodies that hold escapes but no stop byte until their end reach the
        // block scan's long stretches: the quote, when there is one, comes last.
        const bool closed_late = round % 5 == 1;
        while (text.size() < target) {
            std::string_view piece = kPieces[next() % kCount];
            if (closed_late) {
                static const char* const kGood[] = {"ab",   "\\n", "\\\\",       "\\\"", "\\u00e9",
                                                    "\\t", "\\\\\\\\", "\\/", "\xc3\xa9"};
                piece = kGood[next() % 9];
            }
            // Long plain runs, now and then one of high bytes (the plain
            // pass's vectors and the block scan's passed blocks).
            const char run = next() % 8 == 0 ? '\x80' : 'x';
            text += sparse && next() % 4 != 0 ? std::string(1 + next() % 90, run) : std::string(piece);
        }
        if (closed_late && next() % 4 != 0) text += next() % 2 ? "\"" : "\"\n\x01\"";
        for (Guard g : {Guard::after, Guard::before}) {
            GuardedBuffer buf(text.data(), text.size(), g);
            const ByteView t(buf.data(), text.size());
            for (uint64_t start = 0; start <= std::min<uint64_t>(text.size(), 3); ++start) {
                ASSERT_TRUE(same_scan(t, start)) << round;
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 10000u);
#else
    GTEST_SKIP() << "built without vector code";
#endif
}

// One special piece at every offset of a plain or escaped body, so that it
// lands on each byte of a block and on both sides of every block edge, with
// the range ending right after the closing quote, a little after it, or
// inside the body.
TEST(JsonReader, VectorStringScanAtEveryBlockEdge) {
#ifdef QEL_X86_AVX2
    if (!qel::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 here";
    static const char* const kSpecials[] = {"\"",     "\\\"",   "\\\\\"",  "\\\\\\\"", "\\",    "\\\\",  "\\n",
                                            "\\u00e9", "\\u0",  "\\x",     "\x01",     "\x1f",  "\\\x1f", "\\t",
                                            "\\\\\\\\\\\\\\\\", "\\\\\\\\\\\\\\", "\\u123",
                                            "\\/\\b\\f\\r"};
    uint64_t checked = 0;
    // A body without escapes around the piece, and bodies whose blocks are
    // mostly the common escapes \n and \" between plain or high bytes.
    for (const char* filler : {"a", "a\\n", "\xc3\xa9\\\"\\n"}) {
        for (size_t before = 0; before <= 140; ++before) {
            std::string head;
            while (head.size() < before) head += filler;
            head.resize(before);
            if (!head.empty() && head.back() == '\\') head.back() = 'a';  // keep the filler's escapes whole
            for (const char* special : kSpecials) {
                for (size_t after : {0, 1, 64, 130}) {
                    const std::string body = head + special + std::string(after, 'b');
                    for (const std::string& text : {body, body + "\"", body + "\"\n\x01 "}) {
                        for (Guard g : {Guard::after, Guard::before}) {
                            GuardedBuffer buf(text.data(), text.size(), g);
                            ASSERT_TRUE(same_scan(ByteView(buf.data(), text.size()), 0));
                            ++checked;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(checked, 60000u);
#else
    GTEST_SKIP() << "built without vector code";
#endif
}

// Bodies of several thousand bytes, where the block scan asks for bytes ahead
// while far from the end of the range and stops asking near it: a special
// piece on every byte around that turn (4160 bytes before the end) and near
// the start, the range ending at or after the closing quote or in the body.
TEST(JsonReader, VectorStringScanOverLongBodies) {
#ifdef QEL_X86_AVX2
    if (!qel::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 here";
    // Escapes other than \n and \" are checked without leaving the loop
    // over long stretches: good and bad ones, \u digits cut short or run
    // into the next block, a backslash escaped before a letter.
    static const std::string_view kSpecials[] = {
        "\"", "\\\\\"", "\\u00e9", "\\x", "\x01", "\xc3\xa9", "\\\\",
        "\\t\\u00e9 ", "\\/\\b\\f\\r", "\\u12", "\\\\t", "\\t\"", "\\u00E9\\\\\"",
        "\\t\x1f", "\x7f", "\x80", "\xff", std::string_view("\0", 1),
        // The closing quote with control and high bytes right before or after it.
        "\x1f\"", "\xc3\xa9\"", "\"\x01\xc3\xa9", "\\u00e9\"\x7f\x1f",
        // A good escape in one block of a step and a bad one or
        // the closing quote in the next, either order.
        "\\u00e9 sixty-four bytes of plain text between two escapes.... \\x",
        "\\t sixty-four bytes of plain text between an escape and a quote \"",
        "\\q sixty-four bytes of plain text between a bad escape and \\t"};
    uint64_t checked = 0;
    for (uint64_t size : {4300u, 4500u, 9000u}) {
        std::string filler;
        while (filler.size() < size) filler += "plain text\\n with \\\"quotes\\\" ";
        filler.resize(size);
        std::vector<uint64_t> places = {0, 1, 63, 64, 65, 200};
        for (uint64_t k = size - 4160 - 140; k <= size - 4160 + 140; ++k) places.push_back(k);
        for (uint64_t at : places) {
            for (std::string_view special : kSpecials) {
                std::string body = filler;
                body.insert(at, special);
                // Keep the filler's own escapes whole around the piece.
                if (at > 0 && body[at - 1] == '\\') body[at - 1] = 'a';
                for (const std::string& text : {body, body + "\"", body + "\" tail"}) {
                    for (Guard g : {Guard::after, Guard::before}) {
                        GuardedBuffer buf(text.data(), text.size(), g);
                        ASSERT_TRUE(same_scan(ByteView(buf.data(), text.size()), 0)) << size << " " << at;
                        ++checked;
                    }
                }
            }
        }
    }
    EXPECT_GT(checked, 30000u);
#else
    GTEST_SKIP() << "built without vector code";
#endif
}

// Strings through the reader (the skipper, and reads for content) against
// the primitive: a quote, backslash, control or high byte at every offset of
// bodies up to 80 bytes, so that each lands on every byte of the plain-string
// fast path and of the block scan behind it, with the text ending at, right
// after or a little after the string, against an inaccessible page.
TEST(JsonReader, ReaderStringsMatchThePrimitive) {
    static const char* const kSpecials[] = {"\"", "\\", "\\n", "\\u00e9", "\\x", "\x01", "\x1f", "\t", " ",
                                            "!", "#", "[", "\x7f", "\x80", "\xc3\xa9", "\xff", "\xc3", "\\\""};
    uint64_t checked = 0;
    for (size_t before = 0; before <= 80; ++before) {
        for (const char* special : kSpecials) {
            for (size_t after : {0, 1, 7, 40}) {
                const std::string body = std::string(before, 'a') + special + std::string(after, 'b');
                for (const std::string& text : {"\"" + body, "\"" + body + "\"", "\"" + body + "\"  ,1"}) {
                    GuardedBuffer buf(text.data(), text.size(), Guard::after);
                    const ByteView t(buf.data(), text.size());
                    const qel::StringScan want = qel::scan_json_string(t, t.size, 1);
                    const bool string = want.kind != qel::StringKind::invalid;
                    Reader r(t);
                    ASSERT_EQ(r.skip_value(), string) << text;
                    if (string) {
                        ASSERT_EQ(r.pos(), want.pos + 1) << text;
                    }
                    // Read for content: UTF-8 is judged on the decoded bytes,
                    // which for a body without escapes are the body itself.
                    if (std::strchr(special, '\\') != nullptr) continue;
                    const bool want_read = string && qel::validate_utf8(t.sub(1, want.pos));
                    Reader content(t);
                    ByteView out;
                    ASSERT_EQ(content.read_string(out), want_read) << text;
                    if (want_read) {
                        ASSERT_EQ(str(out), str(t.sub(1, want.pos))) << text;
                    }
                    ASSERT_EQ(Document().parse(t), want_read && content.finish()) << text;
                    ++checked;
                }
            }
        }
    }
    EXPECT_GT(checked, 5000u);
}

// Line mode: whitespace without the line feed, so a value read in place
// ends before the line feed that closes its line.
TEST(JsonReader, LineModeStopsAtTheLineFeed) {
    const std::string text = "{\"a\":[1, 2]} \t\r\n{\"b\":2}";
    Reader r(bv(text), 0, qel::json::Spaces::line);
    ASSERT_TRUE(r.skip_value());
    EXPECT_EQ(r.peek(), '\n');
    EXPECT_EQ(r.pos(), 15u);
    Reader split(bv("[1,\n2]"), 0, qel::json::Spaces::line);
    EXPECT_FALSE(split.skip_value());
    Reader json(bv("[1,\n2]"));
    EXPECT_TRUE(json.skip_value() && json.finish());
}

// The public JSON parsing test suite, where the shared folder holds it.
std::map<std::string, std::string> suite_files() {
    std::map<std::string, std::string> files;
    const std::filesystem::path dir = std::filesystem::path(QEL_SHARED_DIR) / "jsontestsuite";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() != ".json") continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        files[name] = s.str();
    }
    return files;
}

TEST(JsonReader, PublicParsingSuite) {
    const auto files = suite_files();
    if (files.empty()) GTEST_SKIP() << "no jsontestsuite folder under " << QEL_SHARED_DIR;
    // Every y_ case is accepted and every n_ case rejected by both: none of
    // our rules departs from the suite there. The implementation-defined i_
    // cases follow from our rules, as {skipper accepts, document accepts}.
    const std::map<std::string, std::pair<bool, bool>> ours = {
        // Numbers beyond the double range: only the document converts them;
        // underflow is zero.
        {"i_number_double_huge_neg_exp.json", {true, true}},
        {"i_number_huge_exp.json", {true, false}},
        {"i_number_neg_int_huge_exp.json", {true, false}},
        {"i_number_pos_double_huge_exp.json", {true, false}},
        {"i_number_real_neg_overflow.json", {true, false}},
        {"i_number_real_pos_overflow.json", {true, false}},
        {"i_number_real_underflow.json", {true, true}},
        {"i_number_too_big_neg_int.json", {true, true}},
        {"i_number_too_big_pos_int.json", {true, true}},
        {"i_number_very_big_negative_int.json", {true, true}},
        // Strings the document decodes: lone surrogates and bad UTF-8 fail
        // there; the skipper checks syntax alone.
        {"i_object_key_lone_2nd_surrogate.json", {true, false}},
        {"i_string_1st_surrogate_but_2nd_missing.json", {true, false}},
        {"i_string_1st_valid_surrogate_2nd_invalid.json", {true, false}},
        {"i_string_UTF-8_invalid_sequence.json", {true, false}},
        {"i_string_UTF8_surrogate_U+D800.json", {true, false}},
        {"i_string_incomplete_surrogate_and_escape_valid.json", {true, false}},
        {"i_string_incomplete_surrogate_pair.json", {true, false}},
        {"i_string_incomplete_surrogates_escape_valid.json", {true, false}},
        {"i_string_invalid_lonely_surrogate.json", {true, false}},
        {"i_string_invalid_surrogate.json", {true, false}},
        {"i_string_invalid_utf-8.json", {true, false}},
        {"i_string_inverted_surrogates_U+1D11E.json", {true, false}},
        {"i_string_iso_latin_1.json", {true, false}},
        {"i_string_lone_second_surrogate.json", {true, false}},
        {"i_string_lone_utf8_continuation_byte.json", {true, false}},
        {"i_string_not_in_unicode_range.json", {true, false}},
        {"i_string_overlong_sequence_2_bytes.json", {true, false}},
        {"i_string_overlong_sequence_6_bytes.json", {true, false}},
        {"i_string_overlong_sequence_6_bytes_null.json", {true, false}},
        {"i_string_truncated-utf-8.json", {true, false}},
        // Not UTF-8 JSON at all: NUL bytes outside strings, a byte-order mark.
        {"i_string_UTF-16LE_with_BOM.json", {false, false}},
        {"i_string_utf16BE_no_BOM.json", {false, false}},
        {"i_string_utf16LE_no_BOM.json", {false, false}},
        {"i_structure_UTF-8_BOM_empty_object.json", {false, false}},
        // Deeper than the document's 127 levels; the skipper has no limit.
        {"i_structure_500_nested_arrays.json", {true, false}},
    };
    size_t checked = 0;
    for (const auto& [name, text] : files) {
        bool skip_ok, doc_ok;
        if (auto it = ours.find(name); it != ours.end()) {
            std::tie(skip_ok, doc_ok) = it->second;
        } else if (name.starts_with("y_")) {
            skip_ok = doc_ok = true;
        } else if (name.starts_with("n_")) {
            skip_ok = doc_ok = false;
        } else {
            ADD_FAILURE() << "no verdict for " << name;
            continue;
        }
        EXPECT_EQ(skips(text), skip_ok) << name;
        EXPECT_EQ(parses(text), doc_ok) << name;
        ++checked;
    }
    EXPECT_EQ(checked, 318u);
}

}  // namespace

namespace {

// One record read, as the completion index reads a line's header: the
// verdict, the fields seen, their texts, where the cursor ends and whether it
// passed a high byte, written as one text for comparing.
std::string record_read(ByteView t, uint64_t start, qel::json::Spaces spaces, bool short_members) {
    static constexpr std::string_view kKeys[] = {"type", "customType", "n"};
    Reader r(t, start, spaces, true);
    r.set_short_members(short_members);
    Text type, custom;
    std::optional<Text> n;
    uint64_t seen = 0;
    const bool ok = r.read_record(kKeys, 1, [&](size_t field) {
        switch (field) {
            case 0: return r.read_text(type);
            case 1: return r.read_text(custom);
            default: return r.read_optional_text(n);
        }
    }, &seen);
    if (!ok) return "fail";
    return "ok " + std::to_string(seen) + " " + std::string(type.view()) + "|" + std::string(custom.view()) + "|" +
           (n ? std::string(n->view()) : "none") + " at " + std::to_string(r.pos()) + " high " +
           std::to_string(r.passed_high_bytes());
}

// Records whose members take the vector member test and records that leave
// it, against the reader with that test off: keys that are fields, share a
// field's length or not, escaped or with high bytes; values short and plain,
// long, escaped, with a control, high or line-feed byte, of other kinds;
// whitespace around the colon; duplicates; each member set at every offset
// from the 64-byte window's edges by a run of spaces before it, the text
// ending right after the record, against an inaccessible page.
TEST(JsonReader, ShortMembersMatchTheGeneralPath) {
    static const char* const kKeys[] = {"\"type\"", "\"customType\"", "\"n\"", "\"typo\"", "\"id\"",
                                        "\"t\\u0079pe\"", "\"\xc3\xa9t\"", "\"a_rather_long_key_that_goes_on_and_on_past_the_window\"",
                                        "\"\"", "\"ty\x01pe\""};
    static const char* const kValues[] = {"\"message\"", "\"custom_message\"", "\"launch-completion\"", "\"\"",
                                          "\"2026-12-22T10:11:12.123Z\"", "\"a\\nb\"", "\"caf\xc3\xa9\"", "\"a\x01\"",
                                          "\"a\nb\"", "\"\xff\"", "null", "7", "{\"k\":\"v\"}", "[1,\"x\"]",
                                          "\"a string value long enough to run well past the sixty-four bytes\"",
                                          "\"unclosed"};
    static const char* const kColons[] = {":", " :", ": ", ":\t"};
    uint64_t seed = 11;
    auto next = [&seed] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return seed >> 33;
    };
    uint64_t compared = 0, read = 0;
    for (int round = 0; round < 5000; ++round) {
        std::string record = "{";
        const uint64_t members = 1 + next() % 4;
        for (uint64_t m = 0; m < members; ++m) {
            if (m) record += next() % 8 == 0 ? " , " : ",";
            record += std::string(next() % 3 == 0 ? next() % 70 : 0, ' ');  // moves the member in the window
            record += kKeys[next() % (sizeof kKeys / sizeof kKeys[0])];
            record += next() % 6 == 0 ? kColons[next() % 4] : ":";
            record += kValues[next() % (sizeof kValues / sizeof kValues[0])];
        }
        record += next() % 5 == 0 ? " }" : "}";
        const std::string lead(next() % 70, ' ');
        for (const std::string& tail : {std::string(), std::string("\n{\"type\":\"x\"}"), std::string(80, ' ')}) {
            const std::string text = lead + record + tail;
            for (Guard g : {Guard::after, Guard::before}) {
                GuardedBuffer buf(text.data(), text.size(), g);
                const ByteView t(buf.data(), text.size());
                for (qel::json::Spaces spaces : {qel::json::Spaces::json, qel::json::Spaces::line}) {
                    const std::string plain = record_read(t, 0, spaces, false);
                    ASSERT_EQ(record_read(t, 0, spaces, true), plain) << text;
                    read += plain != "fail";
                    ++compared;
                }
            }
        }
    }
    EXPECT_GT(compared, 30000u);
    EXPECT_GT(read, 3000u);  // enough records that read
}

}  // namespace

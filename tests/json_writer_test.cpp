// The JSON text writer: structure, integers and the escape table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "json_writer.h"

namespace {

using qel::JsonOut;

// Each test appends to a JsonOut through the qel::json_ functions, copies its bytes out with str
// and compares them with a literal. view passes only a string's pointer and length, so that string
// has to stay alive during the call. The writer's calls are made in text order: begin, elements
// with json_next_element between them, end.
std::string str(const JsonOut& o) { return std::string(o.begin(), o.end()); }
qel::ByteView view(const std::string& s) { return qel::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

std::string written(const std::string& text) {
    JsonOut o;
    qel::json_string(o, view(text));
    return str(o);
}

TEST(JsonWriter, Strings) {
    struct Case {
        std::string in, out;
    };
    // The NUL case gives its length because a std::string made from the bare literal would stop at
    // the zero byte and be empty.
    const Case cases[] = {
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"\\", "\"\\\\\""},
        {"\x01", "\"\\u0001\""},
        {"\x1f", "\"\\u001f\""},
        {"\x1b", "\"\\u001b\""},
        {std::string("\0", 1), "\"\\u0000\""},
        {"\x7f/", "\"\x7f/\""},
        {"\xc3\xa9", "\"\xc3\xa9\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {"run \"quoted\" run", "\"run \\\"quoted\\\" run\""},
        {"\x0b", "\"\\u000b\""},
    };
    for (const Case& c : cases) EXPECT_EQ(written(c.in), c.out) << c.in;
    // Every byte: only the control bytes, the quote and the backslash change.
    for (int b = 0; b < 256; ++b) {
        const std::string one(1, static_cast<char>(b));
        const std::string w = written(one);
        // Bytes from 0x80 up stand alone here, so they are not valid UTF-8, yet they must come out
        // unchanged.
        if (b >= 0x20 && b != '"' && b != '\\') EXPECT_EQ(w, "\"" + one + "\"") << b;
        else EXPECT_NE(w, "\"" + one + "\"") << b;
    }
}

TEST(JsonWriter, TextWrittenIntoAStringAgain) {
    JsonOut inner;
    qel::json_begin_array(inner);
    qel::json_string(inner, view("a\\b"));
    qel::json_end_array(inner);
    JsonOut outer;
    qel::json_string(outer, qel::ByteView(inner.data(), inner.size()));
    // The inner text is 8 bytes. Its two quotes and two backslashes each gain a backslash, and the
    // outer quotes bring the total to 14.
    EXPECT_EQ(str(outer), "\"[\\\"a\\\\\\\\b\\\"]\"");
}

TEST(JsonWriter, ArraysAndNumbers) {
    JsonOut o;
    qel::json_begin_array(o);
    qel::json_end_array(o);
    EXPECT_EQ(str(o), "[]");
    o.clear();
    qel::json_begin_array(o);
    qel::json_uint(o, 0);
    qel::json_next_element(o);
    qel::json_uint(o, UINT64_MAX);
    qel::json_next_element(o);
    qel::json_int(o, -5);
    qel::json_next_element(o);
    qel::json_int(o, 0);
    qel::json_next_element(o);
    // INT64_MIN has no positive counterpart in int64_t, so a writer that merely negated the value
    // would overflow.
    qel::json_int(o, INT64_MIN);
    qel::json_next_element(o);
    qel::json_int(o, INT64_MAX);
    qel::json_next_element(o);
    qel::json_null(o);
    qel::json_end_array(o);
    EXPECT_EQ(str(o), "[0,18446744073709551615,-5,0,-9223372036854775808,9223372036854775807,null]");
}

}  // namespace

// The object end finder: the byte rule on fixed cases, and every block-skipping
// form equal to it on generated JSON-like text around the 64-byte block edges.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "guarded.h"
#include "object_end.h"
#include "qel.h"

namespace {

using qel::test::Guard;
using qel::test::GuardedBuffer;

uint32_t object_end(const std::string& s, Guard g = Guard::after) {
    GuardedBuffer b(s, g);
    return qel_head_object_end_v1(b.data(), static_cast<uint32_t>(b.size()));
}

TEST(ObjectEnd, Cases) {
    struct Case {
        std::string text;
        uint32_t end;
    };
    const Case cases[] = {
        {"{}", 2},
        {"{}{}", 2},
        {"  {\"a\":1}\n", 9},
        {"{", 0},
        {"{{}", 0},
        {"no braces here", 0},
        {"}{}", 0},
        {"{\"a\":\"}\"}", 9},
        {"{\"a\":\"\\\"}\"}", 11},
        {"\"{\"}", 0},
        {"\\{}", 3},
        {"abc{}", 5},
        {"\"x\\\"{\"{}", 8},  // an escape inside a string before the first brace
        {"{\"a\":[1,{\"b\":{}}]}tail", 18},
    };
    for (const Case& c : cases) {
        for (Guard g : {Guard::after, Guard::before}) EXPECT_EQ(object_end(c.text, g), c.end) << c.text;
    }
    EXPECT_EQ(qel_head_object_end_v1(nullptr, 5), 0u);
    const uint8_t two[] = {'{', '}'};
    EXPECT_EQ(qel_head_object_end_v1(two, 0), 0u);
}

void expect_forms_agree(const std::string& s, const std::string& what) {
    for (Guard g : {Guard::after, Guard::before}) {
        GuardedBuffer b(s, g);
        const qel::ByteView v(b.data(), b.size());
        const uint64_t want = qel::forms::object_end_bytes(v);
        EXPECT_EQ(qel::forms::object_end_blocks(v), want) << what;
#ifdef QEL_X86_AVX2
        if (qel::cpu_has_avx2()) {
            EXPECT_EQ(qel::forms::object_end_avx2(v), want) << what;
        }
#endif
        EXPECT_EQ(qel_head_object_end_v1(b.data(), static_cast<uint32_t>(b.size())), want) << what;
    }
}

TEST(ObjectEnd, EscapesAndStringsAcrossBlockEdges) {
    // A backslash on the last byte of a block escapes the first byte of the next.
    for (uint64_t at = 60; at < 68; ++at) {
        for (const std::string esc : {"\\\"", "\\\\", "\\}", "\"", "}", "{"}) {
            std::string s = "{\"k\":\"" + std::string(at - 6, 'x');
            s += esc;
            s += std::string(70, 'y') + "\"}" + std::string(30, 'z') + "}";
            expect_forms_agree(s, "escape at " + std::to_string(at) + " " + esc);
        }
    }
}

TEST(ObjectEnd, EveryFormMatchesTheByteRule) {
    std::mt19937_64 rng(3);
    const char alphabet[] = "{}\"\\ax:,[]";
    for (int round = 0; round < 4000; ++round) {
        const uint64_t len = rng() % 400;
        std::string s(len, 'a');
        // Mostly ordinary text with the few bytes that matter sprinkled in, so
        // that whole blocks are skipped as well as scanned.
        const uint64_t density = 1 + rng() % 40;
        for (auto& c : s) c = rng() % density == 0 ? alphabet[rng() % 10] : 'p';
        if (!s.empty() && round % 2) s[0] = '{';
        expect_forms_agree(s, "round " + std::to_string(round));
    }
}

}  // namespace

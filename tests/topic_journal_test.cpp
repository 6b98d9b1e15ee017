// Span tables of topic journals: the line walk, string and text-array spans,
// the share and room rules, the early exit, and what is written when.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "guarded.h"
#include "qel.h"
#include "text_scan.h"
#include "topic_journal.h"

namespace {

using qel::test::Guard;
using qel::test::GuardedBuffer;

constexpr uint32_t kSentinel = 0xA5A5A5A5;
using Words = std::vector<uint32_t>;

// Runs the export with room for `room` words; returns the words written (empty
// on 0) and checks that nothing past them was touched.
Words spans(const std::string& journal, uint32_t room = 1 + 5 * 64) {
    Words out(room, kSentinel);
    const uint32_t r = qel_head_topic_journal_spans_v1(reinterpret_cast<const uint8_t*>(journal.data()),
                                                       static_cast<uint32_t>(journal.size()), out.data(), room);
    EXPECT_LE(r, room);
    for (uint32_t k = r; k < room; ++k) EXPECT_EQ(out[k], kSentinel) << "word " << k;
    out.resize(r);
    return out;
}

std::string letters(size_t n, char c = 'x') { return std::string(n, c); }

// A line of exactly n bytes (n >= 8) with no span in it: {"p":111...} and its line feed.
std::string pad_line(size_t n) { return "{\"p\":" + letters(n - 7, '1') + "}\n"; }

// Two small lines: the lines that are never searched.
const std::string kHead = "{\"id\":1,\"kind\":\"topic\"}\n{\"id\":2}\n";

std::string value_line(size_t body) { return "{\"a\":\"" + letters(body) + "\"}\n"; }

// Items of the exact text form, each with `text` bytes of text.
std::string text_items(size_t count, size_t text) {
    std::string s;
    for (size_t k = 0; k < count; ++k) {
        if (k) s += ',';
        s += "{\"type\":\"text\",\"text\":\"" + letters(text, static_cast<char>('a' + k % 26)) + "\"}";
    }
    return s;
}

std::string array_line(const std::string& items) { return "{\"role\":\"user\",\"content\":[" + items + "]}\n"; }

TEST(TopicJournal, WorkedExample) {
    const std::string line0 = "{\"id\":10,\"kind\":\"topic\"}\n";
    const std::string line1 = "{\"seq\":2,\"x\":0}\n";
    ASSERT_EQ(line0.size(), 25u);
    ASSERT_EQ(line1.size(), 16u);
    const std::string journal = line0 + line1 + value_line(2000);
    ASSERT_EQ(journal.size(), 2050u);
    EXPECT_EQ(spans(journal), (Words{3, 47, 2047, 41, 2049, 2}));
}

TEST(TopicJournal, GuardedBuffersOnEverySide) {
    std::vector<std::string> journals = {kHead + array_line(text_items(8, 200)) + "  {\"b\":[1,\"" + letters(1500) +
                                         "\"]}\r\n"};
    // Journals that end with their text array's line, its texts of every
    // length modulo 128: the array's block reading stops at every distance
    // from the journal's end.
    for (size_t text = 129; text < 257; ++text) {
        journals.push_back(kHead + "{\"b\":\"" + letters(1100) + "\"}\n" + array_line(text_items(9, text)));
    }
    for (const std::string& journal : journals) {
        const Words want = spans(journal);
        ASSERT_EQ(want.size(), 11u);
        for (Guard jg : {Guard::after, Guard::before}) {
            for (Guard og : {Guard::after, Guard::before}) {
                GuardedBuffer in(journal, jg);
                // out holds exactly the answer's words: a write past them faults.
                const Words fill(want.size(), kSentinel);
                GuardedBuffer out(fill.data(), fill.size() * 4, og);
                ASSERT_EQ(qel_head_topic_journal_spans_v1(in.data(), static_cast<uint32_t>(in.size()),
                                                          out.as<uint32_t>(), static_cast<uint32_t>(want.size())),
                          want.size());
                EXPECT_EQ(Words(out.as<uint32_t>(), out.as<uint32_t>() + want.size()), want);
            }
        }
    }
}

TEST(TopicJournal, StringSpans) {
    const size_t at = kHead.size();
    struct Case {
        const char* name;
        std::string line;
        bool span;
    };
    const std::string x1024 = letters(1024);
    const std::vector<Case> cases = {
        {"value of 1024 bytes", "{\"a\":\"" + x1024 + "\"}\n", true},
        {"value of 1023 bytes", "{\"a\":\"" + letters(1023) + "\"}\n", false},
        {"value then comma", "{\"a\":\"" + x1024 + "\",\"b\":2}\n", true},
        {"value then spaces and brace", "{\"a\":\"" + x1024 + "\" \t }\n", true},
        {"value in an array", "{\"a\":[\"" + x1024 + "\"]}\n", true},
        {"value in a nested object", "{\"a\":{\"b\":{\"c\":\"" + x1024 + "\"}}}\n", true},
        {"key", "{\"" + x1024 + "\":1}\n", false},
        {"key after spaces", "{\"" + x1024 + "\"  :1}\n", false},
        {"key after tab and carriage return", "{\"" + x1024 + "\"\t\r:1}\n", false},
        {"value with a \\u escape", "{\"a\":\"" + letters(1000) + "\\u00e9" + letters(1000) + "\"}\n", false},
        {"value with two-byte escapes", "{\"a\":\"" + letters(1000) + "\\n\\\"" + letters(20) + "\"}\n", true},
    };
    for (const Case& c : cases) {
        // A second, large span keeps the share rule satisfied either way.
        const std::string journal = kHead + c.line + value_line(6000);
        const Words w = spans(journal);
        ASSERT_FALSE(w.empty()) << c.name;
        EXPECT_EQ(w.size(), c.span ? 11u : 6u) << c.name;
        if (c.span && w.size() == 11) {
            const uint32_t start = w[1];
            EXPECT_EQ(journal[start - 1], '"') << c.name;
            EXPECT_EQ(journal[w[2]], '"') << c.name;
            EXPECT_GE(w[2] - w[1], 1024u) << c.name;
            EXPECT_EQ(w[3], at) << c.name;
            EXPECT_EQ(w[4], at + c.line.size() - 1) << c.name;
            EXPECT_EQ(w[5], 2u) << c.name;
        }
    }
}

TEST(TopicJournal, FirstTwoLinesAreNeverSearched) {
    const std::string big = value_line(50000);
    EXPECT_TRUE(spans(big + big + "{}\n").empty());
    EXPECT_TRUE(spans(array_line(text_items(20, 500)) + big + "{}\n").empty());
    // The same payload on line 2 is found.
    const Words w = spans("{}\n{}\n" + big);
    EXPECT_EQ(w, (Words{3, 12, 50012, 6, 50014, 2}));
}

TEST(TopicJournal, TextArraySpans) {
    const std::string ten = text_items(10, 200);
    {
        const std::string line = array_line(ten);
        const Words w = spans(kHead + line);
        const uint32_t open = static_cast<uint32_t>(kHead.size() + line.find('['));
        EXPECT_EQ(w, (Words{3, open + 1, open + 1 + static_cast<uint32_t>(ten.size()), static_cast<uint32_t>(kHead.size()),
                            static_cast<uint32_t>(kHead.size() + line.size() - 1), 2}));
    }
    // Array content of exactly 1024 bytes (one item of 999 bytes of text) is a
    // span; 1023 is not. A 6000-byte value keeps the share rule satisfied.
    ASSERT_EQ(text_items(1, 999).size(), 1024u);
    EXPECT_EQ(spans(kHead + array_line(text_items(1, 999)) + value_line(6000)).size(), 11u);
    EXPECT_EQ(spans(kHead + array_line(text_items(1, 998)) + value_line(6000)).size(), 6u);

    // Shapes that end the check: the items are then read as ordinary strings,
    // none long enough to be a span.
    std::string extra_field = ten;
    extra_field.insert(extra_field.find("\"}") + 1, ",\"cache\":true");
    const std::string item = "{\"type\":\"text\",\"text\":\"" + letters(200) + "\"}";
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"space after the colon", "{\"content\": [" + ten + "]}\n"},
        {"space after the bracket", "{\"content\":[ " + ten + "]}\n"},
        {"other key", "{\"contents\":[" + ten + "]}\n"},
        {"extra field", "{\"content\":[" + extra_field + "]}\n"},
        {"space between items", "{\"content\":[" + item + ", " + ten + "]}\n"},
        {"other type", "{\"content\":[" + ten + ",{\"type\":\"image\",\"text\":\"x\"}]}\n"},
        {"\\u escape in an item", "{\"content\":[" + ten + ",{\"type\":\"text\",\"text\":\"caf\\u00e9\"}]}\n"},
        {"not closed by a bracket", "{\"content\":[" + ten + "}\n"},
        {"empty array", "{\"content\":[],\"x\":\"short\"}\n"},
    };
    for (const auto& [name, line] : refused) {
        const Words w = spans(kHead + line + value_line(6000));
        EXPECT_EQ(w.size(), 6u) << name;
    }
}

TEST(TopicJournal, LongItemTextEndsTheArrayCheckButIsAStringSpan) {
    // A 1023-byte text closes within reach of its item; 1024 does not.
    const std::string fits = text_items(1, 1023) + "," + text_items(1, 100);
    const Words a = spans(kHead + array_line(fits));
    ASSERT_EQ(a.size(), 6u);
    EXPECT_EQ(a[2] - a[1], fits.size());

    const std::string line = array_line(text_items(1, 1024) + "," + text_items(1, 100));
    const Words b = spans(kHead + line);
    ASSERT_EQ(b.size(), 6u);
    const uint32_t body = static_cast<uint32_t>(kHead.size() + line.find("\"text\":\"") + 8);
    EXPECT_EQ(b[1], body);
    EXPECT_EQ(b[2], body + 1024);
}

TEST(TopicJournal, CarriageReturnsAndSpacesAroundLines) {
    const std::string line = " \t{\"a\":\"" + letters(3000) + "\"} \r\n";
    const std::string journal = "{}\r\n{} \n" + line;
    const Words w = spans(journal);
    const uint32_t start = static_cast<uint32_t>(journal.find("\"a\"") + 5);
    EXPECT_EQ(w, (Words{3, start, start + 3000, 8, static_cast<uint32_t>(journal.size() - 1), 2}));
}

TEST(TopicJournal, MalformedJournalsFail) {
    const std::string good = kHead + value_line(4000);
    ASSERT_EQ(spans(good).size(), 6u);
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"last line without line feed", good.substr(0, good.size() - 1)},
        {"empty line between objects", "{}\n\n{}\n" + value_line(4000)},
        {"blank line", kHead + " \r\n" + value_line(4000)},
        {"trailing spaces after the last line feed", good + "  "},
        {"line feed inside the object", kHead + "{\"a\":\n\"" + letters(4000) + "\"}\n"},
        {"object left open", kHead + "{\"a\":{\"b\":\"" + letters(4000) + "\"}\n"},
        {"text after the object", kHead + "{\"a\":\"" + letters(4000) + "\"} x\n"},
        {"line starting with a bracket", kHead + "[\"" + letters(4000) + "\"]\n"},
        {"invalid escape", kHead + "{\"a\":\"" + letters(4000) + "\\x\"}\n"},
        {"raw tab in a string", kHead + "{\"a\":\"" + letters(4000) + "\t\"}\n"},
        {"string not closed", kHead + "{\"a\":\"" + letters(4000)},
        {"invalid string in an unchecked key", "{\"\\q\":1}\n{}\n" + value_line(4000)},
        {"invalid UTF-8 in a span", kHead + "{\"a\":\"" + letters(2000) + "\xC0\xAF" + letters(2000) + "\"}\n"},
        {"invalid UTF-8 outside strings", kHead + "{\"n\":1\xFF,\"a\":\"" + letters(4000) + "\"}\n"},
        {"surrogate on a small line", "{\"s\":\"\xED\xA0\x80\"}\n" + kHead + value_line(4000)},
    };
    for (const auto& [name, journal] : bad) EXPECT_TRUE(spans(journal).empty()) << name;
    // Brackets are not counted and other bytes pass unchecked.
    EXPECT_EQ(spans(kHead + "{\"a\":[}\n" + "{1 2 ]] :, \"q\"}\n" + value_line(4000)).size(), 6u);
}

TEST(TopicJournal, ShareOfTheJournal) {
    // Spans must cover at least half the journal, rounded down.
    const std::string span = value_line(1024);  // 1033 bytes, 1024 of them a span
    const std::string head_odd = pad_line(1013) + "{}\n";   // journal of 2049 bytes: 1024 >= 1024
    const std::string head_even = pad_line(1014) + "{}\n";  // 2050 bytes: 1024 < 1025
    ASSERT_EQ((head_odd + span).size(), 2049u);
    EXPECT_EQ(spans(head_odd + span).size(), 6u);
    EXPECT_TRUE(spans(head_even + span).empty());
    // No span at all, and the empty journal.
    EXPECT_TRUE(spans(kHead + "{}\n").empty());
    EXPECT_TRUE(spans("").empty());
}

TEST(TopicJournal, RoomInOut) {
    const std::string two = kHead + value_line(3000) + value_line(3000);
    EXPECT_TRUE(spans(two, 10).empty());  // eleven words needed
    EXPECT_EQ(spans(two, 11).size(), 11u);
    EXPECT_TRUE(spans(kHead + value_line(3000), 5).empty());
    EXPECT_EQ(spans(kHead + value_line(3000), 6).size(), 6u);
}

TEST(TopicJournal, EarlyExitAfterTheFirstQuarterMebibyte) {
    // Lines without spans up to a line feed at `last_lf`, then one line whose
    // span makes up more than half of the whole journal.
    const auto journal = [](size_t last_lf) {
        std::string j = kHead;
        while (last_lf + 1 - j.size() > 2000) j += pad_line(1000);
        j += pad_line(last_lf + 1 - j.size());
        EXPECT_EQ(j.size(), last_lf + 1);
        return j + value_line(300000);
    };
    // A line feed at 262,142 is not checked; at 262,143 it is, and the spans
    // so far (none) are too few.
    EXPECT_EQ(spans(journal(0x3FFFE)).size(), 6u);
    EXPECT_TRUE(spans(journal(0x3FFFF)).empty());
    // Checked after every later line too: a span, then too much filler.
    std::string j = kHead + value_line(300000) + pad_line(200000);
    EXPECT_EQ(spans(j).size(), 6u);
    j += pad_line(200000);  // still half of the whole by the end
    j += value_line(200000);
    EXPECT_TRUE(spans(j).empty());
}

TEST(TopicJournal, SizeLimits) {
    // The longest journal examined, and one byte more.
    const std::string max = kHead + value_line(0x1000000 - kHead.size() - 9);
    ASSERT_EQ(max.size(), 0x1000000u);
    EXPECT_EQ(spans(max).size(), 6u);
    const std::string over = kHead + value_line(0x1000000 - kHead.size() - 8);
    EXPECT_TRUE(spans(over).empty());
}

TEST(TopicJournal, AllocationFailureLeavesOutUntouched) {
    std::string journal = kHead;
    for (int k = 0; k < 40; ++k) journal += value_line(1100) + array_line(text_items(6, 300));
    Words out(1 + 5 * 100, kSentinel);
    const auto call = [&] {
        out.assign(out.size(), kSentinel);  // no allocation: the size stays
        return qel_head_topic_journal_spans_v1(reinterpret_cast<const uint8_t*>(journal.data()),
                                               static_cast<uint32_t>(journal.size()), out.data(),
                                               static_cast<uint32_t>(out.size()));
    };
    ASSERT_EQ(call(), 1u + 5 * 80);
    const uint64_t allocations = qel::test::for_each_allocation_failure(call, [&](uint32_t r, bool failed) {
        EXPECT_TRUE(failed);
        EXPECT_EQ(r, 0u);
        for (uint32_t w : out) ASSERT_EQ(w, kSentinel);
    });
    EXPECT_GT(allocations, 0u);
}

#ifdef QEL_X86_AVX2
// Journals of the shapes above with bytes of 0x80 and more, valid or not,
// in and out of strings.
std::string random_journal(std::mt19937_64& rng) {
    const auto pick = [&](uint64_t n) { return rng() % n; };
    const auto text = [&](size_t n) {
        static const char* const kPieces[] = {"a", "b", " ", "\\n", "\\\"", "\xC3\xA9", "\xE4\xBD\xA0",
                                              "\xF0\x9F\x98\x80", "\\u00e9", "\xC3", "\xED\xA0\x80", "\x80"};
        const uint64_t mix = pick(4);  // 0: ASCII only, 1: valid UTF-8, 2 and 3: anything
        std::string s;
        while (s.size() < n) {
            const uint64_t r = pick(100);
            if (r < 90 || mix == 0) {
                s += kPieces[r % 3];
            } else {
                s += kPieces[mix == 1 ? 3 + pick(4) : 3 + pick(9)];
            }
        }
        return s;
    };
    std::string j = kHead;
    for (size_t k = 0, lines = 1 + pick(6); k < lines; ++k) {
        switch (pick(5)) {
            case 0:
                j += "{\"a\":\"" + text(900 + pick(400)) + "\",\"n\":" + (pick(8) ? "1" : "\xC3\xA9") + "}\n";
                break;
            case 1: {
                std::string items;
                for (size_t i = 0, n = 1 + pick(8); i < n; ++i) {
                    if (i) items += ',';
                    items += "{\"type\":\"text\",\"text\":\"" + text(pick(2) ? 100 + pick(200) : 1000 + pick(40)) + "\"}";
                }
                j += array_line(items);
                break;
            }
            case 2:
                j += "{\"id\":" + std::to_string(pick(1000)) + "}\r\n";
                break;
            default:
                j += "{\"b\":{\"c\":[\"" + text(1000 + pick(3000)) + "\"]}}\n";
        }
    }
    return j;
}

#endif

TEST(TopicJournal, SplitFormEqualsWholeForm) {
#ifdef QEL_X86_AVX2
    if (!qel::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    std::mt19937_64 rng(42);
    int answered = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::string j = random_journal(rng);
        const qel::ByteView view(reinterpret_cast<const uint8_t*>(j.data()), j.size());
        Words a(1 + 5 * 40, kSentinel), b(1 + 5 * 40, kSentinel);
        const uint32_t ra = qel::forms::topic_journal_spans_whole(view, a.data(), static_cast<uint32_t>(a.size()));
        const uint32_t rb = qel::forms::topic_journal_spans_split(view, b.data(), static_cast<uint32_t>(b.size()));
        ASSERT_EQ(ra, rb) << j;
        ASSERT_EQ(a, b) << j;
        answered += ra != 0;
    }
    // Both outcomes are common enough to matter.
    EXPECT_GT(answered, 300);
    EXPECT_LT(answered, 2700);
#else
    GTEST_SKIP() << "built without vector code";
#endif
}

// Text arrays whose escapes, multi-byte letters and item ends fall on every
// offset of the 128-byte blocks in which the split form reads them, with
// pieces that end the array check or only the block reading, texts just
// within and past their reach, a byte that breaks UTF-8 before the piece or
// none, and the array's end close to the journal's or not: both forms agree.
TEST(TopicJournal, TextArraysAcrossBlockEdges) {
#ifdef QEL_X86_AVX2
    if (!qel::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    static const char* const kPieces[] = {"", "\\n", "\\\"", "\\\\", "\\\\\\\"", "\\b", "\\/", "\\u00e9",
                                          "\\x", "\t", "\xC3\xA9", "\xE4\xBD\xA0", "\xF0\x9F\x98\x80", "\xC3",
                                          "\x80", "\"", "\"}", "\"},", "}]",
                                          "\"};{\"type\":\"text\",\"text\":\"",
                                          // escapes that a quiet block passes, runs of backslashes
                                          // that it leaves to the exact masks, a backslash before a
                                          // high byte or a control byte, and an escaped backslash
                                          // before the closing quote with a false end after it
                                          "\\r\\t\\f", "\\\\\\n", "\\\\\\\\", "\\\xC3\xA9", "\\\x01", "\\ \\\"",
                                          "\\\\\"}]"};
    const auto item = [](const std::string& text) { return "{\"type\":\"text\",\"text\":\"" + text + "\"}"; };
    int answered = 0, total = 0;
    for (size_t shift = 0; shift <= 260; ++shift) {
        for (const std::string piece : kPieces) {
            for (const size_t second : {size_t{300}, size_t{1023}, size_t{1024}}) {
                for (int shape = 0; shape < 12; ++shape) {
                    // The piece ends the first text, starts the second or
                    // ends the last; a lone continuation byte starts the
                    // first text or not; a small line follows or not.
                    const int place = shape % 3;
                    const bool broken = shape / 3 % 2, last_line = shape / 6;
                    const std::string first = std::string(broken ? "\x80" : "") + letters(shift, 'a') + (place == 0 ? piece : "");
                    const std::string next = (place == 1 ? piece : "") + letters(second, 'b');
                    const std::string last = letters(700 + shift % 7, 'c') + (place == 2 ? piece : "");
                    const std::string j = kHead + array_line(item(first) + "," + item(next) + "," + item(last)) +
                                          (last_line ? "" : pad_line(150));
                    const qel::ByteView view(reinterpret_cast<const uint8_t*>(j.data()), j.size());
                    Words a(1 + 5 * 8, kSentinel), b(1 + 5 * 8, kSentinel);
                    const uint32_t ra = qel::forms::topic_journal_spans_whole(view, a.data(), 1 + 5 * 8);
                    const uint32_t rb = qel::forms::topic_journal_spans_split(view, b.data(), 1 + 5 * 8);
                    ASSERT_EQ(ra, rb) << j;
                    ASSERT_EQ(a, b) << j;
                    answered += ra != 0;
                    ++total;
                }
            }
        }
    }
    EXPECT_GT(answered, total / 8);
    EXPECT_LT(answered, total / 2);
#else
    GTEST_SKIP() << "built without vector code";
#endif
}

}  // namespace

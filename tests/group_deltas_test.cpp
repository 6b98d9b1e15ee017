// In-place compaction of event streams: which lines are delta lines, the
// single line feed, the thinning of agent_end lines, what stays untouched,
// and the word/memmove form against the byte-by-byte one.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "group_deltas.h"
#include "guarded.h"
#include "qel.h"

namespace {

using qel::test::Guard;
using qel::test::GuardedBuffer;

const std::string kPrefix = "{\"type\":\"message_update\",\"assistantMessageEvent\":{\"type\":\"";

std::string delta(const std::string& kind = "text", const std::string& index = "0",
                  const std::string& body = "hello", const std::string& tail = "}}\n") {
    return kPrefix + kind + "_delta\",\"contentIndex\":" + index + ",\"delta\":\"" + body + "\"" + tail;
}

const std::string kOther = "{\"type\":\"other\",\"x\":1}\n";

// An agent_end line of exactly `size` bytes, line feed included: the messages
// array holds `content`, then padding outside the array.
std::string agent_end(const std::string& content, size_t size) {
    std::string s = "{\"type\":\"agent_end\",\"messages\":[" + content + "],\"pad\":\"";
    const size_t rest = s.size() + 3;
    EXPECT_LE(rest, size);
    s += std::string(size - rest, '.') + "\"}\n";
    return s;
}

std::string message(size_t text) { return "{\"role\":\"assistant\",\"text\":\"" + std::string(text, 'w') + "\"}"; }

struct Compacted {
    uint32_t result;
    std::string text;  // buf[0 .. result)
};

// Runs the export on a copy of input and checks that the bytes from the
// result up to len still hold the input's bytes.
Compacted compact(const std::string& input) {
    std::string buf = input;
    const uint32_t r = qel_group_compact_deltas_v1(reinterpret_cast<uint8_t*>(buf.data()),
                                                   static_cast<uint32_t>(buf.size()));
    EXPECT_LE(r, input.size());
    if (r > input.size()) return {r, buf};
    EXPECT_EQ(buf.substr(r), input.substr(r)) << "bytes past the result were written";
    return {r, buf.substr(0, r)};
}

std::string compacted(const std::string& input) { return compact(input).text; }

// s with `what` put in front of byte `at`.
std::string splice(const std::string& s, size_t at, const std::string& what) {
    std::string r = s.substr(0, at);
    r += what;
    r.append(s, at, std::string::npos);
    return r;
}

TEST(GroupDeltas, WorkedExample) {
    const std::string line = delta("text", "0", "hello");
    ASSERT_EQ(line.size(), 105u);
    ASSERT_EQ(kOther.size(), 23u);
    const Compacted c = compact(line + kOther);
    EXPECT_EQ(c.result, 24u);
    EXPECT_EQ(c.text, "\n" + kOther);
}

TEST(GroupDeltas, GuardedBuffers) {
    const std::string input = delta() + kOther + delta("thinking", "12", "abc") + agent_end(message(300), 1200) +
                              delta("toolcall", "3", "{\\\"a\\\":1}");
    const std::string want = compacted(input);
    ASSERT_LT(want.size(), input.size());
    for (Guard g : {Guard::after, Guard::before}) {
        GuardedBuffer buf(input, g);
        const uint32_t r = qel_group_compact_deltas_v1(buf.data(), static_cast<uint32_t>(buf.size()));
        ASSERT_EQ(r, want.size());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), r), want);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()) + r, input.size() - r), input.substr(r));
    }
}

TEST(GroupDeltas, WhereTheLineFeedGoes) {
    const std::string d = delta();
    const std::string cut = d.substr(0, d.size() - 1);  // no line feed
    struct Case {
        const char* name;
        std::string input, want;
    };
    const std::vector<Case> cases = {
        {"three deltas then a line", d + d + d + kOther, "\n" + kOther},
        {"only deltas", d + delta("thinking") + delta("toolcall"), "\n"},
        {"a line then deltas", kOther + d + d, kOther},
        {"deltas around a line", d + kOther + d + kOther + d, "\n" + kOther + kOther},
        {"an empty first line is retained", "\n" + d + d, "\n"},
        {"an empty line between deltas", d + "\n" + d, "\n\n"},
        {"a last delta line without a line feed", d + cut, "\n" + cut},
        {"a last line without a line feed", d + "{\"x\":1}", "\n{\"x\":1}"},
        {"a single byte", "x", "x"},
        {"a single line feed", "\n", "\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(compacted(c.input), c.want) << c.name;
}

TEST(GroupDeltas, OnlyTheExactFormIsADeltaLine) {
    const std::string removed = "\n" + kOther;
    const std::string spaced = splice(delta(), delta().find(":{"), " ");
    const std::vector<std::pair<const char*, std::string>> deltas = {
        {"text", delta("text")},
        {"thinking", delta("thinking")},
        {"tool call", delta("toolcall")},
        {"index 10", delta("text", "10")},
        {"index 4294967296000", delta("text", "4294967296000")},
        {"empty delta", delta("text", "0", "")},
        {"\\u escapes", delta("text", "0", "caf\\u00e9 \\ud83d\\ude00")},
        {"two-byte escapes", delta("text", "0", "a\\nb\\\"c\\\\")},
        {"UTF-8 text", delta("text", "0", "\xE4\xBD\xA0\xE5\xA5\xBD")},
        {"long delta", delta("text", "0", std::string(5000, 'z'))},
    };
    // Each line also with a long line after it, so that the AVX2 form's main
    // loop (which leaves the buffer's last 192 bytes to the word form) sees it.
    const std::string pad = "{\"pad\":\"" + std::string(300, '.') + "\"}\n";
    for (const auto& [name, line] : deltas) {
        EXPECT_EQ(compacted(line + kOther), removed) << name;
        EXPECT_EQ(compacted(line + kOther + pad), removed + pad) << name;
    }

    const std::vector<std::pair<const char*, std::string>> kept = {
        {"leading zero", delta("text", "01")},
        {"two zeros", delta("text", "00")},
        {"no index", delta("text", "")},
        {"signed index", delta("text", "-1")},
        {"other kind", delta("image")},
        {"kind without its suffix", kPrefix + "text\",\"contentIndex\":0,\"delta\":\"x\"}}\n"},
        {"space in the prefix", spaced},
        {"space before the delta key", delta("text", "0 ")},
        {"extra field", kPrefix + "text_delta\",\"contentIndex\":0,\"delta\":\"x\",\"y\":1}}\n"},
        {"carriage return before the line feed", delta("text", "0", "x", "}}\r\n")},
        {"one closing brace", delta("text", "0", "x", "}\n")},
        {"raw control byte", delta("text", "0", "a\tb")},
        {"invalid escape", delta("text", "0", "a\\xb")},
        {"short \\u escape", delta("text", "0", "a\\u00\"")},
        {"line feed in the string", delta("text", "0", "a\nb")},
        {"string left open", kPrefix + "text_delta\",\"contentIndex\":0,\"delta\":\"}}\n"},
        {"quote inside the string", delta("thinking", "3", "a\"b")},
        {"escaped closing quote", delta("toolcall", "0", "a\\")},
    };
    for (const auto& [name, line] : kept) {
        EXPECT_EQ(compacted(line + kOther), line + kOther) << name;
        EXPECT_EQ(compacted(line + kOther + pad), line + kOther + pad) << name;
    }
}

TEST(GroupDeltas, AgentEndLinesAreThinned) {
    const std::string m255 = message(255), m256 = message(256);
    // 1023 bytes, line feed included: retained as it is.
    const std::string short_line = agent_end(m256, 1023);
    EXPECT_EQ(compacted(short_line), short_line);
    EXPECT_EQ(compacted(short_line + kOther), short_line + kOther);
    // 1024 bytes: the 256-byte body goes, the 255-byte one stays.
    const std::string line = agent_end(m255 + "," + m256, 1024);
    std::string want = line;
    want.erase(want.find(std::string(256, 'w')), 256);
    EXPECT_EQ(compacted(line), want);
    EXPECT_EQ(compacted(delta() + line + delta()), "\n" + want);
    EXPECT_EQ(compacted(kOther + line + kOther), kOther + want + kOther);

    // Keys count like values; nested arrays hold the scan in the messages;
    // strings after the array closes are kept whatever their length.
    const std::string long_key = "{\"" + std::string(300, 'k') + "\":[[\"" + std::string(400, 'v') + "\"]]}";
    const std::string nested = agent_end(long_key + ",[\"]\",\"" + std::string(256, 'q') + "\"]", 2000);
    std::string nested_want = nested;
    nested_want.erase(nested_want.find(std::string(300, 'k')), 300);
    nested_want.erase(nested_want.find(std::string(400, 'v')), 400);
    nested_want.erase(nested_want.find(std::string(256, 'q')), 256);
    EXPECT_EQ(compacted(nested), nested_want);
    EXPECT_NE(compacted(nested).find(std::string(900, '.')), std::string::npos);  // the padding after ']'

    // A string that does not scan stops the thinning there; what was emptied stays empty.
    const std::string bad = agent_end(m256 + ",\"a\\qb\"," + m256, 1500);
    std::string bad_want = bad;
    bad_want.erase(bad_want.find(std::string(256, 'w')), 256);
    EXPECT_EQ(compacted(bad), bad_want);

    // A string left open at the line feed: thinning stops, the line stays whole.
    const std::string open = "{\"type\":\"agent_end\",\"messages\":[\"" + std::string(2000, 'o') + "\n";
    EXPECT_EQ(compacted(open + kOther), open + kOther);

    // Carriage return and line feed: the carriage return is part of the rest.
    const std::string crlf = splice(line, line.size() - 1, "\r");
    const std::string crlf_want = splice(want, want.size() - 1, "\r");
    EXPECT_EQ(compacted(crlf), crlf_want);

    // Other long lines, and an agent_end prefix with a space, are kept.
    const std::string spaced = splice(line, line.find('['), " ");
    EXPECT_EQ(compacted(spaced), spaced);
    const std::string other_long = "{\"type\":\"agent_start\",\"messages\":[" + m256 + std::string(1000, ' ') + "]}\n";
    EXPECT_EQ(compacted(other_long), other_long);
}

TEST(GroupDeltas, RefusalsAndSizeLimits) {
    // An invalid byte anywhere, even after every delta line, leaves the buffer as it was.
    const std::string stream = delta() + kOther + delta();
    for (const std::string& bad : {stream + "\xFF\n", stream + "\xED\xA0\x80", "\xC0\xAF" + stream}) {
        EXPECT_EQ(compacted(bad), bad);
    }
    // The largest buffer examined, and one byte more.
    std::string big;
    while (big.size() + delta().size() <= 0x800000 - 200) big += delta("text", "1", "streamed text ");
    big += "{\"type\":\"end\",\"p\":\"" + std::string(0x800000 - big.size() - 22, 'e') + "\"}\n";
    ASSERT_EQ(big.size(), 0x800000u);
    const Compacted c = compact(big);
    EXPECT_EQ(c.text, splice(big.substr(big.rfind("{\"type\":\"end\"")), 0, "\n"));
    const std::string over = big + "\n";
    EXPECT_EQ(compact(over).result, over.size());
    EXPECT_EQ(compacted(over), over);
    EXPECT_EQ(compact("").result, 0u);
}

TEST(GroupDeltas, AllocatesNothing) {
    std::string input = delta() + kOther + agent_end(message(500), 2000);
    const uint64_t allocations = qel::test::for_each_allocation_failure(
        [&] { return qel_group_compact_deltas_v1(reinterpret_cast<uint8_t*>(input.data()), input.size()); },
        [](uint32_t, bool) {});
    EXPECT_EQ(allocations, 0u);
}

// Streams made of the shapes above, near-misses and random bytes.
std::string random_stream(std::mt19937_64& rng) {
    const auto pick = [&](uint64_t n) { return rng() % n; };
    const auto text = [&](size_t n) {
        static const char* const kPieces[] = {"a", "b", " ", "\\n", "\\\"", "\\u00e9", "\\x", "\t", "\"", "[", "]",
                                              "{", "}", "\n", "\xC3\xA9", ",", ":", "\\"};
        std::string s;
        while (s.size() < n) s += kPieces[pick(100) < 85 ? pick(3) : pick(18)];
        return s;
    };
    std::string s;
    const size_t lines = 1 + pick(12);
    for (size_t k = 0; k < lines; ++k) {
        std::string line;
        switch (pick(7)) {
            case 0:
            case 1: {
                static const char* const kKinds[] = {"text", "thinking", "toolcall", "image", "tex"};
                static const char* const kIndexes[] = {"0", "7", "12", "01", "", "0"};
                line = delta(kKinds[pick(100) < 90 ? pick(3) : pick(5)], kIndexes[pick(6)], text(pick(80)));
                break;
            }
            case 2: {
                std::string content;
                const size_t items = pick(6);
                for (size_t i = 0; i < items; ++i) {
                    if (i) content += ',';
                    const size_t len = pick(2) ? 250 + pick(12) : pick(600);
                    content += pick(4) ? message(len) : "[\"" + text(len) + "\"]";
                }
                line = agent_end(content, std::max<size_t>(content.size() + 60, 1000 + pick(60)));
                break;
            }
            case 3:
                line = kOther;
                break;
            case 4:
                line = text(pick(40)) + "\n";
                break;
            default: {
                line = pick(2) ? delta() : agent_end(message(300), 1100);
                // A near-miss: one byte changed, dropped or cut off.
                const size_t at = pick(line.size());
                switch (pick(3)) {
                    case 0: line[at] = static_cast<char>(pick(128)); break;
                    case 1: line.erase(at, 1); break;
                    default: line.resize(at); break;
                }
            }
        }
        s += line;
    }
    return s;
}

// Runs one form on a copy of input; the whole buffer afterwards, and the result.
template <class Form>
std::pair<uint32_t, std::string> run_form(Form form, const std::string& input) {
    std::string buf = input;
    const uint32_t r = form(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
    return {r, buf};
}

TEST(GroupDeltas, EveryFormEqualsTheByteForm) {
    std::mt19937_64 rng(20261222);
    for (int round = 0; round < 20000; ++round) {
        const std::string input = random_stream(rng);
        const auto want = run_form(qel::forms::compact_deltas_bytes, input);
        ASSERT_EQ(want.second.substr(want.first), input.substr(want.first));
        ASSERT_EQ(run_form(qel::forms::compact_deltas_words, input), want) << input;
#ifdef QEL_X86_AVX2
        if (qel::cpu_has_avx2()) {
            ASSERT_EQ(run_form(qel::forms::compact_deltas_avx2, input), want) << input;
        }
#endif
        ASSERT_EQ(run_form(qel::compact_deltas, input), want) << input;
        // A second compaction changes nothing.
        const std::string out = want.second.substr(0, want.first);
        ASSERT_EQ(run_form(qel::compact_deltas, out), std::make_pair(want.first, out)) << input;
    }
}

// Lines built around the edges of the AVX2 form's loads: index digits up to
// and past the third 32-byte load, delta strings up to and past the 64 bytes
// tested at once, other lines up to and past the 160-byte line end window,
// escapes and stop bytes anywhere.
std::string edge_line(std::mt19937_64& rng) {
    const auto pick = [&](uint64_t n) { return rng() % n; };
    const auto text = [&](size_t n) {
        static const char* const kPieces[] = {"a", "b", " ", "\\n", "\\\"", "\\u00e9", "\\u00", "\\x", "\t", "\"",
                                              "\xC3\xA9", "\\", "}", "\r"};
        std::string s;
        while (s.size() < n) s += kPieces[pick(100) < 90 ? pick(3) : pick(14)];
        return s;
    };
    switch (pick(5)) {
        case 0:
        case 1:
        case 2: {
            static const char* const kKinds[] = {"text", "thinking", "toolcall", "tex", "thinkinG"};
            std::string index = std::to_string(1 + pick(9));
            for (size_t n = pick(100) < 80 ? 0 : pick(12); n > 0; --n) index += static_cast<char>('0' + pick(10));
            if (pick(20) == 0) index = "0" + index;
            static const char* const kTails[] = {"}}\n", "}}\n", "}}\n", "}}\r\n", "}\n", "}}"};
            return delta(kKinds[pick(100) < 92 ? pick(3) : pick(5)], index, text(pick(100) < 80 ? pick(70) : pick(160)),
                         kTails[pick(6)]);
        }
        case 3:
            return "{\"type\":\"other\",\"t\":\"" + text(pick(400)) + "\"}\n";
        default:
            return pick(4) ? std::string(pick(3), ' ') + "\n" : agent_end(message(250 + pick(20)), 1020 + pick(10));
    }
}

// The word and AVX2 forms against the byte form on streams long enough for the
// AVX2 form's main loop, cut at every length over their last lines so that
// each line meets the point where that loop hands over, in buffers against an
// inaccessible page on either side.
TEST(GroupDeltas, FastFormsEqualTheByteFormAtEveryEdge) {
    using Form = uint32_t (*)(uint8_t*, uint64_t);
    std::vector<Form> forms = {qel::forms::compact_deltas_words};
#ifdef QEL_X86_AVX2
    if (qel::cpu_has_avx2()) forms.push_back(qel::forms::compact_deltas_avx2);
#endif
    std::mt19937_64 rng(7011);
    for (int round = 0; round < 200; ++round) {
        std::string input;
        while (input.size() < 3000) input += edge_line(rng);
        for (size_t cut = input.size() - 400; cut <= input.size(); ++cut) {
            const std::string in = input.substr(0, cut);
            const auto want = run_form(qel::forms::compact_deltas_bytes, in);
            for (Form form : forms) {
                for (Guard g : {Guard::after, Guard::before}) {
                    GuardedBuffer buf(in, g);
                    const uint32_t r = form(buf.data(), buf.size());
                    ASSERT_EQ(r, want.first) << in;
                    ASSERT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), buf.size()), want.second) << in;
                    if (cut % 16 != 0) break;  // both guards on a sample of the cuts
                }
            }
        }
    }
}

}  // namespace

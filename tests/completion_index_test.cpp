// The completion index: which lines count, the daemon checks, the key sets,
// the output text and the size-query convention.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alloc_fail.h"
#include "completion_index.h"
#include "guarded.h"
#include "qel.h"

namespace {

using qel::ByteView;
using qel::test::Guard;
using qel::test::GuardedBuffer;

// The length goes along with the pointer, so a NUL byte inside the text is kept. The string must
// outlive the view, which is why the tests here pass a named log and not a temporary.
ByteView bv(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The index text of a log through the export, or nothing when the call fails.
// The log lies against an inaccessible page (after, then before it), and the
// answer is copied into a buffer of exactly its length, equally guarded.
std::optional<std::string> index_of(const std::string& log) {
    // Holds the text of the first placement, so that the second placement can be compared with it.
    std::optional<std::string> answer;
    // The order matters: the check for a failed call below takes Guard::before to be the second
    // round.
    for (Guard g : {Guard::after, Guard::before}) {
        GuardedBuffer in(log, g);
        // An empty log is passed as a null pointer with length 0, so the "empty log" case also
        // covers that form of the call.
        const uint8_t* p = log.empty() ? nullptr : in.data();
        // With a null output and capacity 0 the call only reports the length the text needs; 0
        // means that it failed.
        const int64_t n = qel_head_completion_index_v1(p, static_cast<uint32_t>(log.size()), nullptr, 0);
        if (n == 0) {
            // A log that gave a text in the first round must not fail in the second: the verdict
            // may not depend on where the bytes lie in memory.
            EXPECT_FALSE(answer.has_value() && g == Guard::before);
            continue;
        }
        // The shortest possible answer is [[],[],[]], three empty lists, which takes 10 bytes.
        EXPECT_GE(n, 10);
        // The output buffer has exactly n bytes, so a write of even one byte beyond the reported
        // length runs into the inaccessible page instead of going unnoticed.
        const std::string fill(static_cast<size_t>(n), '\xAA');
        GuardedBuffer out(fill, g);
        EXPECT_EQ(qel_head_completion_index_v1(p, static_cast<uint32_t>(log.size()), out.data(),
                                               static_cast<uint32_t>(n)),
                  n);
        std::string text(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
        if (answer) {
            // Both placements must give the same bytes, not just the same length.
            EXPECT_EQ(*answer, text);
        }
        answer = text;
    }
    return answer;
}

// A JSON string of text, escaping only what the keys can hold here.
std::string quoted(const std::string& text) {
    // Only the quote and the backslash are escaped, so keys given to this helper must hold no
    // control characters. For example, the key ["o","i",null,1,0] comes out as
    // "[\"o\",\"i\",null,1,0]".
    std::string s = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') s += '\\';
        s += c;
    }
    return s + "\"";
}

// Neither sorts nor drops duplicates: the callers give the keys in the order the index must have,
// so that order is itself part of what the tests check.
std::string list(const std::vector<std::string>& keys) {
    std::string s = "[";
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i) s += ',';
        s += quoted(keys[i]);
    }
    return s + "]";
}

// The order of the three lists is fixed: launch keys, then the keys of exited daemons, then those
// of failed ones. With three empty vectors the result equals kEmpty.
std::string answer(const std::vector<std::string>& launch, const std::vector<std::string>& exited,
                   const std::vector<std::string>& failed) {
    std::string s = "[";
    s += list(launch);
    s += ',';
    s += list(exited);
    s += ',';
    s += list(failed);
    return s + "]";
}

const std::string kEmpty = "[[],[],[]]";
const std::string D = R"({"state":"exited","owner":"o","id":"i","startedAt":1,"restartCount":0,"exitedAt":2})";
// A launch key is owner, id, generation, startedAt and restartCount, with null for an absent
// generation and the two numbers bare. The key of an ended daemon below writes its numbers as
// strings and adds exitedAt, so two exits of one launch differ only there.
const std::string kLaunchD = R"(["o","i",null,1,0])";
const std::string kDoneD = R"(["o","i",null,"1","0","2"])";
// Must stay below kLaunchD and kDoneD: objects of one source file with dynamic initialization are
// built in the order of their definitions, and this one reads both.
const std::string kIndexD = answer({kLaunchD}, {kDoneD}, {});

// D with some members replaced (value "" removes the member) or added.
std::string daemon(const std::vector<std::pair<std::string, std::string>>& changes) {
    // These defaults spell D exactly, so each test case states only what it changes. Values are
    // raw JSON text and are not checked, which lets a change slip in a second member: the owner
    // value "o","state":"running" gives the object a repeated state.
    std::vector<std::pair<std::string, std::string>> members = {
        {"state", "\"exited\""}, {"owner", "\"o\""},        {"id", "\"i\""},
        {"startedAt", "1"},      {"restartCount", "0"}, {"exitedAt", "2"}};
    for (const auto& [name, value] : changes) {
        bool found = false;
        for (auto& m : members) {
            if (m.first == name) {
                m.second = value;
                found = true;
            }
        }
        // New names go to the end, after exitedAt, in the order given; generation, which D lacks,
        // arrives this way.
        if (!found) members.emplace_back(name, value);
    }
    std::string s = "{";
    for (const auto& [name, value] : members) {
        // An empty C++ string leaves the member out. The JSON empty string is the two characters
        // "" and is written like any other value.
        if (value.empty()) continue;
        // The text is longer than the opening brace only once a member has been written, so no
        // stray comma appears when the first member is removed.
        if (s.size() > 1) s += ",";
        s += "\"" + name + "\":" + value;
    }
    return s + "}";
}

// A counted line whose daemons array holds the given elements.
std::string counted(const std::string& elements) {
    // The elements go in as raw text, so a case can pass null, nested arrays or broken JSON. No
    // line feed is added; a caller that joins lines puts one between them.
    return R"({"type":"custom_message","customType":"launch-completion","details":{"daemons":[)" + elements + "]}}";
}

// The expected texts are written out by hand here, without the helpers quoted, list and answer, so
// a mistake in those helpers cannot hide one in the index.
TEST(CompletionIndex, WorkedOutputs) {
    const auto one = index_of(counted(D) + "\n");
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, R"([["[\"o\",\"i\",null,1,0]"],["[\"o\",\"i\",null,\"1\",\"0\",\"2\"]"],[]])");
    // The launch key has 18 bytes, 22 with its four quotes escaped, 24 quoted and 26 in its list.
    // The exited key has 26 bytes, then 36, 38 and 40. With the empty list of 2, two commas and
    // the outer brackets that makes 26 + 40 + 2 + 4 = 72.
    EXPECT_EQ(one->size(), 72u);
    const auto failed = index_of(counted(R"({"state":"failed","owner":"w1","id":"d7","generation":"g2",)"
                                         R"("startedAt":-5,"restartCount":3,"exitedAt":17})"));
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(*failed, R"([["[\"w1\",\"d7\",\"g2\",-5,3]"],[],["[\"w1\",\"d7\",\"g2\",\"-5\",\"3\",\"17\"]"]])");
    // Launch list 31 bytes, empty exited list 2, failed list 46, and 4 for the outer brackets and
    // commas: 83. The failed key alone is 30 bytes and holds 12 quotes to escape.
    EXPECT_EQ(failed->size(), 83u);
}

// One row of the table tests. A want of kEmpty and a missing want are different results: the first
// is a call that succeeds and finds nothing, the second a call that returns 0.
struct LogCase {
    const char* what;
    std::string log;
    std::optional<std::string> want;  // nothing: the call fails
};

// Which lines count, and which faults skip a line and which fail the call.
TEST(CompletionIndex, LinesAndHeaders) {
    // A good counted line placed after the line under test tells a skip from a failure: kIndexD
    // means reading went on past the first line, nothing means that the fault ended the whole
    // call.
    const std::string c = counted(D);
    // A skipped line must still be well-formed JSON in valid UTF-8, but may hold a number out of
    // range, a lone surrogate or deep nesting; on a counted line these are fatal. The nesting
    // limit is 127 levels: the line's object, details and daemons make three, so 124 more arrays
    // pass and 125 fail. A repeated type or customType fails the call even with equal values,
    // whereas of repeated details or daemons the last one wins.
    const LogCase cases[] = {
        {"empty log", "", kEmpty},
        {"line feeds only", "\n\n\n", kEmpty},
        {"blank lines", " \t\r\n\r\n   \n\t", kEmpty},
        {"form feed line", "\x0c\n" + c, std::nullopt},
        {"no-break space line", "\xc2\xa0\n" + c, std::nullopt},
        {"NUL line", std::string("\0\n", 2) + c, std::nullopt},
        {"byte-order mark", "\xef\xbb\xbf" + c, std::nullopt},
        {"other type", "{\"type\":\"message\"}\n" + c, kIndexD},
        {"empty object", "{}", std::nullopt},
        {"null type", "{\"type\":null}", std::nullopt},
        {"numeric type", "{\"type\":5}", std::nullopt},
        {"type twice, same value", "{\"type\":\"x\",\"type\":\"x\"}", std::nullopt},
        {"customType twice", "{\"type\":\"x\",\"customType\":null,\"customType\":null}", std::nullopt},
        {"null customType", "{\"type\":\"custom_message\",\"customType\":null}\n" + c, kIndexD},
        {"no customType", "{\"type\":\"custom_message\"}\n" + c, kIndexD},
        {"numeric customType", "{\"type\":\"custom_message\",\"customType\":5}", std::nullopt},
        {"other customType", "{\"customType\":\"launch-completion!\",\"type\":\"custom_message\"}", kEmpty},
        {"case matters", "{\"type\":\"Custom_message\",\"customType\":\"launch-completion\",\"details\":"
                         "{\"daemons\":[" + D + "]}}", kEmpty},
        {"array form", "[\"custom_message\",\"launch-completion\"]\n" + c, kIndexD},
        {"array form, null customType", "[\"message\",null]", kEmpty},
        {"array form, one element", "[\"custom_message\"]", std::nullopt},
        {"array form, numbers", "[1,2]", std::nullopt},
        {"array form, three elements", "[\"a\",\"b\",\"c\"]", std::nullopt},
        {"array form, empty", "[]", std::nullopt},
        {"a string", "\"custom_message\"", std::nullopt},
        {"a number", "5", std::nullopt},
        {"trailing characters", c + " x", std::nullopt},
        {"trailing characters on a skipped line", "{\"type\":\"m\"} x", std::nullopt},
        {"carriage return before the line feed", c + "\r\n", kIndexD},
        {"carriage return alone splits nothing", "{\"type\":\"m\"}\r" + c, std::nullopt},
        {"two values on one line", c + c, std::nullopt},
        {"escaped type", R"({"type":"custom\u005fmessage","customType":"launch\u002dcompletion",)"
                         R"("details":{"daemons":[)" + D + "]}}", kIndexD},
        {"escaped key", R"({"\u0074ype":"custom_message","customTyp\u0065":"launch-completion",)"
                        R"("details":{"daemons":[)" + D + "]}}", kIndexD},
        {"escaped keys make duplicates", R"({"type":"a","\u0074ype":"b"})", std::nullopt},
        {"skipped line: huge number", "{\"type\":\"m\",\"x\":1e400}\n" + c, kIndexD},
        {"counted line: huge number", counted(daemon({{"x", "1e400"}})), std::nullopt},
        {"counted line: huge number elsewhere", counted(D).insert(1, "\"n\":-1e400,"), std::nullopt},
        {"counted line: tiny number", counted(daemon({{"x", "1e-400"}})), kIndexD},
        {"skipped line: deep nesting", "{\"type\":\"m\",\"x\":" + std::string(200, '[') + std::string(200, ']') +
                                           "}\n" + c, kIndexD},
        {"counted line: deep nesting", counted(D + "," + std::string(200, '[') + std::string(200, ']')),
         std::nullopt},
        {"counted line: 127 levels", counted(D + "," + std::string(124, '[') + std::string(124, ']')), kIndexD},
        {"counted line: 128 levels", counted(D + "," + std::string(125, '[') + std::string(125, ']')),
         std::nullopt},
        {"skipped line: lone surrogate", "{\"type\":\"m\",\"x\":\"\\ud800\"}\n" + c, kIndexD},
        {"counted line: lone surrogate", counted(daemon({{"x", "\"\\ud800\""}})), std::nullopt},
        {"type with a lone surrogate", "{\"type\":\"\\udc00\"}", std::nullopt},
        {"skipped line: syntax fault", "{\"type\":\"m\",\"x\":[1,]}\n" + c, std::nullopt},
        {"counted line: syntax fault in a daemon", counted("{\"state\":tru}"), std::nullopt},
        {"details with no daemons array", R"({"type":"custom_message","customType":"launch-completion",)"
                                          R"("details":{"daemons":{}}})", kEmpty},
        {"no details", "{\"type\":\"custom_message\",\"customType\":\"launch-completion\"}", kEmpty},
        {"details an array", R"({"type":"custom_message","customType":"launch-completion","details":[)" + D + "]}",
         kEmpty},
        {"daemons a string", R"({"type":"custom_message","customType":"launch-completion",)"
                             R"("details":{"daemons":"x"}})", kEmpty},
        {"last details wins", R"({"type":"custom_message","customType":"launch-completion",)"
                              R"("details":{"daemons":[)" + D + R"(]},"details":{"daemons":[]}})", kEmpty},
        {"last daemons wins", R"({"type":"custom_message","customType":"launch-completion",)"
                              R"("details":{"daemons":7,"daemons":[)" + D + "]}}", kIndexD},
        {"invalid UTF-8 anywhere", "{\"type\":\"m\",\"x\":\"\xff\"}\n" + c, std::nullopt},
        {"truncated UTF-8 at the end", c + "\n\xe2\x82", std::nullopt},
    };
    for (const LogCase& t : cases) {
        // Comparing the optionals as a whole keeps a failed call apart from an empty index, and
        // EXPECT lets the remaining rows run after a mismatch.
        EXPECT_EQ(index_of(t.log), t.want) << t.what;
    }
}

// check_daemon: its order of checks decides between skipped and fatal.
TEST(CompletionIndex, DaemonChecks) {
    // The expected keys for startedAt written as 5.0, 5e0 or 0.5e1: the number is judged by its
    // value and printed as a plain integer.
    const std::string launch5 = R"(["o","i",null,5,0])";
    const std::string done5 = R"(["o","i",null,"5","0","2"])";
    // The rows fix this order: state first, then owner and id, then generation, then the numbers.
    // A state other than exited or failed skips the daemon before its missing owner matters. A bad
    // owner or id is fatal even beside an empty generation, while a bad generation skips the
    // daemon before a bad startedAt is seen. Numbers must be whole and within 9007199254740991
    // either way after conversion to double: 9007199254740993 rounds to 2^53 and fails, 1e-400
    // becomes 0 and passes.
    const LogCase cases[] = {
        {"non-objects and objects without state", counted("7,\"x\",[],{},true"), kEmpty},
        {"state running, no owner", counted("{\"state\":\"running\"}"), kEmpty},
        {"state Exited", counted(daemon({{"state", "\"Exited\""}})), kEmpty},
        {"state null", counted(daemon({{"state", "null"}})), kEmpty},
        {"state a number", counted(daemon({{"state", "1"}})), kEmpty},
        {"state twice, last running", counted(daemon({{"owner", "\"o\",\"state\":\"running\""}})), kEmpty},
        {"state twice, last exited",
         counted(daemon({{"state", "\"running\""}, {"id", "\"i\",\"state\":\"exited\""}})), kIndexD},
        {"escaped state", counted(daemon({{"state", "\"\\u0065xited\""}})), kIndexD},
        {"no generation", counted(D), kIndexD},
        {"generation g", counted(daemon({{"generation", "\"g\""}})),
         answer({R"(["o","i","g",1,0])"}, {R"(["o","i","g","1","0","2"])"}, {})},
        {"generation empty", counted(daemon({{"generation", "\"\""}})), kEmpty},
        {"generation null", counted(daemon({{"generation", "null"}})), kEmpty},
        {"generation a number", counted(daemon({{"generation", "3"}})), kEmpty},
        {"generation empty, startedAt bad", counted(daemon({{"generation", "\"\""}, {"startedAt", "\"bad\""}})),
         kEmpty},
        {"no owner", counted(daemon({{"owner", ""}})), std::nullopt},
        {"owner null", counted(daemon({{"owner", "null"}})), std::nullopt},
        {"owner a number", counted(daemon({{"owner", "5"}})), std::nullopt},
        {"no owner, generation empty", counted(daemon({{"owner", ""}, {"generation", "\"\""}})), std::nullopt},
        {"no id, generation null", counted(daemon({{"id", ""}, {"generation", "null"}})), std::nullopt},
        {"empty owner and id", counted(daemon({{"owner", "\"\""}, {"id", "\"\""}})),
         answer({R"(["","",null,1,0])"}, {R"(["","",null,"1","0","2"])"}, {})},
        {"startedAt 1.5", counted(daemon({{"startedAt", "1.5"}})), std::nullopt},
        {"startedAt \"1\"", counted(daemon({{"startedAt", "\"1\""}})), std::nullopt},
        {"startedAt null", counted(daemon({{"startedAt", "null"}})), std::nullopt},
        {"no startedAt", counted(daemon({{"startedAt", ""}})), std::nullopt},
        {"no restartCount", counted(daemon({{"restartCount", ""}})), std::nullopt},
        {"no exitedAt", counted(daemon({{"exitedAt", ""}})), std::nullopt},
        {"exitedAt 2^53", counted(daemon({{"exitedAt", "9007199254740992"}})), std::nullopt},
        {"restartCount -2^53", counted(daemon({{"restartCount", "-9007199254740992"}})), std::nullopt},
        {"startedAt rounds to 2^53", counted(daemon({{"startedAt", "9007199254740993"}})), std::nullopt},
        {"startedAt 2^64", counted(daemon({{"startedAt", "18446744073709551616"}})), std::nullopt},
        {"startedAt 0.1", counted(daemon({{"startedAt", "0.1"}})), std::nullopt},
        {"startedAt 1e-400 is 0", counted(daemon({{"startedAt", "1e-400"}})),
         answer({R"(["o","i",null,0,0])"}, {R"(["o","i",null,"0","0","2"])"}, {})},
        {"startedAt 5.0", counted(daemon({{"startedAt", "5.0"}})), answer({launch5}, {done5}, {})},
        {"startedAt 5e0", counted(daemon({{"startedAt", "5e0"}})), answer({launch5}, {done5}, {})},
        {"startedAt 0.5e1", counted(daemon({{"startedAt", "0.5e1"}})), answer({launch5}, {done5}, {})},
        {"startedAt -0 and -0.0", counted(daemon({{"startedAt", "-0"}, {"restartCount", "-0.0"}})),
         answer({R"(["o","i",null,0,0])"}, {R"(["o","i",null,"0","0","2"])"}, {})},
        {"extreme values",
         counted(daemon({{"startedAt", "9007199254740991"}, {"restartCount", "-1"}, {"exitedAt", "-9007199254740991"}})),
         answer({R"(["o","i",null,9007199254740991,-1])"},
                {R"(["o","i",null,"9007199254740991","-1","-9007199254740991"])"}, {})},
        {"exitedAt 2.0", counted(daemon({{"exitedAt", "2.0"}})), kIndexD},
        {"fatal after an accepted one", counted(D + "," + daemon({{"id", "1"}})), std::nullopt},
        {"fatal in a later line", counted(D) + "\n" + counted(daemon({{"exitedAt", "\"2\""}})), std::nullopt},
        {"skipped then accepted", counted("{\"state\":\"gone\"}," + D), kIndexD},
    };
    for (const LogCase& t : cases) {
        EXPECT_EQ(index_of(t.log), t.want) << t.what;
    }
}

// Covers the order and the uniqueness within each list. The same key may still stand in two lists,
// as when one launch is reported both as exited and as failed.
TEST(CompletionIndex, SetsAreSortedWithoutDuplicates) {
    // Differs from D in its state alone, so both give the same launch key, and the same ended key
    // goes into different lists.
    const std::string failedD = daemon({{"state", "\"failed\""}});
    // Keys are ordered by the bytes of their whole text, not field by field. The quote that closes
    // the owner takes part: it is 0x22, so "a!" comes before "a" ('!' is 0x21) and "a" before
    // "ab". Numbers compare as digits, 10 before 9, and a generation in quotes comes before null,
    // since 'n' is 0x6E.
    const LogCase cases[] = {
        {"same description twice", counted(D) + "\n" + counted(D), kIndexD},
        {"exited and failed", counted(D) + "\n" + counted(failedD), answer({kLaunchD}, {kDoneD}, {kDoneD})},
        {"two exit times", counted(D + "," + daemon({{"exitedAt", "3"}})),
         answer({kLaunchD}, {kDoneD, R"(["o","i",null,"1","0","3"])"}, {})},
        {"B before a", counted(daemon({{"owner", "\"a\""}}) + "," + daemon({{"owner", "\"B\""}})),
         answer({R"(["B","i",null,1,0])", R"(["a","i",null,1,0])"},
                {R"(["B","i",null,"1","0","2"])", R"(["a","i",null,"1","0","2"])"}, {})},
        {"a before ab", counted(daemon({{"owner", "\"ab\""}}) + "," + daemon({{"owner", "\"a\""}})),
         answer({R"(["a","i",null,1,0])", R"(["ab","i",null,1,0])"},
                {R"(["a","i",null,"1","0","2"])", R"(["ab","i",null,"1","0","2"])"}, {})},
        {"a! before a", counted(daemon({{"owner", "\"a\""}}) + "," + daemon({{"owner", "\"a!\""}})),
         answer({R"(["a!","i",null,1,0])", R"(["a","i",null,1,0])"},
                {R"(["a!","i",null,"1","0","2"])", R"(["a","i",null,"1","0","2"])"}, {})},
        {"numbers sort as text", counted(daemon({{"startedAt", "9"}}) + "," + daemon({{"startedAt", "10"}})),
         answer({R"(["o","i",null,10,0])", R"(["o","i",null,9,0])"},
                {R"(["o","i",null,"10","0","2"])", R"(["o","i",null,"9","0","2"])"}, {})},
        {"bytes above 0x7F sort last", counted(daemon({{"owner", "\"\xc3\xa9\""}}) + "," + daemon({{"owner", "\"z\""}})),
         answer({R"(["z","i",null,1,0])", "[\"\xc3\xa9\",\"i\",null,1,0]"},
                {R"(["z","i",null,"1","0","2"])", "[\"\xc3\xa9\",\"i\",null,\"1\",\"0\",\"2\"]"}, {})},
        {"null generation before a string one", counted(daemon({{"generation", "\"g\""}}) + "," + D),
         answer({R"(["o","i","g",1,0])", kLaunchD}, {R"(["o","i","g","1","0","2"])", kDoneD}, {})},
    };
    for (const LogCase& t : cases) {
        EXPECT_EQ(index_of(t.log), t.want) << t.what;
    }
}

// Owner, id and generation are decoded from the log, escaped once in the key
// and once more in the output.
TEST(CompletionIndex, KeysAreEscapedTwice) {
    // The owner decodes to a"b. Its quote becomes \" in the key, and escaping the key for the
    // output turns that into \\\", three backslashes and a quote.
    const auto a = index_of(counted(daemon({{"owner", R"("a\"b")"}})));
    ASSERT_TRUE(a.has_value());
    EXPECT_NE(a->find(R"("[\"a\\\"b\",\"i\",null,1,0]")"), std::string::npos) << *a;
    const auto b = index_of(counted(daemon({{"id", R"("x\\y\n\u0001\/\u00e9")"}, {"generation", R"("\u0067")"}})));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*b, "[[\"[\\\"o\\\",\\\"x\\\\\\\\y\\\\n\\\\u0001/\xc3\xa9\\\",\\\"g\\\",1,0]\"],"
                  "[\"[\\\"o\\\",\\\"x\\\\\\\\y\\\\n\\\\u0001/\xc3\xa9\\\",\\\"g\\\",\\\"1\\\",\\\"0\\\",\\\"2\\\"]\"],[]]");
}

TEST(CompletionIndex, NullElementsStopLaunchKeysForTheRestOfTheCall) {
    // A daemon with its own owner and state, so each row shows separately whether its launch key
    // and its ended key were added.
    const std::string failedE = daemon({{"state", "\"failed\""}, {"owner", "\"e\""}});
    const std::string launchE = R"(["e","i",null,1,0])";
    const std::string doneE = R"(["e","i",null,"1","0","2"])";
    // A null element suppresses launch keys from that point on, in later lines too; ended keys are
    // still added, and launch keys already added stay. In "null between", e comes before the null
    // and gets both keys, while D after it gets only its ended key. Only a null that is itself an
    // element of the daemons array in force counts: one inside a daemon, in another array, in a
    // replaced daemons array or in a line that does not count has no effect.
    const LogCase cases[] = {
        {"null first", counted("null," + D), answer({}, {kDoneD}, {})},
        {"null last", counted(D + ",null"), kIndexD},
        {"null between", counted(failedE + ",null," + D), answer({launchE}, {kDoneD}, {doneE})},
        {"null in an earlier line", counted("null") + "\n" + counted(D) + "\n" + counted(failedE),
         answer({}, {kDoneD}, {doneE})},
        {"launch key added before stays", counted(D) + "\n" + counted("null") + "\n" + counted(D + "," + failedE),
         answer({kLaunchD}, {kDoneD}, {doneE})},
        {"null in a line that does not count", "{\"type\":\"m\",\"details\":{\"daemons\":[null]}}\n" + counted(D),
         kIndexD},
        {"null elsewhere in the line", R"({"type":"custom_message","customType":"launch-completion","x":[null],)"
                                       R"("details":{"other":[null],"daemons":[)" + D + "]}}", kIndexD},
        {"null inside a daemon", counted(daemon({{"x", "[null]"}})), kIndexD},
        {"null in an overridden daemons array", R"({"type":"custom_message","customType":"launch-completion",)"
                                                R"("details":{"daemons":[null],"daemons":[)" + D + "]}}",
         kIndexD},
    };
    for (const LogCase& t : cases) {
        EXPECT_EQ(index_of(t.log), t.want) << t.what;
    }
}

// The module's reading, seen from its sink: order and the null flag.
TEST(CompletionIndex, DeliveriesInLogOrder) {
    // Owner names mark the deliveries: a, then a null, then b in one line, and c in the next. No
    // sorting has taken place at this level, so the order in the log can be seen.
    const std::string log = counted(daemon({{"owner", "\"a\""}}) + ",null," + daemon({{"owner", "\"b\""}})) + "\n" +
                            counted(daemon({{"owner", "\"c\""}, {"state", "\"failed\""}}));
    std::vector<std::pair<std::string, bool>> got;
    ASSERT_TRUE(qel::read_completions(bv(log), [&](const qel::DaemonCompletion& d) {
        // The owner is copied into a string of its own within the callback, so the comparison
        // after the call does not depend on what the delivered view points to.
        got.emplace_back(std::string(reinterpret_cast<const char*>(d.owner.data), d.owner.size) +
                             (d.state == qel::DaemonState::failed ? "/failed" : "/exited"),
                         d.after_null_entry);
    }));
    // The flag is false for a, which comes before the null, and remains true for c although the
    // null was in the line before: it covers the rest of the call, not of the line.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"a/exited", false}, {"b/exited", true},
                                                               {"c/failed", true}}));
}

// The return value is the full length of the text whether or not it was written, so a caller must
// compare it with its capacity before reading the buffer. Only 0 means failure.
TEST(CompletionIndex, SizeQueryAndCapacity) {
    const std::string log = counted(D);
    const uint32_t len = static_cast<uint32_t>(log.size());
    GuardedBuffer in(log, Guard::after);
    EXPECT_EQ(qel_head_completion_index_v1(in.data(), len, nullptr, 0), 72);
    EXPECT_EQ(qel_head_completion_index_v1(nullptr, 0, nullptr, 0), 10);
    // Each capacity is too small for the 72 bytes, 71 by a single one. The call must then report
    // 72 and write nothing, not even the part that would fit.
    for (uint32_t cap : {0u, 1u, 10u, 71u}) {
        const std::string fill(cap, '\xAA');
        // For capacity 0 a buffer of one byte stands in, giving a pointer that is not null: this
        // differs from the size query with a null pointer, and the byte must come through
        // unchanged.
        GuardedBuffer out(fill.empty() ? std::string("\xAA") : fill, Guard::after);
        EXPECT_EQ(qel_head_completion_index_v1(in.data(), len, out.data(), cap), 72) << cap;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()),
                  fill.empty() ? std::string("\xAA") : fill)
            << cap;
    }
    // A larger buffer gets exactly n bytes; the rest stays as it was.
    std::string big(100, '\xAA');
    EXPECT_EQ(qel_head_completion_index_v1(in.data(), len, reinterpret_cast<uint8_t*>(big.data()), 100), 72);
    // The bytes are compared with the text read through exactly sized buffers, so spare capacity
    // must not change the answer.
    EXPECT_EQ(big.substr(0, 72), *index_of(log));
    EXPECT_EQ(big.substr(72), std::string(28, '\xAA'));
    // Refusals.
    uint8_t buf[16];
    std::memset(buf, 0xAA, sizeof buf);
    // Three refusals: a null log with a length, a null output with a capacity, and a log that is
    // not valid UTF-8. Each returns 0, and the calls that were given buf must leave it as it was.
    EXPECT_EQ(qel_head_completion_index_v1(nullptr, 5, buf, sizeof buf), 0);
    EXPECT_EQ(qel_head_completion_index_v1(in.data(), len, nullptr, 5), 0);
    const uint8_t ff = 0xFF;
    EXPECT_EQ(qel_head_completion_index_v1(&ff, 1, buf, sizeof buf), 0);
    for (uint8_t b : buf) EXPECT_EQ(b, 0xAA);
}

// The text must fit in 31 bits: the same rule with a smaller limit shows the
// boundary without gigabytes of log.
TEST(CompletionIndex, LongestText) {
    const std::string log = counted(D);
    uint8_t out[80];
    std::memset(out, 0xAA, sizeof out);
    // The output has room for 80 bytes, so the limit alone refuses the text of 72. The refusal
    // gives 0, not the length, and writes nothing.
    EXPECT_EQ(qel::completion_index(bv(log), out, sizeof out, 71), 0);
    for (uint8_t b : out) EXPECT_EQ(b, 0xAA);
    // The limit is inclusive: a text of exactly 72 bytes passes a limit of 72.
    EXPECT_EQ(qel::completion_index(bv(log), out, sizeof out, 72), 72);
    EXPECT_EQ(qel::kMaxIndexText, 2147483647u);
}

// An allocation that fails at any point must turn into a result of 0, with no exception reaching
// the caller and no part of the answer in the output.
TEST(CompletionIndex, AllocationFailureGivesZeroAndTouchesNothing) {
    // Escaped texts, strings of 200 and 300 bytes, several keys, the array form of a header and a
    // null element are mixed to take the call through many different paths.
    const std::string log =
        "{\"type\":\"m\",\"text\":\"" + std::string(300, 'x') + "\"}\n" +
        counted(daemon({{"owner", R"("esc\"aped")"}, {"generation", "\"g\\u00e9\""}}) + "," +
                daemon({{"state", "\"failed\""}, {"id", "\"" + std::string(200, 'k') + "\""}})) +
        "\n[\"custom\\u005fmessage\",\"launch-completion\"]\n" + counted("null," + D);
    // Computed before any failure is injected, since index_of itself allocates its strings and
    // buffers.
    const auto want = index_of(log);
    ASSERT_TRUE(want.has_value());
    // Eight bytes more than the text needs, so the failing runs also show a write beyond the end
    // of the text.
    std::vector<uint8_t> out(want->size() + 8, 0xAA);
    const uint64_t total = qel::test::for_each_allocation_failure(
        [&] {
            std::fill(out.begin(), out.end(), 0xAA);  // the clean run writes it
            return qel_head_completion_index_v1(reinterpret_cast<const uint8_t*>(log.data()),
                                                static_cast<uint32_t>(log.size()), out.data(),
                                                static_cast<uint32_t>(out.size()));
        },
        [&](int64_t result, bool failed) {
            EXPECT_TRUE(failed);
            EXPECT_EQ(result, 0);
            EXPECT_EQ(out, std::vector<uint8_t>(want->size() + 8, 0xAA));
        });
    // Without a lower bound the test would also pass if hardly any allocation had been made to
    // fail.
    EXPECT_GT(total, 5u);
}

}  // namespace

// A line's UTF-8 is checked only when its header read passed a byte of 0x80
// or more. Lines whose strings (keys, the header's texts, values skipped as
// scalars or inside containers, short and long, escaped or not) hold one
// high byte, valid or not, at every place, and lines that reach across block
// edges: the header read never calls such a line ASCII, it calls the same
// lines without the byte ASCII, and the index with the shortcut matches the
// index that checks every line, byte for byte.
TEST(CompletionIndex, AsciiLinesSkipTheUtf8CheckExactly) {
    // Two valid characters, of two and four bytes, then a lone continuation, a three-byte
    // character cut short and a byte that UTF-8 never uses.
    static const char* const kHigh[] = {"\xc3\xa9", "\x80", "\xe2\x82", "\xf0\x9f\x98\x80", "\xff"};
    // Each frame has one place, @, where the filler goes.
    static const char* const kFrames[] = {
        "{\"type\":\"@\",\"id\":1}",
        "{\"type\":\"custom_message\",\"customType\":\"@\"}",
        "[\"message\",\"@\"]",
        "{\"@\":0,\"type\":\"x\"}",
        "{\"type\":\"x\",\"content\":\"@\"}",
        "{\"type\":\"x\",\"message\":{\"k\":[1,\"a\\n@\\t\",{\"@\":null}]}}",
        "{\"type\":\"x\",\"message\":[\"@\"]}",
        "{\"type\":\"custom_message\",\"customType\":\"launch-completion\",\"content\":\"@\","
        "\"details\":{\"daemons\":[{\"state\":\"exited\",\"owner\":\"o\",\"id\":\"i\",\"startedAt\":1,"
        "\"restartCount\":0,\"exitedAt\":2}]}}",
    };
    const std::string prefix = "{\"type\":\"a\"}\n";  // moves the line across block edges
    uint64_t checked = 0;
    for (const char* frame : kFrames) {
        const std::string f = frame;
        // Only the first mark is replaced. In the frame that holds two, the second stays in the
        // line as an ordinary character of a key.
        const size_t at = f.find('@');
        // The lengths lie on and around 32 and 64 bytes, with two longer ones that span several
        // blocks.
        for (size_t len : {0, 1, 7, 23, 24, 31, 32, 33, 63, 64, 65, 100, 200}) {
            for (size_t shift : {0, 3, 40}) {
                const std::string lead(shift, ' ');
                // Short fillers get the high byte at every place, the end included; those of 100
                // and 200 bytes only at every 13th, to bound the number of runs.
                for (size_t place = 0; place <= len; place += (len < 70 ? 1 : 13)) {
                    for (const char* high : kHigh) {
                        std::string fill(len, 'w');
                        // Escapes start at offsets 5, 34, 63 and so on; the condition k + 1 < len
                        // keeps each backslash together with its n.
                        for (size_t k = 5; k + 1 < len; k += 29) {  // escapes, for the block scan
                            fill[k] = '\\';
                            fill[k + 1] = 'n';
                        }
                        // Built before the high byte is inserted, so the two lines differ in that
                        // one insertion and the ASCII line serves as the control.
                        const std::string ascii_line = lead + f.substr(0, at) + fill + f.substr(at + 1);
                        fill.insert(place, high);
                        const std::string line = lead + f.substr(0, at) + fill + f.substr(at + 1);
                        for (const std::string& tail : {std::string(), std::string("\n")}) {
                            for (const std::string* l : {&ascii_line, &line}) {
                                const std::string log = prefix + *l + tail;
                                // A log without a line feed ends right at the inaccessible page,
                                // where reading ahead past the last line would fault; the other is
                                // guarded on its front side.
                                GuardedBuffer buf(log, tail.empty() ? Guard::after : Guard::before);
                                const ByteView v(buf.data(), log.size());
                                qel::EntryKind kind;
                                uint64_t end;
                                bool passed_high = false;
                                const bool read = qel::read_entry_kind_at(v, prefix.size(), kind, end, passed_high);
                                // The header read may refuse a line: with a filler of 7 bytes, a
                                // high byte at place 6 falls between the backslash and its n and
                                // breaks the escape. The flag is compared only after a successful
                                // read.
                                if (read) {
                                    EXPECT_EQ(passed_high, l == &line) << log;
                                }
                                // An empty index of 10 bytes fits in 64; the 72 bytes of the
                                // counted frame do not, so for that one the returned lengths carry
                                // the comparison.
                                std::string a(64, '\0'), b(64, '\0');
                                const int64_t na = qel::completion_index(v, reinterpret_cast<uint8_t*>(a.data()), 64);
                                // The same call with every line checked is the reference that the
                                // shortcut must equal, in its verdict as well as in its bytes.
                                const int64_t nb = qel::completion_index(v, reinterpret_cast<uint8_t*>(b.data()), 64,
                                                                         qel::kMaxIndexText, qel::Utf8Check::always);
                                ASSERT_EQ(na, nb) << log;
                                ASSERT_EQ(a, b) << log;
                                ++checked;
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(checked, 10000u);
}

namespace {

// The line check against validate_utf8: texts of well-formed sequences of
// every length, with ASCII runs that move the first non-ASCII byte across
// 32- and 64-byte edges, then each one broken at every place it can break
// (a stray continuation, a lead cut short, an overlong form, a surrogate, a
// value above U+10FFFF, a byte never used), every length of each text cut
// off at its end, guarded on both sides.
TEST(CompletionIndex, LineUtf8MatchesValidateUtf8) {
    // Besides common characters the list holds the valid neighbours of the forbidden ranges:
    // U+D7FF just below the surrogates, U+10FFFF as the largest value, and U+0800 and U+10000 as
    // the smallest that may take three and four bytes.
    static const char* const kChars[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xed\x9f\xbf",
                                         "\xf4\x8f\xbf\xbf", "\xe0\xa0\x80", "\xf0\x90\x80\x80", "\""};
    // The counterparts just across those borders: E0 9F BF is overlong, ED A0 80 is the first
    // surrogate and F4 90 80 80 lies one above U+10FFFF. The truncated leads become errors through
    // whatever follows them.
    static const char* const kBreaks[] = {"\x80", "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xc0\xaf", "\xe0\x9f\xbf",
                                          "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff", "\xc1\xbf"};
    // A fixed seed makes each run build the same texts, so a failure can be repeated.
    uint64_t seed = 5;
    auto next = [&seed] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // The multiplication wraps modulo 2^64 by design. The low bits of such a generator repeat
        // after short periods, so only the top 31 bits are used.
        return seed >> 33;
    };
    uint64_t compared = 0;
    auto compare = [&](const std::string& text) {
        for (Guard g : {Guard::after, Guard::before}) {
            GuardedBuffer buf(text, g);
            const ByteView v(buf.data(), text.size());
            // The expected value is the verdict of validate_utf8 and not a constant, so one helper
            // serves whole, cut and broken texts alike.
            const bool plain = qel::validate_utf8(v);
            ASSERT_EQ(qel::line_utf8(v), plain) << testing::PrintToString(text);
#ifdef QEL_X86_AVX2
            // The AVX2 form is called directly in addition to line_utf8, but only where the
            // processor has these instructions; elsewhere they would fault.
            if (qel::cpu_has_avx2()) {
                ASSERT_EQ(qel::forms::line_utf8_avx2(v.data, v.size), plain);
            }
#endif
            ++compared;
        }
    };
    for (size_t ascii : {0, 1, 2, 3, 4, 30, 31, 32, 33, 63, 64, 65, 127, 128, 129}) {
        for (int round = 0; round < 6; ++round) {
            std::string text(ascii, 'x');
            while (text.size() < ascii + 40 + 30 * round) text += kChars[next() % 9];
            // Cutting at every length, from the empty text to the whole, also splits characters in
            // the middle, so a sequence left open at the very end is covered.
            for (size_t cut = 0; cut <= text.size(); ++cut) compare(text.substr(0, cut));
            // The step of one to three bytes varies, so breaks are inserted between characters as
            // well as inside them.
            for (size_t at = 0; at <= text.size(); at += 1 + next() % 3) {
                for (const char* b : kBreaks) {
                    std::string broken = text;
                    broken.insert(at, b);
                    compare(broken);
                }
            }
        }
    }
    EXPECT_GT(compared, 50000u);
}

}  // namespace

namespace {

// The header read against the general read, token by token: the same
// verdict and, on success, the same type, customType, line end and
// high-byte flag; and where the read from bit masks decides (true), the same
// results. Counts in `decided` the reads that the masks decided.
void expect_same_header(ByteView log, uint64_t start, [[maybe_unused]] uint64_t& decided) {
    // The results of the general read are the reference for everything below; this function states
    // no expected values of its own.
    qel::EntryKind plain;
    uint64_t plain_end = 0;
    bool plain_high = false;
    const bool plain_ok = qel::forms::read_entry_kind_general(log, start, plain, plain_end, plain_high);
    // The log from the start of the line onwards, printed with a mismatch so that the failing
    // input can be read off.
    const std::string shown(reinterpret_cast<const char*>(log.data + start), log.size - start);
    auto expect_same = [&](bool fast_ok, const qel::EntryKind& fast, uint64_t fast_end, bool fast_high) {
        ASSERT_EQ(fast_ok, plain_ok) << testing::PrintToString(shown);
        // When both reads refuse the line there are no results to compare: type, customType, end
        // and flag count only after success.
        if (!fast_ok) return;
        EXPECT_EQ(fast.type.view(), plain.type.view()) << testing::PrintToString(shown);
        // An ASSERT, because the next check dereferences both optionals. It leaves only this
        // lambda, so callers must look for a fatal failure themselves.
        ASSERT_EQ(fast.customType.has_value(), plain.customType.has_value()) << testing::PrintToString(shown);
        if (fast.customType) {
            EXPECT_EQ(fast.customType->view(), plain.customType->view());
        }
        EXPECT_EQ(fast_end, plain_end);
        EXPECT_EQ(fast_high, plain_high) << testing::PrintToString(shown);
    };
    qel::EntryKind kind;
    uint64_t end = 0;
    bool high = false;
    const bool ok = qel::read_entry_kind_at(log, start, kind, end, high);
    expect_same(ok, kind, end, high);
#ifdef QEL_X86_AVX2
    if (qel::cpu_has_avx2()) {
        qel::EntryKind masks;
        // False here means that the masks leave the line to the general read, not that the line is
        // wrong, so it is not compared. True claims a successful read, and the general read must
        // then have succeeded too.
        if (qel::forms::read_entry_kind_blocks(log, start, masks, end, high)) {
            expect_same(true, masks, end, high);
            // Without QEL_X86_AVX2 this increment is not compiled, hence the maybe_unused on the
            // parameter.
            ++decided;
        }
    }
#endif
}

// Header lines of both forms with members of every kind: escaped keys and
// values, raw high bytes, null, non-string and nested values, spaces,
// repeated and missing fields, trailing bytes. The `@` is where a filler
// member goes, whose length moves every later token across the edges of the
// 64-byte member windows and the 128 bytes read at a time.
TEST(CompletionIndex, HeaderFromMasksMatchesTheGeneralRead) {
    static const char* const kLines[] = {
        "{@\"type\":\"message\",\"id\":\"a1b2c3d4\",\"parentId\":\"e5f6a7b8\",\"timestamp\":"
        "\"2026-12-22T10:11:12.123Z\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"hi\"}]}}",
        "{\"type\":\"custom_message\",@\"customType\":\"launch-completion\",\"content\":\"a\\nb\\\"c\","
        "\"display\":false,\"details\":{\"daemons\":[null]}}",
        "{@\"customType\":null,\"type\":\"custom_message\",\"n\":-1.5e3,\"t\":true,\"z\":null,\"k\":[1,{\"a\":\"b\"}]}",
        "{\"type\":\"a\",@\"type\":\"b\"}",
        "{\"customType\":\"x\",@\"customType\":\"y\",\"type\":\"t\"}",
        "{@\"id\":1,\"message\":{}}",
        "{@\"typ\\u0065\":\"message\",\"cust\\u006fmType\":\"launch-completion\"}",
        "{@\"type\":\"m\\u00e9ssage\",\"customType\":\"caf\\u00e9\",\"x\":\"\\ud83d\\ude00\"}",
        "{@\"type\" : \"message\" , \"id\" :\"x\"\t}\r \t",
        "{@\"type\":5}",
        "{\"type\":\"x\",@\"customType\":7}",
        "{\"type\":\"x\",@\"customType\":nul}",
        "{@\"type\":\"x\"} x",
        "{@\"type\":\"x\"},",
        "[\"message\",@\"note\"]",
        "{@}",
        "{@\"type\":\"x\",}",
        "{@\"type\":\"x\"\"id\":1}",
        "{@\"type\":\"caf\xc3\xa9\",\"k\":\"\xe2\x82\xac\",\"\xc3\xa9\":1}",
        "{@\"a\":\"\",\"\":\"\",\"type\":\"\"}",
        // A key without its quotes, right before its colon.
        "{@\"type\":\"x\",t:1}",
        "{\"type\":\"x\",@\"m\":{\"a\":1,b:\"c\"},\"n\":{d:[]}}",
        "{@\"type\":\"x\",\"long\":\"" "0123456789012345678901234567890123456789012345678901234567890123456789" "\"}",
    };
    std::vector<std::string> lines(std::begin(kLines), std::end(kLines));
    // Values of other keys, skipped compactly where they can be: nested,
    // empty, deep (around the 63 levels taken compactly), with long strings,
    // escapes and high bytes, and each fault of a scalar or a container.
    lines.push_back("{\"type\":\"x\",\"m\":{\"a\":[],\"b\":{},\"c\":[[],[{}]],@\"d\":[1,-2.5e-3,0,true,false,null,\"s\"]}}");
    // The text is longer than 64 bytes and has an escape and a two-byte character in its middle,
    // so a string that spans windows is also interrupted.
    lines.push_back("{\"type\":\"x\",\"m\":{@\"text\":\"0123456789 0123456789 0123456789 \\n 0123456789 0123456789 "
                    "caf\xc3\xa9 0123456789 0123456789\"},\"u\":{\"n\":12,\"c\":0.5}}");
    for (int depth : {2, 63, 64, 66}) {
        // Arrays and objects in turn, an array innermost.
        std::string open, close;
        // Levels are opened from the outermost down to 0 and closed from 0 upwards, so the
        // brackets match and level 0 is an array. Depth 2 gives {"o":[ and ]}. The object among
        // the innermost elements adds one level more.
        for (int level = depth - 1; level >= 0; --level) open += level % 2 == 0 ? "[" : "{\"o\":";
        for (int level = 0; level < depth; ++level) close += level % 2 == 0 ? ']' : '}';
        lines.push_back("{\"type\":\"x\",@\"m\":" + open + "\"a\\\"b\",\"\\u00e9\",\"\xe2\x82\xac\",{\"k\\n\":1}" + close +
                        "}");
    }
    // Numbers around the word of eight bytes that the usual integer is read
    // from: every length, each with what may follow it.
    for (const char* v : {"7", "42", "1234567", "12345678", "123456789", "0", "00", "05", "0.0123", "10e2", "7E1",
                          "1.5", "123456.7", "1234567e1", "-12", "9007199254740993"}) {
        // Each number stands before a comma, a closing brace and a closing bracket. Lengths of 7,
        // 8 and 9 digits surround the eight-byte word, and 00 and 05 are there because JSON allows
        // no leading zero.
        lines.push_back(std::string("{\"type\":\"x\",@\"u\":{\"n\":") + v + ",\"c\":" + v + "},\"z\":[" + v + "]}");
    }
    for (const char* v : {"01", "1.", "-", "truex", "nul", "1e", "\"a\"b", "1", "-0.5E+7", "[1,]", "{\"a\":1]", "[1}",
                          "{\"a\"1}", "{\"a\":1,}", "{,}", "[1, 2]", "{\"b\" :3}", "\"\\q\"", "\"\x01\""}) {
        // Not every value in the list is a fault: 1, -0.5E+7 and [1, 2] are valid JSON. The
        // general read decides which verdict is expected.
        lines.push_back(std::string("{\"type\":\"x\",@\"m\":[") + v + "]}");
    }
    // Bytes that change how a line is read: quotes, backslash, control and high bytes, separators,
    // brackets, a line feed that ends the line early, and characters that alter numbers.
    static const char kSpecials[] = {'"', '\\', '\x01', '\x80', ' ', ',', ':', '}', ']', '\n', '{', '0', '5', '.', 'e'};
    const std::string prefix = "{\"type\":\"a\"}\n";
    uint64_t compared = 0, decided = 0;
    for (const std::string& f : lines) {
        const size_t at = f.find('@');
        // Every shift from 0 to 65 is tried, which moves each later token through all positions of
        // a 64-byte window; after that, steps of 9 go on to 138, past the 128-byte edge.
        for (size_t pad = 0; pad < 140; pad += pad < 66 ? 1 : 9) {
            // A filler member of `pad` bytes (none for 0; from 7, "k":"..",).
            std::string filler;
            // The member "k":"", takes 7 bytes when its value is empty, so pad - 7 letters bring
            // it to exactly pad. Shorter shifts cannot hold a member and use spaces instead.
            if (pad >= 7) filler = "\"k\":\"" + std::string(pad - 7, 'p') + "\",";
            if (pad != 0 && pad < 7) filler = std::string(pad, ' ');
            const std::string line = f.substr(0, at) + filler + f.substr(at + 1);
            // Each byte replaced by each special one, after a line and with a
            // line after it, the buffer against a guard page.
            {
                // The line that follows shows whether a read runs on past the line feed, and the
                // line before makes the start differ from 0.
                const std::string log = prefix + line + "\n" + prefix;
                GuardedBuffer buf(log, Guard::after);
                const ByteView v(buf.data(), log.size());
                for (size_t k = 0; k < line.size(); ++k) {
                    const uint8_t keep = buf.data()[prefix.size() + k];
                    for (char c : kSpecials) {
                        // The byte is changed in place, and the view already made sees it, so no
                        // new guarded buffer is needed for each of the many variants.
                        buf.data()[prefix.size() + k] = static_cast<uint8_t>(c);
                        expect_same_header(v, prefix.size(), decided);
                        ++compared;
                    }
                    // The byte is put back before the next position, so each variant differs from
                    // the line in one byte at most.
                    buf.data()[prefix.size() + k] = keep;
                }
                // Once more with every byte restored, so the unchanged line is compared as well.
                expect_same_header(v, prefix.size(), decided);
            }
            // Cut at every length, the cut against a guard page (and the
            // whole line against the page before it).
            if (pad % 9 == 0 || pad > 120) {
                // A cut of 0 leaves only the line before, so the read starts exactly at the end of
                // the log; every other cut ends the log inside the line or at its last byte.
                for (size_t cut = 0; cut <= line.size(); ++cut) {
                    const std::string log = prefix + line.substr(0, cut);
                    GuardedBuffer buf(log, Guard::after);
                    expect_same_header(ByteView(buf.data(), log.size()), prefix.size(), decided);
                    ++compared;
                }
                GuardedBuffer first(line, Guard::before);
                // Here the line starts the log at offset 0, right after an inaccessible page, so
                // looking at bytes before the start would fault.
                expect_same_header(ByteView(first.data(), line.size()), 0, decided);
            }
            // A fatal assertion returns only from the function it stands in. Without this test the
            // loops would go on and repeat the same failure for thousands of variants.
            if (testing::Test::HasFatalFailure()) return;
        }
    }
    EXPECT_GT(compared, 100000u);
#ifdef QEL_X86_AVX2
    if (qel::cpu_has_avx2()) {
        // If the masks never decided a line, the comparison with them would pass without comparing
        // anything; more than a tenth of the counted variants must be decided by them.
        EXPECT_GT(decided, compared / 10);  // the masks take the compact lines that read
    }
#endif
}

}  // namespace

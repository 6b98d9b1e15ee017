// CI check records and the CI summary written in place: what the readers
// accept and refuse, the summaries of both modes, and the buffer rules (a
// failure leaves buf exactly as it was, a success only its summary bytes
// changed), with guarded buffers and allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "guarded.h"
#include "json_writer.h"
#include "pr_ci.h"
#include "pr_ci_docs.h"
#include "qel.h"

namespace {

using qel::ByteView;
using qel::test::check_run_json;
using qel::test::check_run_page;
using qel::test::Guard;
using qel::test::GuardedBuffer;
using qel::test::json_array;
using qel::test::quoted;
using qel::test::RunFields;
using qel::test::status_json;
using qel::test::StatusFields;

const std::string kSha = "9fceb02d0ae598e95dc970b74767f19372d61af8";

ByteView view(const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

struct Outcome {
    int64_t n;
    std::string summary;
};

// The export on a copy of doc placed against an inaccessible page; checks the
// buffer rules on every call.
Outcome summarize(const std::string& doc, const std::string& sha, Guard guard = Guard::after) {
    GuardedBuffer buf(doc, guard);
    GuardedBuffer hash(sha, guard);
    const int64_t n = qel_head_pr_ci_inplace_v1(buf.data(), static_cast<uint32_t>(doc.size()),
                                                sha.empty() ? nullptr : hash.data(), static_cast<uint32_t>(sha.size()));
    const std::string after(reinterpret_cast<const char*>(buf.data()), buf.size());
    if (n == 0) {
        EXPECT_EQ(after, doc) << "a failure changed the buffer";
        return {0, ""};
    }
    EXPECT_GE(n, 2);
    EXPECT_LE(static_cast<uint64_t>(n), doc.size());
    EXPECT_EQ(after.substr(n), doc.substr(n)) << "bytes after the summary changed";
    return {n, after.substr(0, n)};
}

std::string runs_doc(const std::vector<RunFields>& runs, const std::string& total = "") {
    std::vector<std::string> texts;
    for (const RunFields& r : runs) texts.push_back(check_run_json(r));
    return json_array({check_run_page(total.empty() ? std::to_string(runs.size()) : total, texts)});
}

std::string statuses_doc(const std::vector<std::vector<StatusFields>>& pages) {
    std::vector<std::string> page_texts;
    for (const auto& page : pages) {
        std::vector<std::string> texts;
        for (const StatusFields& s : page) texts.push_back(status_json(s));
        page_texts.push_back(json_array(texts));
    }
    return json_array(page_texts);
}

RunFields run(uint64_t id, const std::string& status = "completed", const std::string& conclusion = "success") {
    RunFields r;
    r.id = std::to_string(id);
    r.status = quoted(status);
    r.conclusion = conclusion == "null" ? "null" : quoted(conclusion);
    return r;
}

StatusFields status(uint64_t id, const std::string& context, const std::string& state) {
    StatusFields s;
    s.id = std::to_string(id);
    s.context = quoted(context);
    s.state = quoted(state);
    s.target_url = quoted("u" + std::to_string(id));
    return s;
}

// --- The record readers --------------------------------------------------

TEST(CheckRecords, DocumentShapes) {
    EXPECT_EQ(qel::read_check_run_pages(view("[]"))->size(), 0u);
    EXPECT_EQ(qel::read_check_run_pages(view(" \t\r\n[ ]\n"))->size(), 0u);
    const auto one = qel::read_status_pages(view("[[]]"));
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_TRUE((*one)[0].empty());
    for (const char* bad : {"", " ", "\xef\xbb\xbf[]", "[", "[]]", "[] []", "[]x", "[,]", "[null]", "[\"page\"]", "[[]]", "{}", "null"}) {
        EXPECT_FALSE(qel::read_check_run_pages(view(bad))) << bad;
    }
    EXPECT_FALSE(qel::read_check_run_pages(view(std::string("[]\0", 3))));
    for (const char* bad : {"[{}]", "[[],]", "[[] []]", "[null]", "[[null]]", "[[[]]]", "[[{}]]"}) {
        EXPECT_FALSE(qel::read_status_pages(view(bad))) << bad;
    }
}

TEST(CheckRecords, CheckRunFieldsAndTypes) {
    RunFields r;
    r.with_noise = false;
    std::string doc;  // kept alive: texts without escapes are views into it
    const auto read = [&](const RunFields& f) {
        doc = runs_doc({f});
        return qel::read_check_run_pages(view(doc));
    };
    const auto pages = read(r);
    ASSERT_TRUE(pages);
    const qel::CheckRun& got = (*pages)[0].check_runs[0];
    EXPECT_EQ(got.id, 1u);
    EXPECT_EQ(got.head_sha.view(), kSha);
    EXPECT_EQ(got.status.view(), "completed");
    EXPECT_EQ(got.conclusion->view(), "success");
    EXPECT_EQ(got.started_at->view(), "2024-05-01T10:00:00Z");
    EXPECT_EQ(got.completed_at->view(), "2024-05-01T10:04:31Z");
    EXPECT_EQ(got.name.view(), "build (ubuntu-latest)");
    EXPECT_FALSE(got.name.owned()) << "a text without escapes is a view into the input";

    struct Case {
        const char* what;
        std::string RunFields::*field;
        std::string value;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"id 0 reads", &RunFields::id, "0", true},
        {"id at the 64-bit maximum", &RunFields::id, "18446744073709551615", true},
        {"id above it", &RunFields::id, "18446744073709551616", false},
        {"id 1.0", &RunFields::id, "1.0", false},
        {"id 1e3", &RunFields::id, "1e3", false},
        {"id -3", &RunFields::id, "-3", false},
        {"id -0", &RunFields::id, "-0", false},
        {"id with a leading zero", &RunFields::id, "07", false},
        {"id as a string", &RunFields::id, "\"5\"", false},
        {"id null", &RunFields::id, "null", false},
        {"id true", &RunFields::id, "true", false},
        {"name null", &RunFields::name, "null", false},
        {"name a number", &RunFields::name, "5", false},
        {"name invalid UTF-8", &RunFields::name, "\"\xc3\x28\"", false},
        {"name with a raw control byte", &RunFields::name, "\"a\x01\"", false},
        {"name with a lone high surrogate", &RunFields::name, "\"\\ud83d\"", false},
        {"name with a lone low surrogate", &RunFields::name, "\"\\ude00x\"", false},
        {"name with an unknown escape", &RunFields::name, "\"\\x41\"", false},
        {"head_sha an object", &RunFields::head_sha, "{}", false},
        {"status null", &RunFields::status, "null", false},
        {"conclusion null", &RunFields::conclusion, "null", true},
        {"conclusion false", &RunFields::conclusion, "false", false},
        {"conclusion an array", &RunFields::conclusion, "[\"success\"]", false},
        {"html_url null", &RunFields::html_url, "null", true},
        {"started_at 0", &RunFields::started_at, "0", false},
    };
    for (const Case& c : cases) {
        RunFields f = r;
        f.*(c.field) = c.value;
        EXPECT_EQ(read(f).has_value(), c.ok) << c.what;
    }
}

TEST(CheckRecords, KeysAreDecodedAndEveryFieldRequired) {
    const std::string base = R"({"id":7,"head_sha":"s","status":"queued","conclusion":null,"started_at":null,)"
                             R"("completed_at":null,"name":"n","html_url":null)";
    std::string doc;
    const auto read = [&](const std::string& run) {
        doc = "[{\"total_count\":1,\"check_runs\":[" + run + "]}]";
        return qel::read_check_run_pages(view(doc));
    };
    ASSERT_TRUE(read(base + "}"));
    EXPECT_FALSE(read(base + ",\"id\":7}")) << "a field twice, even with the same value";
    EXPECT_FALSE(read(base + ",\"\\u0069d\":7}")) << "an escaped key is the same key";
    EXPECT_FALSE(read(base + ",\"conclusion\":null}"));
    EXPECT_TRUE(read(base + ",\"x\":1,\"x\":2,\"\":3}")) << "other keys may repeat, the empty key is one";
    EXPECT_TRUE(read(base + ",\"ID\":7,\"id \":7}")) << "keys are compared exactly";
    // Every field must be present, the nullable ones as null.
    for (const char* key : {"id", "head_sha", "status", "conclusion", "started_at", "completed_at", "name",
                            "html_url"}) {
        std::string run = base + "}";
        const size_t at = run.find("\"" + std::string(key) + "\"");
        const size_t end = run.find_first_of(",}", run.find(':', at));
        run.erase(at, end - at + (run[end] == ',' ? 1 : 0));
        if (run[run.size() - 2] == ',') run.erase(run.size() - 2, 1);
        EXPECT_FALSE(read(run)) << key << " missing: " << run;
    }
    // An escaped key matches.
    const auto pages = read(R"({"\u0069d":7,"head_sha":"s","st\u0061tus":"queued","conclusion":null,)"
                            R"("started_at":null,"completed_at":null,"name":"n","html\/url":null})");
    EXPECT_FALSE(pages) << "\\/ in a key decodes to a slash: \"html/url\" is another key, html_url is missing";
    const auto good = read(R"({"\u0069d":7,"head_sha":"s","st\u0061tus":"queued","conclusion":null,)"
                           R"("started_at":null,"completed_at":null,"name":"n","html_\u0075rl":null})");
    ASSERT_TRUE(good);
    EXPECT_EQ((*good)[0].check_runs[0].id, 7u);
    EXPECT_EQ((*good)[0].check_runs[0].status.view(), "queued");
    // Members in another order; a record written as an array fails.
    EXPECT_TRUE(read(R"({"html_url":null,"name":"n","completed_at":null,"started_at":null,"conclusion":null,)"
                     R"("status":"queued","head_sha":"s","id":7})"));
    EXPECT_FALSE(read(R"([7,"s","queued",null,null,null,"n",null])"));
    // An unknown key is decoded and checked like a used string.
    EXPECT_FALSE(read(base + ",\"\xc3\x28\":1}"));
    EXPECT_FALSE(read(base + ",\"\\ud800\":1}"));
}

TEST(CheckRecords, OtherValuesAreSkippedBySyntaxAlone) {
    const std::string base = R"({"id":7,"head_sha":"s","status":"queued","conclusion":null,"started_at":null,)"
                             R"("completed_at":null,"name":"n","html_url":null,"extra":)";
    const auto read = [&](const std::string& value) {
        return qel::read_check_run_pages(view("[{\"total_count\":1,\"check_runs\":[" + base + value + "}]}]"))
            .has_value();
    };
    EXPECT_TRUE(read("\"\xc3\x28\"")) << "no UTF-8 check in a skipped string";
    EXPECT_TRUE(read("\"\\ud800\"")) << "no surrogate pairing in a skipped string";
    EXPECT_TRUE(read(std::string(20000, '[') + std::string(20000, ']'))) << "any depth, no recursion";
    std::string nested;
    for (int k = 0; k < 5000; ++k) nested += "{\"k\":[";
    nested += "1";
    for (int k = 0; k < 5000; ++k) nested += "]}";
    EXPECT_TRUE(read(nested));
    EXPECT_TRUE(read("{\"id\":\"x\",\"name\":[1,-2.5e+3,true,false,null,{}],\"status\":{}}"));
    EXPECT_TRUE(read("-0.0e-7"));
    for (const char* bad : {"\"a\x01\"", "\"\\x\"", "\"\\u12g4\"", "tru", "nul", "01", "1.", ".5", "-", "+1", "1e",
                            "[1,]", "{\"a\":1,}", "{\"a\"}", "{1:2}", "[1 2]", "[", "]", "NaN"}) {
        EXPECT_FALSE(read(bad)) << bad;
    }
    const std::string deep_bad = std::string(3000, '[') + std::string(2999, ']') + "}";
    EXPECT_FALSE(read(deep_bad));
}

TEST(CheckRecords, NestedObjectsDoNotCount) {
    // The full record shape: "app", "pull_requests" and "check_suite" hold their
    // own id, name, html_url and status; only the record's members count.
    RunFields f;
    f.id = "42";
    const std::string full = runs_doc({f});
    const auto pages = qel::read_check_run_pages(view(full));
    ASSERT_TRUE(pages);
    const qel::CheckRun& r = (*pages)[0].check_runs[0];
    EXPECT_EQ(r.id, 42u);
    EXPECT_EQ(r.name.view(), "build (ubuntu-latest)");
    EXPECT_EQ(r.html_url->view(), "https://repohq.example/acme/widgets/actions/runs/8123/job/22201");
    EXPECT_EQ(r.status.view(), "completed");
    // Without its own "status", the nested ones do not stand in for it.
    std::string doc = runs_doc({f});
    const std::string own = "\"status\":\"completed\",";
    doc.erase(doc.find(own), own.size());
    EXPECT_FALSE(qel::read_check_run_pages(view(doc)));
}

TEST(CheckRecords, DecodedTexts) {
    const auto name_of = [](const std::string& literal) -> std::optional<std::string> {
        RunFields f;
        f.name = literal;
        const std::string doc = runs_doc({f});
        const auto pages = qel::read_check_run_pages(view(doc));
        if (!pages) return std::nullopt;
        EXPECT_EQ((*pages)[0].check_runs[0].name.owned(), literal.find('\\') != std::string::npos);
        return std::string((*pages)[0].check_runs[0].name.view());
    };
    EXPECT_EQ(name_of("\"\\u00e9\""), "\xc3\xa9");
    EXPECT_EQ(name_of("\"\\ud83d\\ude00\""), "\xf0\x9f\x98\x80");
    EXPECT_EQ(name_of("\"\\uD83D\\uDE00\""), "\xf0\x9f\x98\x80");
    EXPECT_EQ(name_of("\"\\ud83d\""), std::nullopt);
    EXPECT_EQ(name_of("\"\\ud83dx\\ude00\""), std::nullopt);
    EXPECT_EQ(name_of("\"a\\u0000b\""), std::string("a\0b", 3));
    EXPECT_EQ(name_of("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\""), "\"\\/\b\f\n\r\t");
    EXPECT_EQ(name_of("\"\xc3\xa9\""), "\xc3\xa9");
    EXPECT_EQ(name_of("\"\xc3\x28\""), std::nullopt);
    EXPECT_EQ(name_of("\"\xed\xa0\x80\""), std::nullopt);  // an encoded surrogate
}

TEST(CheckRecords, CommitStatusFields) {
    std::string doc;
    const auto read = [&](const StatusFields& f) {
        doc = statuses_doc({{f}});
        return qel::read_status_pages(view(doc));
    };
    StatusFields f;
    const auto pages = read(f);
    ASSERT_TRUE(pages);
    const qel::CommitStatus& s = (*pages)[0][0];
    EXPECT_EQ(s.id, 1u);
    EXPECT_EQ(s.context.view(), "ci/build");
    EXPECT_EQ(s.state.view(), "success");
    EXPECT_EQ(s.target_url->view(), "https://ci.example/builds/1");
    EXPECT_EQ(s.created_at.view(), "2024-05-01T10:00:00Z");
    f.target_url = "null";
    EXPECT_TRUE(read(f));
    EXPECT_FALSE(read(f)->at(0)[0].target_url);
    f.created_at = "null";
    EXPECT_FALSE(read(f)) << "created_at is required and must be a string";
    f.created_at = "1714557600";
    EXPECT_FALSE(read(f));
    EXPECT_FALSE(qel::read_status_pages(view(R"([[{"id":1,"context":"c","state":"success","target_url":null}]])")));
    EXPECT_TRUE(qel::read_status_pages(
        view(R"([[{"id":1,"context":"c","state":"success","target_url":null,"created_at":"t"}],[]])")));
}

TEST(CheckRecords, TotalCountRange) {
    const auto read = [](const std::string& total) {
        return qel::read_check_run_pages(view("[{\"total_count\":" + total + ",\"check_runs\":[]}]"));
    };
    EXPECT_EQ((*read("18446744073709551615"))[0].total_count, UINT64_MAX);
    EXPECT_FALSE(read("18446744073709551616"));
    EXPECT_FALSE(read("1.0"));
    EXPECT_FALSE(qel::read_check_run_pages(view("[{\"total_count\":0,\"check_runs\":null}]")));
    EXPECT_FALSE(qel::read_check_run_pages(view("[{\"total_count\":0}]")));
    EXPECT_FALSE(qel::read_check_run_pages(view("[{\"check_runs\":[]}]")));
}

// The records' own reader against the general reader's record reading: the
// same verdict and the same records (bytes, and view or copy) on listings
// whose records share a layout and then break it: every byte replaced by a
// byte that matters (so that guessed keys, plain strings and skipped values
// meet every fault), every prefix against an inaccessible page.
std::string describe(const std::optional<std::vector<qel::CheckRunPage>>& pages) {
    if (!pages) return "refused";
    const auto text = [](const qel::Text& t) { return std::string(t.view()) + (t.owned() ? "*" : "") + "|"; };
    const auto opt = [&](const std::optional<qel::Text>& t) { return t ? text(*t) : std::string("null|"); };
    std::string s;
    for (const qel::CheckRunPage& page : *pages) {
        s += "page " + std::to_string(page.total_count) + ":";
        for (const qel::CheckRun& r : page.check_runs) {
            s += std::to_string(r.id) + "|" + text(r.head_sha) + text(r.status) + opt(r.conclusion) +
                 opt(r.started_at) + opt(r.completed_at) + text(r.name) + opt(r.html_url) + ";";
        }
    }
    return s;
}

std::string describe(const std::optional<std::vector<std::vector<qel::CommitStatus>>>& pages) {
    if (!pages) return "refused";
    const auto text = [](const qel::Text& t) { return std::string(t.view()) + (t.owned() ? "*" : "") + "|"; };
    std::string s;
    for (const auto& page : *pages) {
        s += "page:";
        for (const qel::CommitStatus& st : page) {
            s += std::to_string(st.id) + "|" + text(st.context) + text(st.state) +
                 (st.target_url ? text(*st.target_url) : "null|") + text(st.created_at) + ";";
        }
    }
    return s;
}

// The readers agree, and so do the summaries of both modes with their
// plain form (the general reader's records, the JSON writer's calls).
void expect_readers_agree(ByteView text, uint64_t& accepted) {
    const std::string doc(reinterpret_cast<const char*>(text.data), text.size);
    const auto runs = qel::read_check_run_pages(text);
    ASSERT_EQ(describe(runs), describe(qel::read_check_run_pages_plain(text))) << doc;
    const auto statuses = qel::read_status_pages(text);
    ASSERT_EQ(describe(statuses), describe(qel::read_status_pages_plain(text))) << doc;
    accepted += runs.has_value() + statuses.has_value();
    for (const ByteView sha : {view(kSha), ByteView()}) {
        ASSERT_EQ(qel::ci_summary(text, sha), qel::ci_summary_plain(text, sha)) << doc;
    }
}

// The same for a document of its own, ending right before an inaccessible
// page.
void expect_readers_agree(const std::string& doc, uint64_t& accepted) {
    GuardedBuffer buf(doc, Guard::after);
    expect_readers_agree(ByteView(buf.data(), doc.size()), accepted);
}

// Every byte of doc from `from` on replaced in place by each of `bytes`, and
// doc cut before each of those bytes: the readers agree on every such text.
template <size_t N>
void expect_readers_agree_when_changed(const std::string& doc, size_t from, const uint8_t (&bytes)[N],
                                       uint64_t& accepted) {
    GuardedBuffer buf(doc, Guard::after);
    const ByteView t(buf.data(), doc.size());
    for (size_t at = from; at < doc.size(); ++at) {
        const uint8_t was = buf.data()[at];
        for (uint8_t b : bytes) {
            buf.data()[at] = b;
            expect_readers_agree(t, accepted);
            if (::testing::Test::HasFatalFailure()) return;
        }
        buf.data()[at] = was;
        expect_readers_agree(doc.substr(0, at), accepted);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(CheckRecords, OwnReaderMatchesTheGeneralReader) {
    // Check runs: two of the full shape, one in another order with escaped
    // keys and texts, whitespace, nulls and a long URL; then statuses.
    std::vector<std::string> texts;
    RunFields a;
    a.id = "5";
    a.name = "\"caf\xc3\xa9 \\u00e9\"";
    texts.push_back(check_run_json(a));
    RunFields b;
    b.id = "6";
    b.conclusion = b.started_at = "null";
    b.html_url = "\"" + std::string(300, 'h') + "\"";
    texts.push_back(check_run_json(b));
    texts.push_back(R"({ "\u0069d" : 7 , "html_url":null,"name":"n","completed_at":null,"started_at":null,)"
                    "\n\t\"conclusion\":\"\\u0073kipped\",\"status\":\"queued\",\"head_sha\":\"s\",\"x\":[{}]}");
    RunFields c;
    c.id = "8";
    c.with_noise = false;
    texts.push_back(check_run_json(c));
    const std::string runs = json_array({check_run_page("4", texts), check_run_page("4", {})}, ",\n ");
    StatusFields s1, s2;
    s2.id = "2";
    s2.context = "\"c\\u0032\"";
    s2.target_url = "null";
    const std::string statuses = statuses_doc({{s1, s2, s1}, {}, {s2}});

    const uint8_t kSpecials[] = {'"', '\\', '{', '}', '[', ']', ',', ':', ' ', '\n', 0x00, 0x1f, 'u', '0',
                                 '-', '.', 'e', 'n', 'a', 0x80, 0xc3, 0xff};
    uint64_t accepted = 0;
    for (const std::string& doc : {runs, statuses}) {
        expect_readers_agree(doc, accepted);
        expect_readers_agree_when_changed(doc, 0, kSpecials, accepted);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(accepted, 5000u);  // many replacements leave the listing readable
}

// The own reader's string scans (32 bytes, then 8, at a time) on a text of
// every length up to 300 with a byte that matters at every offset, as the
// last member of the input so that it ends a few bytes before an
// inaccessible page: the general reader's verdict and text.
TEST(CheckRecords, OwnReaderStringsOfEveryLength) {
    static const char* const kPieces[] = {"\"", "\\", "\x01", "\xc3", "\xc3\xa9"};
    const std::string room(512, ' ');
    GuardedBuffer buf(room, Guard::after);  // each input is copied to its end
    uint64_t accepted = 0;
    for (size_t n = 0; n <= 300; ++n) {
        for (size_t at = 0; at <= n; ++at) {
            for (const char* piece : kPieces) {
                std::string body(n, 'k');
                body.insert(at, piece);
                const std::string doc =
                    R"([[{"id":1,"context":"c","state":"error","target_url":null,"created_at":")" + body + "\"}]]";
                uint8_t* start = buf.data() + buf.size() - doc.size();
                std::memcpy(start, doc.data(), doc.size());
                expect_readers_agree(ByteView(start, doc.size()), accepted);
                if (HasFatalFailure()) return;
            }
        }
    }
    EXPECT_GT(accepted, 40000u);  // the two-byte letter at every offset reads
}

// An unknown member's value that repeats the one in the same place of the
// record before: only a whole array or object, equal byte for byte, passes
// as a repeat. A value that merely starts with the earlier one's bytes
// (a longer number, a literal run on, a bracket more) gets the general
// reader's verdict, and so does every deleted or doubled byte of the later
// records of a listing whose nested objects repeat.
TEST(CheckRecords, RepeatedValuesOfOtherKeys) {
    const auto listing = [](const std::string& first, const std::string& second) {
        const std::string head = R"({"head_sha":"s","status":"queued","conclusion":null,"started_at":null,)"
                                 R"("completed_at":null,"name":"n","html_url":null,"extra":)";
        return "[{\"total_count\":2,\"check_runs\":[" + head + first + ",\"id\":1}," + head + second +
               ",\"id\":2}]}]";
    };
    struct Case {
        const char* first;
        const char* second;
        bool reads;
    };
    const Case cases[] = {
        {"12", "123", true},        {"1", "1.5", true},           {"1", "1e5", true},
        {"true", "truex", false},   {"[1]", "[1]]", false},       {"[1]", "[1] ", true},
        {"{}", "{} ", true},        {"[[]]", "[[]", false},       {"\"a\"", "\"ab\"", true},
        {"[1,2]", "[1,2]", true},   {"{\"a\":[{}]}", "{\"a\":[{}]}", true},
        {"[\"\\u00e9\"]", "[\"\\u00e9\"]", true},   {"[\"\\u00e9\"]", "[\"\\u00e\"]", false},
    };
    uint64_t accepted = 0;
    for (const Case& c : cases) {
        const std::string doc = listing(c.first, c.second);
        GuardedBuffer buf(doc, Guard::after);
        const ByteView t(buf.data(), doc.size());
        EXPECT_EQ(qel::read_check_run_pages(t).has_value(), c.reads) << doc;
        expect_readers_agree(t, accepted);
        if (HasFatalFailure()) return;
    }

    std::vector<std::string> texts;
    for (int id = 1; id <= 3; ++id) {
        RunFields f;
        f.id = std::to_string(id);
        texts.push_back(check_run_json(f));
    }
    const std::string doc = json_array({check_run_page("3", texts)});
    for (size_t at = doc.find(texts[1]); at < doc.size(); ++at) {
        for (const std::string& changed : {doc.substr(0, at) + doc.substr(at + 1), doc.substr(0, at + 1) + doc.substr(at)}) {
            expect_readers_agree(changed, accepted);
            if (HasFatalFailure()) return;
        }
    }
    EXPECT_GT(accepted, 100u);  // doubled bytes of spaces, keys and texts still read
}

// An object value of another key that differs from the one in the same
// place of the record before only from some member on, which the reader
// passes up to that member's beginning by comparison: every byte of the
// middle record's object replaced by each byte that matters to the syntax
// (and the record after it then compared with the changed one), with
// spaces, nesting, escapes and empty values among its members.
TEST(CheckRecords, ObjectsOfOtherKeysThatDifferLate) {
    const std::string object =
        R"({"title":null, "n":-1.5e3 ,"s":"a\"b","e":{},"a":[1,{"x":"y"}],)"
        "\n \"u\\u00e9\":\"https://x.example/check-runs/22201/annotations\",\"t\":true,\"z\":\"\"}";
    const auto listing = [](const std::string& a, const std::string& b, const std::string& c) {
        const std::string head = R"({"head_sha":"s","status":"queued","conclusion":null,"started_at":null,)"
                                 R"("completed_at":null,"name":"n","html_url":null,"output":)";
        return "[{\"total_count\":3,\"check_runs\":[" + head + a + ",\"id\":1}," + head + b + ",\"id\":2}," + head +
               c + ",\"id\":3}]}]";
    };
    const char kBytes[] = {'"', '\\', ',', ':', '}', '{', ']', ' ', 'x', '0', '\x01', '\xc3'};
    uint64_t accepted = 0;
    for (size_t at = 0; at < object.size(); ++at) {
        for (const char b : kBytes) {
            std::string changed = object;
            changed[at] = b;
            for (const std::string& doc : {listing(object, changed, object), listing(object, changed, changed)}) {
                expect_readers_agree(doc, accepted);
                if (HasFatalFailure()) return;
            }
        }
        const std::string cut = object.substr(0, at) + object.substr(at + 1);
        const std::string doc = listing(object, cut, object);
        expect_readers_agree(doc, accepted);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(accepted, 200u);  // changes inside texts and numbers still read
}

// Records that share a layout: the reader compares each record with the one
// before from member to member, passes whole members found equal (fields
// too, when the record is the reused one of the summary) and takes the key
// of a member found equal up to its value. Each byte of the second or the
// third record replaced by each byte that matters, cut out, or preceded by
// a space; and whole third records that differ from the layout in a key's
// escapes, a duplicated key, spaces or an order.
TEST(CheckRecords, LayoutGuessesFailingAtEveryByte) {
    const auto record = [](const std::string& id) {
        return "{\"id\":" + id + R"(,"a":{"x":1},"b":[2,{"y":"z"}],"head_sha":")" + kSha +
               R"(","c":{},"d":[],"n":12,"e":{"k":null},"status":"completed","conclusion":"failure",)"
               R"("started_at":null,"completed_at":"t","name":"job","html_url":"u","f":{"m":"v"},"g":[3]})";
    };
    const auto listing = [](const std::string& r1, const std::string& r2, const std::string& r3) {
        return "[{\"total_count\":3,\"check_runs\":[" + r1 + "," + r2 + "," + r3 + "]}]";
    };
    const std::string r1 = record("11"), r2 = record("12"), r3 = record("13");
    const char kBytes[] = {'"', '\\', ',', ':', '}', '{', ']', '[', ' ', '\n', 'x', '0', '\x01', '\xc3'};
    uint64_t accepted = 0;
    const auto check = [&](const std::string& doc) {
        expect_readers_agree(doc, accepted);
    };
    check(listing(r1, r2, r3));
    ASSERT_TRUE(qel::ci_summary(view(listing(r1, r2, r3)), view(kSha)).has_value());
    for (size_t at = 0; at < r3.size(); ++at) {
        for (const char b : kBytes) {
            std::string changed = r3;
            changed[at] = b;
            check(listing(r1, r2, changed));
            check(listing(r1, changed, r3));
            if (HasFatalFailure()) return;
        }
        const std::string cut = r3.substr(0, at) + r3.substr(at + 1);
        const std::string spaced = r3.substr(0, at) + " " + r3.substr(at);
        for (const std::string& changed : {cut, spaced}) {
            check(listing(r1, r2, changed));
            check(listing(r1, changed, r3));
            if (HasFatalFailure()) return;
        }
    }
    EXPECT_GT(accepted, 2000u);  // changes inside texts and spaces still read

    const auto with = [&](const std::string& from, const std::string& to) {
        std::string r = r3;
        const size_t at = r.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return r.replace(at, from.size(), to);
    };
    const std::string kVariants[] = {
        with("\"id\"", "\"\\u0069d\""),                    // the same key through an escape
        with("\"a\"", "\"\\u0061\""),                      // an other key through an escape
        with("{\"id\":13", "{\"id\":13,\"id\":14"),         // a field twice
        with("\"id\":13,", "\"\\u0069d\":13,\"id\":14,"),  // twice, once escaped
        with("\"c\":{},\"d\":[],", "\"c\":{},\"c\":{},\"d\":[],"),  // an other key twice
        with("\"status\":\"completed\"", "\"status\":\"completed\",\"status\":\"queued\""),
        with("\"f\":{\"m\":\"v\"},\"g\":[3]", "\"g\":[3],\"f\":{\"m\":\"v\"}"),  // a run in another order
        with("\"f\":{\"m\":\"v\"},\"g\":[3]", "\"f\":{\"m\":\"v\"}"),             // a run cut short
        with("\"a\":{\"x\":1},\"b\"", "\"a\":{\"x\":1} , \"b\""),                 // spaces inside a run
        with("\"n\":12", "\"n\":123"),  // a number after the run
        with(",\"name\":", ", \"name\" : "),
        with("\"conclusion\":\"failure\"", "\"conclusion\":null"),
    };
    for (const std::string& v : kVariants) {
        check(listing(r1, r2, v));
        check(listing(r1, v, r3));
        check(listing(v, r2, r3));
        if (HasFatalFailure()) return;
    }
    // The whole listing pretty-printed, and with a line break after each comma.
    std::string pretty, broken;
    const std::string doc = listing(r1, r2, r3);
    for (const char c : doc) {
        pretty += c;
        if (c == ',' || c == '{' || c == '[') pretty += "\n        ";
        if (c == ':') pretty += ' ';
        broken += c;
        if (c == ',') broken += '\n';
    }
    for (const std::string& d : {pretty, broken}) {
        check(d);
        EXPECT_TRUE(qel::ci_summary(view(d), view(kSha)).has_value());
    }
}

// Records of more members than the reader keeps places for (32), with
// fields among the first places and after them: each byte of the later
// records changed, and the listing cut at every byte, gives the general
// reader's verdict and the plain form's summary.
TEST(CheckRecords, LayoutsOfManyMembers) {
    const auto record = [](int id) {
        const std::string fields[] = {"\"id\":" + std::to_string(id), "\"head_sha\":\"" + kSha + "\"",
                                      R"("status":"completed")",       R"("conclusion":"failure")",
                                      R"("started_at":"t1")",          R"("completed_at":null)",
                                      R"("name":"job")",               R"("html_url":"u")"};
        const int places[] = {0, 9, 20, 31, 32, 35, 38, 40};
        std::string r = "{";
        for (int k = 0, f = 0; k <= 40; ++k) {
            if (k != 0) r += ',';
            r += f < 8 && places[f] == k ? fields[f++] : "\"k" + std::to_string(k) + "\":" + std::to_string(k % 3 ? k : -k);
        }
        return r + "}";
    };
    const std::string doc = "[{\"total_count\":3,\"check_runs\":[" + record(1) + "," + record(2) + "," + record(3) + "]}]";
    ASSERT_TRUE(qel::ci_summary(view(doc), view(kSha)).has_value());
    const uint8_t kBytes[] = {'"', ',', '}', ' ', '0', '-'};
    uint64_t accepted = 0;
    expect_readers_agree_when_changed(doc, doc.find(record(2)), kBytes, accepted);
    EXPECT_GT(accepted, 500u);  // digits and spaces still read
}

// Unsigned integers around the lengths where the own reader's digit loop
// hands over to the general rule (19 digits and more), and the forms after
// digits that make a number no integer: the value, or a failure, as the
// general reader gives it.
TEST(CheckRecords, UnsignedIntegersOfEveryLength) {
    struct Case {
        std::string text;
        std::optional<uint64_t> value;
    };
    std::vector<Case> cases = {
        {"9", 9},
        {"1234567890123456789", 1234567890123456789ull},
        {"9999999999999999999", 9999999999999999999ull},
        {"10000000000000000000", 10000000000000000000ull},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"1234567890123456789.5", std::nullopt},
        {"1234567890123456789e1", std::nullopt},
        {"12E3", std::nullopt},
        {"12.", std::nullopt},
        {"12e", std::nullopt},
        {"0", 0},
        {"00", std::nullopt},
        {"0.0", std::nullopt},
        {"100000000", 100000000},
        {"1000000000000001", 1000000000000001ull},
        {"908070605040302", 908070605040302ull},
        {"123456789012345.5", std::nullopt},
        {"1234567890123456.5", std::nullopt},
        {"12345678e1", std::nullopt},
    };
    for (uint64_t v = 1, digits = 1; digits <= 19; v = v * 10 + digits % 10, ++digits) {
        cases.push_back({std::to_string(v), v});
    }
    for (const Case& c : cases) {
        for (const std::string& doc : {"[[{\"id\":" + c.text + R"(,"context":"c","state":"error","target_url":null,"created_at":"t"}]])",
                                       R"([[{"context":"c","state":"error","target_url":null,"created_at":"t","id":)" + c.text + "}]]"}) {
            GuardedBuffer buf(doc, Guard::after);
            const ByteView t(buf.data(), doc.size());
            const auto got = qel::read_status_pages(t);
            ASSERT_EQ(got.has_value(), c.value.has_value()) << doc;
            if (got) {
                EXPECT_EQ((*got)[0][0].id, *c.value) << doc;
            }
            uint64_t accepted = 0;
            expect_readers_agree(t, accepted);
        }
    }
}

// Keys guessed from the record before, of every length around the 16 bytes
// that are compared at once: each byte of the later records changed, and
// the listing cut at every byte, gives the general reader's verdict.
TEST(CheckRecords, GuessedKeysOfEveryLength) {
    const uint8_t kBytes[] = {'"', ':', 'k', 'j', '\\', ' ', 0x00, 0xc3};
    uint64_t accepted = 0;
    for (size_t n = 0; n <= 17; ++n) {
        const std::string key = quoted(std::string(n, 'k'));
        std::string record = "{" + key + ":1," + R"("id":1,"context":"c","state":"error","target_url":null,)" + key +
                             R"(:[2],"created_at":"t"})";
        const std::string doc = "[[" + record + "," + record + "," + record + "]]";
        expect_readers_agree_when_changed(doc, record.size() + 2, kBytes, accepted);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(accepted, 1000u);  // spaces, letters in texts and keys still read
}

// Whole listings of many pages, with texts drawn from a pool that mixes
// plain bytes, escapes the summary writes back escaped (a quote, a control
// byte) and escapes it writes raw, nulls and every closed-set value: the
// summary of both modes equals its plain form and is accepted.
TEST(CiSummary, GeneratedListingsMatchThePlainForm) {
    const char* const kTexts[] = {"\"t\"", "\"a\\\"b\"", "\"x\\u0001y\"", "\"\\/p\\u00e9\"", "null",
                                  "\"caf\xc3\xa9\"", "\"\"", "\"https://ci.example/job/77\""};
    const char* const kStatuses[] = {"queued", "in_progress", "completed", "waiting", "requested", "pending"};
    const char* const kConclusions[] = {"action_required", "cancelled", "failure", "neutral", "success",
                                        "skipped", "stale", "timed_out", "startup_failure"};
    const char* const kStates[] = {"error", "failure", "pending", "success"};
    uint64_t seed = 12345;
    const auto below = [&](uint64_t n) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (seed >> 33) % n;
    };
    const auto pick_text = [&](bool nullable) {
        std::string t = kTexts[below(std::size(kTexts))];
        return !nullable && t == "null" ? quoted("n") : t;
    };
    std::vector<std::string> pages;
    uint64_t id = 1000;
    for (int p = 0; p < 4; ++p) {
        std::vector<std::string> runs;
        for (int k = 0; k < 30; ++k) {
            RunFields f;
            f.id = std::to_string(id += 1 + below(5));
            f.status = quoted(kStatuses[below(6)]);
            f.conclusion = below(4) == 0 ? "null" : quoted(kConclusions[below(9)]);
            f.started_at = pick_text(true);
            f.completed_at = pick_text(true);
            f.name = pick_text(false);
            f.html_url = pick_text(true);
            f.with_noise = below(3) != 0;
            runs.push_back(check_run_json(f));
        }
        pages.push_back(check_run_page("120", runs));
    }
    const std::string run_listing = json_array(pages, ",\n");
    std::vector<std::vector<StatusFields>> status_pages(3);
    for (auto& page : status_pages) {
        for (int k = 0; k < 40; ++k) {
            StatusFields f = status(1 + below(500), "ci/" + std::to_string(below(12)), kStates[below(4)]);
            f.target_url = pick_text(true);
            f.context = below(5) == 0 ? pick_text(false) : f.context;
            page.push_back(f);
        }
    }
    const std::string status_listing = statuses_doc(status_pages);
    for (const auto& [doc, sha] : {std::pair{run_listing, view(kSha)}, std::pair{status_listing, ByteView()}}) {
        GuardedBuffer buf(doc, Guard::after);
        const ByteView t(buf.data(), doc.size());
        const auto got = qel::ci_summary(t, sha);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got, qel::ci_summary_plain(t, sha));
    }
}

// The entry of a run whose texts were all read as views is written by
// moves of fixed sizes: texts of every length around those sizes, in each
// place an entry writes, plain or with an escape (which takes the writer's
// piece by piece form), with and without details, equal to the plain form.
TEST(CiSummary, EntryTextsOfEveryLength) {
    const auto text = [](size_t n, bool escaped) {
        std::string t;
        for (size_t k = 0; k < n; ++k) t += static_cast<char>('a' + k % 26);
        if (n >= 2 && n % 5 == 0) t.replace(n / 2, 2, "\xc3\xa9");
        if (escaped && n != 0) t.replace(0, 1, "\\u0041");
        return qel::test::quoted(t);
    };
    for (size_t n = 0; n <= 70; ++n) {
        for (int place = 0; place < 4; ++place) {
            for (const bool escaped : {false, true}) {
                std::vector<RunFields> runs;
                for (const char* conclusion : {"failure", "success", "null"}) {
                    RunFields f = run(runs.size() + 1, std::string(conclusion) == "null" ? "queued" : "completed",
                                      conclusion);
                    std::string* fields[] = {&f.started_at, &f.completed_at, &f.name, &f.html_url};
                    *fields[place] = text(n, escaped);
                    *fields[(place + 1) % 4] = text(70 - n, false);
                    runs.push_back(f);
                }
                const std::string doc = runs_doc(runs);
                GuardedBuffer buf(doc, Guard::after);
                const ByteView t(buf.data(), doc.size());
                const auto got = qel::ci_summary(t, view(kSha));
                ASSERT_TRUE(got.has_value()) << doc;
                ASSERT_EQ(got, qel::ci_summary_plain(t, view(kSha))) << doc;
            }
        }
    }
}

// The same entries with the texts against the end of the input: a run
// whose last members are its texts, followed by 0 to 40 spaces before an
// inaccessible page, so that each text of every length ends at every
// distance from the end up to 40 bytes: the moves of fixed sizes that
// write an entry read the texts' bytes only.
TEST(CiSummary, EntryTextsNearTheEndOfTheInput) {
    for (size_t n = 0; n <= 70; ++n) {
        for (size_t spaces = 0; spaces <= 40; ++spaces) {
            std::string text;
            for (size_t k = 0; k < n; ++k) text += static_cast<char>('a' + k % 26);
            RunFields f = run(1, "completed", "failure");
            f.with_noise = false;  // the name is the run's last member
            f.started_at = f.completed_at = qel::test::quoted(text.substr(0, n / 2));
            f.name = qel::test::quoted(text);
            const std::string doc = runs_doc({f}) + std::string(spaces, ' ');
            GuardedBuffer buf(doc, Guard::after);
            const ByteView t(buf.data(), doc.size());
            const auto got = qel::ci_summary(t, view(kSha));
            ASSERT_TRUE(got.has_value()) << doc;
            ASSERT_EQ(got, qel::ci_summary_plain(t, view(kSha))) << doc;
        }
    }
}

// An entry's id is written as the digits of its literal in the input:
// ids of every length up to 17 digits (around 2^53 - 1, whose 16 digits
// are the most an accepted id has), with spaces around them, as a run's
// first member in a listing of several (where the literal lies far from
// the end) and as the last member of the input's last run, followed by 0 to
// 20 spaces before an inaccessible page: the plain form's verdict and
// summary for each.
TEST(CiSummary, IdsWrittenAsTheirLiterals) {
    std::vector<std::string> ids = {"1", "7", "10", "9007199254740991", "9007199254740992", "10000000000000000",
                                    "18446744073709551615", "18446744073709551616", "0", "-1", "1.0", "1e3"};
    for (std::string id = "1"; id.size() <= 17; id += static_cast<char>('0' + id.size() % 10)) {
        ids.push_back(id);
        ids.push_back(std::string(id.size(), '9'));
    }
    const auto last_member = [](const std::string& id) {
        return R"({"head_sha":")" + kSha +
               R"(","status":"completed","conclusion":"failure","started_at":null,"completed_at":null,)"
               R"("name":"n","html_url":null,"id":)" + id + "}";
    };
    uint64_t accepted = 0;
    for (const std::string& id : ids) {
        for (const std::string& spaced : {id, " " + id + " ", "\n\t" + id + "\n"}) {
            std::vector<std::string> docs;
            RunFields a = run(3), b = run(4, "completed", "failure"), c = run(2);
            b.id = spaced;
            docs.push_back(runs_doc({a, b, c}));
            for (size_t spaces = 0; spaces <= 20; ++spaces) {
                docs.push_back("[{\"total_count\":2,\"check_runs\":[" + check_run_json(a) + "," + last_member(spaced) +
                               "]}]" + std::string(spaces, ' '));
            }
            for (const std::string& doc : docs) {
                GuardedBuffer buf(doc, Guard::after);
                const ByteView t(buf.data(), doc.size());
                const auto got = qel::ci_summary(t, view(kSha));
                ASSERT_EQ(got, qel::ci_summary_plain(t, view(kSha))) << doc;
                accepted += got.has_value();
            }
        }
    }
    EXPECT_GT(accepted, 1000u);  // the ids in range, at every distance from the end
}

// The entries are put into buf in id order by moves of 32 bytes while the
// summary goes on far enough past them: entries of every length, the
// longest id last, next to last or first, through the export on an input
// far longer than its summary, whose bytes after the summary must stay as
// they were; and the plain form's summary.
TEST(CiSummary, EntriesOfEveryLengthPutInIdOrder) {
    for (size_t n = 0; n <= 80; ++n) {
        for (int longest = 0; longest < 3; ++longest) {
            std::vector<RunFields> runs;
            for (const uint64_t id : {7, 5, 9, 6}) runs.push_back(run(id, "queued", "null"));
            std::string text;
            for (size_t k = 0; k < n; ++k) text += static_cast<char>('a' + k % 26);
            const size_t at[] = {2, 0, 3};  // the runs of ids 9, 7 and 6
            runs[at[longest]].started_at = qel::test::quoted(text);
            runs[at[(longest + 1) % 3]].completed_at = qel::test::quoted(text.substr(0, n / 3));
            const std::string doc = runs_doc(runs);
            const Outcome got = summarize(doc, kSha);
            const auto plain = qel::ci_summary_plain(view(doc), view(kSha));
            ASSERT_TRUE(plain.has_value());
            ASSERT_EQ(got.summary, std::string(plain->begin(), plain->end())) << doc;
            if (HasFailure()) return;
        }
    }
}

// Texts with escapes, which the own reader decodes when they are the
// common ones and leaves to the general reader otherwise: the general
// reader's verdict and bytes for each, as the last member of the input and
// cut at every byte, against an inaccessible page.
TEST(CheckRecords, EscapedTextsAsTheGeneralReaderDecodesThem) {
    const char* const kBodies[] = {
        "\\\"\\\\\\/\\b\\f\\n\\r\\t", "a\\u0000b", "\\u007f\\u0080\\u07FF\\u0800\\uffff",
        "\\uD7FF\\uE000", "\\ud83d\\ude00", "\\ud83d", "\\ude00", "\\ud83dx", "\\u12g4", "\\u12",
        "\\x", "\\", "caf\xc3\xa9 \\u00e9", "\xc3\x28 \\n", "\\n\xe2\x80", "\\n\x01", "\\u00e9\xff",
        "\\u2014 long text after the escape, more than one word of it and more", "plain",
    };
    for (const char* body : kBodies) {
        const std::string doc =
            R"([[{"id":1,"context":"c","state":"error","target_url":null,"created_at":")" + std::string(body) + "\"}]]";
        uint64_t accepted = 0;
        for (size_t n = doc.size(); n > 0; --n) {
            expect_readers_agree(doc.substr(0, n), accepted);
            if (HasFatalFailure()) return;
        }
    }
    const auto created = [](const std::string& body) -> std::string {
        const std::string doc =
            R"([[{"id":1,"context":"c","state":"error","target_url":null,"created_at":")" + body + "\"}]]";
        const auto pages = qel::read_status_pages(view(doc));
        return pages ? std::string((*pages)[0][0].created_at.view()) : "refused";
    };
    EXPECT_EQ(created("\\u00e9\\u2014\\n"), "\xc3\xa9\xe2\x80\x94\n");
    EXPECT_EQ(created("\\ud83d\\ude00"), "\xf0\x9f\x98\x80");
    EXPECT_EQ(created("\\ud83d"), "refused");
}

// The own reader's decoding of common escapes, which copies the bytes
// between them 32 at a time: a piece (an escape, a raw byte that matters,
// a pair of surrogates, a bad escape) at every offset of texts of every
// length around those blocks, with an escape at the end, as a run's name
// followed by more members: the general reader's verdict and bytes, and the
// plain form's summary, which shows the name.
TEST(CheckRecords, EscapedTextsOfEveryLength) {
    static const char* const kPieces[] = {"\\n", "\\u00e9", "\\u2014x", "\\ud83d\\ude00", "\\q",
                                          "\x01", "\xc3\xa9", "\xc3(", "\""};
    uint64_t accepted = 0;
    for (size_t n = 0; n <= 72; ++n) {
        for (size_t at = 0; at <= n; ++at) {
            for (const char* piece : kPieces) {
                const std::string name = std::string(at, 'k') + piece + std::string(n - at, 'm') + "\\/";
                const std::string doc = R"([{"total_count":1,"check_runs":[{"id":1,"head_sha":")" + kSha +
                                        R"(","status":"completed","conclusion":"failure","started_at":null,)"
                                        R"("completed_at":null,"name":")" + name + R"(","html_url":"u","more":"x"}]}])";
                expect_readers_agree(doc, accepted);
                if (HasFatalFailure()) return;
            }
        }
    }
    EXPECT_GT(accepted, 10000u);  // the good pieces read at every offset
}

// The ids' sort against std::sort: lists of every size around where it
// stops comparing, ids spread over a few bits or all 64, with repeats.
TEST(CiSummary, SortByIdMatchesComparisonSort) {
    uint64_t seed = 99;
    const auto next = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return seed ^ (seed >> 29);
    };
    for (size_t n : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{1000}, size_t{3000}}) {
        for (uint64_t spread : {uint64_t{0}, uint64_t{0xFF}, uint64_t{0xFFFFF}, uint64_t{0xFF00FF00}, ~uint64_t{0}}) {
            std::vector<std::pair<uint64_t, uint64_t>> runs;
            for (size_t k = 0; k < n; ++k) {
                const uint64_t id = k % 7 == 3 && k ? runs[k / 2].first : (22201000000ull + (next() & spread)) ^ (spread >> 63 ? next() : 0);
                runs.emplace_back(id, k);
            }
            auto want = runs;
            std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            qel::sort_by_id(runs);
            ASSERT_EQ(runs.size(), want.size());
            for (size_t k = 0; k < n; ++k) {
                ASSERT_EQ(runs[k].first, want[k].first) << n << " " << spread << " " << k;
            }
            // Each record once: the same pairs, whatever the order of equal ids.
            std::sort(runs.begin(), runs.end());
            std::sort(want.begin(), want.end());
            ASSERT_EQ(runs, want);
        }
    }
}

// The summary's own output against the JSON writer, byte for byte: texts of
// every length up to 40 with each byte that matters (escaped or near the
// escaped ones) at every offset, integers of every length and at the
// limits, and the other pieces, all in one output that starts with too
// little room so that it grows many times over.
TEST(CiSummary, OutputMatchesTheWriter) {
    const uint8_t kBytes[] = {0x00, 0x01, 0x08, 0x0a, 0x1f, 0x20, 0x21, '"', '#', '\\', ']', 0x7f, 0x80, 0xa2, 0xdc, 0xff};
    qel::SummaryOut got(0);
    qel::JsonOut want;
    for (size_t n = 0; n <= 40; ++n) {
        for (size_t at = 0; at <= n; ++at) {
            for (uint8_t b : kBytes) {
                std::string text(n, 'a');
                if (at < n) text[at] = static_cast<char>(b);
                GuardedBuffer buf(text, Guard::after);
                qel::json_string(want, ByteView(buf.data(), n));
                got.text(ByteView(buf.data(), n));
            }
        }
    }
    for (uint64_t v : {uint64_t{0}, uint64_t{9}, uint64_t{10}, uint64_t{99}, uint64_t{100}, (uint64_t{1} << 53) - 1,
                       UINT64_MAX - 1, UINT64_MAX}) {
        qel::json_uint(want, v);
        got.uint(v);
    }
    for (uint64_t v = 0; v <= (1u << 20); ++v) {
        qel::json_uint(want, v);
        got.uint(v);
    }
    for (uint64_t ten = 10; ten <= UINT64_MAX / 10; ten *= 10) {
        for (uint64_t v : {ten - 1, ten, ten + 1, ten * 10 - 1, ten * 9 + ten / 3}) {
            qel::json_uint(want, v);
            got.uint(v);
        }
    }
    for (uint64_t v = 1; v != 0 && v < UINT64_MAX / 7; v = v * 7 + 3) {
        qel::json_uint(want, v);
        got.uint(v);
        qel::json_uint(want, v - 1);
        got.uint(v - 1);
    }
    qel::json_begin_array(want);
    qel::json_null(want);
    qel::json_next_element(want);
    qel::json_end_array(want);
    for (uint8_t c : {'[', 'n', ',', ']'}) c == 'n' ? got.null() : got.byte(c);
    const ByteView out = got.bytes();
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(out.data), out.size), std::string(want.begin(), want.end()));
}

// --- The summary, check-run mode -----------------------------------------

TEST(CiSummary, CheckRunWorkedExample) {
    RunFields queued = run(12, "queued", "null");
    queued.started_at = queued.completed_at = "null";
    RunFields failed = run(11, "completed", "failure");
    failed.started_at = quoted("t1");
    failed.completed_at = quoted("t2");
    failed.name = quoted("build");
    failed.html_url = quoted("u1");
    const Outcome o = summarize(runs_doc({queued, failed}), kSha);
    EXPECT_EQ(o.summary, R"([[11,"completed","t1","t2","failure",["build","u1"]],[12,"queued",null,null,null,null]])");
    EXPECT_EQ(o.n, static_cast<int64_t>(o.summary.size()));
}

TEST(CiSummary, CheckRunRules) {
    const auto page = [](const std::string& total, const std::vector<RunFields>& runs) {
        std::vector<std::string> texts;
        for (const RunFields& r : runs) texts.push_back(check_run_json(r));
        return check_run_page(total, texts);
    };
    RunFields upper = run(1);
    upper.head_sha = quoted("9FCEB02D0AE598E95DC970B74767F19372D61AF8");
    RunFields max_id = run(9007199254740991);
    RunFields null_url = run(3, "completed", "timed_out");
    null_url.html_url = "null";
    struct Case {
        const char* what;
        std::string doc;
        std::string want;  // empty: result 0
    };
    const std::vector<Case> cases = {
        {"no pages", "[]", ""},
        {"one empty page", json_array({page("0", {})}), "[]"},
        {"totals differ", json_array({page("3", {run(1), run(2)}), page("4", {run(3)})}), ""},
        {"fewer runs than the total", json_array({page("3", {run(1)}), page("3", {run(2)})}), ""},
        {"more runs than the total", json_array({page("1", {run(1), run(2)})}), ""},
        {"pages together hold the total", json_array({page("3", {run(2), run(1)}), page("3", {run(3, "queued", "null")})}),
         R"([[1,"completed","2024-05-01T10:00:00Z","2024-05-01T10:04:31Z","success",null],)"
         R"([2,"completed","2024-05-01T10:00:00Z","2024-05-01T10:04:31Z","success",null],)"
         R"([3,"queued","2024-05-01T10:00:00Z","2024-05-01T10:04:31Z",null,null]])"},
        {"id 2^53", runs_doc({run(9007199254740992)}), ""},
        {"id 2^53 - 1", runs_doc({max_id}),
         R"([[9007199254740991,"completed","2024-05-01T10:00:00Z","2024-05-01T10:04:31Z","success",null]])"},
        {"id 0", runs_doc({run(0)}), ""},
        {"head_sha in upper case", runs_doc({upper}), ""},
        {"status Completed", runs_doc({run(1, "Completed")}), ""},
        {"status outside the set", runs_doc({run(1, "done")}), ""},
        {"conclusion outside the set", runs_doc({run(1, "completed", "passed")}), ""},
        {"the same id on two pages", json_array({page("2", {run(5)}), page("2", {run(5)})}), ""},
        {"stale gives details", runs_doc({run(4, "completed", "stale")}),
         R"([[4,"completed","2024-05-01T10:00:00Z","2024-05-01T10:04:31Z","stale",)"
         R"j(["build (ubuntu-latest)","https://repohq.example/acme/widgets/actions/runs/8123/job/22201"]]])j"},
        {"timed_out with no URL", runs_doc({null_url}),
         R"j([[3,"completed","2024-05-01T10:00:00Z","2024-05-01T10:04:31Z","timed_out",["build (ubuntu-latest)",null]]])j"},
        {"skipped gives none", runs_doc({run(4, "completed", "skipped")}),
         R"([[4,"completed","2024-05-01T10:00:00Z","2024-05-01T10:04:31Z","skipped",null]])"},
        {"neutral gives none", runs_doc({run(4, "completed", "neutral")}),
         R"([[4,"completed","2024-05-01T10:00:00Z","2024-05-01T10:04:31Z","neutral",null]])"},
        {"in progress with a failure", runs_doc({run(4, "in_progress", "failure")}),
         R"([[4,"in_progress","2024-05-01T10:00:00Z","2024-05-01T10:04:31Z","failure",null]])"},
        {"completed without a conclusion", runs_doc({run(4, "completed", "null")}),
         R"([[4,"completed","2024-05-01T10:00:00Z","2024-05-01T10:04:31Z",null,null]])"},
    };
    for (const Case& c : cases) {
        const Outcome o = summarize(c.doc, kSha);
        EXPECT_EQ(o.summary, c.want) << c.what;
    }
}

TEST(CiSummary, SortedByIdAsUnsigned) {
    RunFields a = run(5), b = run(3), c = run(4), big = run(4294967296), small = run(4294967295);
    for (RunFields* r : {&a, &b, &c, &big, &small}) {
        r->status = quoted("queued");
        r->conclusion = r->started_at = r->completed_at = "null";
    }
    const Outcome o = summarize(runs_doc({a, big, b, small, c}), kSha);
    EXPECT_EQ(o.summary, "[[3,\"queued\",null,null,null,null],[4,\"queued\",null,null,null,null],"
                         "[5,\"queued\",null,null,null,null],[4294967295,\"queued\",null,null,null,null],"
                         "[4294967296,\"queued\",null,null,null,null]]");
}

TEST(CiSummary, EveryRunIsChecked) {
    // A fault in the last run of the last page, after many good ones.
    std::vector<RunFields> runs;
    for (uint64_t id = 1; id <= 40; ++id) runs.push_back(run(id));
    EXPECT_NE(summarize(runs_doc(runs), kSha).n, 0);
    runs.back().head_sha = quoted(kSha.substr(0, 39));
    EXPECT_EQ(summarize(runs_doc(runs), kSha).n, 0);
    runs.back().head_sha = quoted(kSha + "0");
    EXPECT_EQ(summarize(runs_doc(runs), kSha).n, 0);
    runs.back().head_sha = quoted(kSha);
    runs.back().status = quoted("completed ");
    EXPECT_EQ(summarize(runs_doc(runs), kSha).n, 0);
}

TEST(CiSummary, TextsWrittenThroughTheEscapeTable) {
    RunFields r = run(1, "completed", "failure");
    r.name = "\"a\\u0001b\\/c\\u00e9\\\"d\\ud83d\\ude00\\n\"";
    r.html_url = "\"x\\ty\"";
    const Outcome o = summarize(runs_doc({r}), kSha);
    EXPECT_EQ(o.summary, "[[1,\"completed\",\"2024-05-01T10:00:00Z\",\"2024-05-01T10:04:31Z\",\"failure\","
                         "[\"a\\u0001b/c\xc3\xa9\\\"d\xf0\x9f\x98\x80\\n\",\"x\\ty\"]]]");
}

// --- The summary, status mode --------------------------------------------

TEST(CiSummary, StatusWorkedExample) {
    StatusFields failed = status(9, "ci", "failure");
    failed.target_url = quoted("u2");
    const Outcome o = summarize(statuses_doc({{failed, status(4, "lint", "success")}}), "");
    EXPECT_EQ(o.summary, R"([[9,"failure",["ci","u2"]],[4,"success",null]])");
}

TEST(CiSummary, StatusSelection) {
    struct Case {
        const char* what;
        std::vector<std::vector<StatusFields>> pages;
        std::string want;
    };
    StatusFields no_url = status(3, "deploy", "error");
    no_url.target_url = "null";
    const std::vector<Case> cases = {
        {"highest id per context, first position kept",
         {{status(7, "A", "pending"), status(2, "B", "success")}, {status(9, "A", "failure"), status(8, "A", "success")}},
         R"([[9,"failure",["A","u9"]],[2,"success",null]])"},
        {"equal ids: the first stays", {{status(5, "A", "success"), status(5, "A", "failure")}},
         R"([[5,"success",null]])"},
        {"a lower id never replaces", {{status(5, "A", "error"), status(4, "A", "success")}},
         R"([[5,"error",["A","u5"]]])"},
        {"error with no URL", {{no_url}}, R"([[3,"error",["deploy",null]]])"},
        {"one empty page", {{}}, "[]"},
        {"empty pages between", {{}, {status(1, "A", "pending")}, {}}, R"([[1,"pending",null]])"},
        {"contexts compared exactly", {{status(1, "A", "pending"), status(2, "a", "pending"), status(3, "A ", "pending")}},
         R"([[1,"pending",null],[2,"pending",null],[3,"pending",null]])"},
        {"a state outside the set, later replaced",
         {{status(1, "A", "ERROR"), status(2, "A", "success")}}, ""},
        {"an id out of range in a status never kept",
         {{status(9, "A", "success"), status(9007199254740992, "A", "success")}}, ""},
        {"id 0", {{status(0, "A", "success")}}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(summarize(statuses_doc(c.pages), "").summary, c.want) << c.what;
    }
    EXPECT_EQ(summarize("[]", "").n, 0);
    // An escaped context is the same context as the plain one.
    StatusFields escaped = status(8, "A", "failure");
    escaped.context = "\"\\u0041\"";
    EXPECT_EQ(summarize(statuses_doc({{status(3, "A", "success"), escaped}}), "").summary,
              R"([[8,"failure",["A","u8"]]])");
}

TEST(CiSummary, ModesAndArguments) {
    const std::string runs = runs_doc({run(1)});
    const std::string statuses = statuses_doc({{status(1, "A", "success")}});
    // The hash selects the mode; a document of the other mode is refused.
    EXPECT_NE(summarize(runs, kSha).n, 0);
    EXPECT_EQ(summarize(runs, "").n, 0);
    EXPECT_EQ(summarize(statuses, kSha).n, 0);
    EXPECT_NE(summarize(statuses, "").n, 0);
    // sha null with length 0 is status mode; buf_len 0 is no document.
    std::string copy = statuses;
    EXPECT_EQ(qel_head_pr_ci_inplace_v1(reinterpret_cast<uint8_t*>(copy.data()), static_cast<uint32_t>(copy.size()),
                                        nullptr, 0),
              20);
    EXPECT_EQ(copy.substr(0, 20), R"([[1,"success",null]])");
    uint8_t one = '[';
    EXPECT_EQ(qel_head_pr_ci_inplace_v1(&one, 0, nullptr, 0), 0);
    EXPECT_EQ(one, '[');
    // Only the first buf_len bytes are the document.
    std::string longer = statuses + "garbage";
    EXPECT_EQ(qel_head_pr_ci_inplace_v1(reinterpret_cast<uint8_t*>(longer.data()),
                                        static_cast<uint32_t>(statuses.size()), nullptr, 0),
              20);
    EXPECT_EQ(longer.substr(statuses.size()), "garbage");
}

TEST(CiSummary, GuardedBuffersBothSides) {
    std::vector<RunFields> runs;
    for (uint64_t id = 30; id > 0; --id) runs.push_back(run(id, "completed", id % 3 ? "success" : "failure"));
    const std::string doc = runs_doc(runs);
    const Outcome after = summarize(doc, kSha, Guard::after);
    const Outcome before = summarize(doc, kSha, Guard::before);
    EXPECT_NE(after.n, 0);
    EXPECT_EQ(after.summary, before.summary);
    const std::string statuses = statuses_doc({{status(2, "A", "error"), status(1, "B", "success")}});
    EXPECT_EQ(summarize(statuses, "", Guard::before).summary, summarize(statuses, "", Guard::after).summary);
    // Documents cut short at every length fail and leave the buffer alone.
    for (size_t n = 0; n < statuses.size(); ++n) EXPECT_EQ(summarize(statuses.substr(0, n), "").n, 0) << n;
}

TEST(CiSummary, AllocationFailuresLeaveTheBuffer) {
    // Escaped texts (owned copies), several pages and repeated contexts, so
    // that every kind of allocation is made.
    RunFields a = run(2, "completed", "failure"), b = run(1);
    a.name = "\"caf\\u00e9\"";
    const std::vector<std::pair<std::string, std::string>> calls = {
        {json_array({check_run_page("2", {check_run_json(a)}), check_run_page("2", {check_run_json(b)})}), kSha},
        {statuses_doc({{status(1, "A", "success"), status(2, "B", "error")}, {status(3, "A", "failure")}}), ""},
    };
    for (const auto& call : calls) {
        const std::string& doc = call.first;
        const std::string& sha = call.second;
        std::string buf = doc;
        int checked = 0;
        const uint64_t total = qel::test::for_each_allocation_failure(
            [&] {
                buf = doc;
                return qel_head_pr_ci_inplace_v1(reinterpret_cast<uint8_t*>(buf.data()),
                                                 static_cast<uint32_t>(buf.size()),
                                                 reinterpret_cast<const uint8_t*>(sha.data()),
                                                 static_cast<uint32_t>(sha.size()));
            },
            [&](int64_t result, bool failed) {
                EXPECT_TRUE(failed);
                EXPECT_EQ(result, 0);
                EXPECT_EQ(buf, doc);
                ++checked;
            });
        EXPECT_GT(total, 5u);
        EXPECT_EQ(checked, static_cast<int>(total));
    }
}

}  // namespace

// DM timelines: the record reader, identifiers and their order, and the
// boundary and metadata functions through their exports.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "dm_timeline.h"
#include "guarded.h"
#include "qel.h"

namespace {

using qel::ByteView;
using qel::DecimalId;
using qel::IdForm;
using qel::RecordShape;
using qel::TimelineCursor;
using qel::TimelineRecord;
using qel::WalkResult;
using qel::test::Guard;
using qel::test::GuardedBuffer;

constexpr uint32_t kSentinel = 0xA5A5A5A5;
constexpr Guard kGuards[] = {Guard::after, Guard::before};

const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
std::string text(ByteView v) { return std::string(reinterpret_cast<const char*>(v.data), v.size); }

// Value forms as they appear in records: nullptr stands for null.
std::string str_or_null(const char* s) {
    if (s == nullptr) return "null";
    std::string quoted = "\"";
    quoted += s;
    quoted += '"';
    return quoted;
}

std::string msg(const std::string& event, const std::string& id, const std::string& received,
                const char* topic = "t") {
    return "{\"eventId\":\"" + event + "\",\"messageId\":\"" + id + "\",\"receivedAt\":" + received +
           ",\"topicId\":" + str_or_null(topic) + "}";
}

std::string inv(const std::string& event, const std::string& invocation, const char* anchor,
                const std::string& order, const char* topic = "t") {
    return "{\"eventId\":\"" + event + "\",\"invocationId\":\"" + invocation + "\",\"anchorMessageId\":" +
           str_or_null(anchor) + ",\"insertionOrder\":" + order + ",\"topicId\":" + str_or_null(topic) + "}";
}

std::string array(const std::vector<std::string>& records) {
    std::string s = "[";
    for (size_t i = 0; i < records.size(); ++i) s += (i ? "," : "") + records[i];
    return s + "]";
}

// Offset of the k-th record's '{' (k from 0) in an array made by array().
uint32_t record_offset(const std::vector<std::string>& records, size_t k) {
    uint32_t off = 1;
    for (size_t i = 0; i < k; ++i) off += static_cast<uint32_t>(records[i].size()) + 1;
    return off;
}

// ---------------------------------------------------------------------------
// Reader

struct ReadOutcome {
    bool ok;
    TimelineRecord record;
    uint64_t consumed;
};

// Reads one record from a buffer holding exactly its bytes against a guard
// page, with the dispatching reader and with every form.
ReadOutcome read_one(std::string_view bytes, RecordShape shape, Guard guard) {
    GuardedBuffer buf(bytes, guard);
    TimelineCursor c{buf.data(), buf.size()};
    const TimelineRecord r = qel::read_timeline_record(c, shape);
    ReadOutcome out{r.event_id.data != nullptr, r, static_cast<uint64_t>(c.at - buf.data())};

    TimelineCursor cw{buf.data(), buf.size()};
    TimelineRecord rw{};
    EXPECT_EQ(qel::forms::read_record_words(cw, shape, rw), out.ok) << bytes;
#ifdef QEL_X86_AVX2
    if (qel::cpu_has_avx2()) {
        TimelineCursor cv{buf.data(), buf.size()};
        TimelineRecord rv{};
        EXPECT_EQ(qel::forms::read_record_avx2(cv, shape, rv), out.ok) << bytes;
    }
#endif
    // Ranges are rebased so that the outcome outlives the buffer.
    auto rebase = [&](ByteView& v) {
        if (v.data != nullptr) v.data = u8(bytes) + (v.data - buf.data());
    };
    rebase(out.record.event_id);
    rebase(out.record.order_key);
    rebase(out.record.invocation_id);
    rebase(out.record.message_id);
    rebase(out.record.topic_id);
    return out;
}

TEST(TimelineReader, ReadsBothShapes) {
    const std::string m = msg("e1", "5", "0", nullptr);
    const std::string i = inv("e2", "i1", nullptr, "3", "t");
    const std::string ia = inv("e3", "i2", "12.5", "0", "");
    for (Guard g : kGuards) {
        ReadOutcome r = read_one(m, RecordShape::message, g);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.consumed, m.size());
        EXPECT_EQ(text(r.record.event_id), "e1");
        EXPECT_EQ(text(r.record.message_id), "5");
        EXPECT_EQ(text(r.record.order_key), "0");
        EXPECT_EQ(r.record.topic_id.data, nullptr);
        EXPECT_EQ(r.record.invocation_id.data, nullptr);

        r = read_one(i, RecordShape::invocation, g);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(text(r.record.invocation_id), "i1");
        EXPECT_EQ(r.record.message_id.data, nullptr);
        EXPECT_EQ(text(r.record.order_key), "3");
        EXPECT_EQ(text(r.record.topic_id), "t");

        // An empty topic is present, not null.
        r = read_one(ia, RecordShape::invocation, g);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(text(r.record.message_id), "12.5");
        ASSERT_NE(r.record.topic_id.data, nullptr);
        EXPECT_EQ(r.record.topic_id.size, 0u);

        // The other shape is never tried.
        EXPECT_FALSE(read_one(m, RecordShape::invocation, g).ok);
        EXPECT_FALSE(read_one(i, RecordShape::message, g).ok);
    }
}

TEST(TimelineReader, EmptyEventIdIsPresent) {
    const ReadOutcome r = read_one(msg("", "1", "1"), RecordShape::message, Guard::after);
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.record.event_id.data, nullptr);
    EXPECT_EQ(r.record.event_id.size, 0u);
}

TEST(TimelineReader, RefusesEverythingButTheCompactForm) {
    const std::string good = msg("e1", "5", "7");
    struct Case {
        std::string bytes;
        RecordShape shape;
        bool ok;
    };
    const std::string digits40(40, '7');
    const std::vector<Case> cases = {
        {good, RecordShape::message, true},
        {msg("e", "5", "0"), RecordShape::message, true},
        {msg("e", "5", "01"), RecordShape::message, false},
        {msg("e", "5", "00"), RecordShape::message, false},
        {msg("e", "5", "1" + digits40), RecordShape::message, true},
        {msg("e", "5", ""), RecordShape::message, false},
        {msg("e", "5", "-1"), RecordShape::message, false},
        {msg("e", "5", "1.5"), RecordShape::message, false},
        {msg("e", "5", "1e3"), RecordShape::message, false},
        {inv("e", "i", "1.0", "123456789012345"), RecordShape::invocation, true},
        {inv("e", "i", "1.0", "1234567890123456"), RecordShape::invocation, false},
        {inv("e", "i", "1.0", "0"), RecordShape::invocation, true},
        {inv("e", "i", "1.0", "07"), RecordShape::invocation, false},
        {inv("e", "i", "null", "1"), RecordShape::invocation, true},  // the string "null"
        // Body bytes: printable ASCII without quote or backslash.
        {msg("a\\nb", "5", "0"), RecordShape::message, false},
        {msg("a\tb", "5", "0"), RecordShape::message, false},
        {msg("a\x7f", "5", "0"), RecordShape::message, false},
        {msg("caf\xc3\xa9", "5", "0"), RecordShape::message, false},
        {msg("a~ !#}{][,:", "5", "0"), RecordShape::message, true},
        {msg("e", "5", "0", "to\x1fpic"), RecordShape::message, false},
        // Null only where allowed; the four bytes alone decide.
        {"{\"eventId\":null,\"messageId\":\"5\",\"receivedAt\":0,\"topicId\":null}", RecordShape::message, false},
        {"{\"eventId\":\"e\",\"messageId\":null,\"receivedAt\":0,\"topicId\":null}", RecordShape::message, false},
        {"{\"eventId\":\"e\",\"messageId\":\"5\",\"receivedAt\":0,\"topicId\":nullx}", RecordShape::message, false},
        {"{\"eventId\":\"e\",\"messageId\":\"5\",\"receivedAt\":0,\"topicId\":nul}", RecordShape::message, false},
        {"{\"eventId\":\"e\",\"messageId\":\"5\",\"receivedAt\":0,\"topicId\":Null}", RecordShape::message, false},
        {"{\"eventId\":\"e\",\"invocationId\":null,\"anchorMessageId\":null,\"insertionOrder\":1,\"topicId\":null}",
         RecordShape::invocation, false},
        // Spacing, key order, extra or missing keys, other value types.
        {"{\"eventId\": \"e\",\"messageId\":\"5\",\"receivedAt\":0,\"topicId\":null}", RecordShape::message, false},
        {"{\"eventId\":\"e\" ,\"messageId\":\"5\",\"receivedAt\":0,\"topicId\":null}", RecordShape::message, false},
        {"{ \"eventId\":\"e\",\"messageId\":\"5\",\"receivedAt\":0,\"topicId\":null}", RecordShape::message, false},
        {"{\"eventId\":\"e\",\"messageId\":\"5\",\"receivedAt\":0,\"topicId\":null }", RecordShape::message, false},
        {"{\"messageId\":\"5\",\"eventId\":\"e\",\"receivedAt\":0,\"topicId\":null}", RecordShape::message, false},
        {"{\"eventId\":\"e\",\"messageId\":\"5\",\"receivedAt\":0,\"topicId\":null,\"x\":1}", RecordShape::message,
         false},
        {"{\"eventId\":\"e\",\"messageId\":\"5\",\"receivedAt\":0}", RecordShape::message, false},
        {"{\"eventId\":\"e\",\"messageId\":5,\"receivedAt\":0,\"topicId\":null}", RecordShape::message, false},
        {"{\"eventId\":\"e\",\"messageId\":\"5\",\"receivedAt\":\"0\",\"topicId\":null}", RecordShape::message,
         false},
        {"{\"eventId\":\"e\",\"messageId\":\"5\",\"receivedAt\":0,\"topicId\":1}", RecordShape::message, false},
        // One byte off in each key.
        {"{\"eventID\":\"e\",\"messageId\":\"5\",\"receivedAt\":0,\"topicId\":null}", RecordShape::message, false},
        {"{\"eventId\":\"e\",\"messageID\":\"5\",\"receivedAt\":0,\"topicId\":null}", RecordShape::message, false},
        {"{\"eventId\":\"e\",\"messageId\":\"5\",\"receivedat\":0,\"topicId\":null}", RecordShape::message, false},
        {"{\"eventId\":\"e\",\"messageId\":\"5\",\"receivedAt\":0,\"topicID\":null}", RecordShape::message, false},
        {"{\"eventId\":\"e\",\"invocationID\":\"i\",\"anchorMessageId\":null,\"insertionOrder\":1,\"topicId\":null}",
         RecordShape::invocation, false},
        {"{\"eventId\":\"e\",\"invocationId\":\"i\",\"anchorMessageID\":null,\"insertionOrder\":1,\"topicId\":null}",
         RecordShape::invocation, false},
        {"{\"eventId\":\"e\",\"invocationId\":\"i\",\"anchorMessageId\":null,\"insertionOrdeR\":1,\"topicId\":null}",
         RecordShape::invocation, false},
        {"{\"eventId\":\"e\",\"invocationId\":\"i\",\"anchorMessageId\":null,\"insertionOrder\";1,\"topicId\":null}",
         RecordShape::invocation, false},
    };
    for (const Case& c : cases) {
        for (Guard g : kGuards) EXPECT_EQ(read_one(c.bytes, c.shape, g).ok, c.ok) << c.bytes;
    }
}

TEST(TimelineReader, EveryCutIsRefusedWithoutReadingPastIt) {
    // Each fixed key is compared as whole words only when all its bytes lie
    // in the range: every prefix of a record, against a guard page.
    const std::string long_id(40, '9');
    const std::vector<std::pair<std::string, RecordShape>> records = {
        {msg("evt-0123456789abcdefghij0123456789", long_id, "1733904000123", "thread-with-a-long-topic-name-01"),
         RecordShape::message},
        {msg("e", "5", "0", nullptr), RecordShape::message},
        {inv("evt-0123456789abcdefghij0123456789", "inv-0123456789abcdefghij0123456789", "1733904000.123456",
             "123456789012345", "thread-with-a-long-topic-name-01"),
         RecordShape::invocation},
        {inv("e", "i", nullptr, "1", nullptr), RecordShape::invocation},
    };
    for (const auto& [rec, shape] : records) {
        ASSERT_TRUE(read_one(rec, shape, Guard::after).ok) << rec;
        for (size_t n = 0; n < rec.size(); ++n) {
            for (Guard g : kGuards) ASSERT_FALSE(read_one(rec.substr(0, n), shape, g).ok) << rec.substr(0, n);
        }
    }
}

TEST(TimelineReader, ValueReaders) {
    struct Case {
        std::string bytes;
        bool ok;
        bool null;
        std::string value;
        uint64_t consumed;
    };
    const std::vector<Case> strings = {
        {"null", true, true, "", 4},  {"nullnull", true, true, "", 4}, {"\"\"", true, false, "", 2},
        {"\"ab\"c", true, false, "ab", 4}, {"\"ab", false, false, "", 0}, {"nul", false, false, "", 0},
        {"", false, false, "", 0},         {"ab\"", false, false, "", 0},
    };
    for (const Case& c : strings) {
        GuardedBuffer b(c.bytes, Guard::after);
        TimelineCursor cur{b.data(), b.size()};
        ByteView v(u8("x"), 1);
        ASSERT_EQ(qel::read_plain_string_or_null(cur, v), c.ok) << c.bytes;
        if (!c.ok) continue;
        EXPECT_EQ(v.data == nullptr, c.null) << c.bytes;
        if (!c.null) {
            EXPECT_EQ(text(v), c.value);
        }
        EXPECT_EQ(static_cast<uint64_t>(cur.at - b.data()), c.consumed);
        EXPECT_EQ(cur.left, b.size() - c.consumed);
    }
    const std::vector<Case> integers = {
        {"0,", true, false, "0", 1},   {"123}", true, false, "123", 3}, {"123", false, false, "", 0},
        {"0", false, false, "", 0},    {"01,", false, false, "", 0},    {",", false, false, "", 0},
        {"", false, false, "", 0},     {"12345678901234567890123x", true, false, "12345678901234567890123", 23},
    };
    for (const Case& c : integers) {
        GuardedBuffer b(c.bytes, Guard::after);
        TimelineCursor cur{b.data(), b.size()};
        ByteView v;
        ASSERT_EQ(qel::read_plain_integer(cur, v), c.ok) << c.bytes;
        if (c.ok) {
            EXPECT_EQ(text(v), c.value);
            EXPECT_EQ(static_cast<uint64_t>(cur.at - b.data()), c.consumed);
        }
    }
}

// The word and AVX2 scanners agree with a byte loop for every length and every
// position of a stopping byte, around the 8- and 32-byte steps.
TEST(TimelineReader, ScannerFormsAgree) {
    auto plain_run = [](const std::string& s, bool digits) {
        size_t i = 0;
        for (; i < s.size(); ++i) {
            const uint8_t b = static_cast<uint8_t>(s[i]);
            const bool ok = digits ? (b >= '0' && b <= '9') : (b >= 0x20 && b <= 0x7E && b != '"' && b != '\\');
            if (!ok) break;
        }
        return static_cast<uint64_t>(i);
    };
    const uint8_t stops[] = {'"', '\\', 0x00, 0x1F, 0x7F, 0x80, 0xFF, '/', ':', 'a', ' '};
    for (bool digits : {false, true}) {
        for (size_t n = 0; n <= 80; ++n) {
            for (size_t at = 0; at <= n; ++at) {
                for (uint8_t stop : stops) {
                    std::string s(n, digits ? '5' : 'k');
                    if (at < n) s[at] = static_cast<char>(stop);
                    GuardedBuffer b(s, at % 2 ? Guard::after : Guard::before);
                    const uint64_t want = plain_run(s, digits);
                    const uint64_t words = digits ? qel::forms::digit_run_words(b.data(), n)
                                                  : qel::forms::body_run_words(b.data(), n);
                    ASSERT_EQ(words, want) << digits << " " << n << " " << at << " " << int(stop);
#ifdef QEL_X86_AVX2
                    if (qel::cpu_has_avx2()) {
                        const uint64_t vec = digits ? qel::forms::digit_run_avx2(b.data(), n)
                                                    : qel::forms::body_run_avx2(b.data(), n);
                        ASSERT_EQ(vec, want) << digits << " " << n << " " << at << " " << int(stop);
                    }
#endif
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The array walk

TEST(TimelineWalk, VisitsEveryRecordAndRunsToTheLastByte) {
    const std::vector<std::string> recs = {msg("a", "1", "1"), msg("b", "2", "2", nullptr), msg("c", "3", "3")};
    const std::string data = array(recs);
    for (Guard g : kGuards) {
        GuardedBuffer b(data, g);
        std::vector<std::pair<uint64_t, uint64_t>> seen;
        const WalkResult w = qel::for_each_timeline_record<RecordShape::message>(
            ByteView(b.data(), b.size()), [&](const TimelineRecord&, uint64_t off, uint64_t size) {
                seen.emplace_back(off, size);
                return true;
            });
        EXPECT_EQ(w, WalkResult::complete);
        ASSERT_EQ(seen.size(), 3u);
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(seen[k].first, record_offset(recs, k));
            EXPECT_EQ(seen[k].second, recs[k].size());
        }
    }
    struct Case {
        std::string bytes;
        WalkResult want;
    };
    const std::string r = msg("a", "1", "1");
    const std::vector<Case> cases = {
        {"[]", WalkResult::empty},          {"[", WalkResult::malformed},
        {"[]]", WalkResult::malformed},     {"[ ]", WalkResult::malformed},
        {"[,]", WalkResult::malformed},     {"[]\n", WalkResult::malformed},
        {"", WalkResult::malformed},        {"{}", WalkResult::malformed},
        {"[" + r + "]", WalkResult::complete},
        {"[" + r + "," + r + "]", WalkResult::complete},
        {"[" + r + ",]", WalkResult::malformed},
        {"[" + r + ", " + r + "]", WalkResult::malformed},
        {"[" + r + "\n," + r + "]", WalkResult::malformed},
        {"[" + r + r + "]", WalkResult::malformed},
        {"[" + r + "]\n", WalkResult::malformed},
        {"[" + r + "] ", WalkResult::malformed},
        {"[" + r + "]]", WalkResult::malformed},
        {"[" + r, WalkResult::malformed},
        {"[" + r + ",", WalkResult::malformed},
        {" [" + r + "]", WalkResult::malformed},
    };
    for (const Case& c : cases) {
        GuardedBuffer b(c.bytes, Guard::after);
        const WalkResult w = qel::for_each_timeline_record<RecordShape::message>(
            ByteView(b.data(), b.size()), [](const TimelineRecord&, uint64_t, uint64_t) { return true; });
        EXPECT_EQ(w, c.want) << c.bytes;
    }
}

// A visitor with state of its own keeps it: the walk may copy a visitor only
// when calling it changes nothing of its own.
TEST(TimelineWalk, VisitorStateStaysTheCallers) {
    struct Counter {
        uint64_t records = 0, bytes = 0;
        bool operator()(const TimelineRecord&, uint64_t, uint64_t size) {
            ++records;
            bytes += size;
            return true;
        }
    };
    std::vector<std::string> recs;
    for (int k = 0; k < 40; ++k) {
        const std::string id = std::to_string(k);
        recs.push_back(msg(std::string("e") += id, id, "7", k % 5 ? "t" : nullptr));
    }
    const std::string data = array(recs);
    uint64_t want_bytes = 0;
    for (const std::string& r : recs) want_bytes += r.size();
    GuardedBuffer b(data, Guard::after);
    Counter counter;
    EXPECT_EQ(qel::for_each_timeline_record<RecordShape::message>(ByteView(b.data(), b.size()), counter),
              WalkResult::complete);
    EXPECT_EQ(counter.records, recs.size());
    EXPECT_EQ(counter.bytes, want_bytes);
    uint64_t seen = 0;
    auto by_lambda = [&seen](const TimelineRecord&, uint64_t, uint64_t) { return ++seen != 0; };
    EXPECT_EQ(qel::for_each_timeline_record<RecordShape::message>(ByteView(b.data(), b.size()), by_lambda),
              WalkResult::complete);
    EXPECT_EQ(seen, recs.size());
}

// A visitor that gives up stops the walk at that record, whichever layout
// the record has (a usual one, one of the rarer ones in the fast walk's loop,
// or one read the careful way), and the records before it are those of the
// word walk.
TEST(TimelineWalk, GivingUpStopsAtThatRecord) {
    std::vector<std::string> recs;
    for (int k = 0; k < 90; ++k) {
        const std::string n = std::to_string(100000 + k);
        recs.push_back(msg("evt-" + n, "1733" + n, "1733" + n + "7", k % 7 == 3 ? nullptr : "thread-1234"));
    }
    const std::string data = array(recs);
    GuardedBuffer b(data, Guard::after);
    const ByteView view(b.data(), b.size());
    for (size_t stop = 0; stop < recs.size(); ++stop) {
        std::vector<uint64_t> fast, words;
        auto fast_visit = [&](const TimelineRecord&, uint64_t off, uint64_t) {
            fast.push_back(off);
            return fast.size() <= stop;
        };
        auto word_visit = [&](const TimelineRecord&, uint64_t off, uint64_t) {
            words.push_back(off);
            return words.size() <= stop;
        };
        ASSERT_EQ(qel::for_each_timeline_record<RecordShape::message>(view, fast_visit), WalkResult::stopped) << stop;
        ASSERT_EQ(qel::dm_read::walk_words<RecordShape::message>(view, word_visit), WalkResult::stopped) << stop;
        ASSERT_EQ(fast, words) << stop;
        ASSERT_EQ(fast.size(), stop + 1);
    }
}

// The walk that exports use (AVX2 with length hints and a path for records
// with room after them, where the processor has it) gives exactly the records
// of the word walk: generated timelines with values around the 32-byte mask,
// changing lengths, nulls, then bytes changed at random and every cut.
struct Visited {
    WalkResult result;
    std::vector<std::array<uint64_t, 12>> records;  // offset, size, then each range as (offset or -1, length)
};

template <RecordShape Shape>
Visited visit_all(ByteView data, bool words) {
    Visited v;
    auto visit = [&](const TimelineRecord& r, uint64_t off, uint64_t size) {
        std::array<uint64_t, 12> row{off, size};
        const ByteView* fields[] = {&r.event_id, &r.order_key, &r.invocation_id, &r.message_id, &r.topic_id};
        for (size_t k = 0; k < 5; ++k) {
            row[2 + 2 * k] = fields[k]->data ? static_cast<uint64_t>(fields[k]->data - data.data) : UINT64_MAX;
            row[3 + 2 * k] = fields[k]->data ? fields[k]->size : 0;
        }
        v.records.push_back(row);
        return true;
    };
    v.result = words ? qel::dm_read::walk_words<Shape>(data, visit) : qel::for_each_timeline_record<Shape>(data, visit);
    return v;
}

template <RecordShape Shape>
void expect_same_walks(const std::string& data, const char* what) {
    const ByteView view(u8(data), data.size());
    const Visited a = visit_all<Shape>(view, true);
    const Visited b = visit_all<Shape>(view, false);
    ASSERT_EQ(a.result, b.result) << what << ": " << data;
    // Records visited before a failure are not part of any answer.
    if (a.result == WalkResult::complete) {
        ASSERT_EQ(a.records, b.records) << what << ": " << data;
    }
}

void expect_same_walks_of(RecordShape shape, const std::string& data, const char* what) {
    if (shape == RecordShape::message) {
        expect_same_walks<RecordShape::message>(data, what);
    } else {
        expect_same_walks<RecordShape::invocation>(data, what);
    }
}

// Every byte of the chosen records (and the separator after each) replaced by
// each of `bytes` in turn.
template <size_t N>
void expect_same_walks_when_changed(RecordShape shape, const std::string& t, const std::vector<std::string>& recs,
                                    std::initializer_list<size_t> chosen, const char (&bytes)[N]) {
    for (size_t k : chosen) {
        const uint32_t from = record_offset(recs, k);
        for (uint32_t i = from; i <= from + recs[k].size(); ++i) {
            for (char b : bytes) {
                if (t[i] == b) continue;
                std::string bad = t;
                bad[i] = b;
                expect_same_walks_of(shape, bad, "changed");
            }
        }
    }
}

std::string random_timeline(std::mt19937_64& rng, RecordShape shape, size_t records) {
    auto len = [&]() -> size_t {
        const uint64_t r = rng() % 8;
        return r < 3 ? 29 + rng() % 6 : r < 5 ? rng() % 4 : rng() % 40;  // often near 32
    };
    auto body = [&](size_t n) {
        std::string b;
        for (size_t i = 0; i < n; ++i) b += static_cast<char>(0x20 + rng() % 95);
        for (char& ch : b) {
            if (ch == '"' || ch == '\\') ch = '_';
        }
        return b;
    };
    auto digits = [&](size_t n) {
        std::string d = std::to_string(1 + rng() % 9);
        while (d.size() < n) d += static_cast<char>('0' + rng() % 10);
        return d;
    };
    // Fields keep their length for a while, then change.
    auto digits_len = [&]() -> size_t { return rng() % 3 == 0 ? 15 : 1 + rng() % 15; };
    size_t le = len(), lm = len(), li = len(), lt = len(), ld = digits_len();
    std::vector<std::string> recs;
    for (size_t k = 0; k < records; ++k) {
        if (rng() % 4 == 0) le = len();
        if (rng() % 4 == 0) lm = len();
        if (rng() % 4 == 0) li = len();
        if (rng() % 4 == 0) lt = len();
        if (rng() % 4 == 0) ld = digits_len();
        const std::string topic = body(lt);
        const bool null_topic = rng() % 5 == 0;
        if (shape == RecordShape::message) {
            const size_t digits_len = rng() % 6 == 0 ? 30 + rng() % 8 : ld;
            recs.push_back(msg(body(le), body(lm), rng() % 9 == 0 ? "0" : digits(digits_len),
                               null_topic ? nullptr : topic.c_str()));
        } else {
            const std::string anchor = body(lm);
            recs.push_back(inv(body(le), body(li), rng() % 5 == 0 ? nullptr : anchor.c_str(), digits(ld),
                               null_topic ? nullptr : topic.c_str()));
        }
    }
    return array(recs);
}

TEST(TimelineWalk, FastWalkMatchesWordWalk) {
    std::mt19937_64 rng(11);
    const char kBytes[] = {'"', '\\', '\t', '\x7f', '\x80', ',', '}', '{', ':', 'n', '0', '5', ' ', ']'};
    for (RecordShape shape : {RecordShape::message, RecordShape::invocation}) {
        for (int round = 0; round < 60; ++round) {
            const std::string t = random_timeline(rng, shape, 1 + rng() % 30);
            auto check = [&](const std::string& data, const char* what) { expect_same_walks_of(shape, data, what); };
            check(t, "generated");
            const ByteView view(u8(t), t.size());
            ASSERT_EQ(shape == RecordShape::message ? visit_all<RecordShape::message>(view, true).result
                                                    : visit_all<RecordShape::invocation>(view, true).result,
                      WalkResult::complete);
            for (int m = 0; m < 40; ++m) {
                std::string bad = t;
                bad[rng() % bad.size()] = kBytes[rng() % sizeof kBytes];
                check(bad, "changed");
            }
            for (int m = 0; m < 10; ++m) {
                std::string cut = t;
                cut.erase(rng() % cut.size(), 1);
                check(cut, "byte removed");
                std::string longer = t;
                const size_t at = rng() % longer.size();
                longer.insert(at, 1, longer[at]);
                check(longer, "byte doubled");
            }
            if (round % 10 == 0) {
                for (size_t n = 0; n < t.size(); ++n) check(t.substr(0, n), "cut");
            }
        }
    }
}

// Two layouts mixed in long runs (a null topic among strings of one length):
// the fast walk keeps both in its loop, and the rarer one takes the lead
// half way. Topics without and with spaces (whose templates test bodies
// another way). Every byte of records on either side of the change of lead
// is replaced by each byte that matters, and the walk must still match the
// word walk.
TEST(TimelineWalk, MixedLayoutsMatchWordWalk) {
    std::mt19937_64 rng(5);
    for (const char* topic_text : {"thread-1234", "thread 12!4"})
    for (RecordShape shape : {RecordShape::message, RecordShape::invocation}) {
        std::vector<std::string> recs;
        for (size_t k = 0; k < 80; ++k) {
            const bool rare = (k < 40) == (rng() % 5 == 0);  // B rare first, then usual
            const char* topic = rare ? nullptr : topic_text;
            const std::string n = std::to_string(100000 + k);
            recs.push_back(shape == RecordShape::message
                               ? msg("evt-" + n, "1733" + n, "1733" + n + "7", topic)
                               : inv("e-" + n, "inv-" + n, rng() % 7 == 0 ? nullptr : ("1733." + n).c_str(), n,
                                     topic));
        }
        const std::string t = array(recs);
        expect_same_walks_of(shape, t, "mixed");
        const char kBytes[] = {'"', '\\', '\x1f', '\x7f', '\x80', ',', '}', ':', 'n', '0', ' ', '!', ']'};
        expect_same_walks_when_changed(shape, t, recs, {20, 39, 40, 60}, kBytes);
        if (HasFatalFailure()) return;
    }
}

// Four layouts of one shape (a null or present topic, and a null anchor or a
// longer event identifier) mixed at every record, the most used one changing
// twice, so that the fast walk checks records against the third and fourth
// templates inside its loop and reorders its templates while it goes. Every
// byte of records around each change is replaced by each byte that matters.
TEST(TimelineWalk, FourLayoutsInTheLoopMatchWordWalk) {
    std::mt19937_64 rng(17);
    for (RecordShape shape : {RecordShape::message, RecordShape::invocation}) {
        std::vector<std::string> recs;
        for (size_t k = 0; k < 240; ++k) {
            // Layout 0 leads, then layout 2, then layout 3; the others stay in.
            const uint32_t lead = k < 80 ? 0 : k < 160 ? 2 : 3;
            const uint32_t layout = rng() % 3 == 0 ? static_cast<uint32_t>(rng() % 4) : lead;
            const char* topic = (layout & 1) != 0 ? nullptr : "thread-1234";
            const std::string n = std::to_string(100000 + k);
            const std::string event = (layout & 2) != 0 ? "evt-long-" + n : "evt-" + n;
            recs.push_back(shape == RecordShape::message
                               ? msg(event, "1733" + n, "1733" + n + "7", topic)
                               : inv("e-" + n, "inv-" + n, (layout & 2) != 0 ? nullptr : ("1733." + n).c_str(), n,
                                     topic));
        }
        const std::string t = array(recs);
        expect_same_walks_of(shape, t, "four layouts");
        const char kBytes[] = {'"', '\\', '\x1f', '\x7f', '\x80', ',', '}', ':', 'n', '0', ' ', ']'};
        expect_same_walks_when_changed(shape, t, recs, {40, 79, 80, 81, 159, 160, 200}, kBytes);
        if (HasFatalFailure()) return;
    }
}

// ---------------------------------------------------------------------------
// Identifiers

std::optional<std::pair<std::string, std::string>> parsed(const std::string& s, IdForm form) {
    GuardedBuffer b(s, Guard::after);
    const std::optional<DecimalId> id = qel::parse_decimal_id(ByteView(b.data(), b.size()), form);
    if (!id) return std::nullopt;
    EXPECT_FALSE(id->is_null());
    return std::make_pair(text(id->int_digits), text(id->frac_digits));
}

TEST(DecimalIds, Parsing) {
    struct Case {
        std::string text;
        IdForm form;
        bool ok;
        std::string int_digits, frac_digits;
    };
    const std::string d128(128, '4'), d129(129, '4');
    const std::vector<Case> cases = {
        {"12", IdForm::integer, true, "12", ""},
        {"0012", IdForm::integer, true, "12", ""},
        {"0", IdForm::integer, true, "", ""},
        {"000", IdForm::integer, true, "", ""},
        {d128, IdForm::integer, true, d128, ""},
        {d129, IdForm::integer, false, "", ""},
        {"00" + d128.substr(2), IdForm::integer, true, d128.substr(2), ""},
        {"1.5", IdForm::integer, false, "", ""},
        {"", IdForm::integer, false, "", ""},
        {"-1", IdForm::integer, false, "", ""},
        {"+1", IdForm::integer, false, "", ""},
        {" 1", IdForm::integer, false, "", ""},
        {"1 ", IdForm::integer, false, "", ""},
        {"12a", IdForm::integer, false, "", ""},
        {"0.10", IdForm::fractional, true, "", "1"},
        {"12.5", IdForm::fractional, true, "12", "5"},
        {"007.0500", IdForm::fractional, true, "7", "05"},
        {"00.0", IdForm::fractional, true, "", ""},
        {"1733904000.000123", IdForm::fractional, true, "1733904000", "000123"},
        {"12", IdForm::fractional, false, "", ""},
        {"12.", IdForm::fractional, false, "", ""},
        {".5", IdForm::fractional, false, "", ""},
        {"1.2.3", IdForm::fractional, false, "", ""},
        {"1.-2", IdForm::fractional, false, "", ""},
        {"1,5", IdForm::fractional, false, "", ""},
        {"a.5", IdForm::fractional, false, "", ""},
        {"1.5 ", IdForm::fractional, false, "", ""},
        {d128 + ".9", IdForm::fractional, true, d128, "9"},
        {d129 + ".9", IdForm::fractional, false, "", ""},
        {"1." + d129 + "000", IdForm::fractional, true, "1", d129},  // no limit on the fraction
    };
    for (const Case& c : cases) {
        const auto got = parsed(c.text, c.form);
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(got->first, c.int_digits) << c.text;
            EXPECT_EQ(got->second, c.frac_digits) << c.text;
        }
    }
}

// The one-mask parse used inside the AVX2 walk agrees with the word parse on
// identifiers of every length around its 32-byte limit, valid or not.
TEST(DecimalIds, MaskParseMatchesWordParse) {
#ifdef QEL_X86_AVX2
    if (!qel::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    std::mt19937_64 rng(5);
    const char kAlphabet[] = "0000123456789..x -";
    for (int i = 0; i < 200000; ++i) {
        const size_t n = rng() % 40;
        std::string text;
        for (size_t k = 0; k < n; ++k) {
            text += rng() % 3 ? static_cast<char>('0' + rng() % 10) : kAlphabet[rng() % (sizeof kAlphabet - 1)];
        }
        if (rng() % 2 && n > 2) text[rng() % n] = '.';
        // What follows the identifier in the buffer must not matter.
        std::string buffer = text;
        for (int k = 0; k < 32; ++k) buffer += kAlphabet[rng() % (sizeof kAlphabet - 1)];
        const ByteView view(u8(buffer), text.size());
        for (IdForm form : {IdForm::integer, IdForm::fractional}) {
            const auto a = qel::parse_decimal_id(view, form);
            const auto b = qel::forms::parse_decimal_id_avx2(view, form);
            ASSERT_EQ(a.has_value(), b.has_value()) << text;
            if (!a) continue;
            ASSERT_EQ(a->int_digits.data, b->int_digits.data) << text;
            ASSERT_EQ(a->int_digits.size, b->int_digits.size) << text;
            ASSERT_EQ(a->frac_digits.size, b->frac_digits.size) << text;
            if (a->frac_digits.size != 0) {
                ASSERT_EQ(a->frac_digits.data, b->frac_digits.data) << text;
            }
        }
    }
#else
    GTEST_SKIP() << "built without vector code";
#endif
}

int order_of(const std::string& a, const std::string& b, IdForm form) {
    const auto x = qel::parse_decimal_id(ByteView(u8(a), a.size()), form);
    const auto y = qel::parse_decimal_id(ByteView(u8(b), b.size()), form);
    EXPECT_TRUE(x && y) << a << " " << b;
    if (!x || !y) return 99;
    const auto c = qel::compare_decimal_ids(*x, *y);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(DecimalIds, OrderIsNumeric) {
    struct Case {
        std::string a, b;
        IdForm form;
        int want;  // sign of a - b
    };
    const std::vector<Case> cases = {
        {"7", "007", IdForm::integer, 0},
        {"9", "10", IdForm::integer, -1},
        {"0008", "8", IdForm::integer, 0},
        {"0", "000", IdForm::integer, 0},
        {"12345678901234567890", "12345678901234567891", IdForm::integer, -1},
        {"99999999999999999999", "100000000000000000000", IdForm::integer, -1},
        {"18446744073709551616", "18446744073709551615", IdForm::integer, 1},  // beyond 64 bits
        {"7.0", "07.00", IdForm::fractional, 0},
        {"7.0", "7.000", IdForm::fractional, 0},
        {"1.10", "1.1", IdForm::fractional, 0},
        {"2.05", "2.049", IdForm::fractional, 1},
        {"1.05", "1.4", IdForm::fractional, -1},
        {"1.9", "1.10", IdForm::fractional, 1},
        {"1.5", "1.50001", IdForm::fractional, -1},
        {"0.0", "0.000001", IdForm::fractional, -1},
        {"10.0", "9.99999", IdForm::fractional, 1},
        {"00.0", "0.000", IdForm::fractional, 0},
        {"1733904000.123456", "1733904000.123457", IdForm::fractional, -1},
        {"123456789012345678901234567890.5", "123456789012345678901234567890.49", IdForm::fractional, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(order_of(c.a, c.b, c.form), c.want) << c.a << " vs " << c.b;
        EXPECT_EQ(order_of(c.b, c.a, c.form), -c.want) << c.b << " vs " << c.a;
    }
    const DecimalId null_id{};
    const auto one = qel::parse_decimal_id(ByteView(u8("0.0"), 3), IdForm::fractional);
    ASSERT_TRUE(one);
    EXPECT_TRUE(qel::compare_decimal_ids(null_id, *one) < 0);
    EXPECT_TRUE(qel::compare_decimal_ids(*one, null_id) > 0);
    EXPECT_TRUE(qel::compare_decimal_ids(null_id, null_id) == 0);
}

// Random identifiers with leading and trailing zeros, ordered as the integers
// they stand for (values scaled by 10^6).
TEST(DecimalIds, OrderMatchesArithmetic) {
    std::mt19937_64 rng(7);
    auto make = [&](uint64_t& scaled) {
        const uint64_t ip = rng() % 3 == 0 ? rng() % 10 : rng() % 1000000;
        const uint64_t fp = rng() % 1000000;
        scaled = ip * 1000000 + fp;
        std::string s = std::string(rng() % 3, '0') + std::to_string(ip) + ".";
        std::string f = std::to_string(1000000 + fp).substr(1);
        f += std::string(rng() % 3, '0');
        while (f.size() > 1 && f.back() == '0' && rng() % 2) f.pop_back();
        return s + f;
    };
    for (int i = 0; i < 20000; ++i) {
        uint64_t x, y;
        const std::string a = make(x), b = make(y);
        const int want = x < y ? -1 : x > y ? 1 : 0;
        ASSERT_EQ(order_of(a, b, IdForm::fractional), want) << a << " vs " << b;
    }
}

// ---------------------------------------------------------------------------
// Calls through the exports, on guarded buffers; every slot not promised by
// the result must keep its sentinel.

struct Answer {
    int32_t result = -1;
    std::array<uint32_t, 7> out{};
};

std::pair<uint32_t, uint32_t> span_at(const Answer& a, size_t slot) { return {a.out[slot], a.out[slot + 1]}; }

// The bytes a span points to in data; "<absent>" for (0, 0).
std::string span_text(const std::string& data, std::pair<uint32_t, uint32_t> span) {
    if (span.first == 0 && span.second == 0) return "<absent>";
    if (span.first == 0 || uint64_t{span.first} + span.second > data.size()) return "<out of range>";
    return data.substr(span.first, span.second);
}

Answer call_boundary(const std::string& data, const std::string& query, int32_t mode, Guard g) {
    GuardedBuffer d(data, g), q(query, g);
    std::array<uint32_t, 4> init;
    init.fill(kSentinel);
    GuardedBuffer o(init.data(), sizeof init, g);
    Answer a;
    a.result = qel_head_dm_boundary_v1(d.data(), static_cast<uint32_t>(d.size()), q.data(),
                                       static_cast<uint32_t>(q.size()), mode, o.as<uint32_t>());
    a.out.fill(kSentinel);
    std::memcpy(a.out.data(), o.data(), sizeof init);
    const size_t written = a.result == 2 || a.result == 3 ? 4 : a.result == 4 ? 2 : 0;
    for (size_t k = written; k < 4; ++k) EXPECT_EQ(a.out[k], kSentinel) << "slot " << k << " result " << a.result;
    return a;
}

Answer call_metadata(const std::string& data, const std::string& query, uint32_t mode, Guard g) {
    GuardedBuffer d(data, g), q(query, g);
    std::array<uint32_t, 7> init;
    init.fill(kSentinel);
    // 28 bytes: against the guard after, the array starts 4 bytes past an
    // 8-byte boundary; before, on a page boundary. Spans land unaligned in one.
    GuardedBuffer o(init.data(), sizeof init, g);
    Answer a;
    a.result = qel_head_dm_metadata_v1(d.data(), static_cast<uint32_t>(d.size()), q.data(),
                                       static_cast<uint32_t>(q.size()), mode, o.as<uint32_t>());
    std::memcpy(a.out.data(), o.data(), sizeof init);
    std::array<bool, 7> written{};
    if (a.result == 1) written = {true, false, false, false, false, true, true};
    if (a.result == 2) written.fill(true);
    if (a.result == 3) written = {false, true, true, true, true, false, false};
    for (size_t k = 0; k < 7; ++k) {
        if (!written[k]) {
            EXPECT_EQ(a.out[k], kSentinel) << "slot " << k << " result " << a.result;
        }
    }
    return a;
}

// ---------------------------------------------------------------------------
// Boundary

struct BoundaryCase {
    const char* name;
    std::string data;
    std::string query;
    int32_t mode;
    int32_t result;
    std::string first, second;  // texts of the spans written ("<absent>" for (0, 0))
};

void check_boundary(const BoundaryCase& c) {
    for (Guard g : kGuards) {
        const Answer a = call_boundary(c.data, c.query, c.mode, g);
        ASSERT_EQ(a.result, c.result) << c.name;
        if (a.result >= 2) {
            EXPECT_EQ(span_text(c.data, span_at(a, 0)), c.first) << c.name;
        }
        if (a.result == 2 || a.result == 3) {
            EXPECT_EQ(span_text(c.data, span_at(a, 2)), c.second) << c.name;
        }
    }
}

TEST(DmBoundary, MessageIdentifierModes) {
    const std::vector<BoundaryCase> cases = {
        // Mode 0: the first exact match, else the last lesser record in array order.
        {"last lesser, not greatest", array({msg("a", "7", "1", "t7"), msg("b", "5", "1", "t5")}), "8", 0, 2, "t5",
         "5"},
        {"first exact match", array({msg("a", "3", "1", "t3"), msg("b", "8", "1", "t8a"), msg("c", "8", "1", "t8b")}),
         "8", 0, 3, "t8a", "b"},
        {"predecessor after equals", array({msg("a", "8", "1"), msg("b", "8", "1"), msg("c", "7", "1", "t7")}), "9",
         0, 2, "t7", "7"},
        {"all greater", array({msg("a", "9", "1"), msg("b", "12", "1")}), "5", 0, 1, "", ""},
        {"query with leading zeros", array({msg("a", "8", "1", "t8")}), "0008", 0, 3, "t8", "a"},
        {"leading zeros in the record", array({msg("a", "0008", "1", "t8")}), "8", 0, 3, "t8", "a"},
        {"null topic", array({msg("a", "3", "1", nullptr)}), "4", 0, 2, "<absent>", "3"},
        {"empty topic is present", array({msg("a", "3", "1", "")}), "3", 0, 3, "", "a"},
        {"numeric, not byte-wise", array({msg("a", "10", "1", "t10"), msg("b", "9", "1", "t9")}), "10", 0, 3, "t10",
         "a"},
        {"beyond 64 bits", array({msg("a", "18446744073709551615", "1", "lo"), msg("b", "18446744073709551617", "1")}),
         "18446744073709551616", 0, 2, "lo", "18446744073709551615"},
        {"fractional record id", array({msg("a", "1.5", "1")}), "2", 0, 0, "", ""},
        {"fractional query", array({msg("a", "1", "1")}), "1.5", 0, 0, "", ""},
        {"empty query", array({msg("a", "1", "1")}), "", 0, 0, "", ""},
        {"bad id after the exact match", array({msg("a", "8", "1"), msg("b", "x", "1")}), "8", 0, 0, "", ""},
        {"malformed after the exact match", array({msg("a", "8", "1")}) + "\n", "8", 0, 0, "", ""},
        // Mode 1: the greatest identifier at or below the query.
        {"greatest, not last", array({msg("a", "7.0", "1", "t7"), msg("b", "5.0", "1", "t5")}), "8.0", 1, 2, "t7",
         "7.0"},
        {"equal qualifies", array({msg("a", "1.5", "1", "ta"), msg("b", "2.0", "1", "tb")}), "2.0", 1, 2, "tb", "2.0"},
        {"equal after trailing zeros", array({msg("a", "2.000", "1", "tb")}), "2.0", 1, 2, "tb", "2.000"},
        {"later wins a full tie", array({msg("a", "2.0", "1", "first"), msg("b", "2.00", "1", "second")}), "3.0", 1, 2,
         "second", "2.00"},
        {"earlier greater kept", array({msg("a", "2.5", "1", "big"), msg("b", "2.05", "1", "small")}), "3.0", 1, 2,
         "big", "2.5"},
        {"query without dot", array({msg("a", "1.5", "1")}), "2", 1, 0, "", ""},
        {"record without dot", array({msg("a", "1.5", "1"), msg("b", "3", "1")}), "2.0", 1, 0, "", ""},
        {"nothing at or below", array({msg("a", "2.5", "1")}), "2.4", 1, 1, "", ""},
        // Mode 2: anchors strictly below the query (null lowest), then insertion order.
        {"null and lesser anchors", array({inv("a", "i1", "1.5", "1", "t15"), inv("b", "i2", nullptr, "2", "tn"),
                                           inv("c", "i3", "2.0", "3", "t20")}),
         "2.0", 2, 2, "t15", "1.5"},
        {"only null anchors", array({inv("a", "i1", nullptr, "4", "t4"), inv("b", "i2", nullptr, "12", "t12"),
                                     inv("c", "i3", nullptr, "9", "t9")}),
         "0.0", 2, 2, "t12", "<absent>"},
        {"insertion order as numbers", array({inv("a", "i1", "1.0", "10", "t10"), inv("b", "i2", "1.0", "9", "t9")}),
         "1.5", 2, 2, "t10", "1.0"},
        {"insertion order tie, later wins", array({inv("a", "i1", "1.0", "5", "x"), inv("b", "i2", "1.00", "5", "y")}),
         "1.5", 2, 2, "y", "1.00"},
        {"equal anchor does not qualify", array({inv("a", "i1", "2.0", "1")}), "2.0", 2, 1, "", ""},
        // The best record, found back from its run past braces in its values.
        {"best among braces", array({inv("{", "{eventId", "1.0", "3", "x{"), inv("e{eventId{", "i{", "2.0", "1", "{")}),
         "1.5", 2, 2, "x{", "1.0"},
        {"bad anchor", array({inv("a", "i1", "1.0", "1"), inv("b", "i2", "7", "2")}), "2.0", 2, 0, "", ""},
        {"message records in mode 2", array({msg("a", "1.0", "1")}), "2.0", 2, 0, "", ""},
    };
    for (const BoundaryCase& c : cases) check_boundary(c);
}

TEST(DmBoundary, TopicModes) {
    const std::vector<std::string> m = {msg("a", "1", "1", "u"), msg("b", "2", "2", "t"), msg("c", "3", "3", nullptr),
                                        msg("d", "4", "4", "t"), msg("e", "5", "5", "")};
    const std::vector<std::string> i = {inv("a", "i1", nullptr, "1", nullptr), inv("b", "i2", "1.0", "2", "t"),
                                        inv("c", "i3", "1.0", "3", "t")};
    const std::vector<BoundaryCase> cases = {
        {"first of two", array(m), "t", 3, 4, m[1], ""},
        {"empty topic, not null", array(m), "", 3, 4, m[4], ""},
        {"prefix is not equal", array(m), "tt", 3, 1, "", ""},
        {"no match", array(m), "v", 3, 1, "", ""},
        {"malformed after the match", array(m).substr(0, array(m).size() - 1) + ",{}]", "t", 3, 0, "", ""},
        {"ids not parsed", array({msg("a", "not-a-number", "1", "t")}), "t", 3, 4,
         msg("a", "not-a-number", "1", "t"), ""},
        {"invocations", array(i), "t", 4, 4, i[1], ""},
        {"null topic never matches", array(i), "null", 4, 1, "", ""},
        {"shape of the mode", array(m), "t", 4, 0, "", ""},
    };
    for (const BoundaryCase& c : cases) check_boundary(c);
}

TEST(DmTimeline, TextsAreEqualOnlyWhenEveryByteIs) {
    // Topics (modes 3 and 4, and the query record's topic at its own
    // identifier) and event identifiers (the duplicate of a query record) are
    // compared as overlapping words: for every length around the word sizes,
    // a text differing from the record's in any one byte is not it, and the
    // same text is.
    for (size_t n = 0; n <= 26; ++n) {
        std::string text;
        for (size_t k = 0; k < n; ++k) text += static_cast<char>('a' + (k * 7) % 26);
        const std::string m = array({msg("e0", "5", "1", "z"), msg(text, "6", "2", text.c_str())});
        const std::string v = array({inv("e0", "i0", "1.0", "1", "z"), inv("e1", "i1", "2.0", "2", text.c_str())});
        for (size_t k = 0; k <= n; ++k) {
            std::string other = text;
            if (k < n) other[k] = other[k] == 'q' ? 'r' : 'q';
            const bool same = k == n;
            for (Guard g : kGuards) {
                EXPECT_EQ(call_boundary(m, other, 3, g).result, same ? 4 : 1) << n << " " << k;
                EXPECT_EQ(call_boundary(v, other, 4, g).result, same ? 4 : 1) << n << " " << k;
                // A query record with the event identifier `other`: slot 0 is
                // 0 only for the record's own. With its identifier and the
                // topic `other`, the topics must agree.
                const Answer dup = call_metadata(m, msg(other, "7", "3", "z"), 0, g);
                ASSERT_EQ(dup.result, 2) << n << " " << k;
                EXPECT_EQ(dup.out[0] == 0, same) << n << " " << k;
                EXPECT_EQ(call_metadata(m, msg("eq", "6", "3", other.c_str()), 0, g).result, same ? 2 : 0)
                    << n << " " << k;
            }
        }
    }
}

TEST(DmBoundary, EmptyTimelineAndRefusals) {
    for (int32_t mode = 0; mode <= 4; ++mode) {
        for (const char* q : {"", "x", "1.5", "12"}) {
            for (Guard g : kGuards) EXPECT_EQ(call_boundary("[]", q, mode, g).result, 1) << mode << q;
        }
        EXPECT_EQ(call_boundary("[ ]", "1", mode, Guard::after).result, 0);
        EXPECT_EQ(call_boundary("[]\n", "1", mode, Guard::after).result, 0);
        EXPECT_EQ(call_boundary("{}", "1", mode, Guard::after).result, 0);
    }
    const std::string data = array({msg("a", "1", "1")});
    for (int32_t mode : {-1, 5, INT_MIN, INT_MAX}) EXPECT_EQ(call_boundary(data, "2", mode, Guard::after).result, 0);
    std::array<uint32_t, 4> out;
    out.fill(kSentinel);
    const uint8_t* d = u8(data);
    EXPECT_EQ(qel_head_dm_boundary_v1(d, static_cast<uint32_t>(data.size()), nullptr, 0, 3, out.data()), 0);
    EXPECT_EQ(qel_head_dm_boundary_v1(nullptr, 0, u8("t"), 1, 3, out.data()), 0);
    EXPECT_EQ(qel_head_dm_boundary_v1(d, static_cast<uint32_t>(data.size()), u8("t"), 1, 3, nullptr), 0);
    EXPECT_EQ(qel_head_dm_boundary_v1(d, 0, u8("t"), 1, 3, out.data()), 0);
    for (uint32_t w : out) EXPECT_EQ(w, kSentinel);
}

// ---------------------------------------------------------------------------
// Metadata

constexpr uint32_t kLastByte = UINT32_MAX;  // slot 0 expected at data_len - 1

struct MetadataCase {
    const char* name;
    std::string data;
    std::string query;
    uint32_t mode;
    int32_t result;
    uint32_t slot0;  // for results 1 and 2; kLastByte for data_len - 1
    std::string message, topic, order;
};

void check_metadata(const MetadataCase& c) {
    for (Guard g : kGuards) {
        const Answer a = call_metadata(c.data, c.query, c.mode, g);
        ASSERT_EQ(a.result, c.result) << c.name;
        if (a.result == 1 || a.result == 2) {
            EXPECT_EQ(a.out[0], c.slot0 == kLastByte ? c.data.size() - 1 : c.slot0) << c.name;
            EXPECT_EQ(span_text(c.data, span_at(a, 5)), c.order) << c.name;
        }
        if (a.result == 2 || a.result == 3) {
            EXPECT_EQ(span_text(c.data, span_at(a, 1)), c.message) << c.name;
            EXPECT_EQ(span_text(c.data, span_at(a, 3)), c.topic) << c.name;
        }
    }
}

TEST(DmMetadata, MessageModes) {
    const std::vector<std::string> r358 = {msg("a", "3", "1", "t3"), msg("b", "5", "2", "t5"), msg("c", "8", "3", "t8")};
    const std::vector<std::string> r385 = {msg("a", "3", "1", "t3"), msg("b", "8", "2", "t8"), msg("c", "5", "3", "t5")};
    const std::vector<std::string> r3668 = {msg("a", "3", "1"), msg("b", "6", "2", "six"), msg("c", "6", "3", "six"),
                                            msg("d", "8", "4", "t8")};
    const std::string sixteen = "1234567890123456";
    const std::vector<MetadataCase> cases = {
        {"insertion before the first greater", array(r358), msg("q", "6", "9", "tq"), 0, 2, record_offset(r358, 2),
         "8", "t8", "<absent>"},
        {"insertion at the closing bracket", array(r358), msg("q", "9", "9"), 0, 2, kLastByte, "8", "t8", "<absent>"},
        {"insertion at the first record", array(r358), msg("q", "1", "9"), 0, 2, record_offset(r358, 0), "8", "t8",
         "<absent>"},
        {"after equal identifiers", array(r3668), msg("q", "6", "9", "six"), 0, 2, record_offset(r3668, 3), "8", "t8",
         "<absent>"},
        {"duplicate event", array(r358), msg("b", "6", "9"), 0, 2, 0, "8", "t8", "<absent>"},
        {"out of order with a query", array(r385), msg("q", "9", "9"), 0, 0, 0, "", "", ""},
        {"out of order without a query: greatest", array(r385), "", 0, 2, kLastByte, "8", "t8", "<absent>"},
        {"topic disagrees", array(r358), msg("q", "5", "9", "other"), 0, 0, 0, "", "", ""},
        {"topic null against present", array(r358), msg("q", "5", "9", nullptr), 0, 0, 0, "", "", ""},
        {"both topics null", array({msg("a", "5", "1", nullptr)}), msg("q", "5", "9", nullptr), 0, 2, kLastByte, "5",
         "<absent>", "<absent>"},
        {"equal after leading zeros", array({msg("a", "05", "1", "x")}), msg("q", "5", "9", "y"), 0, 0, 0, "", "",
         ""},
        {"16-digit receivedAt with a query", array({msg("a", "5", sixteen)}), msg("q", "6", "1"), 0, 0, 0, "", "",
         ""},
        {"16-digit receivedAt without a query", array({msg("a", "5", sixteen)}), "", 0, 2, kLastByte, "5", "t",
         "<absent>"},
        {"15-digit receivedAt with a query", array({msg("a", "5", sixteen.substr(1))}), msg("q", "6", "1"), 0, 2,
         kLastByte, "5", "t", "<absent>"},
        {"query's own receivedAt has no limit", array(r358), msg("q", "6", sixteen + sixteen), 0, 2,
         record_offset(r358, 2), "8", "t8", "<absent>"},
        {"query followed by a line feed", array(r358), msg("q", "6", "1") + "\n", 0, 0, 0, "", "", ""},
        {"query of two records", array(r358), msg("q", "6", "1") + msg("q", "6", "1"), 0, 0, 0, "", "", ""},
        {"query identifier refused", array(r358), msg("q", "6.5", "1"), 0, 0, 0, "", "", ""},
        {"record identifier refused", array({msg("a", "1.5", "1")}), "", 0, 0, 0, "", "", ""},
        {"greatest, later wins a tie", array({msg("a", "7", "1", "x"), msg("b", "007", "2", "y"), msg("c", "2", "1")}),
         "", 0, 2, kLastByte, "007", "y", "<absent>"},
        {"fractional form", array({msg("a", "1.9", "1", "a"), msg("b", "1.10", "2", "b")}), "", 1, 2, kLastByte, "1.9",
         "a", "<absent>"},
        {"fractional with a query", array({msg("a", "1.05", "1"), msg("b", "1.4", "2", "b")}), msg("q", "1.1", "9"), 1,
         2, record_offset({msg("a", "1.05", "1")}, 1), "1.4", "b", "<absent>"},
        {"integer id in fractional mode", array({msg("a", "1", "1")}), "", 1, 0, 0, "", "", ""},
        // The latest record with a query record is the last one, found back
        // from the closing bracket past braces that stand in its values.
        {"latest among braces", array({msg("{", "3", "1", "{eventId:"), msg("e{eventId{", "5", "2", "x{")}),
         msg("q", "4", "9", "{"), 0, 2, record_offset({msg("{", "3", "1", "{eventId:")}, 1), "5", "x{", "<absent>"},
        // The empty timeline: slot 0 = 1, slots 5-6 = (0, 0); the query record is checked first.
        {"empty", "[]", "", 0, 1, 1, "", "", "<absent>"},
        {"empty with a query", "[]", msg("q", "6", "1"), 0, 1, 1, "", "", "<absent>"},
        {"empty with a bad query", "[]", "{\"eventId\":\"q\"}", 0, 0, 0, "", "", ""},
        {"empty with a refused query id", "[]", msg("q", "6", "1"), 1, 0, 0, "", "", ""},
    };
    for (const MetadataCase& c : cases) check_metadata(c);
}

TEST(DmMetadata, InvocationMode) {
    const std::vector<std::string> found = {inv("a", "inv-1", "1.0", "1"), inv("b", "inv-2", "2.0", "2"),
                                            inv("c", "inv-7", "bad", "3", "tc"), inv("d", "inv-8", "also bad", "4")};
    const std::vector<std::string> latest = {inv("a", "i1", "2.0", "4", "first"), inv("b", "i2", "2.0", "7", "second"),
                                             inv("c", "i3", "1.0", "9", "third")};
    std::vector<std::string> exceeds = latest;
    exceeds[2] = inv("c", "i3", "1.0", "5", "third");
    const std::vector<MetadataCase> cases = {
        {"found: only the grammar after it", array(found), "inv-7", 2, 3, 0, "c", "tc", ""},
        {"found, later record malformed", array(found).substr(0, array(found).size() - 1) + ",{}]", "inv-7", 2, 0, 0,
         "", "", ""},
        {"bad anchor before the match", array({inv("a", "i1", "x", "1"), inv("b", "inv-7", "1.0", "2")}), "inv-7", 2, 0,
         0, "", "", ""},
        {"first of equal invocation ids", array({inv("a", "i", "1.0", "1", "x"), inv("b", "i", "1.0", "2", "y")}), "i", 2,
         3, 0, "a", "x", ""},
        {"latest by anchor, then insertion order", array(latest), "absent", 2, 2, kLastByte, "2.0", "second", "9"},
        {"latest above the last insertion order", array(exceeds), "absent", 2, 0, 0, "", "", ""},
        {"no query, no insertion order check", array(exceeds), "", 2, 2, kLastByte, "2.0", "second", "5"},
        {"null anchors are lowest", array({inv("a", "i1", nullptr, "1", "n"), inv("b", "i2", "0.0", "2", "z"),
                                           inv("c", "i3", nullptr, "3", "m")}),
         "", 2, 2, kLastByte, "0.0", "z", "3"},
        {"only null anchors", array({inv("a", "i1", nullptr, "1", "n"), inv("b", "i2", nullptr, "2", nullptr)}), "", 2,
         2, kLastByte, "<absent>", "<absent>", "2"},
        {"insertion order as numbers", array({inv("a", "i1", "1.0", "10", "ten"), inv("b", "i2", "1.0", "9", "nine")}),
         "", 2, 2, kLastByte, "1.0", "ten", "9"},
        {"integer anchor refused", array({inv("a", "i1", "1", "1")}), "", 2, 0, 0, "", "", ""},
        // The latest record, found back from its run past braces in its values.
        {"latest among braces", array({inv("{", "{eventId", "2.0", "9", "x{"), inv("e{eventId{", "i{", "1.0", "4", "{")}),
         "", 2, 2, kLastByte, "2.0", "x{", "4"},
        {"empty", "[]", "inv-1", 2, 1, 1, "", "", "<absent>"},
        {"message records in mode 2", array({msg("a", "1.0", "1")}), "", 2, 0, 0, "", "", ""},
    };
    for (const MetadataCase& c : cases) check_metadata(c);
}

TEST(DmMetadata, Refusals) {
    const std::string data = array({msg("a", "1", "1")});
    for (uint32_t mode : {3u, 4u, 0x80000000u, UINT32_MAX}) {
        EXPECT_EQ(call_metadata(data, "", mode, Guard::after).result, 0);
    }
    std::array<uint32_t, 7> out;
    out.fill(kSentinel);
    const uint8_t* d = u8(data);
    const uint32_t n = static_cast<uint32_t>(data.size());
    EXPECT_EQ(qel_head_dm_metadata_v1(d, n, nullptr, 0, 0, out.data()), 0);
    EXPECT_EQ(qel_head_dm_metadata_v1(nullptr, 0, u8(""), 0, 0, out.data()), 0);
    EXPECT_EQ(qel_head_dm_metadata_v1(d, n, u8(""), 0, 0, nullptr), 0);
    EXPECT_EQ(qel_head_dm_metadata_v1(d, 0, u8(""), 0, 0, out.data()), 0);
    EXPECT_EQ(qel_head_dm_metadata_v1(u8(" []"), 3, u8(""), 0, 0, out.data()), 0);
    // The mode is checked before the pointers.
    EXPECT_EQ(qel_head_dm_metadata_v1(nullptr, 0, nullptr, 0, 3, nullptr), 0);
    for (uint32_t w : out) EXPECT_EQ(w, kSentinel);
}

// ---------------------------------------------------------------------------
// Failures anywhere up to the closing bracket

// Every cut of a valid timeline, given with the rest of the bytes still lying
// in memory after the view, gives 0 with out untouched, in every mode; so
// does every single-byte change that breaks the form.
TEST(DmTimeline, EveryCutFailsWithOutUntouched) {
    const std::vector<std::string> m = {msg("evt-1", "100", "1733904000001", "thread-a"),
                                        msg("evt-2", "200", "1733904000002", nullptr),
                                        msg("evt-3", "300", "1733904000003", "thread-b")};
    const std::vector<std::string> f = {msg("evt-1", "1.5", "1", "thread-a"), msg("evt-2", "2.5", "2", "thread-b")};
    const std::vector<std::string> i = {inv("evt-1", "inv-1", "1.5", "1", "thread-a"),
                                        inv("evt-2", "inv-2", nullptr, "2", nullptr),
                                        inv("evt-3", "inv-3", "2.5", "3", "thread-b")};
    struct Timeline {
        std::string data;
        std::vector<std::pair<int32_t, std::string>> boundary;   // mode, query
        std::vector<std::pair<uint32_t, std::string>> metadata;  // mode, query
    };
    // Long enough for records read with room to spare after them.
    std::vector<std::string> lm, li;
    for (int k = 1; k <= 8; ++k) {
        const std::string n = std::to_string(k);
        lm.push_back(msg("evt-000000000000000000000000" + n, "173390400000" + n, "173390400012" + n,
                         k % 3 ? "thread-with-a-long-name" : nullptr));
        li.push_back(inv("evt-000000000000000000000000" + n, "inv-0000000000000000000000000" + n,
                         k % 4 ? "1733904000.00000" : nullptr, std::to_string(100000000000000 + k),
                         k % 3 ? "thread-with-a-long-name" : nullptr));
    }
    const std::vector<Timeline> timelines = {
        {array(lm), {{0, "1733904000005"}, {3, "thread-with-a-long-name"}}, {{0, msg("q", "1733904000009", "1")}}},
        {array(li), {{2, "1733904000.5"}, {4, "thread-with-a-long-name"}}, {{2, ""}, {2, "inv-00000000000000000000000004"}}},
        {array(m), {{0, "200"}, {0, "250"}, {3, "thread-b"}}, {{0, ""}, {0, msg("q", "250", "1")}}},
        {array(f), {{1, "2.0"}, {3, "thread-a"}}, {{1, ""}, {1, msg("q", "2.0", "1", "x")}}},
        {array(i), {{2, "2.0"}, {4, "thread-a"}}, {{2, ""}, {2, "inv-2"}, {2, "inv-9"}}},
    };
    for (const Timeline& t : timelines) {
        for (const auto& [mode, q] : t.boundary) ASSERT_GE(call_boundary(t.data, q, mode, Guard::after).result, 2);
        for (const auto& [mode, q] : t.metadata) ASSERT_GE(call_metadata(t.data, q, mode, Guard::after).result, 2);
        for (size_t n = 1; n < t.data.size(); ++n) {
            std::array<uint32_t, 7> out;
            out.fill(kSentinel);
            const uint32_t len = static_cast<uint32_t>(n);
            for (const auto& [mode, q] : t.boundary) {
                ASSERT_EQ(qel_head_dm_boundary_v1(u8(t.data), len, u8(q), static_cast<uint32_t>(q.size()), mode,
                                                  out.data()),
                          0)
                    << n;
            }
            for (const auto& [mode, q] : t.metadata) {
                ASSERT_EQ(qel_head_dm_metadata_v1(u8(t.data), len, u8(q), static_cast<uint32_t>(q.size()), mode,
                                                  out.data()),
                          0)
                    << n;
            }
            for (uint32_t w : out) ASSERT_EQ(w, kSentinel);
            // The same cut against a guard page.
            const auto& [mode, q] = t.boundary.front();
            ASSERT_EQ(call_boundary(std::string(t.data, 0, n), q, mode, Guard::after).result, 0);
        }
        // One extra byte after the closing bracket, or a space after each comma.
        for (const char* extra : {"\n", " ", "]", ","}) {
            for (const auto& [mode, q] : t.boundary) EXPECT_EQ(call_boundary(t.data + extra, q, mode, Guard::after).result, 0);
            for (const auto& [mode, q] : t.metadata) EXPECT_EQ(call_metadata(t.data + extra, q, mode, Guard::after).result, 0);
        }
    }
}

TEST(DmTimeline, NoAllocation) {
    const std::string data = array({msg("a", "1", "1"), msg("b", "2", "2")});
    const std::string query = msg("q", "2", "1", "t");
    std::array<uint32_t, 7> out{};
    const uint64_t n = qel::test::for_each_allocation_failure(
        [&] {
            int32_t r = 0;
            for (int32_t mode = 0; mode <= 4; ++mode) {
                r += qel_head_dm_boundary_v1(u8(data), static_cast<uint32_t>(data.size()), u8("2"), 1, mode,
                                             out.data());
            }
            for (uint32_t mode = 0; mode <= 2; ++mode) {
                r += qel_head_dm_metadata_v1(u8(data), static_cast<uint32_t>(data.size()), u8(query),
                                             static_cast<uint32_t>(query.size()), mode, out.data());
            }
            return r;
        },
        [](int32_t, bool) {});
    EXPECT_EQ(n, 0u);
}

}  // namespace

// ---------------------------------------------------------------------------
// The questions' fast forms (record templates, identifiers kept as words)
// against the plain form (word walk, every identifier parsed): timelines long
// enough for templates to take hold, with layouts that hold for a while and
// then change, identifiers of every kind; then every byte position changed,
// and every cut, each cut once against a guard and once with the rest of the
// timeline lying beyond the view.

namespace {

struct Timeline {
    std::string text;
    std::vector<std::string> ids, events, invocations, topics;
};

struct Generator {
    std::mt19937_64 rng;
    explicit Generator(uint64_t seed) : rng(seed) {}
    uint64_t below(uint64_t n) { return rng() % n; }

    std::string digits(size_t n, bool lead) {
        std::string d;
        d += static_cast<char>(lead ? '1' + below(9) : '0' + below(10));
        while (d.size() < n) d += static_cast<char>('0' + below(10));
        return d;
    }
    std::string hex(size_t n, char first) {
        std::string s(1, first);
        for (size_t i = 0; i < n; ++i) s += "0123456789abcdef"[below(16)];
        return s;
    }
    // Mostly growing identifiers of a steady length that share a long
    // prefix (so that the last bytes decide); now and then another length,
    // a leading zero, a fraction of another length or with a trailing zero,
    // or text that is no identifier at all.
    std::string prefix;
    std::string id(bool fractional, uint64_t& value) {
        if (prefix.empty() || below(40) == 0) prefix = digits(1 + below(22), true);
        value += below(3);
        std::string i = prefix;
        const std::string tail = std::to_string(value % 1000);
        i.replace(i.size() > tail.size() ? i.size() - tail.size() : 0, tail.size(), tail);
        const uint64_t r = below(60);
        if (r == 0) i.insert(0, 1, '0');
        if (r == 1) i = "0";
        if (r == 2) return i.insert(0, 1, 'x');
        if (!fractional) return i;
        std::string f = digits(1 + below(4), false);
        if (below(10) == 0) f += "0";
        if (r == 3) return i;  // no dot
        return i + "." + (r == 4 ? f + "." : f);
    }
};

Timeline generated_timeline(Generator& g, RecordShape shape, bool fractional, size_t records) {
    Timeline t;
    std::vector<std::string> recs;
    uint64_t value = g.below(1000);
    size_t event_len = 4 + g.below(20), topic_len = 1 + g.below(12), inv_len = 4 + g.below(16);
    for (size_t k = 0; k < records; ++k) {
        if (g.below(30) == 0) event_len = g.below(40);
        if (g.below(30) == 0) topic_len = g.below(14);
        const std::string event = g.hex(event_len, 'e');
        const std::string topic = g.below(3) == 0 ? std::string(1, "tuv"[g.below(3)]) : g.hex(topic_len, 'q');
        const bool null_topic = g.below(8) == 0;
        const std::string id = g.id(fractional, value);
        t.ids.push_back(id);
        t.events.push_back(event);
        t.topics.push_back(null_topic ? "" : topic);
        if (shape == RecordShape::message) {
            const std::string received = g.below(20) == 0 ? g.digits(16, true) : g.digits(13, true);
            recs.push_back(msg(event, id, received, null_topic ? nullptr : topic.c_str()));
        } else {
            const std::string invocation = g.hex(inv_len, '-');
            t.invocations.push_back(invocation);
            const std::string order = g.below(10) == 0 ? g.digits(1 + g.below(15), true) : std::to_string(k + 1);
            recs.push_back(inv(event, invocation, g.below(10) == 0 ? nullptr : id.c_str(), order,
                               null_topic ? nullptr : topic.c_str()));
        }
    }
    t.text = array(recs);
    return t;
}

using Question = int32_t (*)(ByteView, ByteView, int32_t, uint32_t*);
struct Asked {
    int32_t result;
    std::array<uint32_t, 7> out;
    bool operator==(const Asked&) const = default;
};

Asked ask_boundary(int32_t (*f)(ByteView, ByteView, int32_t, uint32_t*), ByteView data, ByteView query, int32_t mode) {
    Asked a;
    a.out.fill(kSentinel);
    a.result = f(data, query, mode, a.out.data());
    return a;
}
Asked ask_metadata(int32_t (*f)(ByteView, ByteView, uint32_t, uint32_t*), ByteView data, ByteView query, uint32_t mode) {
    Asked a;
    a.out.fill(kSentinel);
    a.result = f(data, query, mode, a.out.data());
    return a;
}

struct Query {
    bool metadata;
    int32_t mode;
    std::string text;
};

// The questions worth asking of a timeline: identifiers it holds and ones
// between them, topics, query records equal to some of its records.
std::vector<Query> queries_for(Generator& g, const Timeline& t, RecordShape shape) {
    std::vector<Query> qs;
    auto pick = [&](const std::vector<std::string>& v) { return v.empty() ? std::string() : v[g.below(v.size())]; };
    if (shape == RecordShape::message) {
        for (int k = 0; k < 2; ++k) {
            qs.push_back({false, 0, pick(t.ids)});
            qs.push_back({false, 1, pick(t.ids)});
            qs.push_back({false, 3, pick(t.topics)});
            const size_t r = g.below(t.ids.size());
            const char* topic = t.topics[r].empty() ? nullptr : t.topics[r].c_str();
            const std::string event = g.below(2) ? t.events[r] : "e-query";
            qs.push_back({true, 0, msg(event, t.ids[r], "1", topic)});
            qs.push_back({true, 1, msg(event, t.ids[r], "12345678901234567890", topic)});
        }
        qs.push_back({false, 0, "1" + pick(t.ids)});
        qs.push_back({true, 0, ""});
        qs.push_back({true, 1, ""});
    } else {
        for (int k = 0; k < 2; ++k) {
            qs.push_back({false, 2, pick(t.ids)});
            qs.push_back({false, 4, pick(t.topics)});
            qs.push_back({true, 2, pick(t.invocations)});
        }
        qs.push_back({true, 2, ""});
        qs.push_back({true, 2, "inv-absent"});
    }
    return qs;
}

void expect_forms_agree(ByteView data, const std::vector<Query>& qs, const char* what) {
    for (const Query& q : qs) {
        const ByteView query(u8(q.text), q.text.size());
        if (q.metadata) {
            const Asked plain = ask_metadata(qel::forms::dm_metadata_plain, data, query, q.mode);
            ASSERT_EQ(ask_metadata(qel::dm_metadata, data, query, q.mode), plain)
                << what << " metadata mode " << q.mode << " query " << q.text << "\n" << text(data);
            ASSERT_EQ(ask_metadata(qel::forms::dm_metadata_words, data, query, q.mode), plain)
                << what << " metadata mode " << q.mode << " query " << q.text;
        } else {
            const Asked plain = ask_boundary(qel::forms::dm_boundary_plain, data, query, q.mode);
            ASSERT_EQ(ask_boundary(qel::dm_boundary, data, query, q.mode), plain)
                << what << " boundary mode " << q.mode << " query " << q.text << "\n" << text(data);
            ASSERT_EQ(ask_boundary(qel::forms::dm_boundary_words, data, query, q.mode), plain)
                << what << " boundary mode " << q.mode << " query " << q.text;
        }
    }
}

}  // namespace

TEST(DmFastForms, MatchThePlainFormOnGeneratedTimelines) {
    Generator g(23);
    int answered = 0;
    for (int round = 0; round < 120; ++round) {
        const RecordShape shape = round % 3 == 2 ? RecordShape::invocation : RecordShape::message;
        const Timeline t =
            generated_timeline(g, shape, shape == RecordShape::invocation || round % 2 == 1, 20 + g.below(120));
        const std::vector<Query> qs = queries_for(g, t, shape);
        GuardedBuffer b(t.text, Guard::after);
        expect_forms_agree(ByteView(b.data(), b.size()), qs, "generated");
        for (const Query& q : qs) {
            const ByteView query(u8(q.text), q.text.size());
            answered += (q.metadata ? ask_metadata(qel::dm_metadata, ByteView(b.data(), b.size()), query, q.mode)
                                    : ask_boundary(qel::dm_boundary, ByteView(b.data(), b.size()), query, q.mode))
                            .result >= 2;
        }
    }
    // The generated timelines are mostly well formed: answers, not only 0.
    EXPECT_GT(answered, 200);
}

TEST(DmFastForms, MatchThePlainFormOnEveryChangedByteAndEveryCut) {
    Generator g(29);
    const char kBytes[] = {'"', '\\', '\x1f', '\x7f', '\x80', ',', '}', ':', 'n', '0', '5', '.', ' ', ']', 'a'};
    for (int round = 0; round < 6; ++round) {
        const RecordShape shape = round % 3 == 2 ? RecordShape::invocation : RecordShape::message;
        // Steady layouts, so that templates carry most records.
        Timeline t;
        for (;;) {
            t = generated_timeline(g, shape, shape == RecordShape::invocation || round % 2 == 1, 24);
            if (qel::forms::dm_metadata_plain(ByteView(u8(t.text), t.text.size()), ByteView(u8(""), 0),
                                              shape == RecordShape::message ? (round % 2) : 2,
                                              std::array<uint32_t, 7>{}.data()) == 2) {
                break;
            }
        }
        const std::vector<Query> qs = queries_for(g, t, shape);
        for (size_t i = 0; i < t.text.size(); ++i) {
            std::string bad = t.text;
            bad[i] = kBytes[g.below(sizeof kBytes)];
            if (bad[i] == t.text[i]) bad[i] = kBytes[(g.below(sizeof kBytes) + 1) % sizeof kBytes];
            GuardedBuffer b(bad, Guard::after);
            expect_forms_agree(ByteView(b.data(), b.size()), qs, "changed");
            if (HasFatalFailure()) return;
        }
        GuardedBuffer whole(t.text, Guard::after);
        for (size_t n = 1; n < t.text.size(); ++n) {
            GuardedBuffer cut(t.text.substr(0, n), Guard::after);
            expect_forms_agree(ByteView(cut.data(), n), qs, "cut at a guard");
            expect_forms_agree(ByteView(whole.data(), n), qs, "cut with the rest beyond");
            if (HasFatalFailure()) return;
        }
    }
}

TEST(DmFastForms, IdentifiersOfOneShapeOrderByTheirFirstDifferingByte) {
    // Two identifiers of the same length and integer length whose first
    // difference, at every position and for every length around the word
    // sizes, says greater while every byte after it says less: the fast
    // order compares them as words, the plain form digit by digit. Both
    // orders of the two records, as the latest record's choice, a query
    // record's place and the boundary of a query.
    for (const bool fractional : {false, true}) {
        for (size_t n = 3; n <= 30; ++n) {
            const size_t dot = fractional ? n / 2 : n;
            std::string low(n, '5');
            low[0] = '1';
            if (fractional) low[dot] = '.';
            for (size_t k = 0; k < n; ++k) {
                if (k == dot) continue;
                std::string high = low;
                high[k] = '7';
                for (size_t j = k + 1; j < n; ++j) high[j] = j == dot ? '.' : '3';
                for (const bool high_first : {false, true}) {
                    const std::string& a = high_first ? high : low;
                    const std::string& b = high_first ? low : high;
                    const std::string data = array({msg("e1", a, "1", "t"), msg("e2", b, "2", "t")});
                    const int32_t mode = fractional ? 1 : 0;
                    const std::vector<Query> qs = {
                        {true, mode, ""},
                        {true, mode, msg("e3", low, "3", "t")},
                        {false, mode, low},
                        {false, mode, high},
                    };
                    GuardedBuffer g(data, Guard::after);
                    expect_forms_agree(ByteView(g.data(), g.size()), qs, "one shape");
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

TEST(DmFastForms, InsertionOrdersBreakTiesOfEqualAnchorsAsNumbers) {
    // Pairs of "insertionOrder" runs under one anchor: lengths around the
    // carry of a digit, 15-digit runs differing only in their first or last
    // byte, equal runs; each pair in both orders, beside a third record of
    // another anchor (greater, lesser or null) so that the tie is met while
    // a choice is held. The fast forms take the runs as keys, the plain form
    // digit by digit.
    const std::pair<const char*, const char*> kRuns[] = {
        {"9", "10"},     {"99", "100"},   {"7", "7"},   {"123456789012345", "123456789012346"},
        {"923456789012345", "123456789012345"}, {"12345678", "123456789"}, {"1", "999999999999999"},
    };
    const char* const kOther[] = {"1.0", "2.5", "9.75", nullptr};
    for (const auto& [x, y] : kRuns) {
        for (const bool swap : {false, true}) {
            for (const char* other : kOther) {
                for (const char* anchor : {"2.50", "2.5", "02.5"}) {
                    const std::string& a = swap ? y : x;
                    const std::string& b = swap ? x : y;
                    const std::string data = array({inv("e1", "i1", anchor, a, "t1"), inv("e2", "i2", other, "5", nullptr),
                                                    inv("e3", "i3", "2.5", b, "t3")});
                    const std::vector<Query> qs = {
                        {true, 2, ""}, {true, 2, "i-absent"}, {false, 2, "3"}, {false, 2, "3.0"}, {false, 2, "2.6"},
                    };
                    GuardedBuffer g(data, Guard::after);
                    expect_forms_agree(ByteView(g.data(), g.size()), qs, "ties");
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

TEST(DmFastForms, KeptIdentifiersOrderAgainstOtherShapes) {
    // The fast forms keep the query's and the best or latest record's
    // identifier as the words of its key; against an identifier of another
    // shape (another length, another integer length, a leading zero, a
    // trailing zero in the fraction) they order by the text those words
    // give back. Identifiers of 8 to 24 bytes, where keys are kept, beside
    // ones just around them, each pair in both orders and as query.
    const char* const kIntegers[] = {"12345678", "123456789", "0123456789", "1234567812345678",
                                     "12345678123456789", "999999999999999999999999", "1000000000000000000000000"};
    const char* const kFractions[] = {"1234567.5", "1234567.50", "1234567.49", "01234567.5", "12345678.5",
                                      "1234567812345.678", "1234567812345.6781", "1234567812345.67800000",
                                      "123456781234567.123456789"};
    for (const bool fractional : {false, true}) {
        const std::vector<std::string> ids = fractional ? std::vector<std::string>(std::begin(kFractions), std::end(kFractions))
                                                        : std::vector<std::string>(std::begin(kIntegers), std::end(kIntegers));
        const int32_t mode = fractional ? 1 : 0;
        for (const std::string& a : ids) {
            for (const std::string& b : ids) {
                const std::string data = array({msg("e1", a, "1", "t"), msg("e2", b, "2", "t"), msg("e3", a, "3", "t")});
                std::vector<Query> qs = {{true, mode, ""}};
                for (const std::string& q : ids) {
                    qs.push_back({false, mode, q});
                    qs.push_back({true, mode, msg("e4", q, "4", "t")});
                }
                GuardedBuffer g(data, Guard::after);
                expect_forms_agree(ByteView(g.data(), g.size()), qs, "kept keys");
                if (!fractional) continue;
                const std::string invs = array({inv("e1", "i1", a.c_str(), "7", "t"), inv("e2", "i2", b.c_str(), "3", nullptr),
                                                inv("e3", "i3", a.c_str(), "5", "t")});
                std::vector<Query> iq = {{true, 2, ""}, {true, 2, "i-absent"}};
                for (const std::string& q : ids) iq.push_back({false, 2, q});
                GuardedBuffer gi(invs, Guard::after);
                expect_forms_agree(ByteView(gi.data(), gi.size()), iq, "kept keys");
                if (HasFatalFailure()) return;
            }
        }
    }
}

namespace {

// Message timelines in identifier order, as a host keeps them: long stretches
// of one or two layouts (a topic that is null or not), so that the fast
// forms take most records by their layout alone, with equal identifiers in
// runs, and now and then an identifier of another length or form, an
// "eventId" of another length, a "receivedAt" of 16 digits, or (when asked)
// an identifier below the one before.
struct OrderedTimeline {
    std::string text;
    std::vector<std::string> ids, events, topics;  // topics: "" for null
};

OrderedTimeline ordered_timeline(Generator& g, bool fractional, size_t records, bool disorder) {
    OrderedTimeline t;
    std::vector<std::string> recs;
    // The identifier as an integer part of int_len digits and a fraction of
    // frac_len (fractional form): keys of 8 to 24 bytes, and some shorter.
    size_t int_len = fractional ? 4 + g.below(14) : 6 + g.below(19);
    size_t frac_len = 1 + g.below(6);
    std::string int_part = g.digits(int_len, true);
    uint64_t frac = g.below(100);
    size_t event_len = 4 + g.below(20);
    for (size_t k = 0; k < records; ++k) {
        const uint64_t r = g.below(100);
        if (r < 3) {
            int_len += 1 + g.below(3);  // longer: still in order
            int_part = g.digits(int_len, true);
        } else if (r < 5) {
            frac_len = 1 + g.below(8);
        } else if (r < 8) {
            event_len = 4 + g.below(20);
        }
        // Mostly the next identifier, often the same one.
        if (g.below(3) != 0) {
            const uint64_t last = int_part.back() - '0';
            if (last < 9) {
                int_part.back() = static_cast<char>('1' + last);
            } else {
                int_part = g.digits(++int_len, true);
            }
        }
        frac = (frac + g.below(2)) % 100;
        std::string fraction = std::to_string(frac);
        fraction.resize(frac_len, '0');
        std::string id = fractional ? int_part + "." + fraction : int_part;
        if (disorder && g.below(80) == 0) id = std::string(1, '1') + id.substr(std::min<size_t>(2, id.size() - 1));
        if (g.below(150) == 0) id.insert(0, 1, '0');  // the same number, not keyed
        const std::string event = g.hex(event_len, 'e');
        const bool null_topic = g.below(6) == 0;
        const std::string topic = "thread-" + std::to_string(1000 + g.below(9));
        const std::string received = g.below(200) == 0 ? g.digits(16, true) : g.digits(13, true);
        t.ids.push_back(id);
        t.events.push_back(event);
        t.topics.push_back(null_topic ? "" : topic);
        recs.push_back(msg(event, id, received, null_topic ? nullptr : topic.c_str()));
    }
    t.text = array(recs);
    return t;
}

// Query records at the timeline's own identifiers (the record's topic,
// another topic, null), between them and beyond both ends, with an "eventId"
// of the timeline (of its own length) or not; the empty query; boundaries at
// the identifiers.
std::vector<Query> ordered_queries(Generator& g, const OrderedTimeline& t, int32_t mode) {
    std::vector<Query> qs = {{true, mode, ""}};
    for (int k = 0; k < 6; ++k) {
        const size_t r = g.below(t.ids.size());
        const std::string& id = t.ids[r];
        const char* topic = t.topics[r].empty() ? nullptr : t.topics[r].c_str();
        const std::string& event = t.events[g.below(t.ids.size())];
        qs.push_back({true, mode, msg(event, id, "1", topic)});
        qs.push_back({true, mode, msg("e-query", id, "2", topic)});
        qs.push_back({true, mode, msg(event, id, "3", k % 2 ? "thread-other" : nullptr)});
        std::string between = id;
        between.back() = between.back() == '9' ? '9' : static_cast<char>(between.back() + 1);
        qs.push_back({true, mode, msg(event, between + (mode == 1 ? "5" : ""), "4", topic)});
        qs.push_back({false, mode, id});
        qs.push_back({false, mode, between});
    }
    qs.push_back({true, mode, msg(t.events[0], "1" + std::string(30, '0') + (mode == 1 ? ".5" : ""), "5", "t")});
    qs.push_back({true, mode, msg(t.events.back(), mode == 1 ? "0.5" : "1", "6", "t")});
    return qs;
}

}  // namespace

TEST(DmFastForms, MatchThePlainFormOnOrderedTimelines) {
    // The metadata of ordered timelines, where the fast forms take most
    // records by their layout: every query kind, at every place, with and
    // without disorder; then, for a few, every byte at a 32-byte block edge
    // and every byte of the first and last records changed, and every cut.
    Generator g(31);
    int answered = 0;
    for (int round = 0; round < 80; ++round) {
        const bool fractional = round % 2 == 1;
        const int32_t mode = fractional ? 1 : 0;
        const OrderedTimeline t = ordered_timeline(g, fractional, 40 + g.below(200), round % 4 >= 2);
        const std::vector<Query> qs = ordered_queries(g, t, mode);
        GuardedBuffer b(t.text, Guard::after);
        expect_forms_agree(ByteView(b.data(), b.size()), qs, "ordered");
        if (HasFatalFailure()) return;
        for (const Query& q : qs) {
            const ByteView query(u8(q.text), q.text.size());
            if (q.metadata) answered += ask_metadata(qel::dm_metadata, ByteView(b.data(), b.size()), query, q.mode).result == 2;
        }
    }
    // Mostly answers with a query record too, not only refusals.
    EXPECT_GT(answered, 250);

    const char kBytes[] = {'"', '\\', '0', '9', '5', ',', '.', ' ', '}', 'a', '\x7f'};
    for (int round = 0; round < 4; ++round) {
        const bool fractional = round % 2 == 1;
        const int32_t mode = fractional ? 1 : 0;
        const OrderedTimeline t = ordered_timeline(g, fractional, 30, false);
        const std::vector<Query> qs = ordered_queries(g, t, mode);
        const size_t n = t.text.size();
        for (size_t i = 0; i < n; ++i) {
            if (i % 32 > 1 && i % 32 < 31 && i > 160 && i + 160 < n) continue;
            std::string bad = t.text;
            bad[i] = kBytes[g.below(sizeof kBytes)];
            if (bad[i] == t.text[i]) continue;
            GuardedBuffer b(bad, Guard::after);
            expect_forms_agree(ByteView(b.data(), b.size()), qs, "changed");
            if (HasFatalFailure()) return;
        }
        GuardedBuffer whole(t.text, Guard::after);
        for (size_t cut = 1; cut < n; ++cut) {
            GuardedBuffer part(t.text.substr(0, cut), Guard::after);
            expect_forms_agree(ByteView(part.data(), cut), qs, "cut at a guard");
            expect_forms_agree(ByteView(whole.data(), cut), qs, "cut with the rest beyond");
            if (HasFatalFailure()) return;
        }
    }
}

TEST(DmFastForms, BestOfAnotherShapeAmongLongRunsOfOneLayout) {
    // Long runs of one layout whose identifiers have the query's shape, so
    // that the fast forms take them by their layout alone, broken by one
    // record whose identifier has another shape (shorter, a leading zero,
    // a trailing zero, too long to be keyed) and becomes the best candidate
    // below the query: the records of the run after it are below it and
    // must leave it the best.
    const std::string query = "1700000000.600";
    for (const std::string other : {"1700000000.5", "01700000000.500", "1700000000.50", "1700000000.5000000000000"}) {
        std::vector<std::string> recs;
        auto run = [&recs](const std::string& from) {
            for (int k = 10; k < 40; ++k) recs.push_back(msg(std::to_string(k), from + std::to_string(k), "1"));
        };
        run("1700000000.1");
        recs.push_back(msg("e-other", other, "1", "best"));
        run("1700000000.4");
        const std::string data = array(recs);
        for (const Guard g : kGuards) {
            const Answer a = call_boundary(data, query, 1, g);
            ASSERT_EQ(a.result, 2) << other;
            EXPECT_EQ(span_text(data, span_at(a, 0)), "best") << other;
            EXPECT_EQ(span_text(data, span_at(a, 2)), other) << other;
        }
        GuardedBuffer b(data, Guard::after);
        expect_forms_agree(ByteView(b.data(), b.size()),
                           {{false, 1, query}, {false, 1, "1700000000.45"}, {true, 1, ""}, {true, 1, msg("q", query, "1")}},
                           other.c_str());
        if (HasFatalFailure()) return;
    }
}

namespace {

// An identifier of a fixed shape: int_len digits (the first a 1) holding v,
// and in fractional form a dot and frac_len digits holding f.
std::string shaped_id(uint64_t v, size_t int_len, size_t frac_len, uint64_t f) {
    // Digits of x, the last n of them, with leading zeros, appended to s.
    auto append_padded = [](std::string& s, uint64_t x, size_t n) {
        const std::string d = std::to_string(x);
        if (d.size() < n) s.append(n - d.size(), '0');
        s.append(d, d.size() > n ? d.size() - n : 0, std::string::npos);
    };
    std::string id = "1";
    append_padded(id, v, int_len - 1);
    if (frac_len != 0) {
        id += '.';
        append_padded(id, f, frac_len);
    }
    return id;
}

}  // namespace

TEST(DmFastForms, QuickLayoutsKeepEveryTestOfTheMessageQuestions) {
    // Long runs of one identifier shape in one or two layouts (a topic or
    // null), which the fast forms take by their layout alone, with a query
    // record's tests in two stages: below the query, then from the first
    // record above it on only the order. Keys of two and three words, whose
    // first eight bytes are those of every record and the query's (a long
    // common prefix) or differ between neighbours; identifiers in pairs of
    // equal ones; then one record out of order just after the record that
    // sets the insertion offset, a few after it, and later; the query at a
    // record's identifier, between two, before the first and after the
    // last, and with a leading zero; the query's "eventId" of another
    // length than the timeline's (6 or 10 bytes) or of its length, found on
    // either side of the insertion offset or not found, with the first
    // eight bytes of the records' or not; its topic the record's or not.
    struct Shape {
        int32_t mode;
        size_t int_len, frac_len;
    };
    const Shape kShapes[] = {{0, 13, 0}, {0, 16, 0}, {0, 17, 0}, {0, 24, 0}, {0, 9, 0},
                             {1, 10, 6}, {1, 4, 3},  {1, 12, 3}, {1, 16, 7}, {1, 8, 8}};
    constexpr size_t kRecords = 64;
    for (const Shape& sh : kShapes) {
        const bool short_events = sh.int_len % 2 == 1;
        const std::string absent_event = short_events ? "e100zz" : "e1000000zz";
        // Neighbours that differ in their last bytes, or in their first eight.
        uint64_t far = 1;
        for (size_t k = 8; k < sh.int_len; ++k) far *= 10;
        for (const uint64_t spread : {uint64_t{1}, far}) {
            for (const int nulls : {0, 5}) {
                // Record i holds value(i): equal in pairs, odd multiples of
                // spread between them.
                auto value = [&](size_t i) { return 100 + (i / 2) * 2 * spread; };
                auto id = [&](uint64_t v) { return shaped_id(v, sh.int_len, sh.frac_len, v % 7 + 1); };
                std::vector<std::string> ids, events, topics;
                for (size_t i = 0; i < kRecords; ++i) {
                    ids.push_back(id(value(i)));
                    events.push_back(std::to_string((short_events ? 10000 : 100000000) + i).insert(0, 1, 'e'));
                    topics.push_back(nulls != 0 && i % nulls == 3 ? "" : "thread-7");
                }
                auto timeline = [&](const std::vector<std::string>& record_ids) {
                    std::vector<std::string> recs;
                    for (size_t i = 0; i < kRecords; ++i) {
                        recs.push_back(msg(events[i], record_ids[i], "1733904000123",
                                           topics[i].empty() ? nullptr : topics[i].c_str()));
                    }
                    return array(recs);
                };
                for (const size_t at : {size_t{0}, size_t{21}, size_t{40}, kRecords - 1}) {
                    const char* topic = topics[at].empty() ? nullptr : topics[at].c_str();
                    const std::string between = id(value(at) + spread);
                    std::vector<Query> qs = {
                        {true, sh.mode, ""},
                        {false, sh.mode, ids[at]},
                        {false, sh.mode, between},
                        {true, sh.mode, msg("e-query", ids[at], "1", topic)},
                        {true, sh.mode, msg("e-query", between, "2", topic)},
                        {true, sh.mode, msg("e-query", ids[at], "3", topic ? nullptr : "thread-7")},
                        {true, sh.mode, msg(events[at / 2], ids[at], "4", topic)},
                        {true, sh.mode, msg(events[(at + kRecords) / 2], between, "5", topic)},
                        {true, sh.mode, msg(absent_event, ids[at], "8", topic)},
                        {true, sh.mode, msg(absent_event, between, "9", topic)},
                        {true, sh.mode, msg("e-query", "0" + ids[at], "6", topic)},
                        {true, sh.mode, msg("e-query", id(99), "7", topic)},
                    };
                    const std::string data = timeline(ids);
                    GuardedBuffer b(data, Guard::after);
                    expect_forms_agree(ByteView(b.data(), b.size()), qs, "in order");
                    if (HasFatalFailure()) return;
                    for (const size_t k : {at + 1, at + 2, at + 3, at + 4, size_t{50}}) {
                        if (k >= kRecords) continue;
                        std::vector<std::string> disordered = ids;
                        disordered[k] = id(value(k - 1) - 1);  // the same shape, below record k - 1
                        const std::string bad = timeline(disordered);
                        GuardedBuffer bb(bad, Guard::after);
                        expect_forms_agree(ByteView(bb.data(), bb.size()), qs, "one record out of order");
                        if (HasFatalFailure()) return;
                    }
                }
            }
        }
    }
}

// Steady layouts of every size a template covers, strict and spaced, with a
// second layout (a null topic) mixed in: the fast walk must read nearly every
// record by a template (its facts name a layout), the usual one in its tight
// loop and the other against the second template, and give the word walk's
// records. A check that never fits would change no record, only leave every
// one to the careful reader, or the tight loop's to a template learnt
// again.
TEST(TimelineWalk, TemplatesTakeSteadyLayoutsOfEverySize) {
#ifdef QEL_X86_AVX2
    if (!qel::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    for (const char* topic_text : {"thread-1234", "thread 1234"})
    for (RecordShape shape : {RecordShape::message, RecordShape::invocation}) {
        for (size_t event_len = 1; event_len <= 120; event_len += 7) {
            std::vector<std::string> recs;
            size_t longest = 0;
            for (size_t k = 0; k < 120; ++k) {
                const std::string n = std::to_string(100000 + k);
                std::string event(event_len, 'x');
                event[0] = 'e';
                const char* topic = k % 5 == 3 ? nullptr : topic_text;
                recs.push_back(shape == RecordShape::message ? msg(event, "1733" + n, "1733" + n + "7", topic)
                                                             : inv(event, "inv-" + n, ("1733." + n).c_str(), n, topic));
                longest = std::max(longest, recs.back().size());
            }
            const std::string t = array(recs);
            const std::string what = std::string(topic_text) + ", records up to " + std::to_string(longest) + " bytes";
            expect_same_walks_of(shape, t, what.c_str());
            if (longest + 1 > qel::dm_read::kTemplateBytes) continue;  // no template for such records
            size_t careful = 0;
            uint32_t layouts = 0;  // the greatest layout number met: each layout learnt once
            auto visit = [&](const TimelineRecord&, uint64_t, uint64_t, qel::dm_read::IdFacts facts) {
                careful += facts.layout == 0;
                layouts = std::max(layouts, facts.layout);
                return true;
            };
            const ByteView view(u8(t), t.size());
            const WalkResult w =
                shape == RecordShape::message
                    ? qel::dm_read::walk_templates<RecordShape::message, qel::dm_read::IdKind::any>(view, visit)
                    : qel::dm_read::walk_templates<RecordShape::invocation, qel::dm_read::IdKind::any>(view, visit);
            ASSERT_EQ(w, WalkResult::complete) << what;
            // The first record of each layout, and the last ones, whose
            // template bytes would reach past the timeline.
            EXPECT_LE(careful, 5u) << what;
            EXPECT_EQ(layouts, 2u) << what;
        }
    }
#else
    GTEST_SKIP() << "built without vector code";
#endif
}

// DM timelines of 4 MiB (about 40,000 records): the record walk, every mode of
// the boundary and metadata functions, and memchr over the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_data.h"
#include "dm_timeline.h"
#include "qel.h"

namespace {

using qel::bench::Rng;
using qel::bench::set_bytes;

// Generates JSON arrays of timeline records and times the record walk, identifier parsing, and the
// boundary and metadata calls over them. Two generators make message and invocation timelines and
// note values from a record near the middle, which later serve as queries that do match. The
// timelines live in function-local statics shared by the benchmarks. Each boundary or metadata
// benchmark names a mode and the result code it expects, and a different code marks the run as
// failed, so a timing stands for the intended path.
constexpr uint64_t kTimelineBytes = 4u << 20;

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string hex_id(Rng& rng, const char* prefix, int digits) {
    static const char kHex[] = "0123456789abcdef";
    std::string s = prefix;
    for (int i = 0; i < digits; ++i) s += kHex[rng.below(16)];
    return s;
}

std::string topic_of(Rng& rng) {
    // Zero gives an unquoted JSON null; 1 to 23 give quoted names from thread-1037 to thread-1851
    // in steps of 37. The queries further down rely on this range to name topics that do not
    // occur.
    const uint64_t t = rng.below(24);
    if (t == 0) return "null";
    return "\"thread-" + std::to_string(1000 + t * 37) + "\"";
}

// A conversation whose message identifiers grow (integer or "seconds.micros"
// form), received a little after they were sent.
struct MessageTimeline {
    std::string text;
    std::string middle_id;     // the identifier of a record halfway through
    std::string query_record;  // a message record that belongs halfway through
};

MessageTimeline message_timeline(bool fractional, uint64_t seed) {
    Rng rng(seed);
    MessageTimeline t;
    t.text = "[";
    uint64_t ms = 1733904000000;
    uint64_t n = 0;
    // A record with its comma stays well below 200 bytes, so the last one and the closing bracket
    // still fit under 4 MiB.
    while (t.text.size() < kTimelineBytes - 200) {
        // The step is at least 1, so identifiers rise strictly and none repeats.
        ms += 1 + rng.below(4000);
        // Adding 1000000 and dropping the first character pads the fraction to six digits. With ms
        // = 1733904000007 and a draw of 42, the sum is 1007042, the fraction 007042 and the
        // identifier 1733904000.007042. The largest sum, 1999999, still has seven digits.
        const std::string id = fractional ? std::to_string(ms / 1000) + "." + std::to_string(1000000 + (ms % 1000) * 1000 + rng.below(1000)).substr(1)
                                          : std::to_string(ms);
        const std::string topic = topic_of(rng);
        std::string rec = "{\"eventId\":\"" + hex_id(rng, "evt-", 12) + "\",\"messageId\":\"" + id +
                          "\",\"receivedAt\":" + std::to_string(ms + rng.below(900)) + ",\"topicId\":" + topic + "}";
        if (n++ != 0) t.text += ",";
        t.text += rec;
        // The empty test makes this happen once, for the first record that takes the text past 2
        // MiB.
        if (t.middle_id.empty() && t.text.size() > kTimelineBytes / 2) {
            t.middle_id = id;
            // A second message of the middle record's identifier, on its topic.
            t.query_record = "{\"eventId\":\"evt-query\",\"messageId\":\"" + id +
                             "\",\"receivedAt\":1733990000000,\"topicId\":" + topic + "}";
        }
    }
    t.text += "]";
    return t;
}

// An invocation timeline together with the anchor and invocation identifiers of one record near
// its middle. The anchor is kept without its JSON quotes, ready to pass as a raw query.
struct InvocationTimeline {
    std::string text;
    std::string middle_anchor;
    std::string middle_invocation;
};

InvocationTimeline invocation_timeline(uint64_t seed) {
    Rng rng(seed);
    InvocationTimeline t;
    t.text = "[";
    uint64_t ms = 1733904000000;
    uint64_t order = 0;
    uint64_t n = 0;
    while (t.text.size() < kTimelineBytes - 200) {
        // Time moves on for only about one record in three, so neighbouring records often share an
        // anchor. The insertion order, which rises by one per record, still tells them apart.
        if (rng.below(3) == 0) ms += 1 + rng.below(4000);
        // One anchor in forty is null. The others use the "seconds.micros" form with the last
        // three digits zero, as ms = 1733904000007 gives 1733904000.007000.
        const std::string anchor = rng.below(40) == 0 ? "null"
                                   : "\"" + std::to_string(ms / 1000) + "." +
                                         std::to_string(1000000 + (ms % 1000) * 1000).substr(1) + "\"";
        const std::string inv = hex_id(rng, "inv-", 10);
        std::string rec = "{\"eventId\":\"" + hex_id(rng, "e-", 8) + "\",\"invocationId\":\"" + inv +
                          "\",\"anchorMessageId\":" + anchor + ",\"insertionOrder\":" + std::to_string(++order) +
                          ",\"topicId\":" + topic_of(rng) + "}";
        if (n++ != 0) t.text += ",";
        t.text += rec;
        // A record with a null anchor cannot supply the query, so the choice passes to the next
        // one that has an anchor. Both values are taken from the same record.
        if (t.middle_anchor.empty() && t.text.size() > kTimelineBytes / 2 && anchor != "null") {
            // Cuts off the first and last characters, the quotes added when the anchor was built.
            t.middle_anchor = anchor.substr(1, anchor.size() - 2);
            t.middle_invocation = inv;
        }
    }
    t.text += "]";
    return t;
}

const MessageTimeline& integer_messages() {
    static const MessageTimeline t = message_timeline(false, 11);
    return t;
}
const MessageTimeline& fractional_messages() {
    static const MessageTimeline t = message_timeline(true, 12);
    return t;
}
const InvocationTimeline& invocations() {
    static const InvocationTimeline t = invocation_timeline(13);
    return t;
}

void run_boundary(benchmark::State& state, const std::string& data, const std::string& query, int32_t mode,
                  int32_t want) {
    uint32_t out[4] = {};
    for (auto _ : state) {
        const int32_t r = qel_head_dm_boundary_v1(bytes(data), static_cast<uint32_t>(data.size()), bytes(query),
                                                  static_cast<uint32_t>(query.size()), mode, out);
        // The code is checked on each iteration, so a run that returned early with another result
        // is reported as an error and not as a fast time.
        if (r != want) state.SkipWithError("unexpected result");
        benchmark::DoNotOptimize(out);
    }
    set_bytes(state, data.size());
}

void run_metadata(benchmark::State& state, const std::string& data, const std::string& query, uint32_t mode,
                  int32_t want) {
    uint32_t out[7] = {};
    for (auto _ : state) {
        const int32_t r = qel_head_dm_metadata_v1(bytes(data), static_cast<uint32_t>(data.size()), bytes(query),
                                                  static_cast<uint32_t>(query.size()), mode, out);
        if (r != want) state.SkipWithError("unexpected result");
        benchmark::DoNotOptimize(out);
    }
    set_bytes(state, data.size());
}

// The record shape is a template argument, so each instantiation walks one kind of record with the
// choice made at compile time.
template <qel::RecordShape Shape>
void run_walk(benchmark::State& state, const std::string& data) {
    for (auto _ : state) {
        uint64_t records = 0;
        const qel::WalkResult w = qel::for_each_timeline_record<Shape>(
            qel::ByteView(bytes(data), data.size()), [&](const qel::TimelineRecord& r, uint64_t, uint64_t) {
                // Adds up topic lengths, not records, so that the callback reads a parsed field.
                // The number of records comes from the separate pass below.
                records += r.topic_id.size;
                return true;
            });
        if (w != qel::WalkResult::complete) state.SkipWithError("walk failed");
        benchmark::DoNotOptimize(records);
    }
    // Counted outside the timed loop so that the counter adds nothing to the measurement. The
    // expression ++count != 0 both counts the record and yields the true that the timed callback
    // also returns.
    uint64_t count = 0;
    qel::for_each_timeline_record<Shape>(qel::ByteView(bytes(data), data.size()),
                                         [&](const qel::TimelineRecord&, uint64_t, uint64_t) { return ++count != 0; });
    state.counters["records"] = static_cast<double>(count);
    set_bytes(state, data.size());
}

void run_parse_ids(benchmark::State& state, const std::string& data, qel::IdForm form) {
    // Every "messageId" of the timeline parsed and compared with its neighbour.
    std::vector<qel::ByteView> ids;
    // Throughput is based on the identifiers alone, not the whole timeline, so it cannot be set
    // directly beside the walk's figure.
    uint64_t id_bytes = 0;
    qel::for_each_timeline_record<qel::RecordShape::message>(
        qel::ByteView(bytes(data), data.size()), [&](const qel::TimelineRecord& r, uint64_t, uint64_t) {
            // The views are collected before timing and used after the walk has ended, so the
            // timeline's text must stay in place; the callers pass strings held in statics.
            ids.push_back(r.message_id);
            id_bytes += r.message_id.size;
            return true;
        });
    for (auto _ : state) {
        uint64_t greater = 0;
        // Starts again from a zeroed identifier on each pass, so the first comparison has a
        // defined operand.
        qel::DecimalId prev = {};
        for (const qel::ByteView& text : ids) {
            const auto id = qel::parse_decimal_id(text, form);
            if (!id) state.SkipWithError("refused");
            // Adds 0 or 1. Generated identifiers rise along the timeline, so the comparison goes
            // the same way from record to record.
            greater += qel::compare_decimal_ids(*id, prev) > 0;
            prev = *id;
        }
        benchmark::DoNotOptimize(greater);
    }
    set_bytes(state, id_bytes);
}

// Records in the names: 4MiB, each name once.
void BM_dm_walk_messages(benchmark::State& s) { run_walk<qel::RecordShape::message>(s, integer_messages().text); }
void BM_dm_walk_invocations(benchmark::State& s) { run_walk<qel::RecordShape::invocation>(s, invocations().text); }
void BM_dm_parse_ids_integer(benchmark::State& s) { run_parse_ids(s, integer_messages().text, qel::IdForm::integer); }
void BM_dm_parse_ids_fractional(benchmark::State& s) {
    run_parse_ids(s, fractional_messages().text, qel::IdForm::fractional);
}

// The last two arguments are the mode and the expected result code. The queries in modes 0 to 2
// come from the middle of the timeline, while modes 3 and 4 ask for topics it does not contain.
void BM_dm_boundary_mode0(benchmark::State& s) {
    run_boundary(s, integer_messages().text, integer_messages().middle_id, 0, 3);
}
void BM_dm_boundary_mode1(benchmark::State& s) {
    run_boundary(s, fractional_messages().text, fractional_messages().middle_id, 1, 2);
}
void BM_dm_boundary_mode2(benchmark::State& s) {
    run_boundary(s, invocations().text, invocations().middle_anchor, 2, 2);
}
void BM_dm_boundary_mode3(benchmark::State& s) { run_boundary(s, integer_messages().text, "thread-query", 3, 1); }
// No record has this topic, as the generated names end at thread-1851. It has the same length as
// they do, so length alone does not rule it out.
void BM_dm_boundary_mode4(benchmark::State& s) { run_boundary(s, invocations().text, "thread-1999", 4, 1); }

void BM_dm_metadata_mode0_query(benchmark::State& s) {
    run_metadata(s, integer_messages().text, integer_messages().query_record, 0, 2);
}
void BM_dm_metadata_mode0_empty(benchmark::State& s) { run_metadata(s, integer_messages().text, "", 0, 2); }
void BM_dm_metadata_mode1_query(benchmark::State& s) {
    run_metadata(s, fractional_messages().text, fractional_messages().query_record, 1, 2);
}
void BM_dm_metadata_mode1_empty(benchmark::State& s) { run_metadata(s, fractional_messages().text, "", 1, 2); }
// Ten characters against the fourteen of a generated identifier, so the lengths already differ.
void BM_dm_metadata_mode2_absent(benchmark::State& s) { run_metadata(s, invocations().text, "inv-absent", 2, 2); }
// An absent invocation identifier of the timeline's own length, so that
// every record's is compared byte by byte.
void BM_dm_metadata_mode2_absent_like(benchmark::State& s) {
    // The letter z is not a hex digit, so this can match no generated identifier although prefix
    // and length agree.
    run_metadata(s, invocations().text, "inv-zzzzzzzzzz", 2, 2);
}
void BM_dm_metadata_mode2_found(benchmark::State& s) {
    // The identifier does occur here, hence the expected code 3 where the other mode 2 runs expect
    // 2.
    run_metadata(s, invocations().text, invocations().middle_invocation, 2, 3);
}
void BM_dm_metadata_mode2_empty(benchmark::State& s) { run_metadata(s, invocations().text, "", 2, 2); }

void BM_dm_memchr_messages(benchmark::State& s) { qel::bench::baseline_memchr(s, integer_messages().text); }
void BM_dm_memchr_invocations(benchmark::State& s) { qel::bench::baseline_memchr(s, invocations().text); }

}  // namespace

// Benchmarks run in the order they are registered: the message timelines come first, headed by
// their memchr baseline, then the invocation timelines under a baseline of their own.
BENCHMARK(BM_dm_memchr_messages)->Name("BM_dm_memchr_messages/4MiB");
BENCHMARK(BM_dm_walk_messages)->Name("BM_dm_walk_messages/4MiB");
BENCHMARK(BM_dm_parse_ids_integer)->Name("BM_dm_parse_ids_integer/4MiB");
BENCHMARK(BM_dm_parse_ids_fractional)->Name("BM_dm_parse_ids_fractional/4MiB");
BENCHMARK(BM_dm_boundary_mode0)->Name("BM_dm_boundary_mode0/4MiB");
BENCHMARK(BM_dm_boundary_mode1)->Name("BM_dm_boundary_mode1/4MiB");
BENCHMARK(BM_dm_boundary_mode3)->Name("BM_dm_boundary_mode3/4MiB");
BENCHMARK(BM_dm_metadata_mode0_query)->Name("BM_dm_metadata_mode0_query/4MiB");
BENCHMARK(BM_dm_metadata_mode0_empty)->Name("BM_dm_metadata_mode0_empty/4MiB");
BENCHMARK(BM_dm_metadata_mode1_query)->Name("BM_dm_metadata_mode1_query/4MiB");
BENCHMARK(BM_dm_metadata_mode1_empty)->Name("BM_dm_metadata_mode1_empty/4MiB");
BENCHMARK(BM_dm_memchr_invocations)->Name("BM_dm_memchr_invocations/4MiB");
BENCHMARK(BM_dm_walk_invocations)->Name("BM_dm_walk_invocations/4MiB");
BENCHMARK(BM_dm_boundary_mode2)->Name("BM_dm_boundary_mode2/4MiB");
BENCHMARK(BM_dm_boundary_mode4)->Name("BM_dm_boundary_mode4/4MiB");
BENCHMARK(BM_dm_metadata_mode2_absent)->Name("BM_dm_metadata_mode2_absent/4MiB");
BENCHMARK(BM_dm_metadata_mode2_absent_like)->Name("BM_dm_metadata_mode2_absent_like/4MiB");
BENCHMARK(BM_dm_metadata_mode2_found)->Name("BM_dm_metadata_mode2_found/4MiB");
BENCHMARK(BM_dm_metadata_mode2_empty)->Name("BM_dm_metadata_mode2_empty/4MiB");

// Completion index over a realistic 16 MiB session log, beside memchr over
// the same bytes and, where simdjson is installed, its DOM parser run over
// every line.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_data.h"
#include "json_reader.h"
#include "qel.h"
#include "text_scan.h"

#ifdef QEL_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace qel::bench {
namespace {

// Times the completion index over generated session logs and sets the figure beside cheaper or
// rival passes over the same bytes. A seeded generator builds JSON lines, one entry per line, by
// joining random ids, timestamps and escaped text; the result sits in function-local statics, so
// it is built on first use and reused by later benchmarks. The index runs over a large and a small
// log, while the line benchmarks rerun its parts (splitting, skipping a value, checking UTF-8) on
// the large one alone. Throughput is reported against the log's size in bytes.
constexpr uint64_t kLogBytes = 16u << 20;

std::string hex_id(Rng& rng) {
    static const char kHex[] = "0123456789abcdef";
    std::string s(8, '0');
    for (char& c : s) c = kHex[rng.below(16)];
    return s;
}

std::string timestamp(Rng& rng) {
    // The offsets fix the width of each field without zero padding: 10 + below(50) gives 10 to 59,
    // and 100 + below(900) gives 100 to 999. The hour is 10 to 19, from the literal 1 and one
    // drawn digit.
    return "2026-12-22T1" + std::to_string(rng.below(10)) + ":" + std::to_string(10 + rng.below(50)) + ":" +
           std::to_string(10 + rng.below(50)) + "." + std::to_string(100 + rng.below(900)) + "Z";
}

// Prose with the escapes a log really holds: line breaks, quotes, tabs.
std::string payload(Rng& rng, uint64_t n) {
    // One payload in four holds multi-byte text, so the UTF-8 check cannot stay on ASCII input
    // throughout.
    std::string text = rng.below(4) == 0 ? mixed_utf8_text(n, rng.next()) : ascii_text(n, rng.next());
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    uint64_t spaces = 0;
    for (char c : text) {
        out += c;
        if (c != ' ') continue;  // escapes go between words, never inside a sequence
        ++spaces;
        // These append a backslash and a letter, not a raw line break, which would cut the JSON
        // line in two. The three tests are independent: space 915 is a multiple of both 15 and 61,
        // so it gets the line break and then the quoted word.
        if (spaces % 15 == 0) out.append("\\n");
        if (spaces % 61 == 0) out.append("\\\"quoted\\\" ");
        if (spaces % 233 == 0) out.append("\\t\\u00e9 ");
    }
    return out;
}

std::string daemon_entry(Rng& rng) {
    // About one list element in twenty is a bare null instead of an object.
    if (rng.below(20) == 0) return "null";
    // "exited" stands twice, so it is drawn half of the time and the other two a quarter each.
    static const char* const kStates[] = {"exited", "failed", "running", "exited"};
    std::string d = "{\"state\":\"" + std::string(kStates[rng.below(4)]) + "\",\"owner\":\"worker-" +
                    std::to_string(rng.below(8)) + "\",\"id\":\"daemon-" + hex_id(rng) + "\"";
    // A third of the entries lack the "generation" member altogether.
    if (rng.below(3) != 0) d += ",\"generation\":\"g" + std::to_string(rng.below(5)) + "\"";
    // The ranges do not overlap: the latest start is 1766400999999 and the earliest exit
    // 1766401000000, so an exit always follows its start. Exit time and code are written for
    // running daemons too.
    d += ",\"startedAt\":" + std::to_string(1766400000000 + rng.below(1000000)) +
         ",\"restartCount\":" + std::to_string(rng.below(4)) +
         ",\"exitedAt\":" + std::to_string(1766401000000 + rng.below(1000000)) +
         ",\"command\":\"npm run build -- --watch\",\"exitCode\":" + std::to_string(rng.below(3)) + "}";
    return d;
}

// Ordinary entries with large text payloads, and about 1.5 % of lines
// launch-completion entries with daemon lists.
std::string session_log(uint64_t bytes) {
    Rng rng(2026);
    std::string log;
    // The loop below stops only after a whole line has passed the target, so the log ends somewhat
    // above it. The extra 64 KiB leaves room for that last line without a reallocation.
    log.reserve(bytes + 65536);
    uint64_t lines = 0;
    while (log.size() < bytes) {
        ++lines;
        const uint64_t kind = rng.below(1000);
        // The draw of 0 to 999 is split at 15, 600 and 950: 1.5 % launch completions, 58.5 %
        // assistant messages, 35 % tool results and 5 % notes. These are shares of lines;
        // assistant messages have the longest payloads and so weigh more in bytes.
        if (kind < 15) {
            std::string daemons;
            const uint64_t n = 1 + rng.below(6);
            for (uint64_t k = 0; k < n; ++k) {
                if (k) daemons += ',';
                daemons += daemon_entry(rng);
            }
            log += "{\"type\":\"custom_message\",\"customType\":\"launch-completion\",\"content\":\"" +
                   payload(rng, 200) + "\",\"display\":false,\"details\":{\"daemons\":[" + daemons +
                   "]},\"id\":\"" + hex_id(rng) + "\",\"parentId\":\"" + hex_id(rng) + "\",\"timestamp\":\"" +
                   timestamp(rng) + "\"}\n";
        } else if (kind < 600) {
            log += "{\"type\":\"message\",\"id\":\"" + hex_id(rng) + "\",\"parentId\":\"" + hex_id(rng) +
                   "\",\"timestamp\":\"" + timestamp(rng) +
                   "\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"" +
                   payload(rng, 2000 + rng.below(14000)) +
                   "\"}],\"usage\":{\"input\":" + std::to_string(rng.below(100000)) +
                   ",\"output\":" + std::to_string(rng.below(8000)) + ",\"cacheRead\":0,\"cost\":0.0123}," +
                   "\"stopReason\":\"stop\"}}\n";
        } else if (kind < 950) {
            log += "{\"type\":\"message\",\"id\":\"" + hex_id(rng) + "\",\"parentId\":\"" + hex_id(rng) +
                   "\",\"timestamp\":\"" + timestamp(rng) +
                   "\",\"message\":{\"role\":\"toolResult\",\"toolCallId\":\"call_" + hex_id(rng) +
                   "\",\"toolName\":\"bash\",\"content\":[{\"type\":\"text\",\"text\":\"" +
                   payload(rng, 500 + rng.below(6000)) + "\"}],\"isError\":false}}\n";
        } else {
            log += "{\"type\":\"custom_message\",\"customType\":\"note\",\"content\":\"" + payload(rng, 300) +
                   "\",\"display\":true,\"id\":\"" + hex_id(rng) + "\",\"timestamp\":\"" + timestamp(rng) + "\"}\n";
        }
    }
    return log;
}

const std::string& log_16mib() {
    static const std::string log = session_log(kLogBytes);
    return log;
}

void run_index(benchmark::State& state, const std::string& log) {
    const auto* p = reinterpret_cast<const uint8_t*>(log.data());
    // Called with no buffer and zero capacity, the function reports the size it needs. The buffer
    // below is allocated once at that size, which keeps allocation out of the timed loop.
    const int64_t need = qel_head_completion_index_v1(p, static_cast<uint32_t>(log.size()), nullptr, 0);
    if (need <= 0) {
        state.SkipWithError("the generated log was refused");
        return;
    }
    std::vector<uint8_t> out(static_cast<size_t>(need));
    for (auto _ : state) {
        const int64_t n = qel_head_completion_index_v1(p, static_cast<uint32_t>(log.size()), out.data(),
                                                       static_cast<uint32_t>(out.size()));
        benchmark::DoNotOptimize(n);
    }
    state.counters["index_bytes"] = static_cast<double>(need);
    set_bytes(state, log.size());
}

void BM_completion_index(benchmark::State& state) { run_index(state, log_16mib()); }
BENCHMARK(BM_completion_index)->Name("BM_completion_index/16MiB")->Unit(benchmark::kMillisecond);

// The same kind of log small enough to stay in the second level of cache:
// the index's own cost, apart from the memory traffic of the large one.
const std::string& log_1mib() {
    static const std::string log = session_log(1u << 20);
    return log;
}
void BM_completion_index_small(benchmark::State& state) { run_index(state, log_1mib()); }
BENCHMARK(BM_completion_index_small)->Name("BM_completion_index/1MiB")->Unit(benchmark::kMicrosecond);
void BM_completion_index_small_memchr(benchmark::State& state) { baseline_memchr(state, log_1mib()); }
BENCHMARK(BM_completion_index_small_memchr)->Name("BM_completion_index_memchr/1MiB")->Unit(benchmark::kMicrosecond);

void BM_completion_index_memchr(benchmark::State& state) { baseline_memchr(state, log_16mib()); }
BENCHMARK(BM_completion_index_memchr)->Name("BM_completion_index_memchr/16MiB")->Unit(benchmark::kMillisecond);

// The parts of the index's time over the same log: the reader's skipper over
// every line (nearly all of it string bodies), and the UTF-8 check of every line.
template <class PerLine>
void each_line(benchmark::State& state, PerLine&& per_line) {
    const std::string& log = log_16mib();
    const ByteView all(reinterpret_cast<const uint8_t*>(log.data()), log.size());
    for (auto _ : state) {
        // Counting the accepted lines gives the results a use, so the calls cannot be optimised
        // away.
        uint64_t good = 0;
        Lines lines = split_lines(all);
        Line line;
        while (lines.next(line)) good += per_line(line.text) ? 1 : 0;
        benchmark::DoNotOptimize(good);
    }
    set_bytes(state, log.size());
}

void BM_completion_index_skip_lines(benchmark::State& state) {
    // An empty line holds no value to skip, so it counts as accepted without a reader being made.
    each_line(state, [](ByteView line) { return line.size == 0 || json::Reader(line).skip_value(); });
}
BENCHMARK(BM_completion_index_skip_lines)->Name("BM_completion_index_skip_lines/16MiB")->Unit(benchmark::kMillisecond);

void BM_completion_index_utf8_lines(benchmark::State& state) {
    each_line(state, [](ByteView line) { return validate_utf8(line); });
}
BENCHMARK(BM_completion_index_utf8_lines)->Name("BM_completion_index_utf8_lines/16MiB")->Unit(benchmark::kMillisecond);

#ifdef QEL_HAVE_SIMDJSON
// simdjson's DOM parser over every line, given the padding it needs so that it
// reads lines in place without copying them.
void BM_completion_index_simdjson_dom(benchmark::State& state) {
    const std::string& log = log_16mib();
    // The copy into padded storage happens once, before timing starts.
    const simdjson::padded_string padded(log);
    // One parser serves all lines, so its internal buffers are reused instead of being allocated
    // per line.
    simdjson::dom::parser parser;
    for (auto _ : state) {
        uint64_t elements = 0;
        const char* p = padded.data();
        const char* end = p + padded.size();
        while (p < end) {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* line_end = lf ? lf : end;
            if (line_end > p) {
                simdjson::dom::element doc;
                // The false argument tells simdjson not to copy the input for padding. That holds
                // for each line here because later lines, or the padding after the last one,
                // follow it in the same buffer.
                if (parser.parse(p, static_cast<size_t>(line_end - p), false).get(doc) == simdjson::SUCCESS) {
                    ++elements;
                }
            }
            // Steps over the line feed. After a last line without one, p lands one past end, still
            // within the padding, and the loop stops.
            p = line_end + 1;
        }
        benchmark::DoNotOptimize(elements);
    }
    set_bytes(state, log.size());
}
BENCHMARK(BM_completion_index_simdjson_dom)
    ->Name("BM_completion_index_simdjson_dom/16MiB")
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace qel::bench

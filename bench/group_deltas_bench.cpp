// Compaction of 8 MiB agent event streams, beside memmove of the same bytes.
// Each iteration compacts a fresh copy of the input; the copy is made with
// the timer paused.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench_data.h"
#include "qel.h"

namespace qel::bench {
namespace {

// Measures in-place compaction of agent event streams against a plain memmove of equal size. Line
// generators produce deltas, other events and long agent_end records, and the stream builder mixes
// them into two inputs of fixed size, one rich in deltas and one dominated by agent_end text.
// Compaction overwrites its buffer, so the input is restored before each timed call.
constexpr uint64_t kSize = 8u << 20;

std::string delta_line(Rng& rng) {
    // Each fragment continues a string already opened by the caller: it closes the type's quote
    // and stops after the colon, where the content index goes.
    static const char* const kKinds[] = {"text_delta\",\"contentIndex\":", "thinking_delta\",\"contentIndex\":",
                                         "toolcall_delta\",\"contentIndex\":"};
    std::string s = "{\"type\":\"message_update\",\"assistantMessageEvent\":{\"type\":\"";
    s += kKinds[rng.below(3)];
    s += std::to_string(rng.below(4));
    s += ",\"delta\":\"";
    s += ascii_text(4 + rng.below(60), rng.next());
    if (rng.below(8) == 0) s += "\\n";
    s += "\"}}\n";
    return s;
}

std::string other_line(Rng& rng) {
    switch (rng.below(4)) {
        case 0:
            return "{\"type\":\"message_start\",\"message\":{\"role\":\"assistant\",\"content\":[]}}\n";
        case 1:
            return "{\"type\":\"tool_execution_end\",\"toolCallId\":\"call_" + std::to_string(rng.next() % 100000) +
                   "\",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"" + ascii_text(100 + rng.below(400), rng.next()) +
                   "\"}]}}\n";
        case 2:
            return "{\"type\":\"message_end\",\"message\":{\"role\":\"assistant\",\"stopReason\":\"stop\",\"text\":\"" +
                   ascii_text(50 + rng.below(200), rng.next()) + "\"}}\n";
        default:
            return "{\"type\":\"turn_start\",\"turn\":" + std::to_string(rng.below(50)) + "}\n";
    }
}

std::string agent_end_line(Rng& rng) {
    std::string s = "{\"type\":\"agent_end\",\"messages\":[";
    // Four to fifteen messages, alternating from user to assistant. Three in four carry 2,000 to
    // 21,999 bytes of text, the rest 100.
    for (uint64_t k = 0, n = 4 + rng.below(12); k < n; ++k) {
        if (k) s += ',';
        s += "{\"role\":\"" + std::string(k % 2 ? "assistant" : "user") +
             "\",\"content\":[{\"type\":\"text\",\"text\":\"" + ascii_text(rng.below(4) ? 2000 + rng.below(20000) : 100, rng.next()) +
             "\"}],\"timestamp\":" + std::to_string(1760000000000 + rng.below(1000000)) + "}";
    }
    return s + "]}\n";
}

// Streams of exactly kSize bytes: about 70 % of the bytes in delta lines, or
// mostly long agent_end lines.
std::string stream(bool agent_ends) {
    Rng rng(agent_ends ? 11 : 7);
    std::string s;
    uint64_t delta_bytes = 0;
    while (s.size() < kSize) {
        std::string line;
        if (agent_ends) {
            // A quarter of the lines are deltas; a third of the remainder, another quarter, are
            // other events; half are agent_end lines.
            line = rng.below(4) == 0 ? delta_line(rng) : rng.below(3) == 0 ? other_line(rng) : agent_end_line(rng);
        } else if (delta_bytes * 10 < (s.size() + 1) * 7) {
            // Chosen while deltas hold less than 70 % of the bytes so far. The +1 lets an empty
            // stream pass (0 < 7), so it opens with a delta line.
            line = delta_line(rng);
            delta_bytes += line.size();
        } else {
            line = other_line(rng);
        }
        // A line that would cross the limit is dropped whole, which avoids a truncated record.
        if (s.size() + line.size() > kSize) break;
        s += line;
    }
    // Fills the gap with a line of blanks: a stream 100 bytes short gets 99 spaces and a line
    // feed.
    s += std::string(kSize - s.size() - 1, ' ') + "\n";
    return s;
}

// The first call builds both streams, whichever is asked for.
const std::string& input(int which) {
    static const std::string deltas = stream(false);
    static const std::string ends = stream(true);
    return which == 0 ? deltas : ends;
}

void BM_compact_deltas(benchmark::State& state, int which) {
    const std::string& in = input(which);
    std::string work = in;
    uint32_t r = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Without this the second iteration would be given data that is already compacted.
        std::memcpy(work.data(), in.data(), in.size());
        state.ResumeTiming();
        r = qel_group_compact_deltas_v1(reinterpret_cast<uint8_t*>(work.data()), static_cast<uint32_t>(work.size()));
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    // The share of the input that remains, from the last iteration's returned length.
    state.counters["kept"] = static_cast<double>(r) / static_cast<double>(in.size());
    set_bytes(state, in.size());
}

void BM_compact_memmove(benchmark::State& state, int which) {
    const std::string& in = input(which);
    std::string work = in;
    for (auto _ : state) {
        std::memmove(work.data(), in.data(), in.size());
        // Makes the compiler treat the written bytes as observed, so the copy is not removed as
        // dead.
        benchmark::ClobberMemory();
    }
    set_bytes(state, in.size());
}

// The last argument selects the stream, 0 for deltas and 1 for agent_end, and each compaction is
// paired with a memmove of the same input.
BENCHMARK_CAPTURE(BM_compact_deltas, 8MiB_deltas70, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_compact_memmove, 8MiB_deltas70, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_compact_deltas, 8MiB_agent_end, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_compact_memmove, 8MiB_agent_end, 1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qel::bench

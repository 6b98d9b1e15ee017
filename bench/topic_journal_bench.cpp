// Journal spans over a 16 MiB topic journal whose bulk is long string values
// and "content" arrays of text items, beside memchr over the same bytes.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "bench_data.h"
#include "qel.h"
#include "string_blocks.h"
#include "string_blocks_avx2.h"
#include "text_scan.h"

namespace qel::bench {
namespace {

// Prose with the escapes and non-ASCII letters that real payloads carry.
std::string payload(uint64_t n, Rng& rng) {
    const std::string text = rng.below(4) == 0 ? mixed_utf8_text(n, rng.next()) : ascii_text(n, rng.next());
    // Escapes go in front of ASCII bytes of the text, which holds no backslash.
    std::string s;
    s.reserve(text.size() + 16);
    uint64_t from = 0;
    for (uint64_t k = rng.below(8); k > 0; --k) {
        const uint64_t at = from + rng.below((text.size() - from) / k + 1);
        if (at >= text.size()) break;
        if (static_cast<uint8_t>(text[at]) >= 0x80) continue;
        s.append(text, from, at - from);
        s += rng.below(2) ? "\\n" : "\\\"";
        from = at;
    }
    s.append(text, from, std::string::npos);
    return s;
}

// The lines of the journal: long string values (40 %), text arrays (40 %)
// and small events; `only` 1 keeps the string lines alone, 2 the arrays.
std::string journal(uint64_t size, int only = 0) {
    Rng rng(2026);
    std::string j = "{\"topic\":\"release-notes\",\"created\":\"2026-12-01T09:00:00Z\",\"owner\":\"ops\"}\n"
                    "{\"seq\":0,\"event\":\"opened\",\"by\":\"agent\"}\n";
    uint64_t seq = 1;
    while (j.size() < size) {
        uint64_t kind = rng.below(10);
        if (only == 1) kind = kind % 4;
        if (only == 2) kind = 4 + kind % 4;
        std::string line = "{\"seq\":" + std::to_string(seq++);
        if (kind < 4) {
            line += ",\"role\":\"assistant\",\"text\":\"" + payload(2000 + rng.below(30000), rng) +
                    "\",\"meta\":{\"model\":\"m-large\",\"tokens\":" + std::to_string(rng.below(9000)) + "}}\n";
        } else if (kind < 8) {
            line += ",\"role\":\"user\",\"content\":[";
            for (uint64_t k = 0, items = 4 + rng.below(40); k < items; ++k) {
                if (k) line += ',';
                line += "{\"type\":\"text\",\"text\":\"" + payload(100 + rng.below(900), rng) + "\"}";
            }
            line += "]}\n";
        } else {
            line += ",\"event\":\"tick\",\"state\":{\"open\":true,\"tags\":[\"a\",\"b\"]}}\n";
        }
        if (j.size() + line.size() > size) break;
        j += line;
    }
    // Fill to the exact size with one last small line.
    const uint64_t rest = size - j.size();
    if (rest >= 9) j += "{\"p\":1" + std::string(rest - 8, ' ') + "}\n";
    return j;
}

const std::string& journal_16mib() {
    static const std::string j = journal(16u << 20);
    return j;
}

// Times the span table of `j`; returns the table's word count.
uint32_t time_spans(benchmark::State& state, const std::string& j) {
    std::vector<uint32_t> out(1 + 5 * (j.size() / 1024 + 1));
    uint32_t words = 0;
    for (auto _ : state) {
        words = qel_head_topic_journal_spans_v1(reinterpret_cast<const uint8_t*>(j.data()),
                                                static_cast<uint32_t>(j.size()), out.data(),
                                                static_cast<uint32_t>(out.size()));
        benchmark::DoNotOptimize(words);
        benchmark::ClobberMemory();
    }
    if (words == 0) state.SkipWithError("the journal gave no span table");
    set_bytes(state, j.size());
    return words;
}

void BM_journal_spans(benchmark::State& state) {
    const uint32_t words = time_spans(state, journal_16mib());
    if (words != 0) state.counters["spans"] = (words - 1) / 5;
}

void BM_journal_memchr(benchmark::State& state) { baseline_memchr(state, journal_16mib()); }

// 4 MiB journals of one kind of payload line: the string scan and the text
// array walk apart, each beside memchr.
const std::string& journal_of(int only) {
    static const std::array<std::string, 2> j = {journal(4u << 20, 1), journal(4u << 20, 2)};
    return j[only - 1];
}

void BM_journal_spans_of(benchmark::State& state) { time_spans(state, journal_of(static_cast<int>(state.range(0)))); }
void BM_journal_memchr_of(benchmark::State& state) { baseline_memchr(state, journal_of(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_journal_spans_of)->Name("BM_journal_spans_lines_of/4MiB")->Arg(1)->Arg(2);
BENCHMARK(BM_journal_memchr_of)->Name("BM_journal_memchr_lines_of/4MiB")->Arg(1)->Arg(2);

// Lower-bound probe: the least work that any correct span pass must do over
// the journal, with no structure at all. Every byte is checked for UTF-8
// (a block without a byte of 0x80 or more by one test), and the bytes a
// string scan must stop at (quotes, backslashes, bytes below 0x20, the line
// feeds among them) are found as bit masks, 128 bytes a step, folded into a
// sum so that none of it is left out. The masks are made for every block,
// without a branch: testing first for blocks without a stop byte measured
// slower here, since the text arrays put a quote in most blocks. A real
// pass does all of this and also tracks braces, keys, item heads and spans.
#ifdef QEL_X86_AVX2
QEL_TARGET_AVX2 __attribute__((noinline)) uint64_t floor_pass(const uint8_t* t, uint64_t n) {
    using namespace blocks_avx2;
    const Utf8Tables k{table16(kFirstHigh), table16(kFirstLow), table16(kSecondHigh)};
    __m256i prev = _mm256_setzero_si256(), error = _mm256_setzero_si256();
    uint64_t fold = 0;
    uint64_t i = 0;
    for (; i + 128 <= n; i += 128) {
        const __m256i v[4] = {load32(t + i), load32(t + i + 32), load32(t + i + 64), load32(t + i + 96)};
        const __m256i stops[4] = {string_specials(v[0]), string_specials(v[1]), string_specials(v[2]),
                                  string_specials(v[3])};
        fold += movemask64(stops[0], stops[1]) ^ (movemask64(stops[2], stops[3]) << 1);
        check_block(k, v, prev, error);
    }
    // The tail (under 128 bytes) in the plain way; it does not weigh.
    fold += validate_utf8(ByteView(t + i, n - i)) ? 1 : 0;
    return _mm256_testz_si256(error, error) ? fold : ~fold;
}

void BM_journal_floor(benchmark::State& state) {
    if (!cpu_has_avx2()) {
        state.SkipWithError("no AVX2");
        return;
    }
    const std::string& j = journal_16mib();
    for (auto _ : state) benchmark::DoNotOptimize(floor_pass(reinterpret_cast<const uint8_t*>(j.data()), j.size()));
    set_bytes(state, j.size());
}
BENCHMARK(BM_journal_floor)->Name("BM_journal_floor_utf8_stops/16MiB")->Unit(benchmark::kMicrosecond);
#endif

// validate_utf8 of the whole journal alone: the check the pass makes last.
void BM_journal_floor_validate(benchmark::State& state) {
    const std::string& j = journal_16mib();
    const ByteView v(reinterpret_cast<const uint8_t*>(j.data()), j.size());
    for (auto _ : state) benchmark::DoNotOptimize(validate_utf8(v));
    set_bytes(state, j.size());
}
BENCHMARK(BM_journal_floor_validate)->Name("BM_journal_floor_validate/16MiB")->Unit(benchmark::kMicrosecond);

// One 1 MiB string body, ASCII (0) or mixed-script (1), with a few escapes:
// the journal's string scan with its UTF-8 check, beside memchr.
const std::string& long_body(int mixed) {
    static const std::array<std::string, 2> bodies = [] {
        Rng rng(11);
        std::string a, m;
        while (a.size() < (1u << 20)) a += ascii_text(30000, rng.next()) + "\\n";
        while (m.size() < (1u << 20)) m += mixed_utf8_text(30000, rng.next()) + "\\n";
        return std::array<std::string, 2>{a + "\"", m + "\""};
    }();
    return bodies[mixed];
}

void BM_journal_body_checked(benchmark::State& state) {
    const std::string& s = long_body(static_cast<int>(state.range(0)));
    const ByteView v(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    for (auto _ : state) benchmark::DoNotOptimize(scan_string_checked(v, v.size, 0));
    set_bytes(state, s.size());
}
void BM_journal_body_memchr(benchmark::State& state) { baseline_memchr(state, long_body(static_cast<int>(state.range(0)))); }

BENCHMARK(BM_journal_body_checked)->Arg(0)->Arg(1);
BENCHMARK(BM_journal_body_memchr)->Arg(0)->Arg(1);
BENCHMARK(BM_journal_spans)->Name("BM_journal_spans/16MiB")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_journal_memchr)->Name("BM_journal_memchr/16MiB")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qel::bench

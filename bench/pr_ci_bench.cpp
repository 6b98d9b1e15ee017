// The CI summary of a check-run listing of 10 pages of 100 runs in the
// service's full record shape (about 3 MiB), beside memchr over the same
// bytes and, where installed, simdjson's DOM parse of the same document.
// Status listings get a benchmark of their own.
#include <cstring>
#include <string>
#include <vector>

#include "../tests/pr_ci_docs.h"
#include "bench_data.h"
#include "json_skip.h"
#include "qel.h"

#ifdef QEL_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace qel::bench {
namespace {

using test::check_run_json;
using test::check_run_page;
using test::quoted;

const std::string kSha = "9fceb02d0ae598e95dc970b74767f19372d61af8";

std::string check_run_listing(int pages, int per_page) {
    static const char* const kConclusions[] = {"success", "success", "success", "failure", "skipped",
                                               "neutral", "cancelled", "timed_out"};
    static const char* const kJobs[] = {"build (ubuntu-latest)", "build (macos-14)", "test (3.12)", "lint",
                                        "docs", "package / wheel", "integration \\u2014 postgres"};
    Rng rng(7);
    std::vector<std::string> page_texts;
    const int total = pages * per_page;
    // Unique ids in no particular order.
    std::vector<uint64_t> ids;
    for (int k = 0; k < total; ++k) ids.push_back(22201000000ull + 1000ull * k + rng.below(1000));
    for (size_t k = ids.size(); k > 1; --k) std::swap(ids[k - 1], ids[rng.below(k)]);
    for (int p = 0; p < pages; ++p) {
        std::vector<std::string> runs;
        for (int k = 0; k < per_page; ++k) {
            test::RunFields f;
            f.id = std::to_string(ids[p * per_page + k]);
            if (rng.below(10) == 0) {
                f.status = quoted("in_progress");
                f.conclusion = f.completed_at = "null";
            } else {
                f.conclusion = quoted(kConclusions[rng.below(8)]);
            }
            f.name = quoted(kJobs[rng.below(7)]);
            runs.push_back(check_run_json(f));
        }
        page_texts.push_back(check_run_page(std::to_string(total), runs));
    }
    // Pages as the host keeps them: one per line.
    return test::json_array(page_texts, ",\n");
}

std::string status_listing(int pages, int per_page) {
    static const char* const kStates[] = {"success", "success", "pending", "failure", "error"};
    Rng rng(9);
    std::vector<std::string> page_texts;
    uint64_t id = 30000000000ull;
    for (int p = 0; p < pages; ++p) {
        std::vector<std::string> statuses;
        for (int k = 0; k < per_page; ++k) {
            test::StatusFields f;
            f.id = std::to_string(id += 1 + rng.below(50));
            f.context = quoted("ci/job-" + std::to_string(rng.below(40)));
            f.state = quoted(kStates[rng.below(5)]);
            statuses.push_back(test::status_json(f));
        }
        page_texts.push_back(test::json_array(statuses));
    }
    return test::json_array(page_texts, ",\n");
}

const std::string& runs_doc() {
    static const std::string doc = check_run_listing(10, 100);
    return doc;
}

// The same listing with the members that real runs do not share made
// distinct: each run's own node id, external id, details link and
// annotations link (same lengths, so the same size). Only "app",
// "check_suite" and "pull_requests" repeat from run to run, as they do for
// the runs of one app on one pull request.
const std::string& distinct_runs_doc() {
    static const std::string doc = [] {
        std::string d = runs_doc();
        unsigned n = 0;
        for (const char* fixed : {"CR_kwDOAbCdEf8AAAAB", "\"5264e576-3c6f-51f6-f055-fab4", "runs/8123/job/2", "check-runs/2"}) {
            const size_t len = std::strlen(fixed);
            for (size_t at = d.find(fixed); at != std::string::npos; at = d.find(fixed, at + len)) {
                const std::string digits = std::to_string(10000 + n++ % 10000).substr(1);
                d.replace(at + len, 4, digits);
            }
        }
        return d;
    }();
    return doc;
}

void summarize_check_runs(benchmark::State& state, const std::string& doc) {
    std::string buf = doc;
    for (auto _ : state) {
        // The call rewrites its buffer: a fresh copy each time, outside the timing.
        state.PauseTiming();
        std::memcpy(buf.data(), doc.data(), doc.size());
        state.ResumeTiming();
        const int64_t n = qel_head_pr_ci_inplace_v1(reinterpret_cast<uint8_t*>(buf.data()),
                                                    static_cast<uint32_t>(buf.size()),
                                                    reinterpret_cast<const uint8_t*>(kSha.data()),
                                                    static_cast<uint32_t>(kSha.size()));
        if (n == 0) state.SkipWithError("the listing was refused");
        benchmark::DoNotOptimize(n);
    }
    set_bytes(state, doc.size());
}

void BM_ci_summary_check_runs(benchmark::State& state) { summarize_check_runs(state, runs_doc()); }
void BM_ci_summary_check_runs_distinct(benchmark::State& state) { summarize_check_runs(state, distinct_runs_doc()); }

void BM_ci_summary_memchr(benchmark::State& state) { baseline_memchr(state, runs_doc()); }
void BM_ci_summary_memchr_distinct(benchmark::State& state) { baseline_memchr(state, distinct_runs_doc()); }

#ifdef QEL_HAVE_SIMDJSON
void parse_with_simdjson(benchmark::State& state, const std::string& text) {
    const simdjson::padded_string doc(text);
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(doc).get(root) != simdjson::SUCCESS) state.SkipWithError("simdjson refused the listing");
        benchmark::DoNotOptimize(root);
    }
    set_bytes(state, doc.size());
}
void BM_ci_summary_simdjson_dom(benchmark::State& state) { parse_with_simdjson(state, runs_doc()); }
void BM_ci_summary_simdjson_dom_distinct(benchmark::State& state) { parse_with_simdjson(state, distinct_runs_doc()); }
#endif

void BM_ci_summary_statuses(benchmark::State& state) {
    static const std::string doc = status_listing(10, 100);
    std::string buf = doc;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(buf.data(), doc.data(), doc.size());
        state.ResumeTiming();
        const int64_t n = qel_head_pr_ci_inplace_v1(reinterpret_cast<uint8_t*>(buf.data()),
                                                    static_cast<uint32_t>(buf.size()), nullptr, 0);
        if (n == 0) state.SkipWithError("the listing was refused");
        benchmark::DoNotOptimize(n);
    }
    set_bytes(state, doc.size());
}

// The reader's skipper over the same document as one value: the syntax
// check behind every skipped member, in its plain and its block form.
void BM_ci_skip_plain(benchmark::State& state) {
    const std::string& doc = runs_doc();
    const ByteView text(reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
    for (auto _ : state) {
        uint64_t end = 0;
        if (!json::forms::skip_value_plain(text, 0, json::Spaces::json, end)) state.SkipWithError("refused");
        benchmark::DoNotOptimize(end);
    }
    set_bytes(state, doc.size());
}

#ifdef QEL_X86_AVX2
void BM_ci_skip_blocks(benchmark::State& state) {
    if (!json::forms::skip_blocks_supported()) {
        state.SkipWithError("no AVX2 and carry-less multiplication here");
        return;
    }
    const std::string& doc = runs_doc();
    const ByteView text(reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
    for (auto _ : state) {
        uint64_t end = 0;
        if (!json::forms::skip_container_blocks(text, 0, json::Spaces::json, end)) state.SkipWithError("refused");
        benchmark::DoNotOptimize(end);
    }
    set_bytes(state, doc.size());
}
#endif

BENCHMARK(BM_ci_summary_check_runs)->Name("BM_ci_summary_check_runs/10x100");
BENCHMARK(BM_ci_summary_check_runs_distinct)->Name("BM_ci_summary_check_runs_distinct/10x100");
BENCHMARK(BM_ci_summary_memchr)->Name("BM_ci_summary_memchr/10x100");
BENCHMARK(BM_ci_summary_memchr_distinct)->Name("BM_ci_summary_memchr_distinct/10x100");
#ifdef QEL_HAVE_SIMDJSON
BENCHMARK(BM_ci_summary_simdjson_dom)->Name("BM_ci_summary_simdjson_dom/10x100");
BENCHMARK(BM_ci_summary_simdjson_dom_distinct)->Name("BM_ci_summary_simdjson_dom_distinct/10x100");
#endif
BENCHMARK(BM_ci_summary_statuses)->Name("BM_ci_summary_statuses/10x100");
BENCHMARK(BM_ci_skip_plain)->Name("BM_ci_skip_plain/10x100");
#ifdef QEL_X86_AVX2
BENCHMARK(BM_ci_skip_blocks)->Name("BM_ci_skip_blocks/10x100");
#endif

}  // namespace
}  // namespace qel::bench

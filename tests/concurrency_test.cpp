// Many threads call every export at once, each on buffers of its own, and
// every answer must equal the one computed on a single thread first. Under
// ThreadSanitizer this also shows that the calls share no mutable state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "qel.h"

namespace {

// Binary mode keeps the bytes as they are on disk. A file that can't be opened yields an empty
// string, which fails the test without stopping it: the caller goes on with that empty string.
std::string example(const char* name) {
    std::ifstream f(std::string(QEL_EXAMPLES_DIR) + "/" + name, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(s.empty()) << "missing example " << name;
    return s;
}

// The pointer borrows from s, so s must outlive the call it is passed to.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t len(const std::string& s) { return static_cast<uint32_t>(s.size()); }

// The factor is odd, so the multiplication loses nothing modulo 2^64: from the same h, two
// different values of v never give the same result.
uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001B3ull; }
// Each byte is folded into the running value, so the order of the bytes counts as well as their
// values. With n = 0 the result is h itself.
uint64_t digest(const void* p, size_t n, uint64_t h = 0xCBF29CE484222325ull) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) h = mix(h, b[i]);
    return h;
}

// One call of one export on private copies of its inputs; returns a digest of
// the result and of everything the call may have written.
using Call = std::function<uint64_t()>;

// The closures are shared by all threads, so each captures its inputs by value and only reads
// them. Whatever an export writes goes to a buffer local to the closure's body.
std::vector<Call> all_calls() {
    std::vector<Call> calls;
    const std::string object = example("object_end.txt");
    calls.push_back([object] { return uint64_t{qel_head_object_end_v1(u8(object), len(object))}; });

    const std::string listing = example("git_index.bin");
    calls.push_back([listing] { return uint64_t{qel_head_git_index_prefix_v1(u8(listing), len(listing))}; });

    const std::string journal = example("topic_journal.jsonl");
    calls.push_back([journal] {
        // Zero filling makes words that the call leaves alone the same on each run, so the whole
        // buffer can be digested whatever r is.
        std::vector<uint32_t> out(64, 0);
        const uint32_t r = qel_head_topic_journal_spans_v1(u8(journal), len(journal), out.data(), 64);
        return mix(r, digest(out.data(), out.size() * 4));
    });

    const std::string stream = example("event_stream.jsonl");
    calls.push_back([stream] {
        std::string buf = stream;  // rewritten in place: a copy of its own
        const uint32_t r = qel_group_compact_deltas_v1(reinterpret_cast<uint8_t*>(buf.data()), len(buf));
        // The digest covers the full original size, so the bytes left behind a shortened result
        // must be repeatable too.
        return mix(r, digest(buf.data(), buf.size()));
    });

    const std::string log = example("session_log.jsonl");
    calls.push_back([log] {
        std::vector<uint8_t> out(4096, 0);
        const int64_t r = qel_head_completion_index_v1(u8(log), len(log), out.data(), 4096);
        return mix(static_cast<uint64_t>(r), digest(out.data(), out.size()));
    });

    const std::string runs = example("ci_check_runs.json");
    const std::string statuses = example("ci_statuses.json");
    calls.push_back([runs] {
        std::string buf = runs;
        const std::string sha = "9fceb02d0ae598e95dc970b74767f19372d61af8";
        const int64_t r = qel_head_pr_ci_inplace_v1(reinterpret_cast<uint8_t*>(buf.data()), len(buf), u8(sha), len(sha));
        return mix(static_cast<uint64_t>(r), digest(buf.data(), buf.size()));
    });
    // The same export as above, this time with a null pointer and zero length for its second
    // input.
    calls.push_back([statuses] {
        std::string buf = statuses;
        const int64_t r = qel_head_pr_ci_inplace_v1(reinterpret_cast<uint8_t*>(buf.data()), len(buf), nullptr, 0);
        return mix(static_cast<uint64_t>(r), digest(buf.data(), buf.size()));
    });

    const std::string patch = example("greet.patch"), old_text = example("greet_old.py"),
                      new_text = example("greet_new.py");
    calls.push_back([patch, old_text, new_text] {
        return uint64_t(qel_head_pr_complete_patch_v1(u8(patch), len(patch), u8(old_text), len(old_text),
                                                      u8(new_text), len(new_text), 5.0, 2.0, 7.0));
    });

    // Timelines end at their closing bracket: drop the file's final line feed.
    std::string messages = example("dm_messages.json"), invocations = example("dm_invocations.json");
    // The edit goes through pointers to the strings themselves and must come before the closures
    // below copy them.
    for (std::string* t : {&messages, &invocations}) {
        if (!t->empty() && t->back() == '\n') t->pop_back();
    }
    const struct {
        const std::string* timeline;
        int32_t mode;
        const char* query;
    } boundaries[] = {{&messages, 1, "1733904102.000800"}, {&messages, 3, "thread-oncall"},
                      {&invocations, 2, "1733904102.000900"}};
    for (const auto& b : boundaries) {
        // The table points at locals of this function, so the closure takes copies that live on
        // after it returns.
        const std::string timeline = *b.timeline, query = b.query;
        const int32_t mode = b.mode;
        calls.push_back([timeline, query, mode] {
            uint32_t out[4] = {};
            const int32_t r = qel_head_dm_boundary_v1(u8(timeline), len(timeline), u8(query), len(query), mode, out);
            return mix(static_cast<uint64_t>(r), digest(out, sizeof out));
        });
    }
    for (const char* query : {"inv-page-9", ""}) {
        const std::string q = query;
        calls.push_back([invocations, q] {
            uint32_t out[7] = {};
            // An empty query is passed as a valid non-null pointer with length 0.
            static const uint8_t kNone = 0;
            const int32_t r = qel_head_dm_metadata_v1(u8(invocations), len(invocations), q.empty() ? &kNone : u8(q),
                                                      len(q), 2, out);
            return mix(static_cast<uint64_t>(r), digest(out, sizeof out));
        });
    }

    calls.push_back([] {
        const std::string packed = "//home/home/user/work/homework/var";
        // Running end offsets into packed: 1, 6, 21, 30 and 34 cut it into "/", "/home",
        // "/home/user/work", "/homework" and "/var". The last one equals the length of packed.
        const uint32_t ends[] = {1, 6, 21, 30, 34};
        const std::string path = "/home/user";
        uint32_t out[5] = {};
        const uint32_t r = qel_worker_mount_candidates_v1(u8(packed), len(packed), ends, 5, u8(path), len(path), out);
        return mix(r, digest(out, sizeof out));
    });
    return calls;
}

// Unset means one second; text that doesn't start with a number gives 0.
int seconds_to_run() {
    const char* s = std::getenv("QEL_STRESS_SECONDS");
    return s ? std::atoi(s) : 1;
}

TEST(Concurrency, SixteenThreadsGetTheSingleThreadAnswers) {
    const std::vector<Call> calls = all_calls();
    std::vector<uint64_t> want;
    // The expected digests are complete before the first thread starts, so the threads only read
    // them.
    for (const Call& c : calls) want.push_back(c());

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> mismatches{0}, rounds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            // Relaxed order is enough, as the flag publishes no other data. It is read only
            // between rounds, so a round once begun runs to its end.
            while (!stop.load(std::memory_order_relaxed)) {
                for (size_t k = 0; k < calls.size(); ++k) {
                    // With 14 calls, thread 3 starts at call 3 and wraps to call 0 at k = 11;
                    // threads 14 and 15 repeat the orders of threads 0 and 1.
                    const size_t i = (k + static_cast<size_t>(t)) % calls.size();  // different orders per thread
                    if (calls[i]() != want[i]) mismatches.fetch_add(1);
                }
                rounds.fetch_add(1);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds_to_run()));
    stop = true;
    // Joining comes before the counters are read, so the totals are final.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0u);
    // More than 16 rounds in total means that at least one thread went through the calls more than
    // once.
    EXPECT_GT(rounds.load(), 16u);
}

}  // namespace

/*
 * Builds repeatable text for the benchmarks and times two plain passes over it as yardsticks. Each
 * text function seeds its own Rng, so equal size and seed give equal bytes. The baselines report
 * throughput through set_bytes, counting the whole input once per iteration.
 */
#include "bench_data.h"

#include <cstring>

namespace qel::bench {

uint64_t Rng::next() {
    // Only this wrapping addition changes the state; the mixing below works on a copy.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::string ascii_text(uint64_t n, uint64_t seed) {
    static const char* const kWords[] = {"the", "daemon", "session", "reported", "completion", "of", "a", "build",
                                         "and", "its", "logs", "were", "kept", "for", "review", "after", "merge",
                                         "pipeline", "queue", "worker"};
    Rng rng(seed);
    std::string s;
    s.reserve(n + 16);
    while (s.size() < n) {
        // The bound must match the number of words in kWords.
        s += kWords[rng.below(20)];
        const uint64_t r = rng.below(16);
        s += r == 0 ? ". " : r == 1 ? ", " : " ";
    }
    // The cut may split a word, but the length is exactly n.
    s.resize(n);
    return s;
}

std::string mixed_utf8_text(uint64_t n, uint64_t seed) {
    static const char* const kPieces[] = {"hello ", "world ", "caf\xc3\xa9 ", "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 ",
                                          "\xe4\xbd\xa0\xe5\xa5\xbd ", "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf ",
                                          "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 ", "\xf0\x9f\x98\x80 ",
                                          "\xf0\x9f\x9a\x80\xf0\x9f\x8c\x8d ", "\xce\xb3\xce\xb5\xce\xb9\xce\xac "};
    Rng rng(seed);
    std::string s;
    s.reserve(n + 32);
    while (s.size() < n) s += kPieces[rng.below(10)];
    // Trim back to a whole sequence.
    while (s.size() > n) s.pop_back();
    while (!s.empty() && (static_cast<uint8_t>(s.back()) & 0xC0) == 0x80) s.pop_back();
    // Even a complete final multibyte character is dropped: with n = 5, "café " is cut to "café"
    // and ends as "caf", 3 bytes.
    if (!s.empty() && static_cast<uint8_t>(s.back()) >= 0xC0) s.pop_back();
    return s;
}

void baseline_memchr(benchmark::State& state, const std::string& data) {
    for (auto _ : state) {
        // Neither generator emits 0x01, so the search runs to the end; an early hit would inflate
        // the reported rate.
        const void* p = std::memchr(data.data(), 0x01, data.size());
        benchmark::DoNotOptimize(p);
    }
    set_bytes(state, data.size());
}

void baseline_byte_loop(benchmark::State& state, const std::string& data) {
    for (auto _ : state) {
        // Volatile forces one load per byte, which keeps the loop from being vectorized.
        const auto* p = reinterpret_cast<const volatile uint8_t*>(data.data());
        uint64_t hits = 0;
        for (uint64_t i = 0; i < data.size(); ++i) hits += p[i] == 0x01;
        benchmark::DoNotOptimize(hits);
    }
    set_bytes(state, data.size());
}

}  // namespace qel::bench

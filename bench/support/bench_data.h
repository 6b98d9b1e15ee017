// Generators of realistic inputs for the benchmarks, and the shared baselines.
#pragma once

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

namespace qel::bench {

// Deterministic pseudo-random numbers (splitmix64).
struct Rng {
    uint64_t state;
    explicit Rng(uint64_t seed) : state(seed) {}
    uint64_t next();
    uint64_t below(uint64_t n) { return next() % n; }
};

// Prose-like ASCII text of about n bytes (words, punctuation, no quotes or backslashes).
std::string ascii_text(uint64_t n, uint64_t seed);
// Text mixing several scripts and emoji, valid UTF-8, about n bytes.
std::string mixed_utf8_text(uint64_t n, uint64_t seed);

// Sets bytes-per-second from the bytes processed per iteration.
inline void set_bytes(benchmark::State& state, uint64_t bytes_per_iteration) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_iteration));
}

// Baselines over the same bytes: memchr for a byte that is absent, and a plain byte loop.
void baseline_memchr(benchmark::State& state, const std::string& data);
void baseline_byte_loop(benchmark::State& state, const std::string& data);

}  // namespace qel::bench

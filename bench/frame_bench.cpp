// Scanning primitives, the object end finder and the git index prefix, each
// beside memchr over the same bytes (one pass over memory) and, for UTF-8,
// a plain scalar decoder and simdjson where it is installed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench_data.h"
#include "qel.h"
#include "text_scan.h"

#ifdef QEL_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using namespace qel::bench;

// Times UTF-8 validation, byte search, JSON string scanning, the object end finder and the git
// index prefix on inputs chosen to make them cover long stretches of data. Inputs are generated
// from fixed seeds and mostly kept in function-local statics, so a function and its baselines read
// the same bytes. Loops hand their results to DoNotOptimize, without which the compiler could drop
// the calls.
constexpr uint64_t kMiB = 1 << 20;

// The view only points into the string, which has to outlive it.
qel::ByteView view(const std::string& s) { return qel::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

const std::string& ascii_1m() {
    static const std::string s = ascii_text(kMiB, 1);
    return s;
}
const std::string& mixed_1m() {
    static const std::string s = mixed_utf8_text(kMiB, 2);
    return s;
}

// A decoder that takes one sequence at a time with no fast path: the plain
// scalar baseline.
bool scalar_decoder(const uint8_t* p, uint64_t n) {
    uint64_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        uint32_t cp;
        uint64_t len;
        if (b < 0x80) { ++i; continue; }
        // The lead byte gives the length and the top bits of the code point. For C3 A9 the length
        // is 2 and cp starts as 3; the second byte adds 29 hex, giving E9. A stray continuation
        // byte, or one from F8 up, matches no pattern and is refused.
        if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; }
        else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; }
        else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; }
        else return false;
        // Tested before the continuation bytes are read, so a sequence cut off at the end is
        // refused without reading past n. As i < n, the subtraction cannot wrap.
        if (n - i < len) return false;
        for (uint64_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        // Refuses well-formed patterns with forbidden values: overlong forms (C0 80 decodes to 0
        // in two bytes), values above 10FFFF and the surrogates D800 to DFFF.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

void utf8_qel(benchmark::State& state, const std::string& s) {
    for (auto _ : state) benchmark::DoNotOptimize(qel::validate_utf8(view(s)));
    set_bytes(state, s.size());
}
void utf8_scalar(benchmark::State& state, const std::string& s) {
    for (auto _ : state) benchmark::DoNotOptimize(scalar_decoder(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    set_bytes(state, s.size());
}
#ifdef QEL_HAVE_SIMDJSON
void utf8_simdjson(benchmark::State& state, const std::string& s) {
    for (auto _ : state) benchmark::DoNotOptimize(simdjson::validate_utf8(s.data(), s.size()));
    set_bytes(state, s.size());
}
#endif

void BM_utf8_ascii_qel(benchmark::State& st) { utf8_qel(st, ascii_1m()); }
void BM_utf8_ascii_scalar(benchmark::State& st) { utf8_scalar(st, ascii_1m()); }
void BM_utf8_mixed_qel(benchmark::State& st) { utf8_qel(st, mixed_1m()); }
void BM_utf8_mixed_scalar(benchmark::State& st) { utf8_scalar(st, mixed_1m()); }
void BM_utf8_ascii_memchr(benchmark::State& st) { baseline_memchr(st, ascii_1m()); }
BENCHMARK(BM_utf8_ascii_qel);
BENCHMARK(BM_utf8_ascii_scalar);
BENCHMARK(BM_utf8_mixed_qel);
BENCHMARK(BM_utf8_mixed_scalar);
BENCHMARK(BM_utf8_ascii_memchr);
#ifdef QEL_HAVE_SIMDJSON
void BM_utf8_ascii_simdjson(benchmark::State& st) { utf8_simdjson(st, ascii_1m()); }
void BM_utf8_mixed_simdjson(benchmark::State& st) { utf8_simdjson(st, mixed_1m()); }
BENCHMARK(BM_utf8_ascii_simdjson);
BENCHMARK(BM_utf8_mixed_simdjson);
#endif

// find_byte for a byte that is absent, over ranges of 4 KiB to 1 MiB.
void BM_find_byte_qel(benchmark::State& state) {
    // The prefix is copied once per run, ahead of the timed loop.
    const std::string s = ascii_1m().substr(0, static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(qel::find_byte(0x01, view(s)));
    set_bytes(state, s.size());
}
void BM_find_byte_memchr(benchmark::State& state) {
    baseline_memchr(state, ascii_1m().substr(0, static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_find_byte_qel)->Arg(4096)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_find_byte_memchr)->Arg(4096)->Arg(64 << 10)->Arg(1 << 20);

// A 1 MiB string body with no escape, closed at its end.
const std::string& long_body() {
    // There is no opening quote: the text begins inside the string, and the closing quote is its
    // last byte, so the scan has to cross the whole body.
    static const std::string s = ascii_text(kMiB - 1, 3) + "\"";
    return s;
}
void BM_scan_string_qel(benchmark::State& state) {
    const std::string& s = long_body();
    for (auto _ : state) benchmark::DoNotOptimize(qel::scan_json_string(view(s), s.size(), 0));
    set_bytes(state, s.size());
}
void BM_scan_string_memchr(benchmark::State& st) { baseline_memchr(st, long_body()); }
BENCHMARK(BM_scan_string_qel);
BENCHMARK(BM_scan_string_memchr);

// JSON whose bulk is long string payloads with a few escapes and nested
// objects, about 1 MiB, one top-level object.
const std::string& payload_json() {
    static const std::string s = [] {
        Rng rng(4);
        std::string j = "{\"entries\":[";
        int k = 0;
        // An entry has at most 3,499 bytes of text and a short frame, so stopping 4,096 bytes
        // early keeps the document under 1 MiB.
        while (j.size() < kMiB - 4096) {
            // The increment happens inside the test: the first entry gets no comma, and ids start
            // at 1.
            if (k++) j += ',';
            j += "{\"id\":" + std::to_string(k) + ",\"meta\":{\"kind\":\"text\"},\"text\":\"";
            j += ascii_text(500 + rng.below(3000), rng.next());
            // The escaped quotes must not be taken for the end of the string, or the braces that
            // follow would be counted wrongly.
            j += "\\n\\\"quoted\\\" end\"}";
        }
        j += "]}";
        return j;
    }();
    return s;
}
void BM_object_end_qel(benchmark::State& state) {
    const std::string& s = payload_json();
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    for (auto _ : state) benchmark::DoNotOptimize(qel_head_object_end_v1(p, static_cast<uint32_t>(s.size())));
    set_bytes(state, s.size());
}
void BM_object_end_memchr(benchmark::State& st) { baseline_memchr(st, payload_json()); }
// A second baseline beside memchr, a loop over the same bytes.
void BM_object_end_byte_loop(benchmark::State& st) { baseline_byte_loop(st, payload_json()); }
BENCHMARK(BM_object_end_qel);
BENCHMARK(BM_object_end_memchr);
BENCHMARK(BM_object_end_byte_loop);

// 100,000 records as `git ls-files --stage -z` prints them.
const std::string& git_listing() {
    static const std::string s = [] {
        Rng rng(5);
        static const char* const kDirs[] = {"src/", "src/core/", "tests/", "docs/", "tools/build/", "lib/vendor/x/"};
        std::string l;
        for (int i = 0; i < 100000; ++i) {
            // Each record is mode, 40 hex digits, stage 0, a tab, the path and a closing NUL. One
            // file in ten is executable.
            l += rng.below(10) == 0 ? "100755 " : "100644 ";
            for (int k = 0; k < 40; ++k) l += "0123456789abcdef"[rng.below(16)];
            l += " 0\t";
            l += kDirs[rng.below(6)];
            // The running number makes each path unique.
            l += "file_" + std::to_string(i) + (rng.below(2) ? ".cpp" : ".h");
            // Appended as a character, because an empty C string would add nothing. The listing
            // therefore contains NULs, and its length must come from size(), not strlen.
            l += '\0';
        }
        return l;
    }();
    return s;
}
void BM_git_index_prefix_qel(benchmark::State& state) {
    const std::string& s = git_listing();
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    for (auto _ : state) benchmark::DoNotOptimize(qel_head_git_index_prefix_v1(p, static_cast<uint32_t>(s.size())));
    set_bytes(state, s.size());
}
void BM_git_index_prefix_memchr(benchmark::State& st) { baseline_memchr(st, git_listing()); }
BENCHMARK(BM_git_index_prefix_qel);
BENCHMARK(BM_git_index_prefix_memchr);

}  // namespace

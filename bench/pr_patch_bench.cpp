// Patch completeness on a 1 MiB source file changed in 200 places, beside
// memcmp over the same bytes (both texts).
#include <cstring>
#include <string>
#include <vector>

#include "bench_data.h"
#include "qel.h"

namespace qel::bench {
namespace {

struct PatchCase {
    std::string old_text, new_text, patch;
    double additions = 0, deletions = 0;
};

// Lines of about 40 to 100 bytes; every hunk replaces one or two lines and
// adds one, with three lines of context on each side, as git writes it.
PatchCase make_patch_case(uint64_t size, int hunks, uint64_t seed) {
    Rng rng(seed);
    std::vector<std::string> lines;
    uint64_t total = 0;
    while (total < size) {
        std::string line = "    " + ascii_text(36 + rng.below(60), rng.next());
        total += line.size() + 1;
        lines.push_back(std::move(line));
    }
    PatchCase c;
    for (const auto& l : lines) c.old_text += l + "\n";
    const uint64_t stride = lines.size() / hunks;
    std::vector<std::string> out;
    for (uint64_t i = 0; i < lines.size(); ++i) {
        const bool at_change = i % stride == stride / 2 && i / stride < static_cast<uint64_t>(hunks);
        if (!at_change) {
            out.push_back(lines[i]);
            continue;
        }
        const uint64_t removed = 1 + (i / stride) % 2;
        const uint64_t first = i - 3;  // context starts three lines up
        const uint64_t old_count = 3 + removed + 3;
        const uint64_t new_count = 3 + 2 + 3;
        const uint64_t new_first = out.size() - 3;
        c.patch += "@@ -" + std::to_string(first + 1) + "," + std::to_string(old_count) + " +" +
                   std::to_string(new_first + 1) + "," + std::to_string(new_count) + " @@ fn block_" +
                   std::to_string(i) + "()\n";
        for (uint64_t k = first; k < i; ++k) c.patch += " " + lines[k] + "\n";
        for (uint64_t k = 0; k < removed; ++k) c.patch += "-" + lines[i + k] + "\n";
        const std::string a = "    changed " + std::to_string(i), b = "    added " + std::to_string(i);
        c.patch += "+" + a + "\n+" + b + "\n";
        out.push_back(a);
        out.push_back(b);
        for (uint64_t k = i + removed; k < i + removed + 3; ++k) c.patch += " " + lines[k] + "\n";
        c.additions += 2;
        c.deletions += static_cast<double>(removed);
        i += removed - 1;
    }
    for (const auto& l : out) c.new_text += l + "\n";
    c.patch.pop_back();  // hunk lines only, no final line feed
    return c;
}

const PatchCase& patch_case() {
    static const PatchCase c = make_patch_case(1 << 20, 200, 42);
    return c;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

void BM_patch_complete(benchmark::State& state) {
    const PatchCase& c = patch_case();
    for (auto _ : state) {
        const int32_t r = qel_head_pr_complete_patch_v1(
            bytes(c.patch), static_cast<uint32_t>(c.patch.size()), bytes(c.old_text),
            static_cast<uint32_t>(c.old_text.size()), bytes(c.new_text), static_cast<uint32_t>(c.new_text.size()),
            c.additions, c.deletions, c.additions + c.deletions);
        if (r != 1) state.SkipWithError("the generated patch was refused");
        benchmark::DoNotOptimize(r);
    }
    set_bytes(state, c.old_text.size() + c.new_text.size());
}

// memcmp of the old text with an equal copy: both operands read to the end,
// so the bytes read are those of two texts of this size.
void BM_patch_memcmp(benchmark::State& state) {
    const PatchCase& c = patch_case();
    const std::string copy = c.old_text;
    for (auto _ : state) {
        const int r = std::memcmp(c.old_text.data(), copy.data(), c.old_text.size());
        benchmark::DoNotOptimize(r);
    }
    set_bytes(state, 2 * c.old_text.size());
}

BENCHMARK(BM_patch_complete)->Name("BM_patch_complete/1MiB");
BENCHMARK(BM_patch_memcmp)->Name("BM_patch_memcmp/1MiB");

}  // namespace
}  // namespace qel::bench

// Patch completeness: the export's answer equals the long way (all three
// texts validated, the plain walk, the counts compared), every form of the
// walk and of the gap comparison agrees with the plain one, and the answer is
// 0 or 1. The input is either three texts separated by 0xFF bytes (which
// valid UTF-8 never holds), or a seed for a generated change that the rest of
// the input then edits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../tests/pr_patch_gen.h"
#include "pr_patch.h"
#include "qel.h"
#include "text_scan.h"

namespace {

using qel::ByteView;

ByteView view(const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Random numbers drawn from the fuzzer's bytes (zeros once they run out).
struct FuzzRandom {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint64_t next() {
        uint64_t v = 0;
        for (int k = 0; k < 8 && at < size; ++k) v = v << 8 | data[at++];
        return v;
    }
};

bool same(const std::optional<qel::PatchCounts>& a, const std::optional<qel::PatchCounts>& b) {
    return a.has_value() == b.has_value() && (!a || (a->additions == b->additions && a->deletions == b->deletions));
}

void check(const std::string& patch, const std::string& old_text, const std::string& new_text, uint8_t choice) {
    const auto plain = qel::forms::walk_patch_plain(view(patch), view(old_text), view(new_text));
    if (!same(qel::forms::walk_patch_words(view(patch), view(old_text), view(new_text)), plain)) std::abort();
#ifdef QEL_X86_AVX2
    if (qel::cpu_has_avx2() && !same(qel::forms::walk_patch_avx2(view(patch), view(old_text), view(new_text)), plain)) {
        std::abort();
    }
#endif
    // Expected numbers: the walk's own (sometimes one off), or arbitrary ones.
    double a = 1, d = 1;
    if (plain) {
        a = static_cast<double>(plain->additions) + ((choice & 6) == 2);
        d = static_cast<double>(plain->deletions) + ((choice & 6) == 4);
    }
    const double c = a + d;
    const bool valid = qel::validate_utf8(view(patch)) && qel::validate_utf8(view(old_text)) &&
                       qel::validate_utf8(view(new_text));
    const int32_t want = valid && plain && static_cast<double>(plain->additions) == a &&
                                 static_cast<double>(plain->deletions) == d &&
                                 static_cast<double>(plain->additions + plain->deletions) == c
                             ? 1
                             : 0;
    const auto ptr = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
    const int32_t got = qel_head_pr_complete_patch_v1(
        ptr(patch), static_cast<uint32_t>(patch.size()), ptr(old_text), static_cast<uint32_t>(old_text.size()),
        ptr(new_text), static_cast<uint32_t>(new_text.size()), a, d, c);
    if (got != want) std::abort();

    // The gap comparison on the two texts as they are.
    const uint64_t lines = choice >> 3;
    const auto gap = qel::forms::same_lines_search(view(old_text), view(new_text), lines);
    if (qel::forms::same_lines_words(view(old_text), view(new_text), lines) != gap) std::abort();
#ifdef QEL_X86_AVX2
    if (qel::cpu_has_avx2() && qel::forms::same_lines_avx2(view(old_text), view(new_text), lines) != gap) std::abort();
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    const uint8_t choice = data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((choice & 1) == 0) {
        const size_t a = rest.find('\xff');
        const size_t b = a == std::string::npos ? std::string::npos : rest.find('\xff', a + 1);
        const std::string patch = rest.substr(0, a);
        const std::string old_text = a == std::string::npos ? "" : rest.substr(a + 1, b == std::string::npos ? b : b - a - 1);
        const std::string new_text = b == std::string::npos ? "" : rest.substr(b + 1);
        check(patch, old_text, new_text, choice);
        return 0;
    }
    // A generated change from the first bytes, then edits from the others.
    FuzzRandom random{data + 1, size - 1};
    qel::test::PatchGenerator<FuzzRandom> gen(random);
    auto g = gen.make(gen.below(40), gen.below(4));
    static const char kBytes[] = {'\n', ' ', '-', '+', '@', '\\', 'a', '\r', ',', '1', '\xc3', '\xa9', '\x80'};
    while (random.at < random.size) {
        std::string& t = gen.below(3) == 0 ? g.patch : gen.below(2) ? g.old_text : g.new_text;
        const size_t at = gen.below(static_cast<unsigned>(t.size()) + 1);
        const char byte = kBytes[gen.below(sizeof kBytes)];
        switch (gen.below(3)) {
            case 0: if (at < t.size()) t[at] = byte; break;
            case 1: t.insert(at, 1, byte); break;
            default: if (at < t.size()) t.erase(at, 1 + gen.below(4));
        }
    }
    check(g.patch, g.old_text, g.new_text, choice);
    return 0;
}

// The prefix is a whole number of records: it lies within the listing, ends
// on a NUL (or is 0), and every form of the scan gives it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "git_index.h"
#include "qel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) return 0;
    const uint32_t got = qel_head_git_index_prefix_v1(size ? data : nullptr, static_cast<uint32_t>(size));
    if (got > size || (got != 0 && data[got - 1] != 0)) std::abort();
    if (size >= 7) {
        const qel::ByteView v(data, size);
        if (qel::forms::git_index_prefix_records(v) != got) std::abort();
#ifdef QEL_X86_AVX2
        if (qel::cpu_has_avx2() && qel::forms::git_index_prefix_avx2(v) != got) std::abort();
#endif
        // A whole prefix is itself wholly valid, and a cut inside it stops earlier.
        if (got >= 7 && qel_head_git_index_prefix_v1(data, got) != got) std::abort();
    }
    return 0;
}

// Every form of the object end scan agrees with the byte rule, and the result
// lies within the buffer and ends on a closing brace.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "object_end.h"
#include "qel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) return 0;
    const qel::ByteView view(data, size);
    const uint64_t want = qel::forms::object_end_bytes(view);
    if (qel::forms::object_end_blocks(view) != want) std::abort();
#ifdef QEL_X86_AVX2
    if (qel::cpu_has_avx2() && qel::forms::object_end_avx2(view) != want) std::abort();
#endif
    const uint32_t got = qel_head_object_end_v1(size ? data : nullptr, static_cast<uint32_t>(size));
    if (got != want || got > size) std::abort();
    if (got != 0 && data[got - 1] != '}') std::abort();
    return 0;
}

// Every form of each scanning primitive gives the same answer on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "text_scan.h"

// Takes the scalar UTF-8 verdict and the word forms' results as references and aborts on the first
// form that differs; AVX2 forms join only when the CPU has them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qel::ByteView v(data, size);
    const bool utf8 = qel::forms::validate_utf8_scalar(data, size);
    if (qel::forms::validate_utf8_lookup(data, size) != utf8 || qel::validate_utf8(v) != utf8) std::abort();
#ifdef QEL_X86_AVX2
    const bool avx2 = qel::cpu_has_avx2();
    if (avx2 && qel::forms::validate_utf8_avx2(data, size) != utf8) std::abort();
#endif
    // The needle and the sub(1, size) below need at least one byte.
    if (size == 0) return 0;
    const uint8_t needle = data[0];
    // Leaves out the needle's own byte, which would otherwise match at offset 0 every time.
    const qel::ByteView rest = v.sub(1, size);
    const auto at = qel::forms::find_byte_words(needle, rest.data, rest.size);
    if (qel::find_byte(needle, rest) != at) std::abort();
#ifdef QEL_X86_AVX2
    if (avx2 && rest.size >= 32 && qel::forms::find_byte_avx2(needle, rest.data, rest.size) != at) std::abort();
#endif
    for (uint64_t start : {uint64_t{0}, uint64_t{1}, uint64_t{size / 2}}) {
        // For size 1 the starts are 0, 1 and 0, and the 1 is dropped.
        if (start >= size) continue;
        const qel::StringScan a = qel::forms::scan_string_words(data, size, start);
        const qel::StringScan d = qel::scan_json_string(v, size, start);
        // A scan may stop at size, not past it; equal positions extend that bound to d.
        if (a.pos != d.pos || a.kind != d.kind || a.pos > size) std::abort();
#ifdef QEL_X86_AVX2
        if (avx2) {
            const qel::StringScan b = qel::forms::scan_string_avx2(data, size, start);
            if (a.pos != b.pos || a.kind != b.kind) std::abort();
        }
#endif
    }
    return 0;
}

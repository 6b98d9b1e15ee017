// Per-call choice of the vector kernels. The library keeps no dispatch state of
// its own: each call asks the processor's feature bits (kept by the compiler
// runtime) whether the AVX2 form may run.
#pragma once

#if !defined(QEL_NO_VECTOR) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QEL_X86_AVX2 1
#define QEL_TARGET_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))
#endif

namespace qel {

inline bool cpu_has_avx2() {
#ifdef QEL_X86_AVX2
    // Every extension the kernels are compiled for (QEL_TARGET_AVX2), not only
    // the ones they are named after: a virtual machine may hide any of them.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("popcnt");
#else
    return false;
#endif
}

}  // namespace qel

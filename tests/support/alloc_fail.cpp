// Replaces the global operator new and delete of the test program.
#include "alloc_fail.h"

#include <cstdlib>
#include <new>

// ThreadSanitizer's runtime owns operator new and delete; under it nothing is
// injected (only the concurrency test is run there).
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEL_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
// Compilers without __has_feature report the sanitizer through this macro, so both routes end in
// the same switch.
#define QEL_TSAN 1
#endif

namespace qel::test {
namespace {

// Thread local, so arming one thread neither fails nor counts the allocations of another and needs
// no lock.
thread_local uint64_t fail_at = 0;   // 0: disarmed
// Reset by every fail_allocation() call, disarming included, so a caller must read the count
// before it disarms.
thread_local uint64_t seen = 0;
thread_local bool failed = false;

#ifndef QEL_TSAN
void* allocate(std::size_t size) {
    if (fail_at != 0) {
        ++seen;
        // Equality makes one arming fail one allocation: with fail_at 3, the first two succeed,
        // the third throws and the fourth succeeds again, so error handling can still allocate.
        if (seen == fail_at) {
            failed = true;
            throw std::bad_alloc();
        }
    }
    // malloc(0) may return null, which would look like exhausted memory here, so an empty request
    // asks for one byte.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
    if (fail_at != 0) {
        ++seen;
        if (seen == fail_at) {
            failed = true;
            throw std::bad_alloc();
        }
    }
    const std::size_t a = static_cast<std::size_t>(align);
    // aligned_alloc is given a multiple of the alignment: 100 bytes at alignment 64 become 163 /
    // 64 * 64 = 128. A size of 0 stays 0 and is replaced by one alignment unit below.
    const std::size_t rounded = (size + a - 1) / a * a;
    if (void* p = std::aligned_alloc(a, rounded ? rounded : a)) return p;
    throw std::bad_alloc();
}
#endif

}  // namespace

void fail_allocation(uint64_t n) {
    fail_at = n;
    seen = 0;
    failed = false;
}

uint64_t allocations_seen() { return seen; }
bool allocation_failed() { return failed; }

}  // namespace qel::test

#ifndef QEL_TSAN
void* operator new(std::size_t size) { return qel::test::allocate(size); }
void* operator new[](std::size_t size) { return qel::test::allocate(size); }
// An injected failure reaches the caller as null, while allocation_failed() still reports it.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return qel::test::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return qel::test::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t a) { return qel::test::allocate_aligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return qel::test::allocate_aligned(size, a); }
// Memory from malloc and from aligned_alloc is both released by free, so the size and alignment
// arguments of the other overloads can be ignored.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif

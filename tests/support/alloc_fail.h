// Allocation-failure injection for the test programs: while armed on a
// thread, the n-th allocation made through operator new throws
// std::bad_alloc. Counting is per thread and only while armed.
#pragma once

#include <cstdint>

namespace qel::test {

// Fail the n-th allocation from now on (1 = the next one); 0 disarms.
void fail_allocation(uint64_t n);
// Allocations counted since the last fail_allocation() call.
uint64_t allocations_seen();
// True when the armed failure has been injected.
bool allocation_failed();

// Runs call() once with no failure to count its allocations, then once per
// allocation with that allocation failing; check(result, failed) is called
// after each failing run. Returns the number of allocations of the clean run.
template <class Call, class Check>
uint64_t for_each_allocation_failure(Call call, Check check) {
    fail_allocation(UINT64_MAX);
    call();
    const uint64_t total = allocations_seen();
    fail_allocation(0);
    for (uint64_t n = 1; n <= total; ++n) {
        fail_allocation(n);
        auto result = call();
        const bool failed = allocation_failed();
        fail_allocation(0);
        check(result, failed);
    }
    return total;
}

}  // namespace qel::test

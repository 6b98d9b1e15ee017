/*
 * Maps whole pages for the data plus one inaccessible page, and copies the bytes flush against
 * that page; the destructor unmaps both together.
 */
#include "guarded.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qel::test {

GuardedBuffer::GuardedBuffer(const void* bytes, size_t size, Guard guard) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 100 bytes take one page and 0 bytes take
    // none, leaving just the guard page.
    const size_t body = (size + page - 1) / page * page;
    map_size_ = body + page;
    void* m = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    map_ = static_cast<uint8_t*>(m);
    if (guard == Guard::after) {
        mprotect(map_ + body, page, PROT_NONE);
        // The unused part of the pages lies in front, so data_ can have any alignment.
        data_ = map_ + body - size;
    } else {
        mprotect(map_, page, PROT_NONE);
        data_ = map_ + page;
    }
    if (size != 0) std::memcpy(data_, bytes, size);
}

GuardedBuffer::~GuardedBuffer() { munmap(map_, map_size_); }

}  // namespace qel::test

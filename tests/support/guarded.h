// Buffers placed against an inaccessible page, so that any read or write past
// the end (or before the start) of the caller's range faults at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qel::test {

enum class Guard { after, before };  // where the inaccessible page lies

class GuardedBuffer {
public:
    // Copies bytes so that they end right before (Guard::after) or start right
    // after (Guard::before) a page with no access.
    GuardedBuffer(const void* bytes, size_t size, Guard guard);
    GuardedBuffer(std::string_view text, Guard guard) : GuardedBuffer(text.data(), text.size(), guard) {}
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    // A typed view of the same memory (the size must be a multiple of T's size).
    template <class T>
    T* as() { return reinterpret_cast<T*>(data_); }

private:
    uint8_t* map_ = nullptr;
    size_t map_size_ = 0;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace qel::test

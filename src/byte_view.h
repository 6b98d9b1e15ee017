// A read-only byte range with a 64-bit length: how every module sees the
// caller's buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel {

struct ByteView {
    const uint8_t* data = nullptr;
    uint64_t size = 0;

    constexpr ByteView() = default;
    constexpr ByteView(const uint8_t* d, uint64_t n) : data(d), size(n) {}

    constexpr uint8_t operator[](uint64_t i) const { return data[i]; }
    constexpr bool empty() const { return size == 0; }
    // Bytes [from, to); callers keep from <= to <= size.
    constexpr ByteView sub(uint64_t from, uint64_t to) const { return ByteView(data + from, to - from); }
};

}  // namespace qel

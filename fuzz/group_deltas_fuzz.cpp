// Compaction of any bytes: the result never exceeds len; refused input and
// the bytes past the result stay as they were; the word and AVX2 forms equal
// the byte-by-byte one; and compacting the output again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "group_deltas.h"
#include "qel.h"
#include "text_scan.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x800000) return 0;
    std::vector<uint8_t> buf(data, data + size);
    buf.push_back(0);  // a non-null pointer for the empty buffer
    const uint32_t r = qel_group_compact_deltas_v1(buf.data(), static_cast<uint32_t>(size));
    check(r <= size);
    check(std::memcmp(buf.data() + r, data + r, size - r) == 0);
    if (!qel::validate_utf8(qel::ByteView(data, size))) {
        check(r == size && std::memcmp(buf.data(), data, size) == 0);
        return 0;
    }
    if (size == 0) {
        check(r == 0);
        return 0;
    }
    std::vector<uint8_t> plain(data, data + size);
    check(qel::forms::compact_deltas_bytes(plain.data(), size) == r);
    check(std::memcmp(plain.data(), buf.data(), size) == 0);
    // Each form on its own, whichever one the export ran.
    std::vector<uint8_t> words(data, data + size);
    check(qel::forms::compact_deltas_words(words.data(), size) == r);
    check(std::memcmp(words.data(), buf.data(), size) == 0);
#ifdef QEL_X86_AVX2
    if (qel::cpu_has_avx2()) {
        std::vector<uint8_t> avx2(data, data + size);
        check(qel::forms::compact_deltas_avx2(avx2.data(), size) == r);
        check(std::memcmp(avx2.data(), buf.data(), size) == 0);
    }
#endif
    // A line feed is written only at offset 0, and only when a line was removed.
    if (r == size) check(std::memcmp(buf.data(), data, size) == 0);

    std::vector<uint8_t> again(buf.begin(), buf.begin() + r);
    again.push_back(0);
    check(qel_group_compact_deltas_v1(again.data(), r) == r);
    check(std::memcmp(again.data(), buf.data(), r) == 0);
    return 0;
}

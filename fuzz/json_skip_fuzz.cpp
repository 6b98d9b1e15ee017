// The value skipper's two forms on any bytes: from every bracket among the
// first 64 bytes, in both whitespace modes, the block form gives the plain
// form's verdict and, on success, its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "json_skip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#ifdef QEL_X86_AVX2
    if (!qel::json::forms::skip_blocks_supported()) return 0;
    const qel::ByteView text(data, size);
    for (uint64_t start = 0; start < size && start < 64; ++start) {
        if (data[start] != '[' && data[start] != '{') continue;
        for (qel::json::Spaces spaces : {qel::json::Spaces::json, qel::json::Spaces::line}) {
            uint64_t plain_end = 0, block_end = 0;
            const bool plain = qel::json::forms::skip_value_plain(text, start, spaces, plain_end);
            const bool blocks = qel::json::forms::skip_container_blocks(text, start, spaces, block_end);
            if (plain != blocks) std::abort();
            if (plain && (plain_end != block_end || plain_end > size)) std::abort();
            // The forms that tell whether the value held a high byte: the
            // same verdict and end, and that answer exactly.
            bool plain_high = false, block_high = false;
            uint64_t plain_end2 = 0, block_end2 = 0;
            if (qel::json::forms::skip_value_plain(text, start, spaces, plain_end2, plain_high) != plain) std::abort();
            if (qel::json::forms::skip_container_blocks(text, start, spaces, block_end2, block_high) != plain) {
                std::abort();
            }
            if (!plain) continue;
            if (plain_end2 != plain_end || block_end2 != plain_end) std::abort();
            bool any = false;
            for (uint64_t k = start; k < plain_end; ++k) any |= data[k] >= 0x80;
            if (plain_high != any || block_high != any) std::abort();
        }
    }
#else
    (void)data;
    (void)size;
#endif
    return 0;
}

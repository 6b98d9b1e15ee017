// The span table of any bytes: both forms agree (and the split form's
// string scan agrees with the byte rule and the UTF-8 check), out is written
// only on success and only up to the result, and every span is where the
// rules put it: a long string body or text array inside one line of a
// journal that is valid UTF-8 and half covered by its spans.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qel.h"
#include "string_blocks.h"
#include "text_scan.h"
#include "topic_journal.h"

namespace {

constexpr uint32_t kSentinel = 0xA5A5A5A5;
constexpr uint32_t kRoom = 1 + 5 * 16;

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x1000000) return 0;
    static const uint8_t kEmpty = 0;
    const uint8_t* journal = size ? data : &kEmpty;
    uint32_t out[kRoom + 4];
    for (uint32_t& w : out) w = kSentinel;
    // The room: 6, 11 or 16 words for short inputs' first byte, else all of it.
    const uint32_t room = size && data[0] == ' ' ? 6 + 5 * (size % 3) : kRoom;
    const uint32_t r = qel_head_topic_journal_spans_v1(journal, static_cast<uint32_t>(size), out, room);
    for (uint32_t k = r; k < kRoom + 4; ++k) check(out[k] == kSentinel);
    const qel::ByteView view(journal, size);

    uint32_t other[kRoom + 4];
    for (uint32_t& w : other) w = kSentinel;
    check(qel::forms::topic_journal_spans_whole(view, other, room) == r);
#ifdef QEL_X86_AVX2
    if (qel::cpu_has_avx2()) {
        uint32_t split[kRoom + 4];
        for (uint32_t& w : split) w = kSentinel;
        check(qel::forms::topic_journal_spans_split(view, split, room) == r);
        for (uint32_t k = 0; k < kRoom + 4; ++k) check(split[k] == other[k]);
        // The split form's string scan, from the first bytes and to cut
        // limits, against the byte rule and validate_utf8 of the body.
        for (uint64_t start = 0; start < size && start < 4; ++start) {
            for (const uint64_t limit : {uint64_t{size}, uint64_t{size - size / 3}}) {
                const qel::CheckedScan want = qel::forms::scan_string_checked_plain(view, limit, start);
                const qel::CheckedScan got = qel::forms::scan_string_checked_avx2(journal, limit, start);
                check(got.scan.pos == want.scan.pos && got.scan.kind == want.scan.kind && got.utf8 == want.utf8);
            }
        }
    }
#endif
    for (uint32_t k = 0; k < kRoom + 4; ++k) check(other[k] == out[k]);
    if (r == 0) return 0;

    check(r >= 6 && r <= room && (r - 1) % 5 == 0);
    check(qel::validate_utf8(view));
    uint64_t lines = 0;
    for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
    check(out[0] == lines && size > 0 && data[size - 1] == '\n');
    uint64_t covered = 0, prev_end = 0;
    for (uint32_t k = 1; k < r; k += 5) {
        const uint32_t start = out[k], end = out[k + 1], line_start = out[k + 2], line_end = out[k + 3];
        const uint32_t index = out[k + 4];
        check(start > 0 && start < end && end < line_end && line_end < size);
        check(end - start >= 1024 && start >= prev_end && line_start < start);
        check(index >= 2 && index < lines && data[line_end] == '\n');
        check(line_start == 0 || data[line_start - 1] == '\n');
        for (uint32_t i = line_start; i < line_end; ++i) check(data[i] != '\n');
        const bool string = data[start - 1] == '"' && data[end] == '"';
        const bool array = data[start - 1] == '[' && data[end] == ']';
        check(string || array);
        covered += end - start;
        prev_end = end;
    }
    check(covered >= size / 2);
    return 0;
}

// The completion index of any bytes: the result is 0 or a length in range,
// the text is the same whatever the capacity, bytes past it (or all of out,
// when it does not fit or the call fails) stay untouched, the text is three
// strictly ordered lists of key strings, the in-place line reading
// delivers exactly what reading cut-out lines one by one delivers, and the
// header read from bit masks gives what the general read gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "completion_index.h"
#include "cpu.h"
#include "json_reader.h"
#include "qel.h"
#include "text_scan.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::string text(qel::ByteView b) { return std::string(reinterpret_cast<const char*>(b.data), b.size); }

std::string describe(const qel::DaemonCompletion& d) {
    std::string s = std::to_string(static_cast<int>(d.state)) + '|' + text(d.owner) + '|' + text(d.id) + '|' +
                    (d.generation ? "g" + text(*d.generation) : "-") + '|' + std::to_string(d.startedAt) + '|' +
                    std::to_string(d.restartCount) + '|' + std::to_string(d.exitedAt) + '|' +
                    (d.after_null_entry ? "1" : "0");
    return s;
}

bool same_header(const qel::EntryKind& a, uint64_t a_end, bool a_high, const qel::EntryKind& b, uint64_t b_end,
                 bool b_high) {
    return a.type.view() == b.type.view() && a.customType.has_value() == b.customType.has_value() &&
           (!a.customType || a.customType->view() == b.customType->view()) && a_end == b_end && a_high == b_high;
}

// The plain reading: whole-log UTF-8 check, lines cut out by split_lines,
// each header read on its own line.
bool plain_read(qel::ByteView log, std::vector<std::string>& got) {
    if (!qel::validate_utf8(log)) return false;
    qel::json::Document doc;
    qel::EntryKind kind;
    bool null_seen = false;
    qel::Lines lines = qel::split_lines(log);
    for (qel::Line line; lines.next(line);) {
        uint64_t k = 0;
        while (k < line.text.size && qel::is_line_space(line.text[k])) ++k;
        if (k == line.text.size) continue;
        if (!qel::read_entry_kind(line.text, kind)) return false;
        if (!qel::is_launch_completion(kind)) continue;
        if (!doc.parse(line.text)) return false;
        for (qel::json::Value e : doc.root().member("details").member("daemons").elements()) {
            qel::DaemonCompletion d;
            const qel::DaemonCheck c = qel::check_daemon(e, null_seen, d);
            if (c == qel::DaemonCheck::fatal) return false;
            if (c == qel::DaemonCheck::accepted) got.push_back(describe(d));
        }
    }
    return true;
}

// Each list of the text holds strings in strictly ascending byte order.
void check_text(const uint8_t* p, uint64_t n) {
    qel::json::Document doc;
    check(doc.parse(qel::ByteView(p, n)));
    const qel::json::Value root = doc.root();
    check(root.kind() == qel::json::Kind::array && root.size() == 3);
    uint64_t which = 0;
    for (qel::json::Value set : root.elements()) {
        check(set.kind() == qel::json::Kind::array);
        std::string prev;
        bool first = true;
        for (qel::json::Value key : set.elements()) {
            const auto s = key.string();
            check(s.has_value());
            const std::string k = text(*s);
            check(first || prev < k);
            first = false;
            prev = k;
            // Each key is itself a compact array: five elements in a launch
            // key, six in a completion key.
            qel::json::Document inner;
            check(inner.parse(*s));
            check(inner.root().size() == (which == 0 ? 5u : 6u));
        }
        ++which;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    const uint32_t len = static_cast<uint32_t>(size);
    const uint8_t* log = size ? data : nullptr;
    const qel::ByteView view(data, size);

    std::vector<std::string> fast, plain;
    const bool fast_ok = qel::read_completions(view, [&](const qel::DaemonCompletion& d) { fast.push_back(describe(d)); });
    const bool plain_ok = plain_read(view, plain);
    check(fast_ok == plain_ok);
    if (fast_ok) check(fast == plain);

    // The UTF-8 check of every line, as against only lines whose header read
    // passed a high byte: the same verdict and deliveries.
    std::vector<std::string> always;
    const bool always_ok = qel::read_completions(
        view, [&](const qel::DaemonCompletion& d) { always.push_back(describe(d)); }, qel::Utf8Check::always);
    check(always_ok == fast_ok);
    if (fast_ok) check(always == fast);
    // At each line start: the header read (from bit masks where they
    // decide) gives what the general read gives, and one that succeeds and
    // passed no high byte read an ASCII line.
    for (uint64_t start = 0; start < size; ++start) {
        if (start != 0 && data[start - 1] != '\n') continue;
        qel::EntryKind kind, general;
        uint64_t end = 0, general_end = 0;
        bool high = true, general_high = true;
        const bool ok = qel::read_entry_kind_at(view, start, kind, end, high);
        check(ok == qel::forms::read_entry_kind_general(view, start, general, general_end, general_high));
        if (ok) check(same_header(kind, end, high, general, general_end, general_high));
#ifdef QEL_X86_AVX2
        if (qel::cpu_has_avx2()) {
            qel::EntryKind masks;
            uint64_t masks_end = 0;
            bool masks_high = true;
            if (qel::forms::read_entry_kind_blocks(view, start, masks, masks_end, masks_high)) {
                check(ok && same_header(masks, masks_end, masks_high, general, general_end, general_high));
            }
        }
#endif
        if (!ok || high) continue;
        for (uint64_t k = start; k < end; ++k) check(data[k] < 0x80);
    }

    const int64_t n = qel_head_completion_index_v1(log, len, nullptr, 0);
    check(n == 0 || (n >= 10 && n <= 0x7FFFFFFF));
    check((n != 0) == fast_ok);

    constexpr uint8_t kFill = 0xA5;
    const uint64_t room = static_cast<uint64_t>(n) + 16;
    std::vector<uint8_t> out(room, kFill);
    // Too small by one: nothing written.
    if (n > 0) {
        check(qel_head_completion_index_v1(log, len, out.data(), static_cast<uint32_t>(n - 1)) == n);
        for (uint8_t b : out) check(b == kFill);
    }
    const int64_t m = qel_head_completion_index_v1(log, len, out.data(), static_cast<uint32_t>(room));
    check(m == n);
    for (uint64_t i = static_cast<uint64_t>(n); i < room; ++i) check(out[i] == kFill);
    if (n > 0) check_text(out.data(), static_cast<uint64_t>(n));
    return 0;
}

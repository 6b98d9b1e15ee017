// Input: a path length byte, the path, then entries separated by '\n' (each
// '\n' marks an end offset). Checks that the indices are increasing, within
// count, each related, that nothing beyond the matches is written, and that
// a bad table gives 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qel.h"

namespace {

bool above(const uint8_t* x, size_t xn, const uint8_t* y, size_t yn) {
    return xn < yn && y[xn] == '/' && std::memcmp(x, y, xn) == 0;
}

bool related(const uint8_t* e, size_t en, const uint8_t* p, size_t pn) {
    const bool e_root = en == 1 && e[0] == '/';
    const bool p_root = pn == 1 && p[0] == '/';
    const bool same = en == pn && std::memcmp(e, p, en) == 0;
    return e_root || p_root || same || above(e, en, p, pn) || above(p, pn, e, en);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t path_len = data[0] < size - 1 ? data[0] : size - 1;
    const uint8_t* path = data + 1;
    const uint8_t* rest = path + path_len;
    const size_t rest_len = size - 1 - path_len;
    std::vector<uint8_t> entries;
    std::vector<uint32_t> ends;
    for (size_t i = 0; i < rest_len; ++i) {
        if (rest[i] == '\n') {
            ends.push_back(static_cast<uint32_t>(entries.size()));
        } else {
            entries.push_back(rest[i]);
        }
    }
    if (ends.size() > 4096) return 0;
    const bool bad_table = !ends.empty() && (rest_len % 7 == 3);  // sometimes break the table
    uint32_t entries_len = static_cast<uint32_t>(entries.size());
    if (bad_table) entries_len += 1;  // the last end no longer reaches the end
    entries.push_back(0);
    const uint32_t count = static_cast<uint32_t>(ends.size());
    std::vector<uint32_t> out(count + 1, 0xDEADBEEF);
    const uint32_t ends_dummy = 0;
    const uint32_t r = qel_worker_mount_candidates_v1(entries.data(), entries_len, count ? ends.data() : &ends_dummy,
                                                      count, path, static_cast<uint32_t>(path_len), out.data());
    if (out[count] != 0xDEADBEEF) std::abort();
    const bool valid = (count == 0 ? 0 : ends.back()) == entries_len;
    if (!valid) {
        if (r != 0) std::abort();
        return 0;
    }
    if (r == 0 || r > count + 1) std::abort();
    uint32_t k = 0;
    for (uint32_t j = 0; j < count; ++j) {
        const uint32_t from = j ? ends[j - 1] : 0;
        if (related(entries.data() + from, ends[j] - from, path, path_len)) {
            if (k >= r - 1 || out[k] != j) std::abort();
            ++k;
        }
    }
    if (k != r - 1) std::abort();
    for (uint32_t j = k; j < count; ++j) {
        if (out[j] != 0xDEADBEEF) std::abort();
    }
    return 0;
}

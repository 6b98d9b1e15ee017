/*
 * Walks the packed entries once, validating offsets along the way and comparing paths bytewise at
 * component boundaries.
 */
#include "mount_candidates.h"

#include <cstring>

namespace qel {
namespace {

bool is_root(ByteView s) { return s.size == 1 && s[0] == '/'; }

bool same(ByteView a, ByteView b) { return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0); }

// x is above y: shorter, a prefix of y, and followed in y by '/'.
bool above(ByteView x, ByteView y) {
    // With x = /a, /a/b passes but /ab fails; the size test keeps y[x.size] in range.
    return x.size < y.size && y[x.size] == '/' && (x.size == 0 || std::memcmp(x.data, y.data, x.size) == 0);
}

bool related(ByteView entry, ByteView path) {
    // Root needs its own test, since above("/", "/a") finds 'a' at y[1].
    return is_root(entry) || same(entry, path) || above(entry, path) || is_root(path) || above(path, entry);
}

}  // namespace

uint32_t mount_candidates(ByteView entries, const uint32_t* ends, uint32_t count, ByteView path, uint32_t* out) {
    uint64_t prev = 0;
    uint32_t matches = 0;
    for (uint32_t j = 0; j < count; ++j) {
        const uint64_t end = ends[j];
        if (end < prev || end > entries.size) return 0;
        if (related(entries.sub(prev, end), path)) out[matches++] = j;
        prev = end;
    }
    // Leftover bytes also fail, and out may already hold indices by then.
    return prev == entries.size ? matches + 1 : 0;
}

}  // namespace qel

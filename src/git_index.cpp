#include "git_index.h"

#include <cstring>

#include "text_scan.h"

namespace qel {
namespace {

inline uint32_t load32(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

constexpr uint32_t word(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

// "100644 ", "100755 " or "120000 ", as the overlapping words at 0 and 3.
inline bool is_mode(const uint8_t* p) {
    const uint32_t a = load32(p);
    const uint32_t b = load32(p + 3);
    return (a == word("1006") && b == word("644 ")) || (a == word("1007") && b == word("755 ")) ||
           (a == word("1200") && b == word("000 "));
}

inline bool is_lower_hex(uint8_t b) { return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f'); }

// End of the record at p (the offset after its NUL), or 0 when it is not whole and valid.
uint64_t record_end(ByteView l, uint64_t p) {
    if (!is_mode(l.data + p)) return 0;
    uint64_t i = p + 7;
    while (i < l.size && is_lower_hex(l[i])) ++i;
    // The id ends at the first space; anything else first, or no byte, stops.
    if (i == p + 7 || i >= l.size || l[i] != ' ') return 0;
    if (l.size - i < 3 || l[i + 1] < '0' || l[i + 1] > '3' || l[i + 2] != '\t') return 0;
    const uint64_t path = i + 3;
    if (path >= l.size) return 0;
    const auto nul = find_byte(0, l.sub(path, l.size));
    if (!nul) return 0;
    return path + *nul + 1;
}

}  // namespace

uint32_t git_index_prefix(ByteView listing) {
    uint64_t p = 0;
    while (listing.size - p > 6) {
        const uint64_t end = record_end(listing, p);
        if (end == 0) break;
        p = end;
    }
    return static_cast<uint32_t>(p);
}

}  // namespace qel

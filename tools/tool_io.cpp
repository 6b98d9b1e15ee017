/*
 * Does the shared input, number and output work for the commands. Failures in reading or parsing
 * are printed here and returned as an empty optional, so callers only choose an exit status.
 * Length checking is stricter and ends the program.
 */
#include "tool_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace qel_tool {

std::optional<std::string> read_input(const std::string& path) {
    if (path == "-") {
        std::ostringstream s;
        s << std::cin.rdbuf();
        return s.str();
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::cerr << "qel: cannot read " << path << ": " << std::strerror(errno) << "\n";
        return std::nullopt;
    }
    // Stream buffer iterators copy each byte as it is, white space included.
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) {
        std::cerr << "qel: error while reading " << path << "\n";
        return std::nullopt;
    }
    return data;
}

std::optional<uint64_t> parse_uint(const std::string& text, uint64_t max, const char* what) {
    // Allowing digits alone keeps out signs and spaces, which strtoull would accept. Twenty digits
    // are enough for the largest 64-bit value, 18446744073709551615.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) {
        std::cerr << "qel: " << what << " must be a decimal number, not '" << text << "'\n";
        return std::nullopt;
    }
    // strtoull sets errno on overflow but doesn't clear it on success, so an old ERANGE would look
    // like a new one.
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || v > max) {
        std::cerr << "qel: " << what << " must be at most " << max << "\n";
        return std::nullopt;
    }
    return v;
}

int usage_error(const std::string& message) {
    std::cerr << "qel: " << message << "\n(see 'qel --help')\n";
    return 2;
}

std::string printable(const uint8_t* p, uint64_t n, uint64_t max_shown) {
    std::string s;
    const uint64_t shown = n < max_shown ? n : max_shown;
    for (uint64_t i = 0; i < shown; ++i) {
        const uint8_t b = p[i];
        // The backslash is escaped too, so a literal \x0a in the data can't be confused with an
        // escaped line feed.
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            s += static_cast<char>(b);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", b);
            s += esc;
        }
    }
    // The limit counts input bytes, not printed characters: 100 bytes with a limit of 80 show 80
    // and then the dots.
    if (shown < n) s += "...";
    return s;
}

uint32_t checked_len(const std::string& data) {
    if (data.size() > UINT32_MAX) {
        std::cerr << "qel: input larger than 4 GiB\n";
        std::exit(1);
    }
    return static_cast<uint32_t>(data.size());
}

}  // namespace qel_tool

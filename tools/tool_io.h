// Small helpers shared by the subcommands of the qel tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel_tool {

using Args = std::vector<std::string>;

// Whole contents of a file, "-" meaning standard input; prints an error and
// returns nothing when it cannot be read.
std::optional<std::string> read_input(const std::string& path);

// Parses a decimal unsigned number that fits in max; prints an error otherwise.
std::optional<uint64_t> parse_uint(const std::string& text, uint64_t max, const char* what);

// Prints "qel: message" to standard error and returns the exit code for bad usage.
int usage_error(const std::string& message);

// Bytes shown safely on one line: printable ASCII as is, the rest escaped.
std::string printable(const uint8_t* p, uint64_t n, uint64_t max_shown = 80);

uint32_t checked_len(const std::string& data);  // exits with an error above 4 GiB

}  // namespace qel_tool

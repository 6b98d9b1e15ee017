// completion-index: the completion index of a session log.
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "qel.h"

namespace qel_tool {
namespace {

// Keys in each of the three lists of an index text: strings two levels deep.
std::vector<uint64_t> keys_per_list(const std::string& text) {
    // Walks the text once, keeping the bracket depth and the number of the current list. For
    // [["a","b"],["c"],[]] the counts come out as 2, 1 and 0.
    std::vector<uint64_t> counts(3, 0);
    int depth = 0;
    uint64_t list = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // Only strings directly inside one of the first three lists count; the bound also
            // keeps the index within counts.
            if (depth == 2 && list < 3) ++counts[list];
            // Skips to the closing quote, so brackets and commas inside a key don't disturb depth
            // or list. A backslash skips the next byte too, so an escaped quote doesn't end the
            // string.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
        } else if (c == '[') {
            ++depth;
        } else if (c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            // A comma at depth 1 separates the lists themselves; commas between keys are at depth
            // 2.
            ++list;
        }
    }
    return counts;
}

int completion_index(const Args& args) {
    if (args.size() != 1) return usage_error("completion-index takes one FILE");
    const auto log = read_input(args[0]);
    if (!log) return 1;
    static const uint8_t kEmpty = 0;
    const uint8_t* p = log->empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(log->data());
    const uint32_t len = checked_len(*log);
    // With no buffer and capacity 0 the call only reports the size needed; 0 means the log was
    // refused.
    const int64_t n = qel_head_completion_index_v1(p, len, nullptr, 0);  // the size first
    if (n == 0) {
        std::cerr << "qel: " << args[0] << " is not a readable session log (or a daemon report in it is damaged)\n";
        return 1;
    }
    std::string text(static_cast<size_t>(n), '\0');
    // The second call fills a buffer of exactly n bytes and must report the same n, otherwise the
    // text can't be relied on and nothing is printed.
    if (qel_head_completion_index_v1(p, len, reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(n)) != n) {
        std::cerr << "qel: the index changed between two calls\n";
        return 1;
    }
    const std::vector<uint64_t> counts = keys_per_list(text);
    std::cout << text << "\n";
    std::cout << "completion index of " << args[0] << ": " << n << " bytes; " << counts[0] << " launched, "
              << counts[1] << " exited, " << counts[2] << " failed\n";
    return 0;
}

int demo_completion_index(const std::string& dir) { return completion_index({dir + "/session_log.jsonl"}); }

const Registration r({40, "completion-index", "FILE",
                      "Which daemons the session log FILE (JSON Lines) reports as finished: launch keys, then "
                      "completion keys of exited and of failed runs.",
                      completion_index, demo_completion_index});

}  // namespace
}  // namespace qel_tool

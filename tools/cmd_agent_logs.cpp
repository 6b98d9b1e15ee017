// journal-spans and compact-deltas: the agent log functions on files.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "qel.h"

namespace qel_tool {
namespace {

// Reads a log file whole, hands its bytes to one library call and prints what comes back. The
// journal path leaves the text alone and turns the returned word table into one line per span. The
// delta path lets the library rewrite a private buffer, cuts the buffer to the returned length and
// passes it on in a Compaction, which the command writes out and the demo prints line by line.
// Both paths compare the size with a limit before the library sees the data.
constexpr uint64_t kMaxJournal = 0x1000000;
constexpr uint64_t kMaxStream = 0x800000;

const uint8_t* bytes(const std::string& s) {
    // An empty string gives the address of this static byte, so the library gets a valid address
    // together with length 0.
    static const uint8_t kEmpty = 0;
    return s.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(s.data());
}

int journal_spans(const Args& args) {
    if (args.size() != 1) return usage_error("journal-spans takes one FILE");
    const auto journal = read_input(args[0]);
    if (!journal) return 1;
    if (journal->size() > kMaxJournal) {
        std::cerr << "qel: " << args[0] << " is larger than " << kMaxJournal << " bytes\n";
        return 1;
    }
    // Every span holds 1024 bytes or more: this is room for all of them.
    std::vector<uint32_t> out(1 + 5 * (journal->size() / 1024 + 1));
    // The call fills out and returns how many words it used. Word 0 is the line count and each
    // span takes five words after it. A journal of 5000 bytes gets 1 + 5 * (4 + 1) = 26 words of
    // room.
    const uint32_t words = qel_head_topic_journal_spans_v1(bytes(*journal), checked_len(*journal), out.data(),
                                                           static_cast<uint32_t>(out.size()));
    if (words == 0) {
        std::cout << "no span table: the journal is malformed, or its long strings and text arrays are less than "
                     "half of its "
                  << journal->size() << " bytes\n";
        return 0;
    }
    // Takes off the line count word: 11 words mean (11 - 1) / 5 = 2 spans.
    const uint32_t spans = (words - 1) / 5;
    uint64_t covered = 0;
    for (uint32_t k = 0; k < spans; ++k) covered += out[2 + 5 * k] - out[1 + 5 * k];
    std::cout << out[0] << " lines, " << spans << " spans covering " << covered << " of " << journal->size()
              << " bytes\n";
    for (uint32_t k = 0; k < spans; ++k) {
        const uint32_t* s = &out[1 + 5 * k];
        // A span starts just inside its delimiter, so the byte before it tells the kinds apart:
        // '[' is an array, anything else is reported as a string. The test for 0 keeps the index
        // from going below the start.
        const bool array = s[0] > 0 && (*journal)[s[0] - 1] == '[';
        std::cout << "  line " << s[4] << " [" << s[2] << ", " << s[3] << "]: " << (array ? "text array" : "string")
                  << " [" << s[0] << ", " << s[1] << ") " << (s[1] - s[0]) << " bytes  "
                  << printable(bytes(*journal) + s[0], s[1] - s[0], 48) << "\n";
    }
    return 0;
}

struct Compaction {
    std::string text;  // the compacted text
    uint64_t before = 0;
    bool refused = false;  // too large or not UTF-8: nothing was looked at
};

// Returns nothing only when the file can't be read, and read_input has then printed the error. An
// oversize file still gives a result, with refused set and the text unchanged, so callers can
// write it out like any other.
std::optional<Compaction> compact_file(const std::string& path) {
    auto data = read_input(path);
    if (!data) return std::nullopt;
    Compaction c;
    c.before = data->size();
    if (data->size() > kMaxStream) {
        c.refused = true;
        c.text = std::move(*data);
        return c;
    }
    std::string buf = *data;
    // Works in place: the compacted text replaces the start of buf and the return value is its
    // length. The resize below drops the old bytes left behind it.
    const uint32_t r = qel_group_compact_deltas_v1(reinterpret_cast<uint8_t*>(buf.data()), checked_len(buf));
    buf.resize(r);
    c.text = std::move(buf);
    return c;
}

void report(const Compaction& c, std::ostream& os) {
    if (c.refused) {
        os << "left as it is: " << c.before << " bytes is more than " << kMaxStream << "\n";
    } else {
        os << "compacted " << c.before << " bytes to " << c.text.size() << " bytes";
        // Adding half the divisor rounds to the nearest percent: 300 bytes down to 200 give (20000
        // + 150) / 300 = 67. An empty input has no percentage, as it would divide by zero.
        if (c.before != 0) os << " (" << (100 * c.text.size() + c.before / 2) / c.before << "%)";
        os << "\n";
    }
}

int compact_deltas(const Args& args) {
    std::string in, out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o") {
            // A second -o is refused here because out is already set. The increment below consumes
            // the file name, so it isn't taken for the input FILE.
            if (i + 1 >= args.size() || !out.empty()) return usage_error("-o takes one OUT file");
            out = args[++i];
        } else if (in.empty()) {
            in = args[i];
        } else {
            return usage_error("compact-deltas takes one FILE");
        }
    }
    if (in.empty()) return usage_error("compact-deltas takes a FILE");
    const auto c = compact_file(in);
    if (!c) return 1;
    if (out.empty()) {
        // The text goes to standard output, the report to standard error.
        std::cout.write(c->text.data(), static_cast<std::streamsize>(c->text.size()));
        std::cout.flush();
        report(*c, std::cerr);
        return std::cout ? 0 : 1;
    }
    // Opening truncates OUT, but the input is fully in memory by now, so OUT may name the same
    // file as FILE.
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f.write(c->text.data(), static_cast<std::streamsize>(c->text.size()));
    // Closing flushes the buffered bytes, so the test below also catches a write that fails only
    // at the end, such as on a full disk.
    f.close();
    if (!f) {
        std::cerr << "qel: cannot write " << out << "\n";
        return 1;
    }
    report(*c, std::cout);
    return 0;
}

int demo_journal(const std::string& dir) { return journal_spans({dir + "/topic_journal.jsonl"}); }

int demo_compact(const std::string& dir) {
    const auto c = compact_file(dir + "/event_stream.jsonl");
    if (!c) return 1;
    report(*c, std::cout);
    size_t pos = 0;
    while (pos < c->text.size()) {
        size_t end = c->text.find('\n', pos);
        if (end == std::string::npos) end = c->text.size();
        std::cout << "  " << printable(bytes(c->text) + pos, end - pos, 600) << "\n";
        // Steps over the line feed. After a final line feed pos equals the size, so no empty last
        // line is printed.
        pos = end + 1;
    }
    return 0;
}

const Registration r1({20, "journal-spans", "FILE",
                       "Spans of the long strings and text arrays of a topic journal (JSON Lines), with its line count.",
                       journal_spans, demo_journal});
const Registration r2({30, "compact-deltas", "FILE [-o OUT]",
                       "Removes the streamed delta lines of an agent event stream and empties the long strings of its "
                       "agent_end lines; writes the text to OUT (standard output by default).",
                       compact_deltas, demo_compact});

}  // namespace
}  // namespace qel_tool

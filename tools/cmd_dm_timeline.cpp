// dm-boundary and dm-metadata: the two questions asked of a DM timeline.
#include <cstring>
#include <iostream>
#include <string>

#include "commands.h"
#include "qel.h"

namespace qel_tool {
namespace {

// Puts a question to the library about a timeline file and explains the answer in words. Each
// command loads the file through read_timeline, checks MODE, and gives the library a small array
// of 32-bit words to fill. The result code decides which of those words mean anything, and
// print_span turns offset and length pairs back into text from the same loaded string. The demos
// run the same command functions on bundled files, echoing each command line first.
const uint8_t kNothing = 0;

const uint8_t* bytes(const std::string& s) {
    return s.empty() ? &kNothing : reinterpret_cast<const uint8_t*>(s.data());
}

// The timeline as the host keeps it ends at its closing bracket; a file saved
// by an editor often ends with a line feed, which is dropped here.
std::optional<std::string> read_timeline(const std::string& path) {
    // At most one line feed is removed, and the offsets the library returns count in the shortened
    // text. A file holding just a line feed becomes an empty timeline.
    auto data = read_input(path);
    if (data && !data->empty() && data->back() == '\n') data->pop_back();
    return data;
}

// A span of the output words: two 32-bit slots, offset then length.
void print_span(const char* label, const std::string& data, const uint32_t* slots) {
    const uint32_t off = slots[0], len = slots[1];
    std::cout << "  " << label;
    // Offset and length both 0 stand for a missing span; an empty span at another offset is still
    // printed.
    if (off == 0 && len == 0) {
        std::cout << "(absent)\n";
        return;
    }
    std::cout << "offset " << off << " length " << len << ": ";
    // The sum is taken in 64 bits because it could wrap in 32: offset 4294967295 with length 2
    // would become 1 and pass the test.
    if (uint64_t{off} + len > data.size()) {
        std::cout << "(outside the timeline)\n";
    } else {
        std::cout << printable(bytes(data) + off, len) << "\n";
    }
}

const char* boundary_meaning(int32_t r) {
    switch (r) {
        case 1: return "empty timeline, or nothing qualifies";
        case 2: return "boundary record found";
        case 3: return "exact identifier match";
        case 4: return "topic match";
        default: return "failure: bad argument, malformed timeline or refused identifier";
    }
}

const char* metadata_meaning(int32_t r) {
    switch (r) {
        case 1: return "empty timeline";
        case 2: return "metadata";
        case 3: return "invocation found";
        default: return "failure: bad argument or query, malformed or out-of-order timeline, refused identifier";
    }
}

int dm_boundary(const Args& args) {
    if (args.size() != 3) return usage_error("dm-boundary takes FILE MODE QUERY");
    const auto data = read_timeline(args[0]);
    if (!data) return 1;
    // The file is read first, so an unreadable file gives status 1 even if MODE is bad too; a bad
    // MODE alone gives 2.
    const auto mode = parse_uint(args[1], 4, "MODE");
    if (!mode) return 2;
    const std::string& query = args[2];
    // Room for two spans. Results 2 and 3 use both, result 4 uses just the first, and other
    // results print none.
    uint32_t out[4] = {};
    const int32_t r = qel_head_dm_boundary_v1(bytes(*data), checked_len(*data), bytes(query), checked_len(query),
                                              static_cast<int32_t>(*mode), out);
    std::cout << "result " << r << ": " << boundary_meaning(r) << "\n";
    if (r == 2 || r == 3) {
        print_span("topic    ", *data, out);
        print_span(r == 3 ? "event    " : "message  ", *data, out + 2);
    } else if (r == 4) {
        print_span("record   ", *data, out);
    }
    // Status 0 means that the library was asked and its answer printed, whatever the result code
    // was.
    return 0;
}

int dm_metadata(const Args& args) {
    if (args.size() != 2 && args.size() != 3) return usage_error("dm-metadata takes FILE MODE [QUERY]");
    const auto data = read_timeline(args[0]);
    if (!data) return 1;
    const auto mode = parse_uint(args[1], 2, "MODE");
    if (!mode) return 2;
    // A missing QUERY goes to the library as an empty string, so leaving it out and passing "" are
    // the same.
    const std::string query = args.size() == 3 ? args[2] : "";
    // Word 0 is the insertion offset, followed by three spans at words 1, 3 and 5. What the first
    // two spans mean depends on the result code.
    uint32_t out[7] = {};
    const int32_t r = qel_head_dm_metadata_v1(bytes(*data), checked_len(*data), bytes(query), checked_len(query),
                                              static_cast<uint32_t>(*mode), out);
    std::cout << "result " << r << ": " << metadata_meaning(r) << "\n";
    if (r == 1 || r == 2) {
        std::cout << "  insertion offset " << out[0];
        // With result 2, offset 0 is a marker and not a position, so it must be tested before the
        // cases that read the offset as a place in the text.
        if (r == 2 && out[0] == 0) {
            // The last byte is the closing bracket because read_timeline dropped a final line
            // feed. In a timeline of 200 bytes that is offset 199.
            std::cout << " (the query's event is already in the timeline)";
        } else if (out[0] + 1 == data->size()) {
            std::cout << " (the closing bracket)";
        } else if (out[0] < data->size()) {
            // Shows up to 40 bytes of what follows the insertion point; the bound test above keeps
            // the subtraction from wrapping.
            std::cout << " (before " << printable(bytes(*data) + out[0], data->size() - out[0], 40) << ")";
        }
        std::cout << "\n";
    }
    if (r == 2) {
        print_span("latest message  ", *data, out + 1);
        print_span("latest topic    ", *data, out + 3);
    } else if (r == 3) {
        print_span("event           ", *data, out + 1);
        print_span("topic           ", *data, out + 3);
    }
    // The last order span is shown just for mode 2, and for an empty timeline as well as for
    // metadata.
    if ((r == 1 || r == 2) && *mode == 2) print_span("last order      ", *data, out + 5);
    return 0;
}

// Prints the command as a user would type it, then runs it. An argument with double quotes is
// shown in single quotes so that a shell would keep it whole.
int demo(const std::string& dir, const Args& args, int (*run)(const Args&), const char* name) {
    std::cout << "$ qel " << name;
    for (const std::string& a : args) std::cout << " " << (a.find('"') != std::string::npos ? "'" + a + "'" : a);
    std::cout << "\n";
    Args full = args;
    // Only the copy gets the directory, so the echoed line above shows the bare file name. The
    // first argument must be the file.
    full[0] = dir + "/" + args[0];
    return run(full);
}

int demo_boundary(const std::string& dir) {
    int status = 0;
    // Combining with |= lets each run go ahead after a failure and still makes the final status
    // nonzero.
    status |= demo(dir, {"dm_messages.json", "1", "1733904102.000800"}, dm_boundary, "dm-boundary");
    status |= demo(dir, {"dm_messages.json", "3", "thread-oncall"}, dm_boundary, "dm-boundary");
    status |= demo(dir, {"dm_invocations.json", "2", "1733904102.000900"}, dm_boundary, "dm-boundary");
    return status;
}

int demo_metadata(const std::string& dir) {
    int status = 0;
    const std::string query =
        "{\"eventId\":\"evt-7f3a91d2\",\"messageId\":\"1733904102.000800\",\"receivedAt\":1733904102901,"
        "\"topicId\":\"thread-oncall\"}";
    status |= demo(dir, {"dm_messages.json", "1", query}, dm_metadata, "dm-metadata");
    status |= demo(dir, {"dm_invocations.json", "2"}, dm_metadata, "dm-metadata");
    status |= demo(dir, {"dm_invocations.json", "2", "inv-page-9"}, dm_metadata, "dm-metadata");
    return status;
}

const Registration r1({50, "dm-boundary", "FILE MODE QUERY",
                       "Boundary record of a DM timeline: modes 0-2 find the record at or before message QUERY "
                       "(0 integer ids, 1 fractional ids, 2 invocation anchors), modes 3-4 the first record of "
                       "topic QUERY (3 messages, 4 invocations). A final line feed in FILE is dropped.",
                       dm_boundary, demo_boundary});
const Registration r2({55, "dm-metadata", "FILE MODE [QUERY]",
                       "Insertion point, latest record and order facts of a DM timeline: modes 0-1 with an optional "
                       "message record as QUERY (0 integer ids, 1 fractional ids), mode 2 (invocations) with an "
                       "optional invocation id. A final line feed in FILE is dropped.",
                       dm_metadata, demo_metadata});

}  // namespace
}  // namespace qel_tool

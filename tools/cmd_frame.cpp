// object-end, git-index-prefix and mount-candidates.
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "qel.h"

namespace qel_tool {
namespace {

// Offers three small commands, each built around one library call whose returned number is
// explained to the user. Two of them report how far into the input something complete reaches: an
// object, or a run of whole records. The third first turns a mount table into a list of paths,
// packs these into one string with end offsets, and uses the returned indexes to look the paths up
// again. That list must keep its order between packing and printing.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

int object_end(const Args& args) {
    if (args.size() != 1) return usage_error("object-end takes one FILE");
    const auto data = read_input(args[0]);
    if (!data) return 1;
    // The result is the offset just past the object, so 0 is free to mean that none was completed.
    const uint32_t end = qel_head_object_end_v1(bytes(*data), checked_len(*data));
    if (end == 0) {
        std::cout << "no complete object\n";
    } else {
        std::cout << "object ends at byte " << end << " of " << data->size() << "\n";
    }
    return 0;
}

int git_index_prefix(const Args& args) {
    if (args.size() > 1) return usage_error("git-index-prefix takes at most one FILE");
    // No argument means standard input, so a listing can be piped straight in.
    const auto data = read_input(args.empty() ? "-" : args[0]);
    if (!data) return 1;
    const uint32_t whole = qel_head_git_index_prefix_v1(bytes(*data), checked_len(*data));
    uint64_t records = 0;
    // Each record ends in a zero byte, so counting those within the whole part counts the records;
    // a cut-off record at the end lies outside it.
    for (uint32_t i = 0; i < whole; ++i) records += (*data)[i] == '\0';
    std::cout << whole << " of " << data->size() << " bytes are whole records (" << records << " records)\n";
    return 0;
}

bool is_octal_escape(const std::string& s, size_t i) {
    // Three digits must follow the backslash at i, so i + 3 has to be a valid index. For a
    // four-byte string such as \040 that holds at i = 0.
    if (i + 3 >= s.size()) return false;
    for (size_t k = i + 1; k <= i + 3; ++k) {
        if (s[k] < '0' || s[k] > '7') return false;
    }
    return true;
}

// One mount point per line; a line with fields, as /proc/self/mounts has,
// gives its second field with the kernel's octal escapes (\040) decoded.
std::vector<std::string> mount_points(const std::string& table) {
    std::vector<std::string> points;
    size_t pos = 0;
    while (pos < table.size()) {
        size_t end = table.find('\n', pos);
        if (end == std::string::npos) end = table.size();
        std::string line = table.substr(pos, end - pos);
        pos = end + 1;
        // Blank lines give no mount point, and neither does the end of the table after its last
        // line feed.
        if (line.empty()) continue;
        const size_t sp = line.find(' ');
        if (sp != std::string::npos) {
            const size_t sp2 = line.find(' ', sp + 1);
            // Takes the text between the first and second space, or up to the end of the line if
            // there is no second space.
            line = line.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
            std::string decoded;
            for (size_t i = 0; i < line.size(); ++i) {
                if (line[i] == '\\' && is_octal_escape(line, i)) {
                    // Reads the three digits in base 8: 040 is 32, a space. Decoding must come
                    // after the split, or a decoded space would end the field early.
                    decoded += static_cast<char>(std::stoi(line.substr(i + 1, 3), nullptr, 8));
                    i += 3;
                } else {
                    decoded += line[i];
                }
            }
            // Only lines with fields are decoded; a line without a space is kept as written,
            // backslashes included.
            line = decoded;
        }
        points.push_back(line);
    }
    return points;
}

int mount_candidates(const Args& args) {
    if (args.empty() || args.size() > 2) return usage_error("mount-candidates takes PATH and an optional TABLE");
    const auto table = read_input(args.size() == 2 ? args[1] : "/proc/self/mounts");
    if (!table) return 1;
    const std::vector<std::string> points = mount_points(*table);
    if (points.size() > 4096) return usage_error("at most 4096 mount points are taken");
    std::string packed;
    std::vector<uint32_t> ends;
    for (const std::string& p : points) {
        packed += p;
        // Each entry is the total length so far, which is where that path ends in packed. The
        // paths "/" and "/home" give "//home" with ends 1 and 6.
        ends.push_back(checked_len(packed));
    }
    // One word more than there are mount points, so there is an element to point at even for an
    // empty table.
    std::vector<uint32_t> out(points.size() + 1);
    const std::string& path = args[0];
    static const uint8_t kEmpty = 0;
    // The empty cases pass the address of some real storage with a count or length of 0. An empty
    // ends vector may have a null data pointer, so out stands in for it.
    const uint32_t r = qel_worker_mount_candidates_v1(packed.empty() ? &kEmpty : bytes(packed), checked_len(packed),
                                                      ends.empty() ? out.data() : ends.data(),
                                                      static_cast<uint32_t>(ends.size()),
                                                      path.empty() ? &kEmpty : bytes(path), checked_len(path),
                                                      out.data());
    if (r == 0) {
        std::cerr << "qel: the mount table was refused\n";
        return 1;
    }
    // The result is the number of matches plus one, which leaves 0 for a refused table. A result
    // of 3 means two indexes in out, at k = 0 and k = 1.
    std::cout << (r - 1) << " of " << points.size() << " mount points relate to " << path << "\n";
    for (uint32_t k = 0; k + 1 < r; ++k) std::cout << "  [" << out[k] << "] " << points[out[k]] << "\n";
    return 0;
}

int demo_object_end(const std::string& dir) { return object_end({dir + "/object_end.txt"}); }
int demo_git_index(const std::string& dir) { return git_index_prefix({dir + "/git_index.bin"}); }
int demo_mounts(const std::string& dir) { return mount_candidates({"/home/user/work", dir + "/mounts.txt"}); }

const Registration r1({10, "object-end", "FILE", "Where the first top-level JSON object in FILE ends.", object_end,
                       demo_object_end});
const Registration r2({90, "git-index-prefix", "[FILE]",
                       "How much of a `git ls-files --stage -z` listing (standard input by default) is whole records.",
                       git_index_prefix, demo_git_index});
const Registration r3({95, "mount-candidates", "PATH [TABLE]",
                       "Mount points of TABLE (one per line, or /proc/self/mounts style; that file by default) "
                       "related to PATH.",
                       mount_candidates, demo_mounts});

}  // namespace
}  // namespace qel_tool

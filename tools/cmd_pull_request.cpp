// ci-summary and patch-check: the pull-request helpers.
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "qel.h"

namespace qel_tool {
namespace {

// Checks pull-request data by handing whole files to the library. The summary command lets the
// library write its answer over a copy of the listing and prints that many bytes of it. The patch
// command loads three texts and two counts, asks one yes or no question, and gives the answer as
// text and as exit status. The demos rely on those statuses, including the ones expected to be 1.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The summary is written over the document, so the call gets a copy.
int ci_summary(const Args& args) {
    std::string file;
    std::string sha;
    // Kept apart from sha so that an empty hash given by the user is reported below, and not
    // mistaken for a missing --sha.
    bool have_sha = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--sha") {
            if (i + 1 == args.size()) return usage_error("--sha needs a commit hash");
            sha = args[++i];
            have_sha = true;
        } else if (file.empty()) {
            file = args[i];
        } else {
            return usage_error("ci-summary takes one FILE");
        }
    }
    if (file.empty()) return usage_error("ci-summary takes a FILE");
    if (have_sha && sha.empty()) return usage_error("--sha needs a non-empty commit hash");
    const auto data = read_input(file);
    if (!data) return 1;
    std::vector<uint8_t> buf(data->begin(), data->end());
    // The length passed below comes from data and not from buf, so this extra byte is never
    // counted as input.
    buf.push_back(0);  // a real pointer even for an empty file; not part of the length
    // The hash pointer chooses the kind of listing: null asks for commit statuses, a hash for the
    // check runs of that commit. The return value is the length of the summary now at the start of
    // buf, or 0 for a refusal.
    const int64_t n = qel_head_pr_ci_inplace_v1(buf.data(), checked_len(*data), have_sha ? bytes(sha) : nullptr,
                                                static_cast<uint32_t>(sha.size()));
    if (n == 0) {
        std::cerr << "qel: the " << (have_sha ? "check-run" : "status") << " listing was refused\n";
        return 1;
    }
    std::cout.write(reinterpret_cast<const char*>(buf.data()), n);
    std::cout << "\n";
    return 0;
}

int patch_check(const Args& args) {
    if (args.size() != 5) return usage_error("patch-check takes PATCH OLD NEW ADDITIONS DELETIONS");
    const auto patch = read_input(args[0]);
    // Each read happens only if the one before it worked, so the first unreadable file stops the
    // chain with a single error message. Testing new_text alone then covers all three.
    const auto old_text = patch ? read_input(args[1]) : std::nullopt;
    const auto new_text = old_text ? read_input(args[2]) : std::nullopt;
    if (!new_text) return 1;
    const auto additions = parse_uint(args[3], UINT32_MAX, "ADDITIONS");
    // The counts are chained in the same way, and a bad one gives status 2 where an unreadable
    // file gives 1.
    const auto deletions = additions ? parse_uint(args[4], UINT32_MAX, "DELETIONS") : std::nullopt;
    if (!deletions) return 2;
    // The library takes the counts as doubles. Both are at most UINT32_MAX, so they and their sum
    // are held exactly; 5 and 2 are passed with a total of 7.
    const double a = static_cast<double>(*additions), d = static_cast<double>(*deletions);
    const int32_t r = qel_head_pr_complete_patch_v1(bytes(*patch), checked_len(*patch), bytes(*old_text),
                                                    checked_len(*old_text), bytes(*new_text), checked_len(*new_text),
                                                    a, d, a + d);
    if (r == 1) {
        std::cout << "complete: " << args[0] << " turns " << args[1] << " into " << args[2] << " with " << *additions
                  << " additions and " << *deletions << " deletions\n";
        return 0;
    }
    std::cout << "not complete: " << args[0] << " does not turn " << args[1] << " into " << args[2] << " with "
              << *additions << " additions and " << *deletions << " deletions\n";
    // A patch that doesn't fit ends with status 1, so scripts can test it without reading the
    // text.
    return 1;
}

int demo_ci(const std::string& dir) {
    std::cout << "check runs of 9fceb02d0ae598e95dc970b74767f19372d61af8:\n";
    // The first summary goes by a commit hash, the second has none, so the two calls cover both
    // kinds of listing. The second is skipped if the first fails.
    if (ci_summary({dir + "/ci_check_runs.json", "--sha", "9fceb02d0ae598e95dc970b74767f19372d61af8"}) != 0) return 1;
    std::cout << "statuses, the latest per context:\n";
    return ci_summary({dir + "/ci_statuses.json"});
}

int demo_patch(const std::string& dir) {
    const std::string p = dir + "/greet.patch", o = dir + "/greet_old.py", n = dir + "/greet_new.py";
    if (patch_check({p, o, n, "5", "2"}) != 0) return 1;
    // The same patch with the wrong counts, and against the texts swapped.
    if (patch_check({p, o, n, "5", "3"}) != 1) return 1;
    // Status 1 is the expected answer here. It can't come from a missing file, as the first call
    // has just read the same three files with success.
    if (patch_check({p, n, o, "5", "2"}) != 1) return 1;
    return 0;
}

// The order number sets the place in the help and the demo: 70 puts this before patch-check with
// 75.
const Registration r1({70, "ci-summary", "FILE [--sha SHA]",
                       "Compact CI summary of a paginated listing: check runs of commit SHA, or commit statuses "
                       "without --sha.",
                       ci_summary, demo_ci});
const Registration r2({75, "patch-check", "PATCH OLD NEW ADDITIONS DELETIONS",
                       "Whether PATCH (hunk lines) turns OLD into NEW exactly with these counts (exit 1 when not).",
                       patch_check, demo_patch});

}  // namespace
}  // namespace qel_tool

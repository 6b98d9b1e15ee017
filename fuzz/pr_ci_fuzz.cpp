// CI summary in place: a failure leaves the buffer exactly as it was; a
// success writes a summary of 2 to buf_len bytes that equals the privately
// built one, is a JSON array of entries of the mode's shape, and leaves the
// bytes after it as they were. The first input byte picks the mode (odd:
// check runs of a fixed commit hash, even: statuses); the rest is the document.
// Both record readers also give the general reader's verdict and records,
// and the summary equals its plain form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "json_reader.h"
#include "pr_ci.h"
#include "qel.h"

namespace {

constexpr char kSha[] = "9fceb02d0ae598e95dc970b74767f19372d61af8";

// The summary read back: an array of arrays of 6 (check runs) or 3 (statuses)
// elements whose first element is an id in 1 to 2^53 - 1.
bool summary_shape(const uint8_t* p, uint64_t n, bool check_runs) {
    qel::json::Document doc;
    if (!doc.parse(qel::ByteView(p, n))) return false;
    const qel::json::Value root = doc.root();
    if (root.kind() != qel::json::Kind::array) return false;
    for (const qel::json::Value entry : root.elements()) {
        if (entry.kind() != qel::json::Kind::array || entry.size() != (check_runs ? 6u : 3u)) return false;
        const qel::json::Value id = *entry.elements().begin();
        const auto number = id.number();
        if (!number || number->type != qel::json::Number::Type::uint || number->u == 0 ||
            number->u > (uint64_t{1} << 53) - 1) {
            return false;
        }
    }
    return true;
}

bool same_text(const qel::Text& a, const qel::Text& b) { return a.owned() == b.owned() && a.view() == b.view(); }

bool same_optional(const std::optional<qel::Text>& a, const std::optional<qel::Text>& b) {
    return a.has_value() == b.has_value() && (!a || same_text(*a, *b));
}

bool same_runs(const std::optional<std::vector<qel::CheckRunPage>>& a,
               const std::optional<std::vector<qel::CheckRunPage>>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->size() != b->size()) return false;
    for (size_t p = 0; p < a->size(); ++p) {
        const qel::CheckRunPage& x = (*a)[p];
        const qel::CheckRunPage& y = (*b)[p];
        if (x.total_count != y.total_count || x.check_runs.size() != y.check_runs.size()) return false;
        for (size_t k = 0; k < x.check_runs.size(); ++k) {
            const qel::CheckRun& r = x.check_runs[k];
            const qel::CheckRun& s = y.check_runs[k];
            if (r.id != s.id || !same_text(r.head_sha, s.head_sha) || !same_text(r.status, s.status) ||
                !same_optional(r.conclusion, s.conclusion) || !same_optional(r.started_at, s.started_at) ||
                !same_optional(r.completed_at, s.completed_at) || !same_text(r.name, s.name) ||
                !same_optional(r.html_url, s.html_url)) {
                return false;
            }
        }
    }
    return true;
}

bool same_statuses(const std::optional<std::vector<std::vector<qel::CommitStatus>>>& a,
                   const std::optional<std::vector<std::vector<qel::CommitStatus>>>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->size() != b->size()) return false;
    for (size_t p = 0; p < a->size(); ++p) {
        if ((*a)[p].size() != (*b)[p].size()) return false;
        for (size_t k = 0; k < (*a)[p].size(); ++k) {
            const qel::CommitStatus& x = (*a)[p][k];
            const qel::CommitStatus& y = (*b)[p][k];
            if (x.id != y.id || !same_text(x.context, y.context) || !same_text(x.state, y.state) ||
                !same_optional(x.target_url, y.target_url) || !same_text(x.created_at, y.created_at)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    const bool check_runs = data[0] & 1;
    const uint8_t* doc = data + 1;
    const uint64_t len = size - 1;
    const qel::ByteView sha = check_runs ? qel::ByteView(reinterpret_cast<const uint8_t*>(kSha), 40)
                                         : qel::ByteView();

    const qel::ByteView text(doc, len);
    if (check_runs ? !same_runs(qel::read_check_run_pages(text), qel::read_check_run_pages_plain(text))
                   : !same_statuses(qel::read_status_pages(text), qel::read_status_pages_plain(text))) {
        std::abort();
    }

    // The summary against its plain form: the general reader's records
    // through the JSON writer.
    if (qel::ci_summary(text, sha) != qel::ci_summary_plain(text, sha)) std::abort();

    // The buffer with one guard byte on each side that the call must not touch.
    std::vector<uint8_t> buf(len + 2);
    buf[0] = 0xA5;
    buf[len + 1] = 0x5A;
    if (len) std::memcpy(buf.data() + 1, doc, len);
    const int64_t n = qel_head_pr_ci_inplace_v1(buf.data() + 1, static_cast<uint32_t>(len),
                                                check_runs ? sha.data : nullptr, static_cast<uint32_t>(sha.size));
    if (buf[0] != 0xA5 || buf[len + 1] != 0x5A) std::abort();
    if (n == 0) {
        if (len && std::memcmp(buf.data() + 1, doc, len) != 0) std::abort();  // a failure changed buf
        return 0;
    }
    if (n < 2 || static_cast<uint64_t>(n) > len) std::abort();
    if (std::memcmp(buf.data() + 1 + n, doc + n, len - n) != 0) std::abort();  // bytes after the summary
    const auto privately = qel::ci_summary(qel::ByteView(doc, len), sha);
    if (!privately || privately->size() != static_cast<uint64_t>(n) ||
        std::memcmp(privately->data(), buf.data() + 1, n) != 0) {
        std::abort();
    }
    if (!summary_shape(buf.data() + 1, static_cast<uint64_t>(n), check_runs)) std::abort();
    return 0;
}

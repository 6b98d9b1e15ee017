#include "pr_ci.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "json_writer.h"

namespace qel {
namespace {

using json::Reader;

constexpr uint64_t kMaxId = (uint64_t{1} << 53) - 1;  // 9007199254740991

// Fewer bytes than the shortest check-run record: its eight keys alone take more.
constexpr uint64_t kMinRunBytes = 64;

constexpr std::string_view kPageKeys[] = {"total_count", "check_runs"};
constexpr std::string_view kRunKeys[] = {"id",         "head_sha",     "status", "conclusion",
                                         "started_at", "completed_at", "name",   "html_url"};
constexpr std::string_view kStatusKeys[] = {"id", "context", "state", "target_url", "created_at"};

constexpr std::string_view kRunStatuses[] = {"queued", "in_progress", "completed", "waiting", "requested", "pending"};
constexpr std::string_view kConclusions[] = {"action_required", "cancelled", "failure",   "neutral",        "success",
                                             "skipped",         "stale",     "timed_out", "startup_failure"};
constexpr std::string_view kQuietConclusions[] = {"success", "neutral", "skipped"};
constexpr std::string_view kStates[] = {"error", "failure", "pending", "success"};

// The closed sets' words are short: compared inline, not by a call.
bool equals(ByteView bytes, std::string_view literal) {
    return bytes.size == literal.size() && json::detail::same_bytes(literal.data(), bytes.data, literal.size());
}

template <size_t N>
bool in_set(const Text& text, const std::string_view (&set)[N]) {
    const ByteView b = text.bytes();
    return std::any_of(std::begin(set), std::end(set), [&](std::string_view v) { return equals(b, v); });
}

bool same_bytes(ByteView a, ByteView b) {
    return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
}

bool id_accepted(uint64_t id) { return id >= 1 && id <= kMaxId; }

bool read_check_run(Reader& r, CheckRun& run) {
    return r.read_record(kRunKeys, json::all_fields(std::size(kRunKeys)), [&](size_t field) {
        switch (field) {
            case 0: return r.read_uint(run.id);
            case 1: return r.read_text(run.head_sha);
            case 2: return r.read_text(run.status);
            case 3: return r.read_optional_text(run.conclusion);
            case 4: return r.read_optional_text(run.started_at);
            case 5: return r.read_optional_text(run.completed_at);
            case 6: return r.read_text(run.name);
            default: return r.read_optional_text(run.html_url);
        }
    });
}

bool read_page(Reader& r, CheckRunPage& page) {
    return r.read_record(kPageKeys, json::all_fields(std::size(kPageKeys)), [&](size_t field) {
        if (field == 0) return r.read_uint(page.total_count);
        // Room for the runs the page announces when "total_count" came first,
        // as many as the rest of the input can hold: a run record takes far
        // more than kMinRunBytes, so a false count costs no more than the input.
        const uint64_t room = (r.text().size - r.pos()) / kMinRunBytes;
        page.check_runs.reserve(static_cast<size_t>(std::min(page.total_count, room)));
        return r.read_array([&] {
            CheckRun& run = page.check_runs.emplace_back();
            return read_check_run(r, run);
        });
    });
}

bool read_status(Reader& r, CommitStatus& status) {
    return r.read_record(kStatusKeys, json::all_fields(std::size(kStatusKeys)), [&](size_t field) {
        switch (field) {
            case 0: return r.read_uint(status.id);
            case 1: return r.read_text(status.context);
            case 2: return r.read_text(status.state);
            case 3: return r.read_optional_text(status.target_url);
            default: return r.read_text(status.created_at);
        }
    });
}

void write_text(JsonOut& out, const Text& text) { json_string(out, text.bytes()); }

void write_optional(JsonOut& out, const std::optional<Text>& text) {
    if (text) {
        write_text(out, *text);
    } else {
        json_null(out);
    }
}

// [name or context, link or null]
void write_details(JsonOut& out, const Text& label, const std::optional<Text>& link) {
    json_begin_array(out);
    write_text(out, label);
    json_next_element(out);
    write_optional(out, link);
    json_end_array(out);
}

std::optional<std::vector<uint8_t>> check_run_summary(ByteView input, ByteView sha) {
    const auto pages = read_check_run_pages(input);
    if (!pages || pages->empty()) return std::nullopt;
    const uint64_t total = (*pages)[0].total_count;
    uint64_t runs_read = 0;
    for (const CheckRunPage& page : *pages) runs_read += page.check_runs.size();
    // The collected runs, kept as (id, record) pairs: the sort moves 16 bytes a run.
    std::vector<std::pair<uint64_t, const CheckRun*>> runs;
    runs.reserve(runs_read);
    for (const CheckRunPage& page : *pages) {
        if (page.total_count != total) return std::nullopt;
        for (const CheckRun& run : page.check_runs) {
            if (!id_accepted(run.id)) return std::nullopt;
            if (!same_bytes(run.head_sha.bytes(), sha)) return std::nullopt;
            if (!in_set(run.status, kRunStatuses)) return std::nullopt;
            if (run.conclusion && !in_set(*run.conclusion, kConclusions)) return std::nullopt;
            runs.emplace_back(run.id, &run);
        }
    }
    if (runs.size() != total) return std::nullopt;
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t k = 1; k < runs.size(); ++k) {
        if (runs[k - 1].first == runs[k].first) return std::nullopt;
    }

    JsonOut out;
    json_begin_array(out);
    for (size_t k = 0; k < runs.size(); ++k) {
        const CheckRun& run = *runs[k].second;
        if (k != 0) json_next_element(out);
        json_begin_array(out);
        json_uint(out, run.id);
        json_next_element(out);
        write_text(out, run.status);
        json_next_element(out);
        write_optional(out, run.started_at);
        json_next_element(out);
        write_optional(out, run.completed_at);
        json_next_element(out);
        write_optional(out, run.conclusion);
        json_next_element(out);
        // Details only for a completed run that did not succeed quietly.
        if (equals(run.status.bytes(), "completed") && run.conclusion && !in_set(*run.conclusion, kQuietConclusions)) {
            write_details(out, run.name, run.html_url);
        } else {
            json_null(out);
        }
        json_end_array(out);
    }
    json_end_array(out);
    return out;
}

std::optional<std::vector<uint8_t>> status_summary(ByteView input) {
    const auto pages = read_status_pages(input);
    if (!pages || pages->empty()) return std::nullopt;
    // Each context's first position in the kept list; the status there is the
    // one with the greatest id so far (the first of equal ids).
    std::vector<const CommitStatus*> kept;
    std::unordered_map<std::string_view, size_t> position;
    for (const auto& page : *pages) {
        for (const CommitStatus& status : page) {
            if (!id_accepted(status.id)) return std::nullopt;
            if (!in_set(status.state, kStates)) return std::nullopt;
            const auto [it, fresh] = position.try_emplace(status.context.view(), kept.size());
            if (fresh) {
                kept.push_back(&status);
            } else if (status.id > kept[it->second]->id) {
                kept[it->second] = &status;
            }
        }
    }

    JsonOut out;
    json_begin_array(out);
    for (size_t k = 0; k < kept.size(); ++k) {
        const CommitStatus& status = *kept[k];
        if (k != 0) json_next_element(out);
        json_begin_array(out);
        json_uint(out, status.id);
        json_next_element(out);
        write_text(out, status.state);
        json_next_element(out);
        if (equals(status.state.bytes(), "error") || equals(status.state.bytes(), "failure")) {
            write_details(out, status.context, status.target_url);
        } else {
            json_null(out);
        }
        json_end_array(out);
    }
    json_end_array(out);
    return out;
}

}  // namespace

std::optional<std::vector<CheckRunPage>> read_check_run_pages(ByteView input) {
    Reader r(input);
    std::vector<CheckRunPage> pages;
    const bool ok = r.read_array([&] {
        CheckRunPage& page = pages.emplace_back();
        return read_page(r, page);
    });
    if (!ok || !r.finish()) return std::nullopt;
    return pages;
}

std::optional<std::vector<std::vector<CommitStatus>>> read_status_pages(ByteView input) {
    Reader r(input);
    std::vector<std::vector<CommitStatus>> pages;
    const bool ok = r.read_array([&] {
        std::vector<CommitStatus>& page = pages.emplace_back();
        return r.read_array([&] {
            CommitStatus& status = page.emplace_back();
            return read_status(r, status);
        });
    });
    if (!ok || !r.finish()) return std::nullopt;
    return pages;
}

std::optional<std::vector<uint8_t>> ci_summary(ByteView input, ByteView sha) {
    return sha.size != 0 ? check_run_summary(input, sha) : status_summary(input);
}

int64_t pr_ci_inplace(uint8_t* buf, uint64_t buf_len, ByteView sha) {
    std::optional<std::vector<uint8_t>> summary = ci_summary(ByteView(buf, buf_len), sha);
    // The records (which may point into buf) are gone; buf is written only now,
    // in one copy, and only when the whole summary fits.
    if (!summary || summary->size() > buf_len) return 0;
    std::memcpy(buf, summary->data(), summary->size());
    return static_cast<int64_t>(summary->size());
}

}  // namespace qel

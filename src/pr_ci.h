// CI check records of a commit (paginated check runs or commit statuses, as
// the code-hosting service's REST API lists them) and the compact CI summary
// written over the start of the caller's buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "byte_view.h"
#include "json_reader.h"

namespace qel {

using json::Text;

// One element of a page's "check_runs". Every field must be present; the
// optional ones as null for "none".
struct CheckRun {
    CheckRun() {}  // members as initialised below, without zeroing the whole record first
    uint64_t id = 0;
    Text head_sha;
    Text status;
    std::optional<Text> conclusion;
    std::optional<Text> started_at;
    std::optional<Text> completed_at;
    Text name;
    std::optional<Text> html_url;
};

// One element of the check-run document.
struct CheckRunPage {
    uint64_t total_count = 0;
    std::vector<CheckRun> check_runs;
};

// One element of a status page.
struct CommitStatus {
    uint64_t id = 0;
    Text context;
    Text state;
    std::optional<Text> target_url;
    Text created_at;
};

// The check-run document: a JSON array of CheckRunPage objects, then only
// whitespace. All or nothing: any deviation fails the whole read. Texts
// without escapes are views into `input`, which must outlive the result.
std::optional<std::vector<CheckRunPage>> read_check_run_pages(ByteView input);

// Both documents read through the general JSON reader's record reading: the
// forms the differential tests hold the readers above to.
std::optional<std::vector<CheckRunPage>> read_check_run_pages_plain(ByteView input);

// The status document: a JSON array of pages, each a JSON array of
// CommitStatus objects.
std::optional<std::vector<std::vector<CommitStatus>>> read_status_pages(ByteView input);
std::optional<std::vector<std::vector<CommitStatus>>> read_status_pages_plain(ByteView input);

// The summary of a read document, built privately: check-run mode when sha is
// not empty, status mode otherwise. Nothing when the listing breaks a rule.
std::optional<std::vector<uint8_t>> ci_summary(ByteView input, ByteView sha);
// The same summary from the general reader's records, written by the JSON
// writer's own calls: the form the differential tests hold it to.
std::optional<std::vector<uint8_t>> ci_summary_plain(ByteView input, ByteView sha);

// The summary's bytes: what the JSON writer's json_begin_array,
// json_next_element, json_end_array, json_null, json_uint and json_string
// would append, written through a pointer into room made ahead, so that a
// small piece costs a store rather than a call. A text that holds no byte
// the writer escapes (below 0x20, '"', '\\') is copied word by word as it
// is checked; the room is never zeroed.
class SummaryOut {
public:
    explicit SummaryOut(size_t expected);
    void byte(uint8_t c) {
        *room(1) = c;
        ++size_;
    }
    void null() {
        std::memcpy(room(4), "null", 4);
        size_ += 4;
    }
    void uint(uint64_t value);
    void text(ByteView text);
    // Bytes known to hold none that the writer escapes: copied as they are.
    void plain_text(ByteView text) {
        uint8_t* at = room(text.size + 2);
        at[0] = '"';
        if (text.size != 0) std::memcpy(at + 1, text.data, text.size);
        at[text.size + 1] = '"';
        size_ += text.size + 2;
    }
    ByteView bytes() const { return ByteView(bytes_.get(), size_); }
    // Bytes of room after the summary so far.
    size_t room_after() const { return capacity_ - size_; }
    // Room for n bytes after the summary so far, written through the
    // pointer; commit(end) then takes them up to `end`.
    uint8_t* reserve(size_t n) { return room(n); }
    void commit(const uint8_t* end) { size_ = static_cast<size_t>(end - bytes_.get()); }
    // The digits of value at `at`, which has room for 24 bytes: the end.
    static uint8_t* put_uint(uint8_t* at, uint64_t value);

private:
    uint8_t* room(size_t n) {
        if (capacity_ - size_ < n) grow(n);
        return bytes_.get() + size_;
    }
    void grow(size_t n);
    void escaped(ByteView text);

    std::unique_ptr<uint8_t[]> bytes_;  // written up to size_, then room
    size_t capacity_;
    size_t size_ = 0;
};

// (id, place) pairs of the collected runs in ascending order of id, pairs
// of equal id in any order.
void sort_by_id(std::vector<std::pair<uint64_t, uint64_t>>& runs);

// CI summary of a commit written over the start of buf: its length, or 0 with
// buf left exactly as it was.
int64_t pr_ci_inplace(uint8_t* buf, uint64_t buf_len, ByteView sha);

}  // namespace qel

// The ten entry points. Each checks its arguments in its fixed order before it
// reads any byte, makes one call into its module, and turns any exception
// (running out of memory above all) into its failure result.
#include "qel.h"

#include "completion_index.h"
#include "dm_timeline.h"
#include "git_index.h"
#include "group_deltas.h"
#include "mount_candidates.h"
#include "object_end.h"
#include "pr_ci.h"
#include "pr_patch.h"
#include "text_scan.h"
#include "topic_journal.h"

using qel::ByteView;

namespace {

constexpr uint32_t kMaxJournal = 0x1000000;  // 16,777,216 bytes
constexpr uint32_t kMaxDeltas = 0x800000;    // 8,388,608 bytes
constexpr uint32_t kMaxMounts = 4096;

// A text that may be given as a null pointer with length 0.
inline bool text_given(const uint8_t* p, uint32_t len) { return p != nullptr || len == 0; }

}  // namespace

extern "C" {

QEL_API uint32_t qel_head_object_end_v1(const uint8_t* data, uint32_t len) QEL_NOEXCEPT {
    if (data == nullptr || len == 0) return 0;
    try {
        return qel::object_end(ByteView(data, len));
    } catch (...) {
        return 0;
    }
}

QEL_API uint32_t qel_head_topic_journal_spans_v1(const uint8_t* journal, uint32_t journal_len, uint32_t* out,
                                                 uint32_t out_words) QEL_NOEXCEPT {
    if (journal == nullptr || out == nullptr || out_words == 0) return 0;
    if (journal_len > kMaxJournal || out_words < 6) return 0;
    try {
        return qel::topic_journal_spans(ByteView(journal, journal_len), out, out_words);
    } catch (...) {
        return 0;
    }
}

QEL_API uint32_t qel_group_compact_deltas_v1(uint8_t* buf, uint32_t len) QEL_NOEXCEPT {
    if (buf == nullptr || len > kMaxDeltas) return len;
    if (len == 0) return 0;
    try {
        if (!qel::validate_utf8(ByteView(buf, len))) return len;
        return qel::compact_deltas(buf, len);
    } catch (...) {
        return len;
    }
}

QEL_API int64_t qel_head_completion_index_v1(const uint8_t* log, uint32_t log_len, uint8_t* out,
                                             uint32_t out_cap) QEL_NOEXCEPT {
    if (!text_given(log, log_len) || (out == nullptr && out_cap != 0)) return 0;
    try {
        // The module checks the log's UTF-8 line by line as it reads it.
        return qel::completion_index(ByteView(log, log_len), out, out_cap);
    } catch (...) {
        return 0;
    }
}

QEL_API int32_t qel_head_dm_boundary_v1(const uint8_t* data, uint32_t data_len, const uint8_t* query,
                                        uint32_t query_len, int32_t mode, uint32_t* out) QEL_NOEXCEPT {
    if (out == nullptr || query == nullptr || data == nullptr) return 0;
    if (mode < 0 || mode > 4 || data_len == 0 || data[0] != '[') return 0;
    try {
        return qel::dm_boundary(ByteView(data, data_len), ByteView(query, query_len), mode, out);
    } catch (...) {
        return 0;
    }
}

QEL_API int32_t qel_head_dm_metadata_v1(const uint8_t* data, uint32_t data_len, const uint8_t* query,
                                        uint32_t query_len, uint32_t mode, uint32_t* out) QEL_NOEXCEPT {
    if (mode > 2) return 0;
    if (out == nullptr || query == nullptr || data == nullptr) return 0;
    if (data_len == 0 || data[0] != '[') return 0;
    try {
        return qel::dm_metadata(ByteView(data, data_len), ByteView(query, query_len), mode, out);
    } catch (...) {
        return 0;
    }
}

QEL_API int64_t qel_head_pr_ci_inplace_v1(uint8_t* buf, uint32_t buf_len, const uint8_t* sha,
                                          uint32_t sha_len) QEL_NOEXCEPT {
    if (buf == nullptr || !text_given(sha, sha_len)) return 0;
    try {
        return qel::pr_ci_inplace(buf, buf_len, ByteView(sha, sha_len));
    } catch (...) {
        return 0;
    }
}

QEL_API int32_t qel_head_pr_complete_patch_v1(const uint8_t* patch, uint32_t patch_len, const uint8_t* old_text,
                                              uint32_t old_len, const uint8_t* new_text, uint32_t new_len,
                                              double expected_additions, double expected_deletions,
                                              double expected_changes) QEL_NOEXCEPT {
    if (!text_given(patch, patch_len) || !text_given(old_text, old_len) || !text_given(new_text, new_len)) return 0;
    try {
        // A zero length is an empty text whatever the pointer.
        const ByteView p = patch_len ? ByteView(patch, patch_len) : ByteView();
        const ByteView o = old_len ? ByteView(old_text, old_len) : ByteView();
        const ByteView n = new_len ? ByteView(new_text, new_len) : ByteView();
        // The new text is not validated on its own: the walk accepts only a new
        // text made of whole lines and line contents of the old text and the
        // patch, cut next to ASCII bytes, so with those two valid it cannot
        // succeed on invalid UTF-8 (tested and fuzzed against the full check).
        if (!qel::validate_utf8(p) || !qel::validate_utf8(o)) return 0;
        return qel::complete_patch(p, o, n, expected_additions, expected_deletions, expected_changes);
    } catch (...) {
        return 0;
    }
}

QEL_API uint32_t qel_head_git_index_prefix_v1(const uint8_t* listing, uint32_t len) QEL_NOEXCEPT {
    if (listing == nullptr || len < 7) return 0;
    try {
        return qel::git_index_prefix(ByteView(listing, len));
    } catch (...) {
        return 0;
    }
}

QEL_API uint32_t qel_worker_mount_candidates_v1(const uint8_t* entries, uint32_t entries_len, const uint32_t* ends,
                                                uint32_t count, const uint8_t* path, uint32_t path_len,
                                                uint32_t* out) QEL_NOEXCEPT {
    if (out == nullptr || path == nullptr || ends == nullptr || entries == nullptr) return 0;
    if (count > kMaxMounts) return 0;
    try {
        return qel::mount_candidates(ByteView(entries, entries_len), ends, count, ByteView(path, path_len), out);
    } catch (...) {
        return 0;
    }
}

}  // extern "C"

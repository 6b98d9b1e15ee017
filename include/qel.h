/*
 * qel: fast exact answers over a host's working data.
 *
 * Ten functions with C linkage. None of them keeps state, starts threads,
 * allocates memory that outlives the call, or performs I/O. Every pointer
 * passed with a non-zero length must address at least that many bytes; see
 * the README for what each function reads, writes and returns.
 */
#ifndef QEL_H
#define QEL_H

#include <stdint.h>

#if defined(__GNUC__)
#define QEL_API __attribute__((visibility("default")))
#else
#define QEL_API
#endif

#ifdef __cplusplus
#define QEL_NOEXCEPT noexcept
extern "C" {
#else
#define QEL_NOEXCEPT
#endif

/* End of the first top-level JSON object: offset of its closing brace + 1, or 0. */
QEL_API uint32_t qel_head_object_end_v1(const uint8_t *data, uint32_t len) QEL_NOEXCEPT;

/* Span table of a topic journal: number of words written to out (1 + 5 per span), or 0. */
QEL_API uint32_t qel_head_topic_journal_spans_v1(const uint8_t *journal, uint32_t journal_len,
                                                 uint32_t *out, uint32_t out_words) QEL_NOEXCEPT;

/* Compacts an agent event stream in place: the new length (len when nothing was removed). */
QEL_API uint32_t qel_group_compact_deltas_v1(uint8_t *buf, uint32_t len) QEL_NOEXCEPT;

/* Completion index of a session log: length of the full text (copied when it fits), or 0. */
QEL_API int64_t qel_head_completion_index_v1(const uint8_t *log, uint32_t log_len,
                                             uint8_t *out, uint32_t out_cap) QEL_NOEXCEPT;

/* Boundary record of a DM timeline; out holds four words. Result code 0 to 4. */
QEL_API int32_t qel_head_dm_boundary_v1(const uint8_t *data, uint32_t data_len,
                                        const uint8_t *query, uint32_t query_len,
                                        int32_t mode, uint32_t *out) QEL_NOEXCEPT;

/* Metadata of a DM timeline; out holds seven words. Result code 0 to 3. */
QEL_API int32_t qel_head_dm_metadata_v1(const uint8_t *data, uint32_t data_len,
                                        const uint8_t *query, uint32_t query_len,
                                        uint32_t mode, uint32_t *out) QEL_NOEXCEPT;

/* CI summary of a commit written over the start of buf: its length, or 0 (buf unchanged). */
QEL_API int64_t qel_head_pr_ci_inplace_v1(uint8_t *buf, uint32_t buf_len,
                                          const uint8_t *sha, uint32_t sha_len) QEL_NOEXCEPT;

/* 1 when the patch turns old_text into new_text exactly with the expected counts, else 0. */
QEL_API int32_t qel_head_pr_complete_patch_v1(const uint8_t *patch, uint32_t patch_len,
                                              const uint8_t *old_text, uint32_t old_len,
                                              const uint8_t *new_text, uint32_t new_len,
                                              double expected_additions,
                                              double expected_deletions,
                                              double expected_changes) QEL_NOEXCEPT;

/* Length of the prefix of a `git ls-files --stage -z` listing made of whole records. */
QEL_API uint32_t qel_head_git_index_prefix_v1(const uint8_t *listing, uint32_t len) QEL_NOEXCEPT;

/* Indices of the mount entries related to path, written to out: their number + 1, or 0. */
QEL_API uint32_t qel_worker_mount_candidates_v1(const uint8_t *entries, uint32_t entries_len,
                                                const uint32_t *ends, uint32_t count,
                                                const uint8_t *path, uint32_t path_len,
                                                uint32_t *out) QEL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QEL_H */

// Span table of a topic journal: where its long string values and long
// "content" arrays of small text items lie, found in one pass without
// building a document.
#pragma once

#include <cstdint>

#include "byte_view.h"
#include "cpu.h"

namespace qel {

// Shortest string body or array content that makes a span.
inline constexpr uint64_t kJournalMinSpan = 1024;
// Journals longer than this are abandoned early when, once a line feed at or
// after kJournalEarlyFrom is reached, the spans so far cover less than half
// of the bytes consumed.
inline constexpr uint64_t kJournalEarlyLen = 0x40000;
inline constexpr uint64_t kJournalEarlyFrom = 0x3FFFF;

// Span table of a topic journal into out (out_words >= 6 words): word 0 the
// line count, then five words per span (start, end, line start, line end,
// line index). Returns the number of words written, or 0 with out untouched.
// journal.size <= 16,777,216.
uint32_t topic_journal_spans(ByteView journal, uint32_t* out, uint32_t out_words);

namespace forms {
// The two forms, for the differential tests. Whole: scan_json_string and one
// UTF-8 check of the whole journal. Split (AVX2 only): each string body
// checked for UTF-8 as it is scanned, the rest only when it holds a byte of
// 0x80 or more.
uint32_t topic_journal_spans_whole(ByteView journal, uint32_t* out, uint32_t out_words);
#ifdef QEL_X86_AVX2
uint32_t topic_journal_spans_split(ByteView journal, uint32_t* out, uint32_t out_words);
#endif
}  // namespace forms

}  // namespace qel

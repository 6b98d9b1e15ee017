#pragma once

#include <cstdint>

#include "byte_view.h"

namespace qel {

// Span table of a topic journal into out (out_words >= 6 words); the number
// of words written, or 0. journal.size <= 16,777,216.
uint32_t topic_journal_spans(ByteView journal, uint32_t* out, uint32_t out_words);

}  // namespace qel

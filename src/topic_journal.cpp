#include "topic_journal.h"

namespace qel {

// Not built yet: answers with the failure result.
uint32_t topic_journal_spans(ByteView, uint32_t*, uint32_t) { return 0; }

}  // namespace qel

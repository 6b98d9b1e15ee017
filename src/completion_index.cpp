#include "completion_index.h"

namespace qel {

// Not built yet: answers with the failure result.
int64_t completion_index(ByteView, uint8_t*, uint64_t) { return 0; }

}  // namespace qel

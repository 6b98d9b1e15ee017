#include "pr_ci.h"

namespace qel {

// Not built yet: answers with the failure result.
int64_t pr_ci_inplace(uint8_t*, uint64_t, ByteView) { return 0; }

}  // namespace qel

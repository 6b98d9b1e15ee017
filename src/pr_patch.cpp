#include "pr_patch.h"

namespace qel {

// Not built yet: answers with the failure result.
int32_t complete_patch(ByteView, ByteView, ByteView, double, double, double) { return 0; }

}  // namespace qel

#include "dm_timeline.h"

namespace qel {

// Not built yet: both answer with the failure result.
int32_t dm_boundary(ByteView, ByteView, int32_t, uint32_t*) { return 0; }
int32_t dm_metadata(ByteView, ByteView, uint32_t, uint32_t*) { return 0; }

}  // namespace qel

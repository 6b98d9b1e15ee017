#pragma once

#include <cstdint>

#include "byte_view.h"

namespace qel {

// Boundary record of a DM timeline (data starts with '['; mode 0 to 4); out
// holds four words. Result code 0 to 4.
int32_t dm_boundary(ByteView data, ByteView query, int32_t mode, uint32_t* out);

// Metadata of a DM timeline (data starts with '['; mode 0 to 2); out holds
// seven words. Result code 0 to 3.
int32_t dm_metadata(ByteView data, ByteView query, uint32_t mode, uint32_t* out);

}  // namespace qel

#pragma once

#include <cstdint>

#include "byte_view.h"

namespace qel {

// 1 when the patch (valid UTF-8, like both texts) turns old_text into new_text
// exactly with the expected counts; 0 otherwise.
int32_t complete_patch(ByteView patch, ByteView old_text, ByteView new_text, double expected_additions,
                       double expected_deletions, double expected_changes);

}  // namespace qel

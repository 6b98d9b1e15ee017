// Compact JSON text writer: appends arrays, null, integers and escaped strings
// to a private growable buffer. Growth may throw std::bad_alloc; the exports
// turn that into their failure result.
#pragma once

#include <cstdint>
#include <vector>

#include "byte_view.h"

namespace qel {

using JsonOut = std::vector<uint8_t>;

void json_begin_array(JsonOut& out);
void json_next_element(JsonOut& out);  // the comma between two elements
void json_end_array(JsonOut& out);
void json_null(JsonOut& out);
void json_uint(JsonOut& out, uint64_t value);
void json_int(JsonOut& out, int64_t value);
// A quoted string: bytes that need no escape are copied in runs, the others
// written as their escape. Bytes are not validated or re-encoded.
void json_string(JsonOut& out, ByteView text);

}  // namespace qel

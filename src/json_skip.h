// The JSON reader's value skipper in two forms, for the differential tests:
// the plain one that walks byte by byte, and the block form for arrays and
// objects. Both check syntax alone (literals, number syntax, string escapes
// and raw control bytes, brackets and separators, any depth) and agree on
// every input: the same verdict and, on success, the same end.
#pragma once

#include <cstdint>

#include "byte_view.h"
#include "cpu.h"
#include "json_reader.h"

namespace qel::json::forms {

// The value that starts at text[pos] (whitespace already passed): true with
// `end` one past it, or false.
bool skip_value_plain(ByteView text, uint64_t pos, Spaces spaces, uint64_t& end);

#ifdef QEL_X86_AVX2
// Whether the block form may run on this processor (AVX2 and carry-less
// multiplication).
bool skip_blocks_supported();

// The array or object whose bracket is at text[pos]. Reads 64 bytes at a time
// into bit masks of quotes, escapes, string bodies, structural characters and
// the starts of scalars, then walks those positions through the grammar.
// Runs only when skip_blocks_supported(); text[pos] must be '[' or '{'.
bool skip_container_blocks(ByteView text, uint64_t pos, Spaces spaces, uint64_t& end);
#endif

}  // namespace qel::json::forms

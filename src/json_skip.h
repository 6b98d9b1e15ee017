// Fast forms of the JSON reader beside their plain forms, for the
// differential tests. The value skipper: the plain one walks byte by byte,
// the block form takes arrays and objects; both check syntax alone
// (literals, number syntax, string escapes and raw control bytes, brackets
// and separators, any depth) and agree on every input: the same verdict and,
// on success, the same end. The short-string scan of keys and texts.
#pragma once

#include <cstdint>

#include "byte_view.h"
#include "cpu.h"
#include "json_reader.h"

namespace qel::json::forms {

// The value that starts at text[pos] (whitespace already passed): true with
// `end` one past it, or false. `high`, on success: whether a byte of 0x80 or
// more lies in [pos, end), exactly (only string bodies can hold one).
bool skip_value_plain(ByteView text, uint64_t pos, Spaces spaces, uint64_t& end);
bool skip_value_plain(ByteView text, uint64_t pos, Spaces spaces, uint64_t& end, bool& high);

// The string at text[open] == '"' when its closing quote lies within the 32
// bytes after it, with no backslash or raw control byte before the quote:
// true with `close` at the quote and `ascii` telling whether every body byte
// is below 0x80. False decides nothing; the reader then scans the string in full.
bool short_plain_string(ByteView text, uint64_t open, uint64_t& close, bool& ascii);
// Its plain form, by words of 8 bytes (the other takes one vector where it can).
bool short_plain_string_words(ByteView text, uint64_t open, uint64_t& close, bool& ascii);

#ifdef QEL_X86_AVX2
// Whether the block form may run on this processor (AVX2 and carry-less
// multiplication).
bool skip_blocks_supported();

// The array or object whose bracket is at text[pos]. Reads 64 bytes at a time
// into bit masks of quotes, escapes, string bodies, structural characters and
// the starts of scalars, then walks those positions through the grammar.
// Runs only when skip_blocks_supported(); text[pos] must be '[' or '{'.
// `high`, on success: whether a byte of 0x80 or more lies in [pos, end).
bool skip_container_blocks(ByteView text, uint64_t pos, Spaces spaces, uint64_t& end);
bool skip_container_blocks(ByteView text, uint64_t pos, Spaces spaces, uint64_t& end, bool& high);
#endif

}  // namespace qel::json::forms

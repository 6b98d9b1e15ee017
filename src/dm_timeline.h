// DM timelines: the compact record array the host keeps for a direct-message
// conversation, its record reader, message identifiers and their order, and
// the two questions the host asks of a timeline (boundary and metadata).
//
// The reader accepts exactly the one form the host writes:
//   [{"eventId":S,"messageId":S,"receivedAt":N,"topicId":T},...]
//   [{"eventId":S,"invocationId":S,"anchorMessageId":T,"insertionOrder":N,"topicId":T},...]
// with S a string of bytes 0x20..0x7E without quote or backslash, T such a
// string or null, N a digit run; no whitespace, no escapes, nothing after the
// closing bracket. Anything else is refused whole. Nothing allocates.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

#include "byte_view.h"
#include "cpu.h"

namespace qel {

enum class RecordShape : uint8_t { message, invocation };

// Byte ranges into the caller's buffer; an absent range has a null pointer.
// A refused record has a null event_id.
struct TimelineRecord {
    ByteView event_id;       // "eventId"
    ByteView order_key;      // digits of "receivedAt" / "insertionOrder"
    ByteView invocation_id;  // "invocationId" (invocation records only)
    ByteView message_id;     // "messageId" / "anchorMessageId" (absent when null)
    ByteView topic_id;       // "topicId" (absent when null)
};

// A position and the bytes left after it; the readers advance it in place.
struct TimelineCursor {
    const uint8_t* at;
    uint64_t left;
};

// Reads one record of the given shape at the cursor; on success the cursor
// stands after its closing brace. On refusal event_id.data is null and the
// cursor may have moved.
TimelineRecord read_timeline_record(TimelineCursor& cursor, RecordShape shape);

// `null` (value.data null) or a plain string (value = its body). False when
// neither can be read.
bool read_plain_string_or_null(TimelineCursor& cursor, ByteView& value);
// A digit run followed by at least one byte, without a leading zero unless it
// is "0" alone.
bool read_plain_integer(TimelineCursor& cursor, ByteView& digits);

// A message identifier as a non-negative decimal: integer part without its
// leading zeros, fraction without its trailing zeros (both may be empty).
// The null identifier (a null anchor) has a null int_digits pointer.
struct DecimalId {
    ByteView int_digits;
    ByteView frac_digits;
    bool is_null() const { return int_digits.data == nullptr; }
};

enum class IdForm : uint8_t { integer, fractional };

std::optional<DecimalId> parse_decimal_id(ByteView text, IdForm form);
// Numeric order; the null identifier is below every other.
std::strong_ordering compare_decimal_ids(const DecimalId& a, const DecimalId& b);
// Digit runs without leading zeros (as the reader gives them) in numeric order.
std::strong_ordering compare_digit_runs(ByteView a, ByteView b);

// A range handed back to the host: offset from the start of the timeline and
// length, stored as one little-endian 64-bit word (offset low, length high).
// (0, 0) stands for absent.
struct TextSpan {
    uint32_t offset = 0;
    uint32_t length = 0;
    uint64_t word() const { return uint64_t{offset} | (uint64_t{length} << 32); }
};

enum class WalkResult : uint8_t {
    complete,   // every record read, closing bracket last
    empty,      // the timeline is exactly []
    malformed,  // anything else that is not the form
    stopped,    // the visitor gave up
};

// The array walk: visits every record in array order, in the shape named,
// with the offset of its '{' and its length up to and including its '}';
// visit(record, offset, size) returns false to give up. The walk always goes
// on to the closing bracket, which must be the last byte.
template <RecordShape Shape, class Visit>
WalkResult for_each_timeline_record(ByteView data, Visit&& visit);

// Boundary record of a DM timeline (data starts with '['; mode 0 to 4); out
// holds four words. Result code 0 to 4.
int32_t dm_boundary(ByteView data, ByteView query, int32_t mode, uint32_t* out);

// Metadata of a DM timeline (data starts with '['; mode 0 to 2); out holds
// seven words. Result code 0 to 3.
int32_t dm_metadata(ByteView data, ByteView query, uint32_t mode, uint32_t* out);

}  // namespace qel

#include "dm_timeline_read.h"

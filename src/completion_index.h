// Completion index of a session log: which daemons the log's
// "launch-completion" entries report as finished, filed under launch and
// completion keys in three sorted sets and written as one compact JSON text.
#pragma once

#include <cstdint>
#include <optional>

#include "byte_view.h"
#include "json_reader.h"
#include "text_scan.h"

namespace qel {

// The header of one log line: its "type" and "customType".
struct EntryKind {
    json::Text type;
    std::optional<json::Text> customType;  // absent or null: none
};

// Object form (members in any order, other members skipped by syntax, "type"
// required, neither key twice) or two-element array form [type, customType];
// only JSON whitespace after it.
bool read_entry_kind(ByteView line, EntryKind& kind);

// The same read over the line of `log` that starts at `start`, in place:
// whitespace there is tab, carriage return and space, and after the value
// the line must end (a line feed or the end of the log). `line_end` receives
// the offset of that line feed, or log.size. `high` receives whether the
// read passed a byte of 0x80 or more: when it is false, the line (valid JSON
// syntax, whose high bytes can only lie in string bodies) is all ASCII. It
// may be true for an ASCII line, never false for one that is not.
bool read_entry_kind_at(ByteView log, uint64_t start, EntryKind& kind, uint64_t& line_end, bool& high);

enum class DaemonState : uint8_t { exited, failed };

// One accepted daemon description. The texts are views into the document of
// the current line: valid until the next line is read.
struct DaemonCompletion {
    DaemonState state = DaemonState::exited;
    ByteView owner;
    ByteView id;
    std::optional<ByteView> generation;  // non-empty when present
    int64_t startedAt = 0;
    int64_t restartCount = 0;
    int64_t exitedAt = 0;
    bool after_null_entry = false;  // a null daemons element came earlier in the call
};

enum class DaemonCheck : uint8_t { accepted, skipped, fatal };

// A whole number of magnitude at most 2^53 - 1, judged as a double (so
// 9007199254740993 rounds and fails, 5.0 and 5e0 are 5, -0 is 0); none for
// anything else, a missing value included.
std::optional<int64_t> safe_integer(json::Value value);

// One element of a "daemons" array, checked in a fixed order that decides
// between skipped and fatal: null (sets null_entry_seen), "state", "owner",
// "id", "generation", then the three numbers.
DaemonCheck check_daemon(json::Value element, bool& null_entry_seen, DaemonCompletion& out);

// True when the header marks a line whose daemons are read.
bool is_launch_completion(const EntryKind& kind);

// How read_completions checks the UTF-8 of a line whose header read
// succeeded: only when the read passed a byte of 0x80 or more, as an ASCII
// line needs no check, and then by line_utf8; or always, by validate_utf8
// (the plain form, for the differential tests).
enum class Utf8Check : uint8_t { when_high, always };

// validate_utf8(line), by a kernel for lines whose text is mostly not ASCII
// where the processor has one.
bool line_utf8(ByteView line);

namespace forms {
// The plain form of read_entry_kind_at, token by token through the reader
// (read_entry_kind_at reads most headers from bit masks of their bytes and
// falls back on it), for the differential tests.
bool read_entry_kind_general(ByteView log, uint64_t start, EntryKind& kind, uint64_t& line_end, bool& high);
#ifdef QEL_X86_AVX2
// The fast form of read_entry_kind_at: a compact object line whose keys are
// plain read from bit masks of its bytes, its other values by a reader in
// place. True when it read the header, with the general read's results;
// false decides nothing. Runs only when cpu_has_avx2().
bool read_entry_kind_blocks(ByteView log, uint64_t start, EntryKind& kind, uint64_t& line_end, bool& high);
// The vector form of line_utf8; runs only when cpu_has_avx2().
bool line_utf8_avx2(const uint8_t* p, uint64_t n);
#endif
}  // namespace forms

// Reads the log line by line: blank lines skipped, every other line checked
// for UTF-8 and its header read, counted lines read again whole and their
// daemons checked; each accepted description goes to
// sink(const DaemonCompletion&) at once, in log order. False when the log
// breaks a rule; the sink may have been called.
//
// Lines are found by the header read itself: a line feed is never inside a
// valid value (not even in a string), so reading in place up to the line feed
// that must follow the value gives the verdict of reading the line cut out
// first, without a separate search for line feeds. Likewise the whole log is
// valid UTF-8 exactly when each of its lines is. Every fault gives the same
// false, so a line's UTF-8 may be checked after its header read.
template <class Sink>
bool read_completions(ByteView log, Sink&& sink, Utf8Check check = Utf8Check::when_high) {
    json::Document doc;
    EntryKind kind;
    bool null_entry_seen = false;
    uint64_t pos = 0;
    for (;;) {
        uint64_t k = pos;
        while (k < log.size && is_line_space(log[k])) ++k;
        if (k == log.size) return true;
        if (log[k] == '\n') {  // a blank line
            pos = k + 1;
            continue;
        }
        uint64_t end;
        bool high;
        if (!read_entry_kind_at(log, k, kind, end, high)) return false;
        const ByteView line = log.sub(pos, end);
        if (check == Utf8Check::always ? !validate_utf8(line) : high && !line_utf8(line)) return false;
        if (is_launch_completion(kind)) {
            if (!doc.parse(line)) return false;
            const json::Value daemons = doc.root().member("details").member("daemons");
            for (json::Value element : daemons.elements()) {
                DaemonCompletion d;
                switch (check_daemon(element, null_entry_seen, d)) {
                    case DaemonCheck::accepted: sink(static_cast<const DaemonCompletion&>(d)); break;
                    case DaemonCheck::skipped: break;
                    case DaemonCheck::fatal: return false;
                }
            }
        }
        if (end == log.size) return true;
        pos = end + 1;
    }
}

// The longest index text the export answers with (its length must fit in 31 bits).
constexpr uint64_t kMaxIndexText = 0x7FFFFFFF;

// Completion index of a session log (its UTF-8 is checked line by line while
// it is read): the length of the whole text, copied to out only when it fits
// in out_cap bytes; 0 on failure or when the text would be longer than max_text.
int64_t completion_index(ByteView log, uint8_t* out, uint64_t out_cap, uint64_t max_text = kMaxIndexText,
                         Utf8Check check = Utf8Check::when_high);

}  // namespace qel

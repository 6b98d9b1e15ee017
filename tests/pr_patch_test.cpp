// Patch completeness: hunk numbers and headers, the walk over both texts on
// small worked cases, real patches made by git (each complete, each broken by
// any mutation), guarded buffers, and the line-prefix forms against each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "guarded.h"
#include "pr_patch.h"
#include "pr_patch_gen.h"
#include "text_scan.h"
#include "qel.h"

namespace {

using qel::ByteView;
using qel::test::Guard;
using qel::test::GuardedBuffer;

// Largest 64-bit value. It serves both as the result that overlong digit runs must saturate to and
// as a line count that no text can hold.
constexpr uint64_t kMax = UINT64_MAX;
// Has no line feed of its own, so each case decides whether the marker is the last line of the
// patch or is followed by another.
const std::string kMarker = "\\ No newline at end of file";

ByteView view(const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The tests' usual way into the export, which answers 1 for a complete patch and 0 for anything
// else. The expected counts are doubles as in the export, so cases can pass NaN, 1.5 or -0.0.
// Lengths are narrowed to 32 bits, so a text must stay below 4 GiB.
int32_t check(const std::string& patch, const std::string& old_text, const std::string& new_text, double additions,
              double deletions, double changes) {
    const auto* p = reinterpret_cast<const uint8_t*>(patch.data());
    const auto* o = reinterpret_cast<const uint8_t*>(old_text.data());
    const auto* n = reinterpret_cast<const uint8_t*>(new_text.data());
    return qel_head_pr_complete_patch_v1(p, static_cast<uint32_t>(patch.size()), o,
                                         static_cast<uint32_t>(old_text.size()), n,
                                         static_cast<uint32_t>(new_text.size()), additions, deletions, changes);
}

TEST(HunkNumber, DigitsSaturateAndNeverWrap) {
    struct Case {
        std::string text;
        std::optional<uint64_t> value;
        uint64_t end;  // position after reading
    };
    // Value and end position are checked separately because saturation must not stop the reading:
    // 25 digits give kMax but still end at 25. 1844674407370955161 is 2^64 - 1 divided by 10,
    // rounded down. One more digit 5 still fits exactly, while a 6 makes 2^64, which would wrap to
    // 0 without saturation. With no leading digit there is no value and the position stays at 0.
    const std::vector<Case> cases = {
        {"0", 0, 1},
        {"0001,", 1, 4},
        {"42 +", 42, 2},
        {"18446744073709551615", kMax, 20},
        {"18446744073709551616", kMax, 20},       // 2^64
        {"99999999999999999999", kMax, 20},
        {"1844674407370955161", 1844674407370955161ull, 19},
        {"1234567890123456789012345", kMax, 25},  // 25 digits
        {"", std::nullopt, 0},
        {",3", std::nullopt, 0},
        {"-1", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        uint64_t pos = 0;
        EXPECT_EQ(qel::read_hunk_number(view(c.text), pos), c.value) << c.text;
        EXPECT_EQ(pos, c.end) << c.text;
    }
    // Reading from the middle of a line.
    const std::string line = "@@ -12,7 +13 @@";
    // Index 4 is the 1 of 12, just past "@@ -". Reading stops at the comma at index 6, which the
    // caller has to consume itself.
    uint64_t pos = 4;
    EXPECT_EQ(qel::read_hunk_number(view(line), pos), 12u);
    EXPECT_EQ(pos, 6u);
}

TEST(HunkHeader, Grammar) {
    struct Case {
        std::string line;
        bool ok;
        // Compared only when ok is true, so the rejected rows leave it empty.
        qel::HunkHeader want;
    };
    // A missing count means 1, so "-1 +1" reads as {1, 1, 1, 1}, whereas a written 0 stays 0.
    // After the closing @@ the line must end or go on with a space; the text behind it is free,
    // even with another @@ in it, except for CR, U+2028 and U+2029. The U+2029 row splits its
    // literal because a hex escape swallows every hex digit that follows, and b is one.
    const std::vector<Case> cases = {
        {"@@ -1,2 +1,2 @@", true, {1, 2, 1, 2}},
        {"@@ -3,2 +3,3 @@ fn main()", true, {3, 2, 3, 3}},
        {"@@ -1 +1 @@", true, {1, 1, 1, 1}},
        {"@@ -1 +1 @@ ", true, {1, 1, 1, 1}},
        {"@@ -0,0 +1,2 @@", true, {0, 0, 1, 2}},
        {"@@ -0001 +1,0 @@", true, {1, 1, 1, 0}},
        {"@@ -5 +7,3 @@ @@ twice @@", true, {5, 1, 7, 3}},
        {"@@ -1 +1 @@ caf\xc3\xa9 \xe2\x80\xa7", true, {1, 1, 1, 1}},  // U+2027 is fine
        {"@@ -1 +1 @@ a\tb", true, {1, 1, 1, 1}},
        {"@@ -1 +1 @@x", false, {}},
        {"@@  -1 +1 @@", false, {}},
        {"@@ -1  +1 @@", false, {}},
        {"@@ -1 +1  @@", false, {}},
        {"@@ -1 +1 @", false, {}},
        {"@@ -1 +1", false, {}},
        {"@@ -1, +1 @@", false, {}},
        {"@@ -1 +1, @@", false, {}},
        {"@@ -,1 +1 @@", false, {}},
        {"@@ - 1 +1 @@", false, {}},
        {"@@ -1 -1 @@", false, {}},
        {"@@ +1 -1 @@", false, {}},
        {"@@ -a +1 @@", false, {}},
        {"@@ -1,2,3 +1 @@", false, {}},
        {"@@@ -1 +1 @@@", false, {}},
        {"@@ -1 +1 @@\r", false, {}},
        {"@@ -3,2 +3,3 @@ fn main()\r", false, {}},
        {"@@ -1 +1 @@ x\ry", false, {}},
        {"@@ -1 +1 @@ a\xe2\x80\xa8", false, {}},  // U+2028
        {"@@ -1 +1 @@ \xe2\x80\xa9" "b", false, {}},  // U+2029
        {"@", false, {}},
    };
    for (const Case& c : cases) {
        const auto h = qel::read_hunk_header(view(c.line));
        // Once this holds, a present header belongs to an accepted row, so the field checks below
        // do not run against an empty want.
        ASSERT_EQ(h.has_value(), c.ok) << c.line;
        if (!h) continue;
        EXPECT_EQ(h->old_start, c.want.old_start) << c.line;
        EXPECT_EQ(h->old_count, c.want.old_count) << c.line;
        EXPECT_EQ(h->new_start, c.want.new_start) << c.line;
        EXPECT_EQ(h->new_count, c.want.new_count) << c.line;
    }
}

// The total is a field of its own, not the sum of the other two, so that a row can give right
// additions and deletions with a wrong total. The label identifies the row when it fails.
struct Walk {
    const char* what;
    std::string patch, old_text, new_text;
    double additions, deletions, changes;
    int32_t want;
};

// The base case for the count and line feed rows. The context line a counts on both sides, b only
// in the old text and c only in the new one, so both header counts are 2 = 1 + 1, with one
// addition, one deletion and a total of 2.
const std::string kAb = "@@ -1,2 +1,2 @@\n a\n-b\n+c\n";

TEST(CompletePatch, WorkedCases) {
    // NaN compares unequal to every number, itself included, so no count can match it and the
    // answer must be 0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Walk> cases = {
        {"context, deletion, addition", kAb, "a\nb\n", "a\nc\n", 1, 1, 2, 1},
        {"wrong total", kAb, "a\nb\n", "a\nc\n", 1, 1, 3, 0},
        {"wrong additions", kAb, "a\nb\n", "a\nc\n", 2, 1, 2, 0},
        {"wrong deletions", kAb, "a\nb\n", "a\nc\n", 1, 0, 2, 0},
        {"NaN expected", kAb, "a\nb\n", "a\nc\n", nan, 1, 2, 0},
        {"fractional expected", kAb, "a\nb\n", "a\nc\n", 1.5, 1, 2, 0},
        {"-0.0 equals 0", "@@ -1,2 +1 @@\n a\n-b", "a\nb\n", "a\n", -0.0, 1, 1, 1},
        {"cut after -b", "@@ -1,2 +1,2 @@\n a\n-b\n", "a\nb\n", "a\nc\n", 1, 1, 2, 0},
        {"no final line feed", kAb.substr(0, kAb.size() - 1), "a\nb\n", "a\nc\n", 1, 1, 2, 1},
        {"two final line feeds", kAb + "\n", "a\nb\n", "a\nc\n", 1, 1, 2, 0},
        {"empty line inside", "@@ -1,2 +1,2 @@\n a\n\n-b\n+c", "a\nb\n", "a\nc\n", 1, 1, 2, 0},
        {"empty patch", "", "a\n", "a\n", 0, 0, 0, 0},
        {"patch of one line feed", "\n", "a\n", "a\n", 0, 0, 0, 0},
        // The marker line.
        {"marker on the last +", "@@ -1 +1 @@\n-x\n+y\n" + kMarker, "x\n", "y", 1, 1, 2, 1},
        {"marker missing", "@@ -1 +1 @@\n-x\n+y", "x\n", "y", 1, 1, 2, 0},
        {"marker on the -", "@@ -1 +1 @@\n-x\n" + kMarker + "\n+y", "x", "y\n", 1, 1, 2, 1},
        {"marker on both", "@@ -1 +1 @@\n-x\n" + kMarker + "\n+y\n" + kMarker + "\n", "x", "y", 1, 1, 2, 1},
        {"marker on a context line", "@@ -1,2 +1,2 @@\n-a\n+b\n x\n" + kMarker, "a\nx", "b\nx", 1, 1, 2, 1},
        {"marker where the text goes on", "@@ -1 +1 @@\n-x\n" + kMarker + "\n+y", "x\nz", "y\nz", 1, 1, 2, 0},
        {"marker after a header", "@@ -1 +1 @@\n" + kMarker + "\n-x\n+y", "x", "y", 1, 1, 2, 0},
        {"two markers", "@@ -1 +1 @@\n-x\n+y\n" + kMarker + "\n" + kMarker, "x\n", "y", 1, 1, 2, 0},
        {"marker on an empty -", "@@ -1 +1 @@\n-\n" + kMarker + "\n+y", "", "y\n", 1, 1, 2, 0},
        {"marker with a trailing space", "@@ -1 +1 @@\n-x\n+y\n" + kMarker + " ", "x\n", "y", 1, 1, 2, 0},
        {"marker before the first hunk", kMarker + "\n@@ -1 +1 @@\n-x\n+y", "x\n", "y\n", 1, 1, 2, 0},
        // Header text and line ends.
        {"section text", "@@ -3,2 +3,3 @@ fn main()\n l3\n+X\n l4", "l1\nl2\nl3\nl4\n", "l1\nl2\nl3\nX\nl4\n", 1, 0, 1,
         1},
        {"section text ending in CR", "@@ -3,2 +3,3 @@ fn main()\r\n l3\n+X\n l4", "l1\nl2\nl3\nl4\n",
         "l1\nl2\nl3\nX\nl4\n", 1, 0, 1, 0},
        {"CRLF patch", "@@ -1 +1 @@\r\n-x\r\n+y\r\n", "x\r\n", "y\r\n", 1, 1, 2, 0},
        {"CR kept in change lines", "@@ -1 +1 @@\n-x\r\n+y\r\n", "x\r\n", "y\r\n", 1, 1, 2, 1},
        {"single space after @@", "@@ -1 +1 @@ \n-a\n+b", "a\n", "b\n", 1, 1, 2, 1},
        {"start written 0001", "@@ -0001 +1 @@\n-a\n+b", "a\n", "b\n", 1, 1, 2, 1},
        {"start of 25 digits", "@@ -1234567890123456789012345 +1 @@\n-a\n+b", "a\n", "b\n", 1, 1, 2, 0},
        {"count of 2^64 - 1", "@@ -1,18446744073709551615 +1 @@\n-a\n+b", "a\n", "b\n", 1, 1, 2, 0},
        {"start 0 with a count", "@@ -0,1 +1 @@\n-a\n+b", "a\n", "b\n", 1, 1, 2, 0},
        {"both counts 0", "@@ -1,0 +1,0 @@\n@@ -2 +2 @@\n-b\n+c", "a\nb\n", "a\nc\n", 1, 1, 2, 0},
        {"comma without digits", "@@ -1, +1 @@\n-a\n+b", "a\n", "b\n", 1, 1, 2, 0},
        // Coverage of the unchanged lines.
        {"one hunk in the middle", "@@ -3 +3 @@\n-3\n+X", "1\n2\n3\n4\n5\n", "1\n2\nX\n4\n5\n", 1, 1, 2, 1},
        {"lines before differ", "@@ -3 +3 @@\n-3\n+X", "1\n2\n3\n4\n5\n", "1\nZ\nX\n4\n5\n", 1, 1, 2, 0},
        {"tail differs", "@@ -3 +3 @@\n-3\n+X", "1\n2\n3\n4\n5\n", "1\n2\nX\n4\n6\n", 1, 1, 2, 0},
        {"tail longer in new", "@@ -3 +3 @@\n-3\n+X", "1\n2\n3\n4\n5\n", "1\n2\nX\n4\n5\n6\n", 1, 1, 2, 0},
        {"two hunks", "@@ -1 +1 @@\n-1\n+A\n@@ -5 +5 @@\n-5\n+E", "1\n2\n3\n4\n5\n", "A\n2\n3\n4\nE\n", 2, 2, 4, 1},
        {"lines between differ", "@@ -1 +1 @@\n-1\n+A\n@@ -5 +5 @@\n-5\n+E", "1\n2\n3\n4\n5\n", "A\n2\nX\n4\nE\n", 2,
         2, 4, 0},
        {"gaps of unequal length", "@@ -1 +1,2 @@\n-1\n+A\n+B\n@@ -5 +5 @@\n-5\n+E", "1\n2\n3\n4\n5\n",
         "A\nB\n2\n3\n4\nE\n", 3, 2, 5, 0},
        {"gap counted after an insertion", "@@ -1 +1,2 @@\n-1\n+A\n+B\n@@ -5 +6 @@\n-5\n+E", "1\n2\n3\n4\n5\n",
         "A\nB\n2\n3\n4\nE\n", 3, 2, 5, 1},
        {"hunks out of order", "@@ -5 +5 @@\n-5\n+E\n@@ -1 +1 @@\n-1\n+A", "1\n2\n3\n4\n5\n", "A\n2\n3\n4\nE\n", 2, 2,
         4, 0},
        {"hunks overlapping", "@@ -1,2 +1,2 @@\n-1\n+A\n 2\n@@ -2 +2 @@\n-2\n+B", "1\n2\n3\n", "A\n2\n3\n", 2, 2, 4, 0},
        {"header before the hunk is done", "@@ -1,2 +1,2 @@\n-1\n+A\n@@ -3 +3 @@\n-3\n+C", "1\n2\n3\n", "A\n2\nC\n", 2,
         2, 4, 0},
        {"more lines than announced", "@@ -1 +1 @@\n-a\n+b\n+c", "a\n", "b\nc\n", 2, 1, 3, 0},
        {"context beyond the hunk", "@@ -1 +1 @@\n-a\n+b\n x", "a\nx\n", "b\nx\n", 1, 1, 2, 0},
        {"new file", "@@ -0,0 +1,2 @@\n+a\n+b", "", "a\nb\n", 2, 0, 2, 1},
        {"new file in a non-empty old text", "@@ -0,0 +1,2 @@\n+a\n+b", "z\n", "a\nb\nz\n", 2, 0, 2, 1},
        {"insertion after line 2", "@@ -2,0 +3 @@\n+x", "1\n2\n3\n", "1\n2\nx\n3\n", 1, 0, 1, 1},
        {"deletion to empty", "@@ -1,2 +0,0 @@\n-a\n-b", "a\nb\n", "", 0, 2, 2, 1},
        {"hunk beyond the old text", "@@ -2 +2 @@\n-b\n+c", "a\n", "a\nc\n", 1, 1, 2, 0},
        {"lines before run out without line feed", "@@ -3,0 +4 @@\n+c", "a\nb", "a\nb\n\nc\n", 1, 0, 1, 0},
        {"content matches but no line feed in text", "@@ -1 +1 @@\n-a\n+b", "a", "b\n", 1, 1, 2, 0},
        {"context only", "@@ -1,2 +1,2 @@\n a\n b", "a\nb\n", "a\nb\n", 0, 0, 0, 0},
        // Lines that are not hunk lines.
        {"diff --git first", "diff --git a/f b/f\n@@ -1 +1 @@\n-a\n+b", "a\n", "b\n", 1, 1, 2, 0},
        {"--- a/file first", "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b", "a\n", "b\n", 1, 1, 2, 0},
        {"change line first", "-a\n@@ -1 +1 @@\n-a\n+b", "a\n", "b\n", 1, 1, 2, 0},
        {"other first byte in a hunk", "@@ -1,2 +1,2 @@\n-a\n+b\n=x", "a\nx\n", "b\nx\n", 1, 1, 2, 0},
        {"broken header", "@@ -1 +1 @\n-a\n+b", "a\n", "b\n", 1, 1, 2, 0},
    };
    for (const Walk& c : cases) {
        EXPECT_EQ(check(c.patch, c.old_text, c.new_text, c.additions, c.deletions, c.changes), c.want) << c.what;
    }
}

TEST(CompletePatch, EveryTextByteIsValidated) {
    // The invalid byte lies in the tail, which the walk compares as a block only.
    const std::string old_text = "a\nb\n\xc3\x28\n";
    // Both texts carry the same bad bytes (C3 must be followed by a continuation byte, and 28 is
    // not one), so comparing the tails finds them equal. Only UTF-8 validation can produce the 0.
    const std::string new_text = "A\nb\n\xc3\x28\n";
    EXPECT_EQ(check("@@ -1 +1 @@\n-a\n+A", old_text, new_text, 1, 1, 2), 0);
    // The same shape with a valid two-byte character passes, which shows that the bytes and not
    // the layout caused the 0 above.
    EXPECT_EQ(check("@@ -1 +1 @@\n-a\n+A", "a\nb\n\xc3\xa9\n", "A\nb\n\xc3\xa9\n", 1, 1, 2), 1);
    // Here the surrogate stands in the patch and in the new text alike, so the added line matches
    // its text and the encoding is the only reason to refuse it.
    EXPECT_EQ(check("@@ -1 +1 @@\n-a\n+A \xed\xa0\x80", "a\n", "A \xed\xa0\x80\n", 1, 1, 2), 0);  // a surrogate
}

TEST(CompletePatch, NullPointersAndEmptyTexts) {
    const std::string patch = "@@ -0,0 +1 @@\n+a";
    const auto* p = reinterpret_cast<const uint8_t*>(patch.data());
    const uint8_t a[] = {'a', '\n'};
    // A null pointer with length 0 stands for an empty old text, as when a file is created.
    EXPECT_EQ(qel_head_pr_complete_patch_v1(p, static_cast<uint32_t>(patch.size()), nullptr, 0, a, 2, 1, 0, 1), 1);
    // A zero length is an empty text even with a pointer to bytes.
    EXPECT_EQ(qel_head_pr_complete_patch_v1(p, static_cast<uint32_t>(patch.size()), a, 0, a, 2, 1, 0, 1), 1);
    // Null with a nonzero length must give 0 without the pointer being read.
    EXPECT_EQ(qel_head_pr_complete_patch_v1(p, static_cast<uint32_t>(patch.size()), nullptr, 1, a, 2, 1, 0, 1), 0);
    // With everything empty the texts are equal and the counts agree, yet a patch without a hunk
    // does not count as complete.
    EXPECT_EQ(qel_head_pr_complete_patch_v1(nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, 0), 0);
}

// --- Real patches, as git wrote them -------------------------------------

struct RealPatch {
    std::string name;
    std::string patch, old_text, new_text;
    double additions = 0, deletions = 0;
};

// Binary mode keeps CR and LF bytes as stored; the comparisons depend on each of them. A file that
// cannot be opened records a failure without ending the test, and the result is then an empty
// string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each entry of cases.txt is a name, the additions and the deletions, separated by white space, so
// a name cannot contain spaces. Reading ends at the first entry that does not parse, which would
// shorten the list. CompleteWithTheirCounts therefore demands at least 15 entries; the other loops
// over this list have no such check.
std::vector<RealPatch> real_patches() {
    const std::string dir = std::string(QEL_EXAMPLES_DIR) + "/../tests/data/patches/";
    std::vector<RealPatch> all;
    std::istringstream cases(read_file(dir + "cases.txt"));
    // Reused for every entry, which works because each round overwrites all of its fields before
    // the copy is stored.
    RealPatch r;
    while (cases >> r.name >> r.additions >> r.deletions) {
        r.patch = read_file(dir + r.name + ".patch");
        r.old_text = read_file(dir + r.name + ".old");
        r.new_text = read_file(dir + r.name + ".new");
        all.push_back(r);
    }
    return all;
}

int32_t check(const RealPatch& r) {
    return check(r.patch, r.old_text, r.new_text, r.additions, r.deletions, r.additions + r.deletions);
}

// Offsets where each line of the patch starts, and its length.
std::vector<std::pair<size_t, size_t>> patch_lines(const std::string& patch) {
    // Lengths leave out the line feed: "ab\nc" gives (0, 2) and (3, 1). A text that ends in a line
    // feed gets one more entry of length 0 at its end, and an empty text gives the single entry
    // (0, 0).
    std::vector<std::pair<size_t, size_t>> lines;
    size_t pos = 0;
    while (true) {
        const size_t lf = patch.find('\n', pos);
        lines.emplace_back(pos, (lf == std::string::npos ? patch.size() : lf) - pos);
        if (lf == std::string::npos) break;
        pos = lf + 1;
    }
    return lines;
}

// Each ASCII byte of s in turn changed to another printable byte.
template <class Fn>
void each_ascii_mutation(const std::string& s, Fn fn) {
    for (size_t i = 0; i < s.size(); ++i) {
        // Overwriting one byte of a multi-byte character would make the text invalid UTF-8 and
        // give 0 for that reason alone, without testing the comparison. The cast is needed because
        // plain char may be signed.
        if (static_cast<uint8_t>(s[i]) >= 0x80) continue;
        std::string m = s;
        // An X becomes Y, so the copy differs from the original at every position. Line feeds are
        // replaced as well, which joins two lines.
        m[i] = s[i] == 'X' ? 'Y' : 'X';
        fn(m, i);
    }
}

TEST(RealPatches, CompleteWithTheirCounts) {
    const auto all = real_patches();
    ASSERT_GE(all.size(), 15u);
    for (const RealPatch& r : all) {
        EXPECT_EQ(check(r), 1) << r.name;
        // The stored patches must end without a line feed, otherwise the next two checks would be
        // adding a second and a third one.
        EXPECT_NE(r.patch.back(), '\n') << r.name;
        // As git itself prints it: one final line feed, dropped once.
        EXPECT_EQ(check(r.patch + "\n", r.old_text, r.new_text, r.additions, r.deletions, r.additions + r.deletions),
                  1)
            << r.name;
        EXPECT_EQ(check(r.patch + "\n\n", r.old_text, r.new_text, r.additions, r.deletions, r.additions + r.deletions),
                  0)
            << r.name;
        const double a = r.additions, d = r.deletions;
        EXPECT_EQ(check(r.patch, r.old_text, r.new_text, a + 1, d, a + d), 0) << r.name;
        EXPECT_EQ(check(r.patch, r.old_text, r.new_text, a, d + 1, a + d), 0) << r.name;
        EXPECT_EQ(check(r.patch, r.old_text, r.new_text, a, d, a + d + 1), 0) << r.name;
        // Swapping the two counts leaves their sum right, so only the separate comparison of
        // additions and deletions can notice. With equal counts the swap changes nothing and the
        // patch stays complete.
        EXPECT_EQ(check(r.patch, r.old_text, r.new_text, d, a, a + d), a == d ? 1 : 0) << r.name;
        // Old and new swapped do not fit the patch.
        EXPECT_EQ(check(r.patch, r.new_text, r.old_text, a, d, a + d), 0) << r.name;
    }
}

TEST(RealPatches, AnyMissingLineBreaksThem) {
    for (const RealPatch& r : real_patches()) {
        for (const auto& [at, len] : patch_lines(r.patch)) {
            std::string m = r.patch;
            // The line goes together with its line feed. The last line has none, so the length is
            // limited to what is left of the patch.
            m.erase(at, std::min(len + 1, m.size() - at));
            // Removing the last line leaves the line feed that stood before it. For "h\n-a\n+b"
            // the last line is at 5 with length 2; erasing it leaves "h\n-a\n", and the pop gives
            // "h\n-a", a patch that ends without a line feed like the stored ones.
            if (!m.empty() && m.back() == '\n' && at + len >= r.patch.size()) m.pop_back();
            EXPECT_EQ(check(m, r.old_text, r.new_text, r.additions, r.deletions, r.additions + r.deletions), 0)
                << r.name << ": line at " << at << " removed";
        }
        // Texts one byte short, at either end.
        if (!r.old_text.empty()) {
            // Only reached for a non-empty text, since substr(1) on an empty string throws.
            EXPECT_EQ(check(r.patch, r.old_text.substr(1), r.new_text, r.additions, r.deletions,
                            r.additions + r.deletions),
                      0)
                << r.name;
            EXPECT_EQ(check(r.patch, r.old_text.substr(0, r.old_text.size() - 1), r.new_text, r.additions,
                            r.deletions, r.additions + r.deletions),
                      0)
                << r.name;
        }
        // For an empty text, size() - 1 would wrap around and substr would return the text
        // unchanged, which still fits the patch.
        if (!r.new_text.empty()) {
            EXPECT_EQ(check(r.patch, r.old_text, r.new_text.substr(0, r.new_text.size() - 1), r.additions,
                            r.deletions, r.additions + r.deletions),
                      0)
                << r.name;
        }
    }
}

TEST(RealPatches, AnyChangedByteBreaksThem) {
    for (const RealPatch& r : real_patches()) {
        const double a = r.additions, d = r.deletions;
        // Every byte of both texts is covered: by a hunk line, a gap or the tail.
        each_ascii_mutation(r.old_text, [&](const std::string& m, size_t i) {
            EXPECT_EQ(check(r.patch, m, r.new_text, a, d, a + d), 0) << r.name << ": old byte " << i;
        });
        each_ascii_mutation(r.new_text, [&](const std::string& m, size_t i) {
            EXPECT_EQ(check(r.patch, r.old_text, m, a, d, a + d), 0) << r.name << ": new byte " << i;
        });
        // Every byte of a change line's content, and every digit of a count.
        for (const auto& [at, len] : patch_lines(r.patch)) {
            // The first byte tells what kind of line this is and so which of its bytes have to
            // matter: the counts of a header, the whole of a marker line, or the content behind
            // the sign or space.
            const char kind = r.patch[at];
            const std::string line = r.patch.substr(at, len);
            if (kind == '@') {
                // The search starts behind the opening "@@ ", so it finds the closing one. In "@@
                // -3,2 +3,3 @@ fn" that is index 12, which keeps commas and digits of the section
                // text out of the loop.
                const size_t end = line.find(" @@", 3);
                for (size_t k = 0; k < end; ++k) {
                    // Counts stand behind a comma. A count left out as 1 has no digits to change
                    // and is passed over.
                    if (line[k] != ',') continue;
                    for (size_t j = k + 1; j < end && std::isdigit(static_cast<unsigned char>(line[j])); ++j) {
                        std::string m = r.patch;
                        // The digit goes up by one, or from 9 down to 8, so the header stays well
                        // formed and the count is wrong rather than unreadable.
                        m[at + j] = line[j] == '9' ? '8' : static_cast<char>(line[j] + 1);
                        EXPECT_EQ(check(m, r.old_text, r.new_text, a, d, a + d), 0) << r.name << ": count digit";
                    }
                }
                // The section text behind the closing @@ is free, so changing a byte there need
                // not break the patch.
                continue;
            }
            // The marker line is broken by any change; a change line by one in its content.
            for (size_t k = kind == '\\' ? 0 : 1; k < len; ++k) {
                // Skipped for the same reason as in each_ascii_mutation: a broken character would
                // be refused by validation before its content mattered.
                if (static_cast<uint8_t>(line[k]) >= 0x80) continue;
                std::string m = r.patch;
                m[at + k] = line[k] == 'X' ? 'Y' : 'X';
                EXPECT_EQ(check(m, r.old_text, r.new_text, a, d, a + d), 0) << r.name << ": patch byte " << at + k;
            }
        }
    }
}

TEST(RealPatches, GuardedBuffers) {
    for (const RealPatch& r : real_patches()) {
        // Both placements are needed, as one catches reads past the end of a buffer and the other
        // reads before its start.
        for (Guard g : {Guard::after, Guard::before}) {
            GuardedBuffer patch(r.patch, g), old_text(r.old_text, g), new_text(r.new_text, g);
            const auto len = [](const GuardedBuffer& b) { return static_cast<uint32_t>(b.size()); };
            EXPECT_EQ(qel_head_pr_complete_patch_v1(patch.data(), len(patch), old_text.data(), len(old_text),
                                                    new_text.data(), len(new_text), r.additions, r.deletions,
                                                    r.additions + r.deletions),
                      1)
                << r.name;
            // Shortened from the front so the guard still touches the last byte.
            if (r.old_text.size() > 2) {
                // Only the start moves, by two bytes, and the length shrinks by the same amount,
                // so the end stays where it was. The old text no longer fits the patch, and
                // finding that out must not read outside the shortened text.
                EXPECT_EQ(qel_head_pr_complete_patch_v1(patch.data(), len(patch), old_text.data() + 2,
                                                        len(old_text) - 2, new_text.data(), len(new_text),
                                                        r.additions, r.deletions, r.additions + r.deletions),
                          0)
                    << r.name;
            }
        }
    }
}

// --- Generated changes ---------------------------------------------------

struct Random {
    // The output of this engine is fixed by the C++ standard, so a given seed yields the same
    // sequence on each run and a failing round can be repeated.
    std::mt19937_64 engine;
    uint64_t next() { return engine(); }
};

// The export's answer computed the long way: all three texts validated, the
// plain walk, the counts compared.
int32_t reference(const std::string& patch, const std::string& old_text, const std::string& new_text,
                  double additions, double deletions, double changes) {
    // Validation comes first and covers all three inputs, because bad bytes that are equal on both
    // sides would pass a mere comparison.
    if (!qel::validate_utf8(view(patch)) || !qel::validate_utf8(view(old_text)) ||
        !qel::validate_utf8(view(new_text))) {
        return 0;
    }
    const auto counts = qel::forms::walk_patch_plain(view(patch), view(old_text), view(new_text));
    // Counts are compared as doubles because that is how the expected values arrive. The
    // conversion is exact up to 2^53, far above the line counts of these tests.
    return counts && static_cast<double>(counts->additions) == additions &&
                   static_cast<double>(counts->deletions) == deletions &&
                   static_cast<double>(counts->additions + counts->deletions) == changes
               ? 1
               : 0;
}

void expect_forms_agree(const std::string& patch, const std::string& old_text, const std::string& new_text,
                        const std::optional<qel::PatchCounts>& want, const char* what) {
    // Two missing results are equal, and so are two present ones with the same counts. The
    // has_value comparison comes first, so b is dereferenced only when a, and with it b, holds a
    // value.
    const auto same = [](const std::optional<qel::PatchCounts>& a, const std::optional<qel::PatchCounts>& b) {
        return a.has_value() == b.has_value() && (!a || (a->additions == b->additions && a->deletions == b->deletions));
    };
    // The plain form is checked against the wanted result, and the other forms are then checked
    // against the plain one, so a failure shows whether the rule or one faster form is off.
    const auto plain = qel::forms::walk_patch_plain(view(patch), view(old_text), view(new_text));
    EXPECT_TRUE(same(plain, want)) << what << "\n" << patch;
    EXPECT_TRUE(same(qel::forms::walk_patch_words(view(patch), view(old_text), view(new_text)), plain)) << what;
#ifdef QEL_X86_AVX2
    // Two guards are needed: the macro says that the form was built, the call says that this
    // processor can run it. Without the second, the test could die on an illegal instruction.
    if (qel::cpu_has_avx2()) {
        EXPECT_TRUE(same(qel::forms::walk_patch_avx2(view(patch), view(old_text), view(new_text)), plain)) << what;
    }
#endif
}

TEST(GeneratedPatches, CompleteInEveryForm) {
    Random random{std::mt19937_64(11)};
    // The generator keeps a reference to random, so random has to be declared first and outlive
    // it.
    qel::test::PatchGenerator<Random> gen(random);
    for (int round = 0; round < 3000; ++round) {
        // Line limit and context depend on the same round number, so they are both even or both
        // odd. That gives 100 different pairs, each met 30 times in 3000 rounds. With a limit of 0
        // the generator still inserts one added line, so the patch is not empty.
        const auto g = gen.make(round % 50, round % 4);
        const double a = static_cast<double>(g.additions), d = static_cast<double>(g.deletions);
        ASSERT_EQ(check(g.patch, g.old_text, g.new_text, a, d, a + d), 1)
            << "old:\n" << g.old_text << "\nnew:\n" << g.new_text << "\npatch:\n" << g.patch;
        expect_forms_agree(g.patch, g.old_text, g.new_text, qel::PatchCounts{g.additions, g.deletions}, "generated");
        // The helper only records its failures, so the loop stops here to report the first bad
        // round rather than thousands.
        if (HasFailure()) return;
    }
}

TEST(GeneratedPatches, MutatedFormsAgreeWithTheLongWay) {
    Random random{std::mt19937_64(12)};
    qel::test::PatchGenerator<Random> gen(random);
    // Bytes with a meaning in a patch or its texts: line ends, the first bytes of lines, parts of
    // a header, and pieces of UTF-8. C3 and A9 form a character when they meet and are invalid
    // apart, while a stray 80 is invalid on its own.
    static const char kBytes[] = {'\n', ' ', '-', '+', '@', '\\', 'a', '\r', ',', '1', '\xc3', '\xa9', '\x80'};
    for (int round = 0; round < 4000; ++round) {
        auto g = gen.make(round % 30, round % 4);
        std::string* target = round % 3 == 0 ? &g.patch : round % 3 == 1 ? &g.old_text : &g.new_text;
        for (unsigned edits = 1 + gen.below(3); edits-- > 0;) {
            // The position may equal the size, so an insertion can land at the very end.
            // Overwriting and erasing test for that position first, as there is no byte there to
            // change.
            const size_t at = gen.below(static_cast<unsigned>(target->size()) + 1);
            switch (gen.below(4)) {
                case 0: if (at < target->size()) (*target)[at] = kBytes[gen.below(sizeof kBytes)]; break;
                case 1: target->insert(at, 1, kBytes[gen.below(sizeof kBytes)]); break;
                case 2: if (at < target->size()) target->erase(at, 1 + gen.below(8)); break;
                default: {
                    // A line repeated.
                    const size_t from = target->rfind('\n', at == 0 ? 0 : at - 1);
                    const size_t start = from == std::string::npos ? 0 : from + 1;
                    const size_t stop = target->find('\n', start);
                    target->insert(start, target->substr(start, stop == std::string::npos ? std::string::npos
                                                                                          : stop - start + 1));
                }
            }
        }
        // The counts are those from before the edits, and an edit may leave the patch complete,
        // for instance when a byte is replaced by itself. So the expected answer is whatever
        // reference works out, not a fixed 0.
        const double a = static_cast<double>(g.additions), d = static_cast<double>(g.deletions);
        EXPECT_EQ(check(g.patch, g.old_text, g.new_text, a, d, a + d),
                  reference(g.patch, g.old_text, g.new_text, a, d, a + d))
            << g.patch;
        // The wanted value is the plain walk's own result, so the weight of this call lies on the
        // word and AVX2 forms, which have to match it on damaged input too.
        expect_forms_agree(g.patch, g.old_text, g.new_text,
                           qel::forms::walk_patch_plain(view(g.patch), view(g.old_text), view(g.new_text)),
                           "mutated");
        if (HasFailure()) return;
    }
}

TEST(GeneratedPatches, InvalidNewTextNeverPasses) {
    // The new text is checked through the old text and the patch: an invalid
    // sequence anywhere in it (in a gap, a hunk line, the tail) gives 0.
    Random random{std::mt19937_64(13)};
    qel::test::PatchGenerator<Random> gen(random);
    // In order: a lead byte without its continuation, a lone continuation byte, a surrogate, a
    // code point above U+10FFFF, an overlong form, and a byte that UTF-8 does not use. None of
    // them turns valid through its neighbours, even when inserted in the middle of a character.
    static const char* const kInvalid[] = {"\xc3", "\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf", "\xff"};
    for (int round = 0; round < 2000; ++round) {
        const auto g = gen.make(30, round % 4);
        if (g.new_text.empty()) continue;
        const double a = static_cast<double>(g.additions), d = static_cast<double>(g.deletions);
        // The untouched texts have to pass first, so that the 0 below can only come from the
        // inserted bytes.
        ASSERT_EQ(check(g.patch, g.old_text, g.new_text, a, d, a + d), 1);
        std::string bad = g.new_text;
        bad.insert(gen.below(static_cast<unsigned>(bad.size()) + 1), kInvalid[round % 6]);
        EXPECT_EQ(check(g.patch, g.old_text, bad, a, d, a + d), 0) << bad;
    }
}

// --- The forms of the gap comparison ---------------------------------------

// A text with line feeds (also right at the 8, 32 and 64 byte edges) and bytes
// near the line feed's value.
std::string gap_text(std::mt19937_64& rng, size_t n) {
    std::string text(n, 'q');
    // Chosen once per text, so whole texts vary from nothing but line feeds (1) to about one in
    // forty (40).
    const unsigned density = 1 + rng() % 40;
    for (auto& c : text) {
        const unsigned r = rng() % density;
        // 0B is one above the line feed and 8A is a line feed with its top bit set. A search that
        // tests several bytes at once through arithmetic on a word can mistake either for 0A,
        // through a borrow from the neighbouring byte or a lost top bit.
        c = r == 0 ? '\n' : r == 1 ? static_cast<char>(0x0B) : r == 2 ? static_cast<char>(0x8A) : 'q';
    }
    for (size_t edge : {7u, 8u, 31u, 32u, 63u, 64u, 127u, 128u, 191u, 192u}) {
        // Index 7 is the last byte of the first 8-byte word and 8 the first of the next, and
        // likewise for the 32 and 64 byte blocks. Feeds there, each set half of the time, test the
        // step from one block to the next.
        if (edge < n && rng() % 2) text[edge] = '\n';
    }
    return text;
}

TEST(SameLines, FormsAgree) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 600; ++round) {
        const std::string a = gap_text(rng, rng() % 300);
        std::string b = a;
        switch (round % 4) {
            case 0: break;                                           // equal
            case 1: b.resize(rng() % (a.size() + 1)); break;         // b shorter
            case 2: b += gap_text(rng, rng() % 100); break;          // b longer
            default:                                                 // one byte differs
                // Flipping this bit turns q into Q and a line feed into an asterisk, so the change
                // may remove a line from b but cannot add one.
                if (!b.empty()) b[rng() % b.size()] ^= 0x20;
        }
        const uint64_t feeds = std::count(a.begin(), a.end(), '\n');
        // Runs one past the number of line feeds in a, so the case of too few lines is met in
        // every round, even for an empty text.
        for (uint64_t k = 0; k <= feeds + 1; ++k) {
            const auto want = qel::forms::same_lines_search(view(a), view(b), k);
            if (round % 4 == 0) {
                // With equal texts the answer depends on the count alone: k lines can be matched
                // exactly when a has k line feeds. This ties the search form, which the others are
                // measured against, to something independent.
                ASSERT_EQ(want.has_value(), k <= feeds);
            }
            ASSERT_EQ(qel::forms::same_lines_words(view(a), view(b), k), want) << a.size() << " " << k;
#ifdef QEL_X86_AVX2
            if (qel::cpu_has_avx2()) {
                ASSERT_EQ(qel::forms::same_lines_avx2(view(a), view(b), k), want) << a.size() << " " << k;
            }
#endif
            ASSERT_EQ(qel::same_lines(view(a), view(b), k), want);
            // The result is the offset just behind the k-th line feed, so the byte before it has
            // to be one. For k = 0 no line feed needs to precede the position.
            if (want && k) {
                ASSERT_EQ(a[*want - 1], '\n');
            }
        }
        // A count this large must simply not be found; arithmetic on it that overflowed could make
        // it look small.
        ASSERT_EQ(qel::same_lines(view(a), view(b), kMax), std::nullopt);
    }
}

TEST(SameLines, GuardedTails) {
    for (size_t n = 1; n < 200; ++n) {
        std::string text(n, 'z');
        // The only line feed is the last byte, so a form has to examine the text right up to the
        // guard to find it. Lengths 1 to 199 leave every possible remainder after 8 and 32 byte
        // steps.
        text[n - 1] = '\n';
        for (Guard g : {Guard::after, Guard::before}) {
            GuardedBuffer a(text, g), b(text, g);
            const ByteView va(a.data(), a.size()), vb(b.data(), b.size());
            EXPECT_EQ(qel::forms::same_lines_words(va, vb, 1), n);
            // Asking for a second line makes the search run out of text, and it has to stop there
            // instead of reading on for another line feed.
            EXPECT_EQ(qel::forms::same_lines_words(va, vb, 2), std::nullopt);
#ifdef QEL_X86_AVX2
            if (qel::cpu_has_avx2()) {
                EXPECT_EQ(qel::forms::same_lines_avx2(va, vb, 1), n);
                EXPECT_EQ(qel::forms::same_lines_avx2(va, vb, 2), std::nullopt);
                // b one byte short of a: b's guard is touched, never crossed.
                EXPECT_EQ(qel::forms::same_lines_avx2(va, ByteView(b.data(), n - 1), 1), std::nullopt);
            }
#endif
        }
    }
}

}  // namespace

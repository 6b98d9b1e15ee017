// Random file changes written as unified-diff hunks the way git writes them
// (context around each change, hunks merged when their context meets, the
// marker line after a last line without a line feed). Shared by the patch
// tests and the patch fuzz target.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace qel::test {

struct GeneratedPatch {
    std::string patch, old_text, new_text;
    uint64_t additions = 0, deletions = 0;
};

// Any source of random numbers with next() -> uint64_t.
template <class Random>
class PatchGenerator {
public:
    explicit PatchGenerator(Random& random) : random_(random) {}

    // A change of a random text with `context` lines around each change; the
    // patch has at least one + or - line.
    GeneratedPatch make(unsigned max_lines, unsigned context) {
        std::vector<Op> ops;
        const unsigned n = below(max_lines + 1);
        for (unsigned i = 0; i < n; ++i) {
            const unsigned r = below(20);
            if (r < 2) ops.push_back({'+', line()});
            if (r == 2) {
                ops.push_back({'-', line()});
            } else if (r == 3) {
                ops.push_back({'-', line()});
                ops.push_back({'+', line()});
            } else {
                ops.push_back({' ', line()});
            }
        }
        if (std::none_of(ops.begin(), ops.end(), [](const Op& o) { return o.kind != ' '; })) {
            ops.insert(ops.begin() + below(static_cast<unsigned>(ops.size()) + 1), {'+', line()});
        }
        // Final line feeds; an empty last line cannot lack one.
        const int last_old = last_of(ops, '+'), last_new = last_of(ops, '-');
        bool old_lf = below(4) != 0, new_lf = below(4) != 0;
        if (last_old < 0 || ops[last_old].text.empty()) old_lf = true;
        if (last_new < 0 || ops[last_new].text.empty()) new_lf = true;
        // A kept line that ends its text on one side only differs between the
        // texts: it becomes a - and a + line.
        for (size_t i = 0; i < ops.size(); ++i) {
            if (ops[i].kind != ' ') continue;
            const bool lf_old = static_cast<int>(i) != last_old || old_lf;
            const bool lf_new = static_cast<int>(i) != last_new || new_lf;
            if (lf_old != lf_new) {
                ops[i].kind = '-';
                ops.insert(ops.begin() + static_cast<long>(i) + 1, {'+', ops[i].text});
                break;  // only the last kept line can be such a line
            }
        }
        const int end_old = last_of(ops, '+'), end_new = last_of(ops, '-');

        GeneratedPatch g;
        for (size_t i = 0; i < ops.size(); ++i) {
            const Op& o = ops[i];
            if (o.kind != '+') g.old_text += o.text + (static_cast<int>(i) != end_old || old_lf ? "\n" : "");
            if (o.kind != '-') g.new_text += o.text + (static_cast<int>(i) != end_new || new_lf ? "\n" : "");
            g.additions += o.kind == '+';
            g.deletions += o.kind == '-';
        }

        // Hunks: each change with `context` kept lines around it, merged when
        // no more than 2 * context kept lines separate two changes.
        size_t i = 0;
        uint64_t old_line = 0, new_line = 0;  // lines before op i
        std::vector<std::string> lines;
        while (true) {
            size_t first = i;
            while (first < ops.size() && ops[first].kind == ' ') ++first;
            if (first == ops.size()) break;
            size_t begin = first >= context ? first - context : 0;
            begin = std::max(begin, i);
            // Extend over changes whose context touches.
            size_t end = first;
            while (true) {
                while (end < ops.size() && ops[end].kind != ' ') ++end;
                size_t kept = end;
                while (kept < ops.size() && ops[kept].kind == ' ' && kept - end < 2 * context + 1) ++kept;
                if (kept < ops.size() && ops[kept].kind != ' ' && kept - end <= 2 * context) {
                    end = kept;
                    continue;
                }
                end = std::min(ops.size(), end + context);
                break;
            }
            for (size_t k = i; k < begin; ++k) ++old_line, ++new_line;
            uint64_t old_count = 0, new_count = 0;
            for (size_t k = begin; k < end; ++k) {
                old_count += ops[k].kind != '+';
                new_count += ops[k].kind != '-';
            }
            const uint64_t old_start = old_count ? old_line + 1 : old_line;
            const uint64_t new_start = new_count ? new_line + 1 : new_line;
            lines.push_back("@@ -" + range(old_start, old_count) + " +" + range(new_start, new_count) + " @@" +
                            section());
            for (size_t k = begin; k < end; ++k) {
                const Op& o = ops[k];
                lines.push_back(std::string(1, o.kind) + o.text);
                const bool no_lf = (o.kind != '+' && static_cast<int>(k) == end_old && !old_lf) ||
                                   (o.kind != '-' && static_cast<int>(k) == end_new && !new_lf);
                if (no_lf) lines.push_back("\\ No newline at end of file");
            }
            old_line += old_count;
            new_line += new_count;
            i = end;
        }
        for (size_t k = 0; k < lines.size(); ++k) g.patch += lines[k] + (k + 1 < lines.size() ? "\n" : "");
        if (below(4) == 0) g.patch += "\n";  // as git prints it, before the API drops the line feed
        return g;
    }

    unsigned below(unsigned n) { return n ? static_cast<unsigned>(random_.next() % n) : 0; }

private:
    struct Op {
        char kind;  // ' ' kept, '-' old only, '+' new only
        std::string text;
    };

    static int last_of(const std::vector<Op>& ops, char not_kind) {
        for (size_t k = ops.size(); k-- > 0;) {
            if (ops[k].kind != not_kind) return static_cast<int>(k);
        }
        return -1;
    }

    // Short lines with repeats (so gaps look alike), some long ones for the
    // block paths, spaces, tabs, carriage returns, backslashes and UTF-8.
    std::string line() {
        static const char* const kPieces[] = {"a", "b", " ", "\t", "x = 1;", "\r", "\\", "caf\xc3\xa9",
                                              "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "@@", "-", "+", "{", "}"};
        const unsigned shape = below(8);
        if (shape == 0) return "";
        if (shape == 1) return "same";
        const unsigned pieces = shape == 2 ? 20 + below(60) : below(6);
        std::string s;
        for (unsigned k = 0; k < pieces; ++k) s += kPieces[below(15)];
        return s;
    }

    std::string range(uint64_t start, uint64_t count) {
        if (count == 1 && below(2) == 0) return std::to_string(start);
        return std::to_string(start) + "," + std::to_string(count);
    }

    std::string section() {
        switch (below(4)) {
            case 0: return " int main(void)";
            case 1: return " ";
            default: return "";
        }
    }

    Random& random_;
};

}  // namespace qel::test

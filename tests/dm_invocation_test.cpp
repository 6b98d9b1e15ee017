// DM invocation timelines: metadata mode 2 and boundary mode 2 of the fast
// forms against the plain form, on timelines long and steady enough for the
// AVX2 walk's templates to carry their records, so that the paths taken
// only there (identifiers and runs ordered from what a template knows, the
// walk stopped at the found invocation and the rest read for its grammar
// alone) meet ties of anchors, runs of every length, null anchors, found
// invocations at every place, cuts and changed bytes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dm_timeline.h"
#include "guarded.h"

namespace {

using qel::ByteView;
using qel::test::Guard;
using qel::test::GuardedBuffer;

constexpr uint32_t kSentinel = 0xA5A5A5A5;

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string quoted_or_null(const std::string* s) { return s == nullptr ? "null" : "\"" + *s + "\""; }

std::string inv(const std::string& event, const std::string& invocation, const std::string* anchor,
                const std::string& order, const std::string* topic) {
    return "{\"eventId\":\"" + event + "\",\"invocationId\":\"" + invocation + "\",\"anchorMessageId\":" +
           quoted_or_null(anchor) + ",\"insertionOrder\":" + order + ",\"topicId\":" + quoted_or_null(topic) + "}";
}

struct Invocations {
    std::string text;
    std::vector<size_t> starts;  // offset of each record's '{'
    std::vector<std::string> anchors, invocations;
};

// Records of one steady layout for long stretches (so that templates carry
// them): anchors in groups of equal ones, now and then a lesser one or a
// null one; runs that mostly grow by one but also jump to other lengths
// (around eight and nine digits, up to fifteen) and back; every choice
// drawn from rng.
struct Maker {
    std::mt19937_64 rng;
    explicit Maker(uint64_t seed) : rng(seed) {}
    uint64_t below(uint64_t n) { return rng() % n; }

    std::string digits(size_t n) {
        std::string d(1, static_cast<char>('1' + below(9)));
        while (d.size() < n) d += static_cast<char>('0' + below(10));
        return d;
    }

    Invocations make(size_t records, uint64_t anchor_len, uint64_t order_len) {
        Invocations t;
        t.text = "[";
        uint64_t seconds = 1700000000 + below(1000), micros = below(1000000);
        uint64_t order = 1 + below(9);
        const uint64_t frac_len = anchor_len;  // digits after the dot
        const std::string topic = "thread-" + std::to_string(1000 + below(9000));
        for (size_t k = 0; k < records; ++k) {
            if (below(3) == 0) micros += 1 + below(5000);
            const uint64_t r = below(40);
            const std::string all = std::to_string(micros % 1000000000);
            const std::string frac = (std::string(16 - all.size(), '0') + all).substr(16 - frac_len);
            std::string anchor = std::to_string(seconds + micros / 1000000000) + "." + frac;
            if (r == 0) anchor = std::to_string(seconds - 1) + "." + frac;  // a lesser one
            if (r == 1) anchor += "0";                                      // equal, another shape
            const bool null_anchor = r == 2 || r == 3;
            std::string run;
            const uint64_t o = below(25);
            if (o == 0) {
                run = digits(1 + below(15));
            } else if (o == 1) {
                run = digits(order_len);  // an equal length, other digits
            } else {
                ++order;
                run = std::to_string(order);
                if (run.size() < order_len) run = digits(order_len - run.size()) + run;
            }
            const std::string event = "e-" + std::to_string(10000000 + below(90000000));
            const std::string invocation = "inv-" + std::to_string(100000 + k);
            const bool null_topic = below(12) == 0;
            t.anchors.push_back(null_anchor ? "" : anchor);
            t.invocations.push_back(invocation);
            if (k != 0) t.text += ",";
            t.starts.push_back(t.text.size());
            t.text += inv(event, invocation, null_anchor ? nullptr : &anchor, run, null_topic ? nullptr : &topic);
        }
        t.text += "]";
        return t;
    }
};

struct Asked {
    int32_t result;
    std::array<uint32_t, 7> out;
    bool operator==(const Asked&) const = default;
};

template <class F>
Asked ask(F f, ByteView data, const std::string& query, int32_t mode) {
    Asked a;
    a.out.fill(kSentinel);
    a.result = f(data, ByteView(u8(query), query.size()), mode, a.out.data());
    return a;
}

// The questions of mode 2: invocations at the first, a middle and the last
// record, absent ones (one of the timeline's own length), no query; anchors
// held by records, one below all and one above all.
struct Questions {
    std::vector<std::string> metadata, boundary;
};

// s with its last byte changed (a digit stays a digit).
std::string last_changed(std::string s) {
    char& c = s.back();
    c = c == '9' ? '8' : c >= '0' && c < '9' ? static_cast<char>(c + 1) : 'x';
    return s;
}

// Invocations at the first, a middle and the last record, and identifiers
// of their length that differ from them in the last byte only; anchors held
// by records and next to them (the last byte changed), one below all and one
// above all.
Questions questions_for(Maker& m, const Invocations& t) {
    Questions q;
    const size_t n = t.invocations.size();
    q.metadata = {"", "inv-absent", "inv-999999", t.invocations[m.below(n)]};
    for (const size_t k : {size_t{0}, n / 2, n - 1}) {
        q.metadata.push_back(t.invocations[k]);
        q.metadata.push_back(last_changed(t.invocations[k]));
    }
    q.boundary = {"1.0", "9999999999.0"};
    for (int k = 0; k < 3; ++k) {
        const std::string& a = t.anchors[m.below(n)];
        if (a.empty()) continue;
        q.boundary.push_back(a);
        q.boundary.push_back(last_changed(a));
    }
    return q;
}

// The timeline with record k repeated times(k) times in place.
template <class Times>
Invocations repeated(const Invocations& t, Times times) {
    Invocations r;
    r.text = "[";
    for (size_t k = 0; k < t.starts.size(); ++k) {
        const size_t end = k + 1 < t.starts.size() ? t.starts[k + 1] - 1 : t.text.size() - 1;
        for (size_t i = times(k); i > 0; --i) {
            if (r.text.size() > 1) r.text += ",";
            r.starts.push_back(r.text.size());
            r.text += t.text.substr(t.starts[k], end - t.starts[k]);
            r.anchors.push_back(t.anchors[k]);
            r.invocations.push_back(t.invocations[k]);
        }
    }
    r.text += "]";
    return r;
}

void expect_agree(ByteView data, const Questions& q, const char* what) {
    for (const std::string& s : q.metadata) {
        const Asked plain = ask(qel::forms::dm_metadata_plain, data, s, 2);
        ASSERT_EQ(ask(qel::dm_metadata, data, s, 2), plain) << what << " metadata query " << s;
        ASSERT_EQ(ask(qel::forms::dm_metadata_words, data, s, 2), plain) << what << " metadata query " << s;
    }
    for (const std::string& s : q.boundary) {
        const Asked plain = ask(qel::forms::dm_boundary_plain, data, s, 2);
        ASSERT_EQ(ask(qel::dm_boundary, data, s, 2), plain) << what << " boundary query " << s;
        ASSERT_EQ(ask(qel::forms::dm_boundary_words, data, s, 2), plain) << what << " boundary query " << s;
    }
}

}  // namespace

TEST(DmInvocations, FastFormsMatchThePlainFormOnSteadyTimelines) {
    Maker m(41);
    int answered = 0;
    for (const uint64_t anchor_len : {1u, 3u, 6u, 9u, 14u}) {
        for (const uint64_t order_len : {1u, 5u, 8u, 9u, 15u}) {
            const Invocations t = m.make(60 + m.below(80), anchor_len, order_len);
            const Questions q = questions_for(m, t);
            for (const Guard g : {Guard::after, Guard::before}) {
                GuardedBuffer b(t.text, g);
                expect_agree(ByteView(b.data(), b.size()), q, "steady");
                if (HasFatalFailure()) return;
            }
            for (const std::string& s : q.metadata) {
                answered += ask(qel::dm_metadata, ByteView(u8(t.text), t.text.size()), s, 2).result >= 2;
            }
        }
    }
    // Most questions have an answer, not 0 (a record whose run is above the
    // last one's refuses only the absent queries).
    EXPECT_GT(answered, 100);
}

TEST(DmInvocations, RecordsRepeatedInPlaceTheLaterWins) {
    // Equal records next to each other (equal anchors and runs: the later
    // one is the latest and the best candidate), in runs of every length,
    // and so equal invocation identifiers too (the first is the found one).
    Maker m(59);
    for (const uint64_t anchor_len : {2u, 6u, 13u}) {
        for (const uint64_t order_len : {1u, 7u, 15u}) {
            const Invocations base = m.make(30 + m.below(30), anchor_len, order_len);
            const Invocations t = repeated(base, [&](size_t) { return 1 + m.below(4); });
            const Questions q = questions_for(m, t);
            for (const Guard g : {Guard::after, Guard::before}) {
                GuardedBuffer b(t.text, g);
                expect_agree(ByteView(b.data(), b.size()), q, "repeated");
                if (HasFatalFailure()) return;
            }
        }
    }
}

TEST(DmInvocations, FastFormsMatchThePlainFormOnEveryCutAndChangedByte) {
    // Every cut of the timeline (against a guard page and with the rest of
    // the bytes readable beyond it), and bytes changed at every place in the
    // first and last records and on both sides of every 32-byte edge of the
    // records in between (where the template checks split their blocks): a
    // found invocation is then followed by a malformed rest, or preceded by
    // a refused anchor, or a template fails and the careful reader decides.
    Maker m(43);
    const char kBytes[] = {'"', '\\', ',', '{', '}', ']', '.', '0', '9', 'n', 'x', ' ', '\x7f'};
    for (const uint64_t order_len : {2u, 9u}) {
        const Invocations t = m.make(12, 6, order_len);
        const Questions q = questions_for(m, t);
        GuardedBuffer whole(t.text, Guard::after);
        for (size_t n = 1; n < t.text.size(); ++n) {
            GuardedBuffer cut(t.text.substr(0, n), Guard::after);
            expect_agree(ByteView(cut.data(), n), q, "cut at a guard");
            expect_agree(ByteView(whole.data(), n), q, "cut with the rest beyond");
            if (HasFatalFailure()) return;
        }
        std::vector<size_t> places;
        for (size_t r = 0; r < t.starts.size(); ++r) {
            const size_t from = r == 0 ? 0 : t.starts[r];
            const size_t to = r + 1 < t.starts.size() ? t.starts[r + 1] : t.text.size();
            for (size_t i = from; i < to; ++i) {
                const size_t edge = (i - t.starts[r]) % 32;
                if (r == 0 || r + 1 == t.starts.size() || edge <= 1 || edge >= 30) places.push_back(i);
            }
        }
        for (const size_t i : places) {
            for (int k = 0; k < 2; ++k) {
                std::string bad = t.text;
                bad[i] = kBytes[m.below(sizeof kBytes)];
                if (bad[i] == t.text[i]) continue;
                GuardedBuffer b(bad, Guard::after);
                expect_agree(ByteView(b.data(), b.size()), q, "changed");
                if (HasFatalFailure()) return;
            }
        }
    }
}

TEST(DmInvocations, TiesOfAnchorsAreBrokenByRunsOfEveryLength) {
    // Long stretches under one anchor value (in two shapes) whose runs are
    // mostly of one length, from 1 to 15 digits (so that the first digit
    // decides, also where the run's number takes a second word), with
    // shorter ones, equal ones (the later record wins), lesser and null
    // anchors among them; the latest record and the best candidate below a
    // query are the plain form's.
    Maker m(47);
    // One value in two shapes, and a lesser one.
    const std::string anchors[] = {"1700000000.500", "1700000000.5", "1699999999.25"};
    for (int round = 0; round < 60; ++round) {
        std::string text = "[";
        const std::string topic = "t-" + std::to_string(round);
        const size_t records = 30 + m.below(40);
        for (size_t k = 0; k < records; ++k) {
            const std::string* anchor = m.below(8) == 0 ? nullptr : &anchors[m.below(8) == 0 ? 1 + m.below(2) : 0];
            // Mostly one length, so that the runs' first digits decide.
            const uint64_t base = 1 + round % 15;
            const uint64_t len = m.below(5) != 0 ? base : 1 + m.below(base);
            const std::string run = m.below(6) == 0 ? std::string(len, '9') : m.digits(len);
            if (k != 0) text += ",";
            text += inv("e-" + std::to_string(k), "inv-" + std::to_string(1000 + k), anchor, run, &topic);
        }
        text += "]";
        Questions q;
        q.metadata = {"", "inv-absent", "inv-" + std::to_string(1000 + m.below(records))};
        q.boundary = {"1700000000.6", "1700000000.5", "1700000002.0"};
        GuardedBuffer b(text, Guard::after);
        expect_agree(ByteView(b.data(), b.size()), q, "ties");
        if (HasFatalFailure()) return;
    }
}

TEST(DmInvocations, LastRecordAmongBracesInItsValues) {
    // The last record's place, found back from the closing bracket, with
    // braces in its values (and in the record before it) that stand where a
    // record could start: at the end of a body, before its closing quote,
    // a few bytes before the end of the buffer.
    const std::string t1 = "{eventId:", t2 = "x{", t3 = "{", anchor = "1700000000.5";
    for (const std::string* topic : {&t1, &t2, &t3}) {
        for (const std::string& event : {std::string("{"), std::string("e{eventId{")}) {
            std::string text = "[";
            for (int k = 0; k < 20; ++k) {
                if (k != 0) text += ",";
                text += inv(event, "inv-" + std::to_string(k), k % 5 ? &anchor : nullptr, std::to_string(20 - k % 3),
                            topic);
            }
            text += "]";
            Questions q;
            q.metadata = {"", "inv-absent", "inv-19", "inv-3"};
            q.boundary = {"1700000001.0"};
            GuardedBuffer b(text, Guard::after);
            expect_agree(ByteView(b.data(), b.size()), q, "braces");
            if (HasFatalFailure()) return;
        }
    }
}

TEST(DmInvocations, FoundInvocationAndTheRest) {
    // The first record of the query's invocation is the found one, whatever
    // comes after it; the rest must still be well formed up to the closing
    // bracket; a refused anchor before it gives 0, one after it does not.
    Maker m(53);
    const Invocations t = m.make(40, 6, 3);
    const ByteView data(u8(t.text), t.text.size());
    for (const size_t k : {size_t{0}, size_t{17}, size_t{39}}) {
        const std::string& query = t.invocations[k];
        const Asked found = ask(qel::dm_metadata, data, query, 2);
        ASSERT_EQ(found.result, 3) << k;
        const uint32_t event_at = found.out[1];
        EXPECT_EQ(event_at, t.starts[k] + 12) << k;  // after {"eventId":"
        EXPECT_EQ(found.out[0], kSentinel);

        // The same invocation again later: the first one stays the answer.
        std::string twice = t.text;
        if (k + 1 < t.invocations.size()) {
            const size_t at = twice.find(t.invocations[k + 1]);
            twice.replace(at, query.size(), query);
            EXPECT_EQ(ask(qel::dm_metadata, ByteView(u8(twice), twice.size()), query, 2), found) << k;
        }
        // A refused anchor after it changes nothing; before it, 0.
        for (const size_t j : {k + 1, k - 1}) {
            if (j >= t.anchors.size() || t.anchors[j].empty()) continue;
            std::string bad = t.text;
            const size_t at = bad.find("\"" + t.anchors[j] + "\"", t.starts[j]);
            bad[at + 1] = 'x';
            const Asked a = ask(qel::dm_metadata, ByteView(u8(bad), bad.size()), query, 2);
            EXPECT_EQ(a.result, j > k ? 3 : 0) << k << " " << j;
            EXPECT_EQ(a, ask(qel::forms::dm_metadata_plain, ByteView(u8(bad), bad.size()), query, 2));
        }
        // A broken rest: a missing bracket, a byte after it, a space between
        // records.
        for (const std::string& bad : {t.text.substr(0, t.text.size() - 1), t.text + "\n",
                                       t.text.substr(0, t.starts.back()) + " " + t.text.substr(t.starts.back())}) {
            const Asked a = ask(qel::dm_metadata, ByteView(u8(bad), bad.size()), query, 2);
            EXPECT_EQ(a.result, 0) << k;
            EXPECT_EQ(a.out[1], kSentinel);
        }
    }
}

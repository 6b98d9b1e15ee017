// The DM boundary against a plain model built on the word reader: the same
// result and the same spans; every slot not promised untouched; the word and
// AVX2 readers agree record by record; the plain and word forms of the
// question answer as the export did.
//
// Input: one byte of mode, one byte of query length, the query, the timeline.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "dm_timeline.h"
#include "qel.h"

namespace {

using qel::ByteView;
using qel::RecordShape;
using qel::TimelineCursor;
using qel::TimelineRecord;

void check(bool ok) {
    if (!ok) std::abort();
}

struct Walked {
    bool ok = false;
    bool empty = false;
    std::vector<TimelineRecord> records;
    std::vector<std::pair<uint64_t, uint64_t>> places;
};

template <class Read>
Walked walk_with(ByteView data, RecordShape shape, Read read) {
    Walked w;
    if (data.size == 0 || data[0] != '[') return w;
    if (data.size == 2 && data[1] == ']') {
        w.ok = w.empty = true;
        return w;
    }
    TimelineCursor c{data.data + 1, data.size - 1};
    for (;;) {
        const uint8_t* start = c.at;
        TimelineRecord r{};
        if (!read(c, shape, r)) return w;
        w.records.push_back(r);
        w.places.emplace_back(start - data.data, c.at - start);
        if (c.left == 1 && c.at[0] == ']') break;
        if (c.left == 0 || c.at[0] != ',') return w;
        ++c.at;
        --c.left;
    }
    w.ok = true;
    return w;
}

bool same(ByteView a, ByteView b) {
    return a.data == b.data && (a.data == nullptr || a.size == b.size);
}

void check_same_walks(const Walked& a, const Walked& b) {
    check(a.ok == b.ok && a.empty == b.empty && a.records.size() == b.records.size() && a.places == b.places);
    for (size_t i = 0; i < a.records.size(); ++i) {
        const TimelineRecord& x = a.records[i];
        const TimelineRecord& y = b.records[i];
        check(same(x.event_id, y.event_id) && same(x.order_key, y.order_key) && same(x.invocation_id, y.invocation_id) &&
              same(x.message_id, y.message_id) && same(x.topic_id, y.topic_id));
    }
}

uint64_t span_word(ByteView data, ByteView v) {
    if (v.data == nullptr) return 0;
    return static_cast<uint64_t>(v.data - data.data) | (v.size << 32);
}

// The boundary as its rules read, over the records of a successful walk.
struct Model {
    int32_t result;
    uint64_t w0, w1;
};

Model model(ByteView data, ByteView query, int32_t mode, const Walked& w) {
    if (mode < 0 || mode > 4) return {0, 0, 0};
    if (w.empty) return {1, 0, 0};
    if (!w.ok) return {0, 0, 0};
    if (mode >= 3) {
        for (size_t i = 0; i < w.records.size(); ++i) {
            const ByteView t = w.records[i].topic_id;
            if (t.data != nullptr && t.size == query.size && (t.size == 0 || std::memcmp(t.data, query.data, t.size) == 0)) {
                return {4, w.places[i].first | (w.places[i].second << 32), 0};
            }
        }
        return {1, 0, 0};
    }
    const qel::IdForm form = mode == 0 ? qel::IdForm::integer : qel::IdForm::fractional;
    const auto q = qel::parse_decimal_id(query, form);
    if (!q) return {0, 0, 0};
    std::vector<qel::DecimalId> ids;
    for (const TimelineRecord& r : w.records) {
        if (r.message_id.data == nullptr) {
            ids.push_back(qel::DecimalId{});
            continue;
        }
        const auto id = qel::parse_decimal_id(r.message_id, form);
        if (!id) return {0, 0, 0};
        ids.push_back(*id);
    }
    if (mode == 0) {
        for (size_t i = 0; i < ids.size(); ++i) {
            if (qel::compare_decimal_ids(ids[i], *q) == 0) {
                return {3, span_word(data, w.records[i].topic_id), span_word(data, w.records[i].event_id)};
            }
        }
        for (size_t i = ids.size(); i-- > 0;) {
            if (qel::compare_decimal_ids(ids[i], *q) < 0) {
                return {2, span_word(data, w.records[i].topic_id), span_word(data, w.records[i].message_id)};
            }
        }
        return {1, 0, 0};
    }
    // Modes 1 and 2: the last of the greatest candidates.
    std::optional<size_t> best;
    for (size_t i = 0; i < ids.size(); ++i) {
        const auto c = qel::compare_decimal_ids(ids[i], *q);
        if (!(mode == 1 ? c <= 0 : c < 0)) continue;
        if (best) {
            auto o = qel::compare_decimal_ids(ids[i], ids[*best]);
            if (mode == 2 && o == 0) o = qel::compare_digit_runs(w.records[i].order_key, w.records[*best].order_key);
            if (o < 0) continue;
        }
        best = i;
    }
    if (!best) return {1, 0, 0};
    return {2, span_word(data, w.records[*best].topic_id), span_word(data, w.records[*best].message_id)};
}

// The timeline with each record repeated `times` times in place (identifier
// order kept), so that the walk's record templates take hold on runs of one
// layout; then one byte changed when `change` is set, at a place and to a
// value the input gives. Empty when the timeline is not one of records.
std::vector<uint8_t> stretched(ByteView data, const Walked& w, size_t times, bool change, uint64_t where,
                               uint8_t value) {
    std::vector<uint8_t> s;
    if (!w.ok || w.empty) return s;
    s.push_back('[');
    for (const auto& [offset, n] : w.places) {
        for (size_t k = 0; k < times; ++k) {
            if (s.size() > 1) s.push_back(',');
            s.insert(s.end(), data.data + offset, data.data + offset + n);
        }
    }
    s.push_back(']');
    if (change) s[where % s.size()] = value;
    return s;
}

// The export against the plain form on a stretched timeline, in a buffer of
// exactly its size.
void check_stretched(const std::vector<uint8_t>& s, ByteView query, int32_t mode) {
    if (s.empty()) return;
    const std::vector<uint8_t> exact(s.begin(), s.end());
    std::array<uint32_t, 8> fast, plain;
    fast.fill(0xA5A5A5A5u);
    plain.fill(0xA5A5A5A5u);
    const ByteView dv(exact.data(), exact.size());
    check(qel::dm_boundary(dv, query, mode, fast.data() + 2) == qel::forms::dm_boundary_plain(dv, query, mode, plain.data() + 2));
    check(fast == plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
    if (size < 2 || size > UINT32_MAX) return 0;
    const int32_t mode = static_cast<int8_t>(in[0]) % 6;  // -5..5: a few refused modes too
    const size_t qn = in[1] < size - 2 ? in[1] : size - 2;
    const std::vector<uint8_t> query(in + 2, in + 2 + qn);
    const std::vector<uint8_t> data(in + 2 + qn, in + size);
    const uint8_t empty = 0;
    const uint8_t* qp = query.empty() ? &empty : query.data();
    const ByteView dv(data.data(), data.size());
    const ByteView qv(qp, query.size());

    const RecordShape shape = mode == 2 || mode == 4 ? RecordShape::invocation : RecordShape::message;
    const Walked words = walk_with(dv, shape, qel::forms::read_record_words);
#ifdef QEL_X86_AVX2
    if (qel::cpu_has_avx2()) check_same_walks(words, walk_with(dv, shape, qel::forms::read_record_avx2));
#endif
    // The walk the exports use (hinted AVX2 where there is AVX2) visits
    // exactly what the plain loop read.
    Walked walked;
    auto visit = [&](const TimelineRecord& r, uint64_t off, uint64_t n) {
        walked.records.push_back(r);
        walked.places.emplace_back(off, n);
        return true;
    };
    const qel::WalkResult wr = shape == RecordShape::message
                                   ? qel::for_each_timeline_record<RecordShape::message>(dv, visit)
                                   : qel::for_each_timeline_record<RecordShape::invocation>(dv, visit);
    check((wr == qel::WalkResult::complete) == (words.ok && !words.empty));
    check((wr == qel::WalkResult::empty) == words.empty);
    if (wr == qel::WalkResult::complete) {
        walked.ok = true;
        check_same_walks(words, walked);
    }

    // Four slots between guard words.
    std::array<uint32_t, 8> out;
    out.fill(0xA5A5A5A5u);
    const int32_t got = qel_head_dm_boundary_v1(data.empty() ? &empty : data.data(), static_cast<uint32_t>(data.size()),
                                                qp, static_cast<uint32_t>(query.size()), mode, out.data() + 2);
    const Model want = model(dv, qv, mode, words);
    check(got == want.result);
    uint64_t w0, w1;
    std::memcpy(&w0, out.data() + 2, 8);
    std::memcpy(&w1, out.data() + 4, 8);
    const bool first_written = got >= 2;
    const bool second_written = got == 2 || got == 3;
    check(first_written ? w0 == want.w0 : w0 == 0xA5A5A5A5A5A5A5A5ull);
    check(second_written ? w1 == want.w1 : w1 == 0xA5A5A5A5A5A5A5A5ull);
    check(out[0] == 0xA5A5A5A5u && out[1] == 0xA5A5A5A5u && out[6] == 0xA5A5A5A5u && out[7] == 0xA5A5A5A5u);
    if (got == 4) check(data[w0 & 0xFFFFFFFF] == '{' && data[(w0 & 0xFFFFFFFF) + (w0 >> 32) - 1] == '}');

    // The plain form (word walk, every identifier parsed) and the word form
    // answer exactly as the export did.
    if (!data.empty() && data[0] == '[' && mode >= 0 && mode <= 4) {
        for (auto form : {qel::forms::dm_boundary_plain, qel::forms::dm_boundary_words}) {
            std::array<uint32_t, 8> again;
            again.fill(0xA5A5A5A5u);
            check(form(dv, qv, mode, again.data() + 2) == got);
            check(again == out);
        }
        // Runs of each record, as a host's long timelines have them, whole
        // and with one byte changed.
        const size_t times = 2 + size % 6;
        check_stretched(stretched(dv, words, times, false, 0, 0), qv, mode);
        check_stretched(stretched(dv, words, times, true, size * 2654435761u + in[size - 1], in[1]), qv, mode);
    }
    return 0;
}

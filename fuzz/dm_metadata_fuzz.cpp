// The DM metadata against a plain model built on the word reader: the same
// result, exactly the promised slots written with the model's values, nothing
// else touched.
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
using qel::DecimalId;
using qel::RecordShape;
using qel::TimelineCursor;
using qel::TimelineRecord;

constexpr uint32_t kSentinel = 0xA5A5A5A5u;

void check(bool ok) {
    if (!ok) std::abort();
}

bool same_bytes(ByteView a, ByteView b) { return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0); }
bool same_optional(ByteView a, ByteView b) {
    if (a.data == nullptr || b.data == nullptr) return a.data == b.data;
    return same_bytes(a, b);
}

struct Walked {
    bool ok = false;
    bool empty = false;
    std::vector<TimelineRecord> records;
    std::vector<uint64_t> offsets;
};

Walked walk(ByteView data, RecordShape shape) {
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
        if (!qel::forms::read_record_words(c, shape, r)) return w;
        w.records.push_back(r);
        w.offsets.push_back(start - data.data);
        if (c.left == 1 && c.at[0] == ']') break;
        if (c.left == 0 || c.at[0] != ',') return w;
        ++c.at;
        --c.left;
    }
    w.ok = true;
    return w;
}

struct Model {
    int32_t result = 0;
    std::array<uint32_t, 7> slots{};
};

void put_span(Model& m, size_t slot, ByteView data, ByteView v) {
    if (v.data == nullptr) return;
    m.slots[slot] = static_cast<uint32_t>(v.data - data.data);
    m.slots[slot + 1] = static_cast<uint32_t>(v.size);
}

Model model(ByteView data, ByteView query, uint32_t mode) {
    Model m;
    if (mode > 2) return m;
    const qel::IdForm form = mode == 0 ? qel::IdForm::integer : qel::IdForm::fractional;
    const bool with_query = mode < 2 && query.size != 0;
    TimelineRecord q{};
    std::optional<DecimalId> q_id;
    if (with_query) {
        TimelineCursor c{query.data, query.size};
        if (!qel::forms::read_record_words(c, RecordShape::message, q) || c.left != 0) return m;
        q_id = qel::parse_decimal_id(q.message_id, form);
        if (!q_id) return m;
    }
    const Walked w = walk(data, mode == 2 ? RecordShape::invocation : RecordShape::message);
    if (w.empty) {
        m.result = 1;
        m.slots[0] = 1;
        return m;
    }
    if (!w.ok) return m;
    const size_t n = w.records.size();

    size_t found = n;
    if (mode == 2 && query.size != 0) {
        for (size_t i = 0; i < n && found == n; ++i) {
            if (same_bytes(w.records[i].invocation_id, query)) found = i;
        }
    }
    std::vector<DecimalId> ids;
    for (size_t i = 0; i < found; ++i) {
        const TimelineRecord& r = w.records[i];
        if (with_query && r.order_key.size >= 16) return m;
        if (r.message_id.data == nullptr) {
            ids.push_back(DecimalId{});
            continue;
        }
        const auto id = qel::parse_decimal_id(r.message_id, form);
        if (!id) return m;
        ids.push_back(*id);
    }
    if (found < n) {
        m.result = 3;
        put_span(m, 1, data, w.records[found].event_id);
        put_span(m, 3, data, w.records[found].topic_id);
        return m;
    }
    size_t latest = 0;
    uint32_t slot0 = static_cast<uint32_t>(data.size - 1);
    if (with_query) {
        bool duplicate = false;
        for (size_t i = 0; i < n; ++i) {
            if (i > 0 && qel::compare_decimal_ids(ids[i], ids[i - 1]) < 0) return m;
            const auto c = qel::compare_decimal_ids(ids[i], *q_id);
            if (c == 0 && !same_optional(w.records[i].topic_id, q.topic_id)) return m;
            if (c > 0 && slot0 == data.size - 1) slot0 = static_cast<uint32_t>(w.offsets[i]);
            duplicate = duplicate || same_bytes(w.records[i].event_id, q.event_id);
        }
        if (duplicate) slot0 = 0;
        latest = n - 1;
    } else {
        for (size_t i = 1; i < n; ++i) {
            auto c = qel::compare_decimal_ids(ids[i], ids[latest]);
            if (mode == 2 && c == 0) c = qel::compare_digit_runs(w.records[i].order_key, w.records[latest].order_key);
            if (c >= 0) latest = i;
        }
    }
    if (mode == 2 && query.size != 0 &&
        qel::compare_digit_runs(w.records[latest].order_key, w.records[n - 1].order_key) > 0) {
        return m;
    }
    m.result = 2;
    m.slots[0] = slot0;
    put_span(m, 1, data, w.records[latest].message_id);
    put_span(m, 3, data, w.records[latest].topic_id);
    if (mode == 2) put_span(m, 5, data, w.records[n - 1].order_key);
    return m;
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
    for (size_t i = 0; i < w.records.size(); ++i) {
        const uint64_t end = i + 1 < w.offsets.size() ? w.offsets[i + 1] - 1 : data.size - 1;
        for (size_t k = 0; k < times; ++k) {
            if (s.size() > 1) s.push_back(',');
            s.insert(s.end(), data.data + w.offsets[i], data.data + end);
        }
    }
    s.push_back(']');
    if (change) s[where % s.size()] = value;
    return s;
}

// The export against the plain form on a stretched timeline, in a buffer of
// exactly its size.
void check_stretched(const std::vector<uint8_t>& s, ByteView query, uint32_t mode) {
    if (s.empty()) return;
    const std::vector<uint8_t> exact(s.begin(), s.end());
    alignas(8) std::array<uint32_t, 11> fast, plain;
    fast.fill(kSentinel);
    plain.fill(kSentinel);
    const ByteView dv(exact.data(), exact.size());
    check(qel::dm_metadata(dv, query, mode, fast.data() + 1) ==
          qel::forms::dm_metadata_plain(dv, query, mode, plain.data() + 1));
    check(fast == plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
    if (size < 2 || size > UINT32_MAX) return 0;
    const uint32_t mode = in[0] % 5;  // 3 and 4 are refused
    const size_t qn = in[1] < size - 2 ? in[1] : size - 2;
    const std::vector<uint8_t> query(in + 2, in + 2 + qn);
    const std::vector<uint8_t> data(in + 2 + qn, in + size);
    const uint8_t empty = 0;
    const uint8_t* qp = query.empty() ? &empty : query.data();
    const uint8_t* dp = data.empty() ? &empty : data.data();

    // Seven slots between guard words, starting 4 bytes past an 8-byte boundary.
    alignas(8) std::array<uint32_t, 11> out;
    out.fill(kSentinel);
    const int32_t got = qel_head_dm_metadata_v1(dp, static_cast<uint32_t>(data.size()), qp,
                                                static_cast<uint32_t>(query.size()), mode, out.data() + 1);
    const Model want = model(ByteView(dp, data.size()), ByteView(qp, query.size()), mode);
    check(got == want.result);
    std::array<bool, 7> written{};
    if (got == 1) written = {true, false, false, false, false, true, true};
    if (got == 2) written.fill(true);
    if (got == 3) written = {false, true, true, true, true, false, false};
    for (size_t k = 0; k < 7; ++k) check(out[1 + k] == (written[k] ? want.slots[k] : kSentinel));
    check(out[0] == kSentinel && out[8] == kSentinel && out[9] == kSentinel && out[10] == kSentinel);

    // The plain form (word walk, every identifier parsed) and the word form
    // answer exactly as the export did.
    if (!data.empty() && data[0] == '[' && mode <= 2) {
        for (auto form : {qel::forms::dm_metadata_plain, qel::forms::dm_metadata_words}) {
            alignas(8) std::array<uint32_t, 11> again;
            again.fill(kSentinel);
            check(form(ByteView(dp, data.size()), ByteView(qp, query.size()), mode, again.data() + 1) == got);
            check(again == out);
        }
        // Runs of each record, as a host's long timelines have them, whole
        // and with one byte changed.
        const Walked w = walk(ByteView(dp, data.size()), mode == 2 ? RecordShape::invocation : RecordShape::message);
        const size_t times = 2 + size % 6;
        check_stretched(stretched(ByteView(dp, data.size()), w, times, false, 0, 0), ByteView(qp, query.size()), mode);
        check_stretched(stretched(ByteView(dp, data.size()), w, times, true, size * 2654435761u + in[size - 1], in[1]),
                        ByteView(qp, query.size()), mode);
    }
    return 0;
}

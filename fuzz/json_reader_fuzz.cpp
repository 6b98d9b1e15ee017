// The reader on any bytes: the document model accepts only what the skipper
// accepts, both stop inside the text, the vector string scan agrees with the
// primitive, the short-string scan answers only as the primitive does, and a
// record read never faults and reads the same with and without its vector
// member test.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "json_reader.h"
#include "json_skip.h"
#include "text_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qel::ByteView text(data, size);

    qel::json::Reader skipper(text);
    const bool skipped = skipper.skip_value();
    if (skipper.pos() > size) std::abort();
    const bool whole = skipped && skipper.finish();
    qel::json::Document doc;
    if (doc.parse(text) && !whole) std::abort();

    // Line mode stops at the first line feed outside the value.
    qel::json::Reader line(text, 0, qel::json::Spaces::line);
    if (line.skip_value() && line.pos() > size) std::abort();

    // Every string opening: the reader skips it exactly when the primitive
    // finds a string there, ending at the same quote, and a body without
    // escapes reads for content exactly when it is UTF-8.
    for (uint64_t open = 0; open < size && open < 64; ++open) {
        if (data[open] != '"') continue;
        const qel::StringScan want = qel::scan_json_string(text, size, open + 1);
        const bool string = want.kind != qel::StringKind::invalid;
        qel::json::Reader r(text, open);
        if (r.skip_value() != string) std::abort();
        if (!string) continue;
        if (r.pos() != want.pos + 1) std::abort();
        if (std::memchr(data + open + 1, '\\', want.pos - open - 1) != nullptr) continue;
        qel::json::Reader content(text, open);
        qel::ByteView out;
        if (content.read_string(out) != qel::validate_utf8(text.sub(open + 1, want.pos))) std::abort();
    }

    // The short-string scan of keys and short values: when it answers, the
    // primitive finds the same closing quote with no escape before it, and
    // `ascii` is exact.
    for (uint64_t open = 0; open < size && open < 64; ++open) {
        if (data[open] != '"') continue;
        uint64_t close = 0;
        bool ascii = false;
        const bool answered = qel::json::forms::short_plain_string(text, open, close, ascii);
        uint64_t words_close = 0;
        bool words_ascii = false;
        if (answered != qel::json::forms::short_plain_string_words(text, open, words_close, words_ascii)) std::abort();
        if (!answered) continue;
        if (close != words_close || ascii != words_ascii) std::abort();
        const qel::StringScan want = qel::scan_json_string(text, size, open + 1);
        if (want.kind == qel::StringKind::invalid || close != want.pos) std::abort();
        bool high = false;
        for (uint64_t k = open + 1; k < close; ++k) {
            if (data[k] == '\\') std::abort();
            high |= data[k] >= 0x80;
        }
        if (ascii == high) std::abort();
    }

    // Every string start: vector and primitive scans agree.
#ifdef QEL_X86_AVX2
    if (qel::cpu_has_avx2()) {
        for (uint64_t start = 0; start < size && start < 64; ++start) {
            const qel::StringScan want = qel::scan_json_string(text, size, start);
            bool backslash = false, high = false;
            const qel::StringScan got = qel::json::forms::scan_string_avx2(data, size, start, backslash, high);
            if (got.kind != want.kind) std::abort();
            if (want.kind != qel::StringKind::invalid) {
                if (got.pos != want.pos) std::abort();
                const bool any = want.pos > start && std::memchr(data + start, '\\', want.pos - start) != nullptr;
                if (backslash != any) std::abort();
                bool any_high = false;
                for (uint64_t k = start; k < want.pos; ++k) any_high |= data[k] >= 0x80;
                if (high != any_high) std::abort();
            }
        }
    }
#endif

    // A record reader over the same bytes, with the vector member test and
    // without it: the same verdict, fields, texts and end.
    static constexpr std::string_view kKeys[] = {"id", "name", "url"};
    struct Fields {
        uint64_t id = 0;
        qel::json::Text name;
        std::optional<qel::json::Text> url;
        uint64_t end = 0;
        bool high = false;
    };
    auto read_records = [&](bool short_members, Fields& f) {
        qel::json::Reader r(text, 0, qel::json::Spaces::json, true);
        r.set_short_members(short_members);
        const bool ok = r.read_array([&] {
            return r.read_record(kKeys, qel::json::all_fields(3), [&](size_t field) {
                switch (field) {
                    case 0: return r.read_uint(f.id);
                    case 1: return r.read_text(f.name);
                    default: return r.read_optional_text(f.url);
                }
            });
        }) && r.finish();
        f.end = r.pos();
        f.high = r.passed_high_bytes();
        return ok;
    };
    Fields fast, plain;
    const bool read = read_records(true, fast);
    if (read != read_records(false, plain)) std::abort();
    if (read) {
        if (fast.id != plain.id || fast.name.view() != plain.name.view() || fast.url.has_value() != plain.url.has_value() ||
            (fast.url && fast.url->view() != plain.url->view()) || fast.end != plain.end || fast.high != plain.high) {
            std::abort();
        }
    }
    if (read && !whole) std::abort();
    if (read && !qel::validate_utf8(fast.name.bytes())) std::abort();
    return 0;
}

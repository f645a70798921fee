// SigMF metadata, ISO 8601 start times and the sidecar of headerless captures.
#include <cjson/cJSON.h>

#include <cstring>
#include <memory>

#include "core/make_core.hpp"
#include "reader/reader_private.hpp"

namespace vx::reader {
namespace {

// Reads exactly `n` decimal digits from `s` into `value`; a terminating NUL counts as a non-digit,
// so a short string fails here instead of reading past its end, and `value` is left untouched on
// failure.
bool digits(const char* s, int n, int* value) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    *value = v;
    return true;
}

// A layout count of the metadata (bytes or channels): absent leaves `value`;
// anything but a whole number from 0 to 2^53 makes the metadata unusable,
// since guessing would read the wrong bytes as samples.
bool layout_count(const cJSON* object, const char* key, uint64_t* value) {
    const cJSON* item = cJSON_GetObjectItem(object, key);
    if (item == nullptr) return true;
    if (!cJSON_IsNumber(item)) return false;
    const double v = item->valuedouble;
    // The negated range test also rejects NaN, and the round trip through uint64_t rejects
    // fractions: 3.5 becomes 3, which differs from 3.5.
    if (!(v >= 0.0 && v <= 0x1p53) || v != static_cast<double>(static_cast<uint64_t>(v)))
        return false;
    *value = static_cast<uint64_t>(v);
    return true;
}

}  // namespace

// Days from 1970-01-01 to a proleptic Gregorian date, counting years from March so the leap day
// ends a year. For 1970, 1, 1: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
// 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Accepts the extended form with '-' and ':' separators or the basic form without them, chosen by
// the character after the year. A date, a time, an optional fraction and a mandatory zone ('Z' or
// an offset) are required, with nothing after. On success, `seconds` is UTC seconds since 1970 and
// `nanos` is the fraction.
int parse_datetime(const char* text, int64_t* seconds, int32_t* nanos) {
    if (text == nullptr || std::strlen(text) < 16) return -1;
    const char* p = text;
    int year, month, day, hour, minute, second;
    if (!digits(p, 4, &year)) return -1;
    p += 4;
    const bool extended = *p == '-';
    if (extended) {
        if (!digits(p + 1, 2, &month) || p[3] != '-' || !digits(p + 4, 2, &day)) return -1;
        p += 6;
    } else {
        if (!digits(p, 2, &month) || !digits(p + 2, 2, &day)) return -1;
        p += 4;
    }
    // Days are checked only against 31, not against the month's length.
    if (month < 1 || month > 12 || day < 1 || day > 31) return -1;
    if (*p != 'T' && *p != 't' && *p != ' ') return -1;
    ++p;
    if (!digits(p, 2, &hour)) return -1;
    p += 2;
    if (extended && *p++ != ':') return -1;
    if (!digits(p, 2, &minute)) return -1;
    p += 2;
    if (extended && *p++ != ':') return -1;
    if (!digits(p, 2, &second)) return -1;
    p += 2;
    // A second of 60 is accepted and simply adds one more second to the total.
    if (hour > 23 || minute > 59 || second > 60) return -1;
    int32_t ns = 0;
    if (*p == '.' || *p == ',') {
        ++p;
        if (*p < '0' || *p > '9') return -1;
        int n = 0;
        // Digits past the ninth are consumed but dropped, and shorter fractions are padded, so
        // ".5" gives 500000000 ns.
        for (; *p >= '0' && *p <= '9'; ++p, ++n)
            if (n < 9) ns = ns * 10 + (*p - '0');
        for (; n < 9; ++n) ns *= 10;
    }
    int64_t offset = 0;
    if (*p == 'Z' || *p == 'z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        const int sign = *p == '-' ? -1 : 1;
        int oh, om = 0;
        if (!digits(p + 1, 2, &oh) || oh > 23) return -1;
        p += 3;
        if (*p == ':') ++p;
        if (*p >= '0' && *p <= '9') {
            if (!digits(p, 2, &om) || om > 59) return -1;
            p += 2;
        }
        // An offset east of UTC is positive and is subtracted below: "+02:00" subtracts 7200
        // seconds.
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return -1;
    }
    if (*p != '\0') return -1;
    *seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
               offset;
    *nanos = ns;
    return 0;
}

// The first character gives the mode; then come the element type and an endianness, which is big
// only when "be" appears anywhere after the type. Any other suffix, or none (as for i8), means
// little-endian.
int parse_datatype(const char* s, uint32_t* elem, uint32_t* mode, uint32_t* endian) {
    if (s == nullptr) return -1;
    if (s[0] == 'c')
        *mode = KYMO_MODE_COMPLEX;
    else if (s[0] == 'r')
        *mode = KYMO_MODE_SCALAR;
    else
        return -1;
    const char* rest;
    if (std::strncmp(s + 1, "f32", 3) == 0) {
        *elem = KYMO_ELEM_F32, rest = s + 4;
    } else if (std::strncmp(s + 1, "f64", 3) == 0) {
        *elem = KYMO_ELEM_F64, rest = s + 4;
    } else if (std::strncmp(s + 1, "i32", 3) == 0) {
        *elem = KYMO_ELEM_I32, rest = s + 4;
    } else if (std::strncmp(s + 1, "i16", 3) == 0) {
        *elem = KYMO_ELEM_I16, rest = s + 4;
    } else if (std::strncmp(s + 1, "i8", 2) == 0) {
        *elem = KYMO_ELEM_I8, rest = s + 3;
    } else {
        return -1;
    }
    *endian = std::strstr(rest, "be") != nullptr ? KYMO_ENDIAN_BE : KYMO_ENDIAN_LE;
    return 0;
}

int parse_metadata_text(const char* text, sigmf_meta* m) {
    // The parsed tree is freed by cJSON_Delete on every return path.
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_Parse(text), cJSON_Delete);
    if (!root) return -1;
    const cJSON* global = cJSON_GetObjectItem(root.get(), "global");
    if (!cJSON_IsObject(global)) return -1;
    const cJSON* datatype = cJSON_GetObjectItem(global, "core:datatype");
    if (!cJSON_IsString(datatype) ||
        parse_datatype(datatype->valuestring, &m->elem, &m->mode, &m->endian) != 0)
        return -1;
    const cJSON* rate = cJSON_GetObjectItem(global, "core:sample_rate");
    // A missing or non-numeric rate leaves fs at 0.0, which apply_metadata ignores unless any_rate
    // is set.
    m->fs = cJSON_IsNumber(rate) ? rate->valuedouble : 0.0;
    uint64_t channels = 1;
    // An absent channel count means 1 and an absent trailing_bytes keeps its default. A malformed
    // value, or a count outside 1..KYMO_READER_MAX_CHANNELS, rejects the whole metadata.
    if (!layout_count(global, "core:num_channels", &channels) ||
        !layout_count(global, "core:trailing_bytes", &m->trailing_bytes) || channels < 1 ||
        channels > KYMO_READER_MAX_CHANNELS)
        return -1;
    m->channels = static_cast<uint32_t>(channels);
    const cJSON* captures = cJSON_GetObjectItem(root.get(), "captures");
    // Only the first capture segment is read; without one, header_bytes, fc and t0 keep their
    // defaults.
    if (cJSON_IsArray(captures) && cJSON_GetArraySize(captures) > 0) {
        const cJSON* first = cJSON_GetArrayItem(captures, 0);
        if (!layout_count(first, "core:header_bytes", &m->header_bytes)) return -1;
        const cJSON* freq = cJSON_GetObjectItem(first, "core:frequency");
        if (cJSON_IsNumber(freq)) {
            m->fc = freq->valuedouble;
            m->has_fc = true;
        }
        const cJSON* when = cJSON_GetObjectItem(first, "core:datetime");
        int64_t seconds;
        int32_t nanos;
        // An unparsable datetime is skipped, not an error: has_t0 just stays false.
        if (cJSON_IsString(when) && parse_datetime(when->valuestring, &seconds, &nanos) == 0) {
            m->t0 = static_cast<double>(seconds) + nanos * 1e-9;
            m->has_t0 = true;
        }
    }
    return 0;
}

int parse_metadata(const std::string& path, sigmf_meta* m) {
    FILE* f = open_regular(path);
    if (f == nullptr) return -1;
    const int64_t size = file_size(f);
    std::vector<char> text;
    bool ok = size > 0;
    // Adds one byte beyond the file size so the text ends in a NUL for cJSON_Parse. An empty file,
    // a failed allocation or a short read all give -1.
    if (ok) ok = try_alloc([&] { text.resize(static_cast<size_t>(size) + 1, '\0'); });
    ok = ok && fread(text.data(), 1, text.size() - 1, f) == text.size() - 1;
    fclose(f);
    if (!ok) return -1;
    return parse_metadata_text(text.data(), m);
}

void apply_metadata(kymo_reader_t* r, const sigmf_meta& m, bool take_format, bool any_rate) {
    if (take_format) {
        r->elem = m.elem;
        r->mode = m.mode;
        r->endian = m.endian;
    }
    // fs_source is set only for a non-zero rate, so forcing a zero rate through any_rate clears fs
    // without claiming a source.
    if (any_rate || m.fs > 0.0) {
        r->fs = m.fs;
        if (m.fs != 0.0) r->fs_source = KYMO_FS_SIGMF;
    }
    if (m.has_fc) {
        r->fc = m.fc;
        r->fc_source = KYMO_FC_SIGMF;
    }
    if (m.has_t0) {
        r->t0 = m.t0;
        r->t0_source = KYMO_T0_SIGMF;
    }
}

void apply_sidecar(kymo_reader_t* r, const std::string& path, bool hint_auto, sigmf_meta* layout) {
    sigmf_meta m;
    // The sidecar is the data path plus ".sigmf-meta". When it is missing or unusable, nothing is
    // applied and `layout` keeps what the caller put there.
    if (parse_metadata(path + ".sigmf-meta", &m) != 0) return;
    apply_metadata(r, m, hint_auto, false);
    *layout = m;
}

}  // namespace vx::reader

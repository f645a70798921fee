// BLUE captures: the 512-byte header control block, its ASCII keyword area,
// the extended header of typed keywords and the centre-frequency lookup.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/make_core.hpp"
#include "reader/reader_private.hpp"

namespace vx::reader {
namespace {

// Subtracted from a non-zero header timecode in blue_apply to give r->t0.
inline constexpr double kJ1950ToUnix = 631152000.0;
// The ASCII keyword area starts 164 bytes into the header control block and holds at most 92
// bytes, so ascii_keywords never reads past it even when keylength claims more.
inline constexpr size_t kKeywordArea = 164;
inline constexpr size_t kKeywordAreaLen = 92;

// Reads numbers of the header's byte order.
struct Endian {
    // True when the header's head_rep is "IEEE"; get and to_native then reverse byte order.
    bool big;
    template <class T>
    T get(const uint8_t* p) const {
        uint8_t b[sizeof(T)];
        // Bytes are gathered reversed when big and then copied with memcpy, which also avoids an
        // unaligned load; e.g. an int32 stored as 00 00 01 00 is assembled as 00 01 00 00 and
        // reads as 256 on a little-endian host.
        for (size_t i = 0; i < sizeof(T); ++i) b[i] = big ? p[sizeof(T) - 1 - i] : p[i];
        T v;
        std::memcpy(&v, b, sizeof v);
        return v;
    }
    // Swaps `count` elements of `size` bytes to native order in place.
    void to_native(uint8_t* p, uint64_t count, uint32_t size) const {
        // Text and one-byte elements have no byte order, so they are left as they are.
        if (!big || size < 2) return;
        for (uint64_t i = 0; i < count; ++i, p += size)
            for (uint32_t a = 0, b = size - 1; a < b; ++a, --b) std::swap(p[a], p[b]);
    }
};

// One field of the header control block: its item name, byte offset in the block, item type code
// and element count.
struct Field {
    const char* name;
    uint16_t offset;
    char type;
    uint8_t count;
};

// Each entry becomes one header item; the largest, outbytes with 8 doubles, is 64 bytes, which is
// the size of the copy buffer in header_list.
const Field kFields[] = {
    {"version", 0, 'A', 4},    {"head_rep", 4, 'A', 4},  {"data_rep", 8, 'A', 4},
    {"detached", 12, 'L', 1},  {"protected", 16, 'L', 1}, {"pipe", 20, 'L', 1},
    {"ext_start", 24, 'L', 1}, {"ext_size", 28, 'L', 1},  {"data_start", 32, 'D', 1},
    {"data_size", 40, 'D', 1}, {"type", 48, 'L', 1},      {"format", 52, 'A', 2},
    {"flagmask", 54, 'I', 1},  {"timecode", 56, 'D', 1},  {"inlet", 64, 'I', 1},
    {"outlets", 66, 'I', 1},   {"outmask", 68, 'L', 1},   {"pipeloc", 72, 'L', 1},
    {"pipesize", 76, 'L', 1},  {"in_byte", 80, 'D', 1},   {"out_byte", 88, 'D', 1},
    {"outbytes", 96, 'D', 8},  {"keylength", 160, 'L', 1}, {"xstart", 256, 'D', 1},
    {"xdelta", 264, 'D', 1},   {"xunits", 272, 'L', 1},
};

// Maps the second character of the format field to an element type; -1 makes blue_apply reject the
// header.
int elem_of_designator(char c) {
    switch (c) {
        case 'B': return KYMO_ELEM_I8;
        case 'I': return KYMO_ELEM_I16;
        case 'L': return KYMO_ELEM_I32;
        case 'F': return KYMO_ELEM_F32;
        case 'D': return KYMO_ELEM_F64;
        default: return -1;
    }
}

// A positive double as a byte count, saturating; 0 for anything else.
uint64_t byte_count(double v) {
    // The negated comparisons send NaN to 0 here and to UINT64_MAX below; otherwise the value is
    // truncated, so 512.7 gives 512.
    if (!(v > 0.0)) return 0;
    if (!(v < 0x1p64)) return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

void header_list(kymo_reader_t* r, const uint8_t* hcb, const Endian& e) {
    for (const Field& f : kFields) {
        const uint32_t size = kymo_item_elem_size(f.type);
        uint8_t value[64];
        std::memcpy(value, hcb + f.offset, size * f.count);
        // Text fields keep their bytes; numeric fields are swapped element by element into native
        // order.
        if (f.type != 'A') e.to_native(value, f.count, size);
        add_item(r->header, f.name, std::strlen(f.name), f.type, value, f.count);
    }
}

void ascii_keywords(kymo_reader_t* r, const uint8_t* hcb, const Endian& e) {
    const int32_t keylength = e.get<int32_t>(hcb + 160);
    if (keylength <= 0) return;
    // Example: keylength 200 is clamped to 92; keylength 10 reads only the first 10 bytes.
    const size_t n = static_cast<size_t>(keylength) < kKeywordAreaLen
                         ? static_cast<size_t>(keylength) : kKeywordAreaLen;
    const char* area = reinterpret_cast<const char*>(hcb + kKeywordArea);
    size_t i = 0;
    // Entries are NUL-separated "TAG=value" strings; the last one may end at n without a NUL, and
    // i = end + 1 steps over the separator.
    while (i < n) {
        size_t end = i;
        while (end < n && area[end] != '\0') ++end;
        const char* entry = area + i;
        const size_t len = end - i;
        i = end + 1;
        const void* eq = std::memchr(entry, '=', len);
        // Empty entries and entries without '=' are skipped.
        if (len == 0 || eq == nullptr) continue;
        const size_t tag_len = static_cast<size_t>(static_cast<const char*>(eq) - entry);
        // Tags must be 1 to 255 characters long.
        if (tag_len == 0 || tag_len >= 256) continue;
        const size_t value_len = len - tag_len - 1;
        // An empty value is still stored as a one-element item, so every keyword has a count of at
        // least 1, which keyword_value requires.
        if (value_len == 0)
            add_item(r->keywords, entry, tag_len, 'A', "", 1);
        else
            add_item(r->keywords, entry, tag_len, 'A', entry + tag_len + 1, value_len);
    }
}

void extended_header(kymo_reader_t* r, FILE* f, uint64_t offset, uint64_t length,
                     const Endian& e) {
    // Offset 0 means there is no extended header, and fewer than 8 bytes cannot hold a single
    // record header.
    if (offset == 0 || length < 8) return;
    // Never allocate more than the file can hold: a short read keeps what is there.
    const int64_t size = file_size(f);
    if (size <= 0 || static_cast<uint64_t>(size) <= offset) return;
    // Example: in a 10000-byte file with offset 8192 and length 4096, the length is cut to 1808.
    if (length > static_cast<uint64_t>(size) - offset) length = static_cast<uint64_t>(size) - offset;
    std::vector<uint8_t> buf;
    if (!try_alloc([&] { buf.resize(length); })) return;
    const int64_t got = read_at(f, buf.data(), length, offset);
    if (got <= 0) return;
    const uint8_t* p = buf.data();
    uint64_t left = static_cast<uint64_t>(got);
    // Each record has an 8-byte header (total length lkey, non-value length lext, tag length ltag,
    // type code), then the value, then the tag.
    while (left >= 8) {
        const int32_t lkey = e.get<int32_t>(p);
        const int16_t lext = e.get<int16_t>(p + 4);
        const uint8_t ltag = p[6];
        const char type = static_cast<char>(p[7]);
        // Parsing stops at the first malformed record; requiring lkey above 7 also guarantees that
        // p advances on every pass.
        if (lkey <= 7 || lext <= 7 || static_cast<uint64_t>(lkey) > left || lext > lkey) break;
        const uint64_t value_len = static_cast<uint64_t>(lkey - lext);
        // The value and the tag together must fit inside the record.
        if (static_cast<uint64_t>(lkey) < 8 + value_len + ltag) break;
        const uint32_t size = kymo_item_elem_size(type);
        // Records with an unknown type, an empty value or a length that is not a multiple of the
        // element size are skipped but still stepped over; e.g. lkey 24, lext 16 and type 'D' give
        // one double.
        if (size != 0 && value_len != 0 && value_len % size == 0) {
            const uint64_t count = value_len / size;
            std::vector<uint8_t> value(p + 8, p + 8 + value_len);
            e.to_native(value.data(), count, size);
            add_item(r->keywords, reinterpret_cast<const char*>(p + 8 + value_len), ltag, type,
                     value.data(), count);
        }
        p += lkey;
        left -= static_cast<uint64_t>(lkey);
    }
}

// The value a keyword item offers as a centre frequency.
bool keyword_value(const kymo_reader_item_t& k, double* v, bool* numeric) {
    // Rejects empty items and items whose element size disagrees with their type, so the reads
    // below stay within data.
    if (k.count == 0 || k.elem_size != kymo_item_elem_size(k.type) || k.data.empty()) return false;
    const uint8_t* d = k.data.data();
    *numeric = true;
    // Numeric items yield only their first element.
    switch (k.type) {
        case 'B': *v = static_cast<int8_t>(d[0]); return true;
        case 'I': { int16_t x; std::memcpy(&x, d, 2); *v = x; return true; }
        case 'L': case 'T': { int32_t x; std::memcpy(&x, d, 4); *v = x; return true; }
        case 'X': { int64_t x; std::memcpy(&x, d, 8); *v = static_cast<double>(x); return true; }
        case 'F': { float x; std::memcpy(&x, d, 4); *v = x; return true; }
        case 'D': { double x; std::memcpy(&x, d, 8); *v = x; return true; }
        case 'A': break;
        default: return false;
    }
    *numeric = false;
    char text[64];
    // Item text carries no terminator, so at most 63 bytes are copied and a NUL is appended.
    const size_t n = k.count < 63 ? static_cast<size_t>(k.count) : 63;
    std::memcpy(text, d, n);
    text[n] = '\0';
    char* end = nullptr;
    const double x = std::strtod(text, &end);
    if (end == text) return false;
    // The whole text must be a number with only trailing whitespace: "1.5e9 " is accepted, "1.5
    // GHz" is not.
    for (; *end != '\0'; ++end)
        if (*end != ' ' && *end != '\t' && *end != '\r' && *end != '\n') return false;
    *v = x;
    return true;
}

void centre_frequency(kymo_reader_t* r) {
    // Tags are tried in priority order, and the first tag with any usable item sets fc and
    // fc_source.
    static const char* tags[] = {"FREQ", "RF_FREQ", "CENTER_FREQ", "F_C"};
    static const uint32_t sources[] = {KYMO_FC_FREQ, KYMO_FC_RF_FREQ, KYMO_FC_CENTER_FREQ,
                                       KYMO_FC_F_C};
    for (size_t t = 0; t < 4; ++t) {
        bool found = false, best_numeric = false;
        double best = 0.0;
        for (const kymo_reader_item_t& k : r->keywords) {
            if (k.tag != tags[t]) continue;
            double v;
            bool numeric;
            if (!keyword_value(k, &v, &numeric)) continue;
            // Within one tag, a numeric item always replaces the best so far, and a text item
            // replaces only another text item, so the last numeric item wins and otherwise the
            // last text item.
            if (!found || numeric || !best_numeric) {
                best = v;
                best_numeric = numeric;
                found = true;
            }
        }
        if (found) {
            r->fc = best;
            r->fc_source = sources[t];
            return;
        }
    }
}

}  // namespace

// Reads 8 bytes as a double in the given byte order; zero, negative or NaN means no declared size.
bool blue_marker(const uint8_t bytes[8], uint32_t endian, uint64_t* data_size) {
    const double v = Endian{endian == KYMO_ENDIAN_BE}.get<double>(bytes);
    if (!(v > 0.0)) return false;
    *data_size = byte_count(v);
    return true;
}

bool blue_apply(kymo_reader_t* r, const uint8_t* hcb, FILE* hcb_file, bool* detached,
                uint64_t* data_start) {
    // The bytes at 52 and 53 are the two characters of the format field: C or S, then an element
    // designator.
    if (std::memcmp(hcb, "BLUE", 4) != 0) return false;
    const char mode = static_cast<char>(hcb[52]);
    const int elem = elem_of_designator(static_cast<char>(hcb[53]));
    if ((mode != 'C' && mode != 'S') || elem < 0) return false;
    // A head_rep of "IEEE" means big-endian; anything else is read as little-endian.
    const Endian e{std::memcmp(hcb + 4, "IEEE", 4) == 0};
    r->file_type = KYMO_READER_BLUE;
    r->endian = e.big ? KYMO_ENDIAN_BE : KYMO_ENDIAN_LE;
    r->elem = static_cast<uint32_t>(elem);
    r->mode = mode == 'C' ? KYMO_MODE_COMPLEX : KYMO_MODE_SCALAR;

    const double xdelta = e.get<double>(hcb + 264);
    // Example: xdelta 1e-6 gives fs 1e6; an xdelta of zero leaves fs at 0 and fs_source at none.
    r->fs = xdelta != 0.0 ? 1.0 / xdelta : 0.0;
    r->fs_source = r->fs != 0.0 ? KYMO_FS_XDELTA : KYMO_FS_NONE;

    const double data_size = e.get<double>(hcb + 40);
    r->data_size = byte_count(data_size);
    // kymo_reader_bps depends on the elem and mode set above, so they must be assigned first; e.g.
    // 4000 bytes of complex f32 at 8 bytes each gives 500 samples.
    const double samples = r->data_size != 0 ? data_size / kymo_reader_bps(r) : 0.0;
    r->num_samples = byte_count(std::floor(samples));
    r->declared = 1;
    r->remaining = r->num_samples;
    // A finished capture carries its end-of-capture marker already.
    r->marker_seen = r->data_size != 0 ? 1 : 0;

    const double timecode = e.get<double>(hcb + 56);
    if (timecode != 0.0) {
        r->t0 = timecode - kJ1950ToUnix;
        r->t0_source = KYMO_T0_TIMECODE;
    }
    *detached = e.get<int32_t>(hcb + 12) != 0;
    *data_start = byte_count(e.get<double>(hcb + 32));

    const int32_t ext_start = e.get<int32_t>(hcb + 24);
    const int32_t ext_size = e.get<int32_t>(hcb + 28);
    header_list(r, hcb, e);
    ascii_keywords(r, hcb, e);
    // ext_start counts 512-byte blocks; a non-positive value becomes offset 0, which
    // extended_header treats as no extended header.
    extended_header(r, hcb_file, ext_start > 0 ? static_cast<uint64_t>(ext_start) * 512 : 0,
                    ext_size > 0 ? static_cast<uint64_t>(ext_size) : 0, e);
    // Without keywords, fc and fc_source keep their defaults.
    if (!r->keywords.empty()) centre_frequency(r);
    return true;
}

}  // namespace vx::reader

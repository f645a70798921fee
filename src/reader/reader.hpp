// The capture reader: opens raw, CSV, BLUE and SigMF captures (detected by
// content), streams their samples as unit-scale complex64, exposes their
// metadata and follows captures that another process is still writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/numerics.hpp"

namespace vx {

enum : uint32_t { KYMO_READER_RAW = 0, KYMO_READER_CSV = 1, KYMO_READER_BLUE = 2, KYMO_READER_SIGMF = 3 };
// Element types (a sample type is the element type, plus 5 for scalar mode).
enum : uint32_t { KYMO_ELEM_F32 = 0, KYMO_ELEM_F64 = 1, KYMO_ELEM_I32 = 2, KYMO_ELEM_I16 = 3, KYMO_ELEM_I8 = 4 };
// Sample-type names by sample-type code.
inline constexpr const char* KYMO_SAMPLE_TYPE_NAMES[] = {"cf32", "cf64", "ci32", "ci16", "ci8",
                                                         "f32",  "f64",  "i32",  "i16",  "i8"};
// Bytes of one element of an element type; 4 for a code out of range.
inline constexpr uint32_t kymo_elem_bytes(uint32_t elem) {
    constexpr uint32_t bytes[] = {4, 8, 4, 2, 1};
    return elem < 5 ? bytes[elem] : 4;
}
enum : uint32_t { KYMO_MODE_COMPLEX = 0, KYMO_MODE_SCALAR = 1 };
enum : uint32_t { KYMO_ENDIAN_LE = 0, KYMO_ENDIAN_BE = 1 };
enum : uint32_t { KYMO_FS_NONE = 0, KYMO_FS_XDELTA = 1, KYMO_FS_SIGMF = 2 };
enum : uint32_t {
    KYMO_FC_NONE = 0, KYMO_FC_FREQ = 1, KYMO_FC_RF_FREQ = 2, KYMO_FC_CENTER_FREQ = 3,
    KYMO_FC_F_C = 4, KYMO_FC_SIGMF = 5
};
enum : uint32_t { KYMO_T0_NONE = 0, KYMO_T0_TIMECODE = 1, KYMO_T0_SIGMF = 2 };
inline constexpr int32_t KYMO_READER_STYPE_AUTO = -1;
inline constexpr uint32_t KYMO_READER_MAX_CHANNELS = 65536;

// One metadata item: a tagged run of `count` elements of `elem_size` bytes,
// stored in native byte order. Type codes: 'A' text, 'B' i8, 'I' i16,
// 'L'/'T' i32, 'F' f32, 'X' i64, 'D' f64.
struct kymo_reader_item_t {
    std::string tag;
    char type;
    uint32_t elem_size;
    uint64_t count;
    std::vector<uint8_t> data;
};

// Element size of a type code, 0 for an unknown code.
uint32_t kymo_item_elem_size(char type);

using kymo_stop_query_t = int (*)();

struct kymo_reader_t {
    FILE* file = nullptr;  // the payload: the capture, its .det or its .sigmf-data
    uint32_t file_type = KYMO_READER_RAW;
    uint32_t elem = KYMO_ELEM_F32;
    uint32_t mode = KYMO_MODE_COMPLEX;
    uint32_t endian = KYMO_ENDIAN_LE;
    double fs = 0.0;
    double fc = 0.0;
    uint64_t num_samples = 0;
    std::vector<uint8_t> convert;  // conversion buffer, reused across reads
    std::vector<kymo_reader_item_t> keywords;
    std::vector<kymo_reader_item_t> header;
    uint32_t declared = 0;   // a BLUE header declared the payload length
    uint64_t remaining = 0;  // declared samples not yet read
    uint64_t data_start = 0;
    uint64_t data_size = 0;  // declared payload bytes, 0 when unknown
    uint64_t position = 0;
    uint32_t fc_source = KYMO_FC_NONE;
    uint64_t trailing_bytes = 0;
    uint32_t csv_counted = 0;
    uint32_t csv_ended = 0;  // a malformed row ended the CSV: num_samples is its length
    uint32_t fs_source = KYMO_FS_NONE;
    uint32_t follow_timeout_ms = 0;
    uint32_t follow_grace_ms = 0;
    uint32_t ending = 0;
    uint32_t marker_seen = 0;
    kymo_stop_query_t stop_query = nullptr;
    double t0 = 0.0;
    uint32_t t0_source = KYMO_T0_NONE;
    std::string marker_path;  // a detached BLUE capture's header file
    // A SigMF recording may interleave several channels, one sample of each
    // per frame; the reader yields only `channel`, so positions, lengths and
    // seeks count frames.
    uint32_t channels = 1;
    uint32_t channel = 0;
};

// `channel` picks one channel of a multi-channel SigMF recording (0 for
// every other capture); a channel the recording does not have fails the open.
kymo_reader_t* kymo_reader_open(const char* path, int32_t stype_hint, uint32_t endian_hint,
                                uint32_t channel = 0);
void kymo_reader_close(kymo_reader_t* r);

size_t kymo_reader_read(kymo_reader_t* r, size_t count, cf32* dst, size_t dst_len);
size_t kymo_reader_read_max_out(const kymo_reader_t* r, size_t n);
size_t kymo_reader_read_follow(kymo_reader_t* r, size_t count, cf32* dst, size_t dst_len);
size_t kymo_reader_read_follow_max_out(const kymo_reader_t* r, size_t n);
int kymo_reader_seek(kymo_reader_t* r, int64_t index);
int kymo_reader_seek_time(kymo_reader_t* r, double seconds);
void kymo_reader_reset(kymo_reader_t* r);
void kymo_reader_set_stop_query(kymo_reader_t* r, kymo_stop_query_t q);

uint32_t kymo_reader_bps(const kymo_reader_t* r);  // bytes per sample
uint64_t kymo_reader_frame_bytes(const kymo_reader_t* r);  // bytes per sample of every channel
uint32_t kymo_reader_stype(const kymo_reader_t* r);
uint64_t kymo_reader_num_samples(kymo_reader_t* r);  // a CSV counts its rows once
uint32_t kymo_reader_get_ending(const kymo_reader_t* r);
uint64_t kymo_reader_get_trailing_bytes(const kymo_reader_t* r);

// Read-outs of the reader's metadata and settings (the binding's properties).
inline double kymo_reader_fs(const kymo_reader_t* r) { return r->fs; }
inline double kymo_reader_fc(const kymo_reader_t* r) { return r->fc; }
inline double kymo_reader_t0(const kymo_reader_t* r) { return r->t0; }
inline uint64_t kymo_reader_position(const kymo_reader_t* r) { return r->position; }
inline uint32_t kymo_reader_file_type(const kymo_reader_t* r) { return r->file_type; }
inline uint32_t kymo_reader_mode(const kymo_reader_t* r) { return r->mode; }
inline uint32_t kymo_reader_endian(const kymo_reader_t* r) { return r->endian; }
inline uint32_t kymo_reader_fs_source(const kymo_reader_t* r) { return r->fs_source; }
inline uint32_t kymo_reader_t0_source(const kymo_reader_t* r) { return r->t0_source; }
inline uint32_t kymo_reader_fc_source(const kymo_reader_t* r) { return r->fc_source; }
inline uint32_t kymo_reader_follow_timeout_ms(const kymo_reader_t* r) { return r->follow_timeout_ms; }
inline void kymo_reader_set_follow_timeout_ms(kymo_reader_t* r, uint32_t ms) { r->follow_timeout_ms = ms; }
inline uint32_t kymo_reader_follow_grace_ms(const kymo_reader_t* r) { return r->follow_grace_ms; }
inline void kymo_reader_set_follow_grace_ms(kymo_reader_t* r, uint32_t ms) { r->follow_grace_ms = ms; }

size_t kymo_reader_header_count(const kymo_reader_t* r);
const char* kymo_reader_header_tag(const kymo_reader_t* r, size_t i);
const kymo_reader_item_t* kymo_reader_header_item(const kymo_reader_t* r, size_t i);
size_t kymo_reader_keyword_count(const kymo_reader_t* r);
const char* kymo_reader_keyword_tag(const kymo_reader_t* r, size_t i);
const kymo_reader_item_t* kymo_reader_keyword_item(const kymo_reader_t* r, size_t i);

}  // namespace vx

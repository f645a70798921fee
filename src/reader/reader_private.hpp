// What the parts of the capture reader share with each other.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "reader/reader.hpp"

namespace vx::reader {

// The path up to its extension (a last '.' after the last '/'), then `ext`.
std::string replace_extension(const std::string& path, const char* ext);
bool ends_with(const std::string& s, const char* suffix);

// Opens `path` for reading only when it is a regular file, without ever
// blocking: the open is non-blocking (a FIFO with no writer, a terminal or a
// device would otherwise hold the caller) and the kind is checked with fstat
// on the opened descriptor. Null for anything else, or when it cannot open.
FILE* open_regular(const std::string& path);
// True when `path` names a regular file now (stat, which never blocks).
bool is_regular(const std::string& path);

// Current length of an open file, or -1.
int64_t file_size(FILE* f);
// Reads `n` bytes at `offset` without moving the stream; bytes read, or -1.
int64_t read_at(FILE* f, void* buf, size_t n, uint64_t offset);

// Appends an item; memory shortage drops it.
void add_item(std::vector<kymo_reader_item_t>& list, const char* tag, size_t tag_len, char type,
              const void* data, uint64_t count);

// Converts `n` samples from payload bytes to unit-scale complex64.
void convert_samples(const uint8_t* src, size_t n, uint32_t elem, uint32_t mode, uint32_t endian,
                     cf32* dst);

// Reads up to `n` whole samples at the file position (a trailing partial
// sample is left unread); advances nothing but the file position.
size_t read_binary(kymo_reader_t* r, size_t n, cf32* dst);

// ---- BLUE
// Parses a 512-byte header control block into the reader (header and keyword
// lists, extended header from `hcb_file`, fc, fs, t0, sizes). False when the
// block is not a supported BLUE header. Fills `detached` and `data_start`.
bool blue_apply(kymo_reader_t* r, const uint8_t* hcb, FILE* hcb_file, bool* detached,
                uint64_t* data_start);
// Decodes the 8-byte data_size field at header offset 40; false when not > 0.
bool blue_marker(const uint8_t bytes[8], uint32_t endian, uint64_t* data_size);
inline constexpr uint64_t BLUE_DATA_SIZE_OFFSET = 40;

// ---- SigMF
struct sigmf_meta {
    uint32_t elem = KYMO_ELEM_F32, mode = KYMO_MODE_COMPLEX, endian = KYMO_ENDIAN_LE;
    double fs = 0.0, fc = 0.0, t0 = 0.0;
    bool has_fc = false, has_t0 = false;
    // Layout of the data file: bytes before the first sample (the first
    // capture segment's header), bytes after the last, interleaved channels.
    uint64_t header_bytes = 0, trailing_bytes = 0;
    uint32_t channels = 1;
};
int parse_datatype(const char* s, uint32_t* elem, uint32_t* mode, uint32_t* endian);
int parse_metadata_text(const char* text, sigmf_meta* m);  // NUL-terminated JSON
int parse_metadata(const std::string& path, sigmf_meta* m);
int parse_datetime(const char* text, int64_t* seconds, int32_t* nanos);
int64_t days_from_civil(int64_t y, int64_t m, int64_t d);
// Applies parsed metadata: the datatype when take_format; the rate as parsed
// when any_rate, else only a positive one; the centre frequency and start time
// when present.
void apply_metadata(kymo_reader_t* r, const sigmf_meta& m, bool take_format, bool any_rate);
// Applies a sidecar's metadata (see apply_metadata); its data layout is
// returned in `layout` (defaults when there is no usable sidecar).
void apply_sidecar(kymo_reader_t* r, const std::string& path, bool hint_auto, sigmf_meta* layout);

// ---- CSV
bool csv_test(const uint8_t* bytes, size_t n, int columns);
// Skips a header line: when the first non-empty line's first field is not a
// number, moves the file past that line (the data then starts there).
void csv_skip_header(FILE* f);
size_t csv_read(kymo_reader_t* r, size_t n, cf32* dst);
uint64_t csv_count(kymo_reader_t* r);
// The follow read of a CSV: whole rows only (a row at the end of the file
// counts once the character after it has arrived; a row without a line end
// yet is left for the writer to finish); a malformed row ends the capture.
size_t csv_read_follow(kymo_reader_t* r, size_t n, cf32* dst);
int csv_seek(kymo_reader_t* r, uint64_t index);

}  // namespace vx::reader

// CSV captures: one sample per row as text.
#include <cstdlib>
#include <cstring>

#include "core/status.hpp"
#include "reader/reader_private.hpp"

namespace vx::reader {
namespace {

double csv_scale(uint32_t elem) {
    switch (elem) {
        case KYMO_ELEM_I32: return 0x1p-31;
        case KYMO_ELEM_I16: return 0x1p-15;
        case KYMO_ELEM_I8: return 0x1p-7;
        default: return 1.0;
    }
}

// Scans one row at the file position; false when it does not yield all its numbers.
bool scan_row(kymo_reader_t* r, double* re, double* im) {
    *im = 0.0;
    if (r->mode == KYMO_MODE_SCALAR) return fscanf(r->file, " %lf", re) == 1;
    return fscanf(r->file, " %lf , %lf", re, im) == 2;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool csv_test(const uint8_t* bytes, size_t n, int columns) {
    if (std::memchr(bytes, '\0', n) != nullptr) return false;
    size_t i = 0;
    while (i < n && (bytes[i] == '\r' || bytes[i] == '\n')) ++i;
    size_t end = i;
    while (end < n && bytes[end] != '\r' && bytes[end] != '\n') ++end;
    if (end - i >= 255) return false;
    char line[256];
    std::memcpy(line, bytes + i, end - i);
    line[end - i] = '\0';
    const char* p = line;
    for (int c = 0; c < columns; ++c) {
        if (c > 0) {
            while (is_blank(*p)) ++p;
            if (*p != ',') return false;
            ++p;
        }
        char* stop = nullptr;
        std::strtod(p, &stop);
        if (stop == p) return false;
        p = stop;
    }
    while (is_blank(*p)) ++p;
    return *p == '\0';
}

size_t csv_read(kymo_reader_t* r, size_t n, cf32* dst) {
    const double scale = csv_scale(r->elem);
    size_t got = 0;
    double re, im;
    while (got < n && scan_row(r, &re, &im)) {
        dst[got++] = cf32(static_cast<float>(re * scale), static_cast<float>(im * scale));
    }
    clearerr(r->file);
    r->position += got;
    return got;
}

uint64_t csv_count(kymo_reader_t* r) {
    const off_t here = ftello(r->file);
    if (here < 0 || fseeko(r->file, static_cast<off_t>(r->data_start), SEEK_SET) != 0)
        return r->num_samples;
    uint64_t rows = 0;
    double re, im;
    while (scan_row(r, &re, &im)) ++rows;
    clearerr(r->file);
    if (fseeko(r->file, here, SEEK_SET) != 0) return r->num_samples;
    r->num_samples = rows;
    r->csv_counted = 1;
    return rows;
}

int csv_seek(kymo_reader_t* r, uint64_t index) {
    const off_t here = ftello(r->file);
    const uint64_t was = r->position;
    if (here < 0) return VX_ERR_INVALID;
    if (index < r->position) {
        if (fseeko(r->file, static_cast<off_t>(r->data_start), SEEK_SET) != 0)
            return VX_ERR_INVALID;
        r->position = 0;
    }
    double re, im;
    while (r->position < index && scan_row(r, &re, &im)) ++r->position;
    clearerr(r->file);
    if (r->position == index) return VX_OK;
    fseeko(r->file, here, SEEK_SET);
    r->position = was;
    return VX_ERR_INVALID;
}

}  // namespace vx::reader

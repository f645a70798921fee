// CSV captures: one sample per row as text.
#include <cstdlib>
#include <cstring>
#include <string>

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

// Skips white space; true when only white space was left (a clean end of the
// rows, after which a writer may still append), false at further text.
bool at_clean_end(FILE* f) {
    int c;
    do c = getc(f);
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f');
    if (c == EOF) return true;
    ungetc(c, f);
    return false;
}

enum class Row { ok, end, malformed };

// One row: read, the clean end of the text, or a malformed row. A malformed
// row may have been partly consumed, so it ends the capture for good.
Row next_row(kymo_reader_t* r, double* re, double* im) {
    if (at_clean_end(r->file)) return Row::end;
    return scan_row(r, re, im) ? Row::ok : Row::malformed;
}

// Records that the capture ends after `rows` rows.
void end_at(kymo_reader_t* r, uint64_t rows) {
    r->csv_ended = 1;
    r->csv_counted = 1;
    r->num_samples = rows;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Longest first line that can be a header (the scan for its end stops there).
inline constexpr size_t kMaxHeaderLine = 65536;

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

void csv_skip_header(FILE* f) {
    const off_t start = ftello(f);
    if (start < 0) return;
    int c;
    do c = getc(f);
    while (c == '\r' || c == '\n');
    // The first field of the first non-empty line, blanks trimmed.
    std::string field;
    bool in_field = true;
    size_t length = 0;
    while (c != EOF && c != '\r' && c != '\n' && ++length <= kMaxHeaderLine) {
        if (c == ',') in_field = false;
        if (in_field && field.size() < 256) field.push_back(static_cast<char>(c));
        c = getc(f);
    }
    // No header is that long (binary bytes named .csv): read from the top.
    if (length > kMaxHeaderLine) c = EOF;
    if (c == '\r') {
        const int d = getc(f);
        if (d != '\n' && d != EOF) ungetc(d, f);
    }
    while (!field.empty() && is_blank(field.back())) field.pop_back();
    size_t lead = 0;
    while (lead < field.size() && is_blank(field[lead])) ++lead;
    field.erase(0, lead);
    char* stop = nullptr;
    std::strtod(field.c_str(), &stop);
    const bool numeric = !field.empty() && field.size() < 256 && stop == field.c_str() + field.size();
    clearerr(f);
    // A numeric first line is data: start at the top again.
    if (numeric || c == EOF) fseeko(f, start, SEEK_SET);
}

namespace {

// At most `n`, and no further than a malformed row that ended the capture.
size_t rows_left(const kymo_reader_t* r, size_t n) {
    if (!r->csv_ended) return n;
    if (r->position >= r->num_samples) return 0;
    return n > r->num_samples - r->position ? static_cast<size_t>(r->num_samples - r->position) : n;
}

}  // namespace

size_t csv_read(kymo_reader_t* r, size_t n, cf32* dst) {
    n = rows_left(r, n);
    const double scale = csv_scale(r->elem);
    size_t got = 0;
    double re, im;
    while (got < n) {
        const Row row = next_row(r, &re, &im);
        if (row == Row::malformed) end_at(r, r->position + got);
        if (row != Row::ok) break;
        dst[got++] = cf32(static_cast<float>(re * scale), static_cast<float>(im * scale));
    }
    clearerr(r->file);
    r->position += got;
    return got;
}

namespace {

// Whether the text from the file position holds a line end before the end of
// the file (reads up to it: only called where the row is given up anyway).
bool line_ends(FILE* f) {
    for (int c = getc(f); c != EOF; c = getc(f))
        if (c == '\n' || c == '\r') return true;
    return false;
}

}  // namespace

size_t csv_read_follow(kymo_reader_t* r, size_t n, cf32* dst) {
    n = rows_left(r, n);
    const double scale = csv_scale(r->elem);
    size_t got = 0;
    double re, im;
    while (got < n) {
        if (at_clean_end(r->file)) break;
        const off_t row_start = ftello(r->file);  // the row's first character
        if (row_start < 0) break;
        bool ok = scan_row(r, &re, &im);
        if (ok) {
            // A row is whole once the character after it has arrived: "3,4"
            // at the end of the file may yet become "3,45".
            const int c = getc(r->file);
            if (c == EOF) {
                clearerr(r->file);
                fseeko(r->file, row_start, SEEK_SET);
                break;
            }
            ungetc(c, r->file);
        } else {
            clearerr(r->file);
            const bool malformed = fseeko(r->file, row_start, SEEK_SET) == 0 && line_ends(r->file);
            clearerr(r->file);
            // A row the writer is still writing is waited for; a malformed
            // one ends the capture as it does for read.
            if (malformed) end_at(r, r->position + got);
            else fseeko(r->file, row_start, SEEK_SET);
            break;
        }
        dst[got++] = cf32(static_cast<float>(re * scale), static_cast<float>(im * scale));
    }
    clearerr(r->file);
    r->position += got;
    return got;
}

uint64_t csv_count(kymo_reader_t* r) {
    if (r->csv_ended) return r->num_samples;
    const off_t here = ftello(r->file);
    if (here < 0 || fseeko(r->file, static_cast<off_t>(r->data_start), SEEK_SET) != 0)
        return r->num_samples;
    uint64_t rows = 0;
    double re, im;
    Row row;
    while ((row = next_row(r, &re, &im)) == Row::ok) ++rows;
    clearerr(r->file);
    if (row == Row::malformed) end_at(r, rows);
    if (fseeko(r->file, here, SEEK_SET) != 0) return r->num_samples;
    r->num_samples = rows;
    r->csv_counted = 1;
    return rows;
}

int csv_seek(kymo_reader_t* r, uint64_t index) {
    if (r->csv_ended && index > r->num_samples) return VX_ERR_INVALID;
    const off_t here = ftello(r->file);
    const uint64_t was = r->position;
    if (here < 0) return VX_ERR_INVALID;
    if (index < r->position) {
        if (fseeko(r->file, static_cast<off_t>(r->data_start), SEEK_SET) != 0)
            return VX_ERR_INVALID;
        r->position = 0;
    }
    double re, im;
    Row row = Row::ok;
    while (r->position < index && (row = next_row(r, &re, &im)) == Row::ok) ++r->position;
    clearerr(r->file);
    if (r->position == index) return VX_OK;
    if (row == Row::malformed) end_at(r, r->position);
    fseeko(r->file, here, SEEK_SET);
    r->position = was;
    return VX_ERR_INVALID;
}

}  // namespace vx::reader

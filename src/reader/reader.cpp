// Opening, reading and seeking captures; the file-type detection.
#include "reader/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "core/make_core.hpp"
#include "core/status.hpp"
#include "reader/reader_private.hpp"

namespace vx {
namespace reader {

// Only a dot inside the last path component counts as an extension: "a/cap.tmp" becomes
// "a/cap.det", while "dir.v1/cap" becomes "dir.v1/cap.det" because its dot lies before the slash.
std::string replace_extension(const std::string& path, const char* ext) {
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        return path.substr(0, dot) + ext;
    return path + ext;
}

// A suffix longer than `s` is reported as no match, so compare() is never called with an
// out-of-range position.
bool ends_with(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// O_NONBLOCK keeps the open itself from blocking on a FIFO or device. fstat then rejects anything
// that is not a regular file, closing the descriptor before returning null.
FILE* open_regular(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    // Regular files ignore O_NONBLOCK; clear it all the same so the stream
    // behaves as fopen's would.
    const int fl = fcntl(fd, F_GETFL);
    // If F_GETFL fails, the flag is simply left as it is; either way the stream is still created.
    if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "rb");
    // fdopen did not take ownership on failure, so the descriptor must be closed here.
    if (f == nullptr) ::close(fd);
    return f;
}

bool is_regular(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t file_size(FILE* f) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

// pread may return fewer bytes than asked, so it is called in a loop until `n` bytes arrive or end
// of file is reached (a short count is returned). Any error returns -1 even after partial data.
// Offsets above INT64_MAX are refused because off_t is signed.
int64_t read_at(FILE* f, void* buf, size_t n, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return -1;
    size_t got = 0;
    while (got < n) {
        const ssize_t k = pread(fileno(f), static_cast<uint8_t*>(buf) + got, n - got,
                                static_cast<off_t>(offset + got));
        if (k < 0) return -1;
        if (k == 0) break;
        got += static_cast<size_t>(k);
    }
    return static_cast<int64_t>(got);
}

// An unknown type code (element size 0) or a tag longer than 255 bytes is skipped without notice.
// An allocation failure inside try_alloc also just leaves the item out of the list.
void add_item(std::vector<kymo_reader_item_t>& list, const char* tag, size_t tag_len, char type,
              const void* data, uint64_t count) {
    const uint32_t size = kymo_item_elem_size(type);
    if (size == 0 || tag_len > 255) return;
    try_alloc([&] {
        kymo_reader_item_t item;
        item.tag.assign(tag, tag_len);
        item.type = type;
        item.elem_size = size;
        item.count = count;
        const uint8_t* p = static_cast<const uint8_t*>(data);
        item.data.assign(p, p + count * size);
        list.push_back(std::move(item));
    });
}

// Conversion chunk: small enough to stay in cache between the file read and
// the conversion.
inline constexpr size_t kChunkBytes = 256 * 1024;

// Fills `dst` with up to `n` samples of the selected channel. The direct path is taken when the
// file's layout already is cf32 (little-endian float32 complex, one channel): it freads straight
// into `dst` in a single chunk. Otherwise frames are read in chunks of kChunkBytes / frame into
// r->convert and converted. For example, complex int16 with two channels gives bps 4, frame 8 and
// 32768 frames per chunk.
size_t read_binary(kymo_reader_t* r, size_t n, cf32* dst) {
    const size_t bps = kymo_reader_bps(r);
    const size_t frame = static_cast<size_t>(kymo_reader_frame_bytes(r));
    clearerr(r->file);
    const bool direct = r->elem == KYMO_ELEM_F32 && r->mode == KYMO_MODE_COMPLEX &&
                        r->endian == KYMO_ENDIAN_LE && r->channels == 1;
    // Never zero: a frame larger than kChunkBytes still reads one frame per chunk.
    const size_t per_chunk = direct ? n : (kChunkBytes / frame > 0 ? kChunkBytes / frame : 1);
    if (!direct) {
        const size_t want = (n < per_chunk ? n : per_chunk) * frame;
        // The scratch buffer only grows, and is sized for the first chunk. If it cannot grow, no
        // samples are read and 0 is returned.
        if (r->convert.size() < want && !try_alloc([&] { r->convert.resize(want); })) return 0;
    }
    size_t total = 0;
    while (total < n) {
        const size_t k = n - total < per_chunk ? n - total : per_chunk;
        uint8_t* buf = direct ? reinterpret_cast<uint8_t*>(dst + total) : r->convert.data();
        const size_t bytes = fread(buf, 1, k * frame, r->file);
        const size_t got = bytes / frame;
        const size_t partial = bytes % frame;
        // A trailing partial frame is seeked back over so the stream stays on a frame boundary;
        // those bytes are read again once the rest of the frame arrives. clearerr drops the EOF
        // flag so later reads can pick up appended data.
        if (partial != 0) {
            fseeko(r->file, -static_cast<off_t>(partial), SEEK_CUR);
            clearerr(r->file);
        }
        // Compacts in place: the chosen channel of frame i moves to slot i. memmove is needed
        // because the ranges overlap. With 2 channels, bps 4 and channel 1, frame i's bytes at 8i
        // + 4 go to 4i. The direct path has one channel, so frame == bps there.
        if (frame != bps) {  // keep the one channel: its samples move to the front, in order
            const uint8_t* from = buf + static_cast<size_t>(r->channel) * bps;
            for (size_t i = 0; i < got; ++i) std::memmove(buf + i * bps, from + i * frame, bps);
        }
        if (!direct) convert_samples(buf, got, r->elem, r->mode, r->endian, dst + total);
        total += got;
        // A short read (end of file or error) ends the loop, and the samples gathered so far are
        // returned.
        if (got < k) break;
    }
    return total;
}

}  // namespace reader

using namespace reader;

// Byte widths of the header and keyword item type codes. 0 marks an unknown code, and add_item
// refuses such items.
uint32_t kymo_item_elem_size(char type) {
    switch (type) {
        case 'A': case 'B': return 1;
        case 'I': return 2;
        case 'L': case 'T': case 'F': return 4;
        case 'X': case 'D': return 8;
        default: return 0;
    }
}

// Bytes per sample of one channel: the element width, doubled for complex (I/Q) data.
uint32_t kymo_reader_bps(const kymo_reader_t* r) {
    return kymo_elem_bytes(r->elem) * (r->mode == KYMO_MODE_COMPLEX ? 2 : 1);
}

uint64_t kymo_reader_frame_bytes(const kymo_reader_t* r) {
    return static_cast<uint64_t>(kymo_reader_bps(r)) * r->channels;
}

// The inverse of the hint decoding in kymo_reader_open: complex data gives elem (0 to 4) and
// scalar data gives elem + 5 (5 to 9).
uint32_t kymo_reader_stype(const kymo_reader_t* r) {
    return r->elem + (r->mode == KYMO_MODE_SCALAR ? 5 : 0);
}

namespace {

// Samples in the payload after data start, measured now (0 when unknown).
uint64_t samples_on_disk(const kymo_reader_t* r) {
    // Measures the file on every call, so appended data is counted; a trailing partial frame is
    // excluded by the integer division.
    const int64_t size = file_size(r->file);
    if (size < 0 || static_cast<uint64_t>(size) < r->data_start) return 0;
    return (static_cast<uint64_t>(size) - r->data_start) / kymo_reader_frame_bytes(r);
}

// A capture, payload or header file: only a regular file is one (a FIFO,
// device or directory is refused without blocking).
FILE* open_read(const std::string& path) { return open_regular(path); }

// Opens a BLUE capture whose 512-byte header was read from `hcb_file`
// (named `hcb_path`). The payload is the same file or the .det sibling.
bool open_blue(kymo_reader_t* r, const uint8_t* hcb, FILE* hcb_file, const std::string& hcb_path,
               const std::string* det_path) {
    // blue_apply reads the 512-byte header. For a detached payload (flagged by the header or given
    // as `det_path`), the payload is opened separately and `hcb_file` stays with the caller.
    // Otherwise the header file itself is positioned at data_start and handed to the reader.
    bool detached = false;
    uint64_t data_start = 0;
    if (!blue_apply(r, hcb, hcb_file, &detached, &data_start)) return false;
    if (det_path != nullptr || detached) {
        r->file = open_read(det_path ? *det_path : replace_extension(hcb_path, ".det"));
        if (r->file == nullptr) return false;
        r->marker_path = hcb_path;
        return true;
    }
    // The guard keeps the off_t cast from going negative for huge data_start values.
    if (data_start > static_cast<uint64_t>(INT64_MAX) ||
        fseeko(hcb_file, static_cast<off_t>(data_start), SEEK_SET) != 0)
        return false;
    r->file = hcb_file;
    return true;
}

// Moves to the first sample after the data file's header bytes.
bool skip_header(FILE* f, uint64_t header_bytes) {
    return header_bytes <= static_cast<uint64_t>(INT64_MAX) &&
           fseeko(f, static_cast<off_t>(header_bytes), SEEK_SET) == 0;
}

// The metadata is parsed from the .sigmf-meta sibling before the data file is opened. A missing or
// unparsable metadata file fails the open.
bool open_sigmf(kymo_reader_t* r, const std::string& path, sigmf_meta* layout) {
    if (parse_metadata(replace_extension(path, ".sigmf-meta"), layout) != 0) return false;
    apply_metadata(r, *layout, true, true);
    r->file_type = KYMO_READER_SIGMF;
    r->file = open_read(path);
    return r->file != nullptr && skip_header(r->file, layout->header_bytes);
}

// Tries .hdr, .prm and .tmp in that order. The first one that opens as a regular file decides the
// outcome: if its header is short or invalid, the later extensions are not tried. `h` can always
// be closed here because, with det_path given, open_blue puts the .det stream into r->file, never
// the header stream.
bool open_detached_payload(kymo_reader_t* r, const std::string& path) {
    for (const char* ext : {".hdr", ".prm", ".tmp"}) {
        const std::string hdr = replace_extension(path, ext);
        FILE* h = open_read(hdr);
        if (h == nullptr) continue;
        uint8_t hcb[512];
        const bool ok = fread(hcb, 1, 512, h) == 512 && open_blue(r, hcb, h, hdr, &path);
        fclose(h);
        return ok;
    }
    return false;
}

// The first 4 bytes choose the path. "BLUE" means a BLUE header; anything else, including a file
// shorter than 4 bytes, is CSV (by content test or a .csv suffix) or raw binary.
bool open_by_content(kymo_reader_t* r, const std::string& path, bool hint_auto,
                     sigmf_meta* layout) {
    FILE* f = open_read(path);
    if (f == nullptr) return false;
    uint8_t head[512];
    const size_t got = fread(head, 1, sizeof head, f);
    if (got < 4 || std::memcmp(head, "BLUE", 4) != 0) {
        const int columns = r->mode == KYMO_MODE_SCALAR ? 1 : 2;
        // Set before any later failure, so kymo_reader_close releases `f` if this path returns
        // false.
        r->file = f;
        if (csv_test(head, got, columns) || ends_with(path, ".csv")) {
            r->file_type = KYMO_READER_CSV;
        } else {
            r->file_type = KYMO_READER_RAW;
        }
        apply_sidecar(r, path, hint_auto, layout);
        // A CSV's data starts after a header line, when it has one; the
        // sidecar's byte layout describes binary samples only.
        if (r->file_type == KYMO_READER_CSV) {
            *layout = sigmf_meta{};
            if (fseeko(f, 0, SEEK_SET) != 0) return false;
            csv_skip_header(f);
            return true;
        }
        return skip_header(f, layout->header_bytes);
    }
    // A BLUE file shorter than 512 bytes is rejected; here `f` is not yet owned by the reader, so
    // it is closed directly.
    if (got != 512 || !open_blue(r, head, f, path, nullptr)) {
        fclose(f);
        return false;
    }
    // With a detached payload, r->file is the .det stream and the header stream is no longer
    // needed; otherwise the reader now owns `f`.
    if (r->file != f) fclose(f);
    return true;
}

// A SigMF metadata file names its recording: the .sigmf-data beside it, or,
// for the sidecar of a headerless capture (capture.raw.sigmf-meta), the
// capture it describes. Its JSON text is never read as samples.
bool open_metadata(kymo_reader_t* r, const std::string& path, bool hint_auto,
                   sigmf_meta* layout) {
    // A .sigmf-data sibling takes precedence. Otherwise the suffix is stripped
    // ("cap.raw.sigmf-meta" becomes "cap.raw"), and a path that is left empty or ending in '/' is
    // refused.
    const std::string data = replace_extension(path, ".sigmf-data");
    if (is_regular(data)) return open_sigmf(r, data, layout);
    const std::string capture = path.substr(0, path.size() - std::strlen(".sigmf-meta"));
    if (!capture.empty() && capture.back() != '/' && is_regular(capture))
        return open_by_content(r, capture, hint_auto, layout);
    return false;
}

// Dispatch by suffix: SigMF data, SigMF metadata, BLUE .det payload, and otherwise content
// sniffing.
bool open_any(kymo_reader_t* r, const std::string& path, bool hint_auto, sigmf_meta* layout) {
    if (path.size() > 10 && ends_with(path, ".sigmf-data")) return open_sigmf(r, path, layout);
    if (path.size() > 10 && ends_with(path, ".sigmf-meta"))
        return open_metadata(r, path, hint_auto, layout);
    if (ends_with(path, ".det")) return open_detached_payload(r, path);
    return open_by_content(r, path, hint_auto, layout);
}

}  // namespace

// Rejects a null path and out-of-range hints. A fixed stype hint of 0 to 9 decodes as elem = hint
// % 5, scalar when hint >= 5: hint 7 gives element type 2, scalar. The auto hint starts from
// float32 complex, which the open paths may then override.
kymo_reader_t* kymo_reader_open(const char* path, int32_t stype_hint, uint32_t endian_hint,
                                uint32_t channel) {
    if (path == nullptr || stype_hint < KYMO_READER_STYPE_AUTO || stype_hint > 9 ||
        endian_hint > KYMO_ENDIAN_BE)
        return nullptr;
    auto* r = make_core<kymo_reader_t>();
    if (r == nullptr) return nullptr;
    const bool hint_auto = stype_hint == KYMO_READER_STYPE_AUTO;
    r->elem = hint_auto ? KYMO_ELEM_F32 : static_cast<uint32_t>(stype_hint) % 5;
    r->mode = !hint_auto && stype_hint >= 5 ? KYMO_MODE_SCALAR : KYMO_MODE_COMPLEX;
    r->endian = endian_hint;
    bool ok = false;
    sigmf_meta layout;
    // try_alloc turns an allocation failure while building paths into a plain failure. Every
    // failure goes through kymo_reader_close so any opened stream is released. The channel must be
    // below the channel count the layout reports.
    if (!try_alloc([&] { ok = open_any(r, std::string(path), hint_auto, &layout); }) || !ok ||
        channel >= layout.channels) {
        kymo_reader_close(r);
        return nullptr;
    }
    r->channels = layout.channels;
    r->channel = channel;
    // Each open path leaves the stream on the first sample, so the current position is the payload
    // offset; a failed ftello is taken as 0.
    const off_t pos = ftello(r->file);
    r->data_start = pos > 0 ? static_cast<uint64_t>(pos) : 0;
    if (r->file_type != KYMO_READER_CSV) {
        const uint64_t frame = kymo_reader_frame_bytes(r);
        const int64_t size = file_size(r->file);
        uint64_t rest =
            size > 0 && static_cast<uint64_t>(size) > r->data_start
                ? static_cast<uint64_t>(size) - r->data_start : 0;
        // A non-zero trailing byte count makes the payload declared and complete: its sample count
        // is fixed, and reads stop at `remaining`.
        if (layout.trailing_bytes != 0) {
            // Bytes after the samples: the payload is declared, and complete.
            rest = rest > layout.trailing_bytes ? rest - layout.trailing_bytes : 0;
            r->declared = 1;
            r->marker_seen = 1;
            r->data_size = rest;
            r->num_samples = rest / frame;
            r->remaining = r->num_samples;
        }
        // A declared data_size caps the payload only when it is smaller than the bytes present.
        // The bytes of an incomplete last frame are recorded: 1003 payload bytes with 8-byte
        // frames give 125 samples and 3 trailing bytes.
        const uint64_t payload = r->data_size != 0 && r->data_size < rest ? r->data_size : rest;
        r->trailing_bytes = payload % frame;
        // For non-BLUE files the count is measured from the file. A BLUE header's count is kept
        // unless it declares a size and claims more samples than the file holds.
        if (r->file_type != KYMO_READER_BLUE) {
            r->num_samples = rest / frame;
        } else if (r->data_size != 0 && r->num_samples > rest / frame) {
            // A finished capture holds no more samples than its file does,
            // whatever its header declares (a data_size of 1e300 or inf).
            r->num_samples = rest / frame;
            r->remaining = r->num_samples;
        }
    }
    return r;
}

void kymo_reader_close(kymo_reader_t* r) {
    if (r == nullptr) return;
    if (r->file != nullptr) fclose(r->file);
    delete r;
}

// Both report one output sample per requested sample, so the caller's buffer needs exactly `n`
// entries.
size_t kymo_reader_read_max_out(const kymo_reader_t*, size_t n) { return n; }
size_t kymo_reader_read_follow_max_out(const kymo_reader_t*, size_t n) { return n; }

// `n` is limited to both `count` and `dst_len`, and for declared payloads also to `remaining`, so
// a complete capture stops at its end even if bytes follow. CSV keeps its own position
// bookkeeping.
size_t kymo_reader_read(kymo_reader_t* r, size_t count, cf32* dst, size_t dst_len) {
    if (r == nullptr || r->file == nullptr || dst == nullptr) return 0;
    size_t n = count < dst_len ? count : dst_len;
    if (n == 0) return 0;
    if (r->file_type == KYMO_READER_CSV) return csv_read(r, n, dst);
    if (r->declared) {
        if (r->remaining == 0) return 0;
        if (n > r->remaining) n = static_cast<size_t>(r->remaining);
    }
    const size_t got = read_binary(r, n, dst);
    if (r->declared) r->remaining -= got;
    r->position += got;
    return got;
}

// The seek limit is the declared sample count when the payload size is declared, and otherwise the
// samples now on disk. An index equal to that limit is accepted and places the stream at the end.
// The overflow guard keeps data_start + frame * i within INT64_MAX.
int kymo_reader_seek(kymo_reader_t* r, int64_t index) {
    if (r == nullptr || index < 0 || r->file == nullptr) return VX_ERR_INVALID;
    const uint64_t i = static_cast<uint64_t>(index);
    if (r->file_type == KYMO_READER_CSV) return csv_seek(r, i);
    const uint64_t frame = kymo_reader_frame_bytes(r);
    if (r->declared && r->data_size != 0) {
        if (i > r->num_samples) return VX_ERR_INVALID;
    } else if (i > samples_on_disk(r)) {
        return VX_ERR_INVALID;
    }
    if (i > (static_cast<uint64_t>(INT64_MAX) - r->data_start) / frame) return VX_ERR_INVALID;
    if (fseeko(r->file, static_cast<off_t>(r->data_start + frame * i), SEEK_SET) != 0)
        return VX_ERR_INVALID;
    r->position = i;
    // After a seek, a declared payload's remaining count is recomputed from the new index, clamped
    // at 0.
    if (r->declared) r->remaining = r->num_samples > i ? r->num_samples - i : 0;
    return VX_OK;
}

// Converts seconds to the nearest sample index: fs 48000 with 0.5 s gives floor(24000.5) = 24000.
// The negated comparison also rejects NaN, and values of 2**63 or more, which would not fit in
// int64.
int kymo_reader_seek_time(kymo_reader_t* r, double seconds) {
    if (r == nullptr || r->fs_source == KYMO_FS_NONE || !std::isfinite(seconds) || seconds < 0.0 ||
        !(r->fs > 0.0))
        return VX_ERR_INVALID;
    const double x = std::floor(r->fs * seconds + 0.5);
    if (!(x < 0x1p63)) return VX_ERR_INVALID;
    return kymo_reader_seek(r, static_cast<int64_t>(x));
}

// The seek result is ignored; seeking to 0 fails only when the stream itself cannot seek.
void kymo_reader_reset(kymo_reader_t* r) {
    if (r != nullptr && r->file != nullptr) kymo_reader_seek(r, 0);
}

void kymo_reader_set_stop_query(kymo_reader_t* r, kymo_stop_query_t q) {
    if (r != nullptr) r->stop_query = q;
}

// A CSV's sample count is computed lazily the first time it is asked for, which is why the reader
// is not const here.
uint64_t kymo_reader_num_samples(kymo_reader_t* r) {
    if (r->file_type == KYMO_READER_CSV && !r->csv_counted) return csv_count(r);
    return r->num_samples;
}

uint32_t kymo_reader_get_ending(const kymo_reader_t* r) { return r->ending; }
uint64_t kymo_reader_get_trailing_bytes(const kymo_reader_t* r) { return r->trailing_bytes; }

size_t kymo_reader_header_count(const kymo_reader_t* r) { return r->header.size(); }
// The returned pointer stays valid only while the reader and its header list are unchanged; an
// out-of-range index gives null.
const char* kymo_reader_header_tag(const kymo_reader_t* r, size_t i) {
    return i < r->header.size() ? r->header[i].tag.c_str() : nullptr;
}
const kymo_reader_item_t* kymo_reader_header_item(const kymo_reader_t* r, size_t i) {
    return i < r->header.size() ? &r->header[i] : nullptr;
}
size_t kymo_reader_keyword_count(const kymo_reader_t* r) { return r->keywords.size(); }
const char* kymo_reader_keyword_tag(const kymo_reader_t* r, size_t i) {
    return i < r->keywords.size() ? r->keywords[i].tag.c_str() : nullptr;
}
const kymo_reader_item_t* kymo_reader_keyword_item(const kymo_reader_t* r, size_t i) {
    return i < r->keywords.size() ? &r->keywords[i] : nullptr;
}

}  // namespace vx

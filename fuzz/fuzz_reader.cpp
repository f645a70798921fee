// Opens arbitrary bytes as each capture type (BLUE attached and detached with
// extended headers, SigMF metadata with its layout and channels, CSV text, raw
// with a sidecar) and reads, seeks and follows them: no crash, no
// out-of-bounds access, no hang.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "reader/reader.hpp"

using namespace vx;

namespace {

// Per-process scratch directory under /dev/shm when writable, else /tmp; created once by the
// static initialiser, the pid keeping parallel fuzzers apart.
std::string dir() {
    static const std::string d = [] {
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string p = base + "/vx_fuzz_reader_" + std::to_string(getpid());
        mkdir(p.c_str(), 0700);
        return p;
    }();
    return d;
}

// A zero-length write still leaves an empty file; an unopenable path is skipped, so the later open
// just fails.
void put(const std::string& path, const uint8_t* data, size_t n) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    if (n) fwrite(data, 1, n, f);
    fclose(f);
}

// Stop query that always asks to stop, so follow-mode reads end instead of waiting.
int always_stop() { return 1; }

// Volatile, so the sums in touch_items cannot be optimised away and every item byte is read.
volatile float g_sink;

void touch_items(const kymo_reader_t* r) {
    float acc = 0;
    // Runs one index past each count to probe out-of-range lookups.
    for (size_t i = 0; i < kymo_reader_header_count(r) + 1; ++i) {
        const kymo_reader_item_t* it = kymo_reader_header_item(r, i);
        if (it) for (uint8_t b : it->data) acc += b;
    }
    for (size_t i = 0; i < kymo_reader_keyword_count(r) + 1; ++i) {
        const kymo_reader_item_t* it = kymo_reader_keyword_item(r, i);
        const char* tag = kymo_reader_keyword_tag(r, i);
        if (it) {
            // Traps when a keyword item's byte size differs from count times element size.
            if (it->data.size() != it->count * it->elem_size) __builtin_trap();
            for (uint8_t b : it->data) acc += b;
            acc += static_cast<float>(std::strlen(tag));
        }
    }
    g_sink = acc;
}

void exercise(kymo_reader_t* r, uint8_t flags, const uint8_t* data, size_t size) {
    touch_items(r);
    cf32 buf[257];
    (void)kymo_reader_num_samples(r);
    for (int i = 0; i < 32; ++i)
        if (kymo_reader_read(r, 1 + (flags & 0x7f) * 2, buf, 257) == 0) break;
    int64_t index = 0;
    double seconds = 0;
    // Seek targets come from the first 16 data bytes, so negative, huge, NaN and infinite
    // positions reach the seeks; shorter inputs seek to zero.
    if (size >= 16) {
        std::memcpy(&index, data, 8);
        std::memcpy(&seconds, data + 8, 8);
    }
    kymo_reader_seek(r, index);
    kymo_reader_seek(r, index & 0xff);
    kymo_reader_seek_time(r, seconds);
    kymo_reader_read(r, 256, buf, 257);
    // A 1 ms grace and the always-stop query keep follow mode from hanging the run.
    if (flags & 0x80) {
        r->follow_grace_ms = 1;
        kymo_reader_set_stop_query(r, always_stop);
        for (int i = 0; i < 4; ++i)
            if (kymo_reader_read_follow(r, 100, buf, 257) == 0) break;
    }
    kymo_reader_reset(r);
    kymo_reader_read(r, 3, buf, 257);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // Kind 0 to 4, a flags byte whose bits are used below, and a hint from -1 to 9.
    const uint8_t kind = data[0] % 5;
    const uint8_t flags = data[1];
    const int32_t hint = static_cast<int32_t>(data[2] % 11) - 1;
    data += 3;
    size -= 3;
    const std::string d = dir();
    std::vector<std::string> paths;
    std::string open_path;
    // Split point between the two files a capture may have.
    size_t cut = size;
    const void* nul = std::memchr(data, '\0', size);
    if (kind >= 2 && nul) cut = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data);
    switch (kind) {
        case 0:
        case 1: {  // BLUE attached, or detached (header + .det)
            std::vector<uint8_t> file(data, data + size);
            // Padded to 512 bytes and stamped with the magic so the header parser is reached on
            // any input.
            if (file.size() < 512) file.resize(512);
            std::memcpy(file.data(), "BLUE", 4);
            if (kind == 0) {
                open_path = d + "/cap.blue";
            } else {
                // Detached variant: the data file gets at most 4096 raw input bytes.
                file[12] = 1;
                put(d + "/cap.det", data, size < 4096 ? size : 4096);
                paths.push_back(d + "/cap.det");
                // Flags bit 0 opens on the data file or on the header; the header file is written
                // either way, here or below.
                open_path = (flags & 1) ? d + "/cap.det" : d + "/cap.hdr";
                if (flags & 1) {
                    put(d + "/cap.hdr", file.data(), file.size());
                    paths.push_back(d + "/cap.hdr");
                }
            }
            if (open_path != d + "/cap.det") put(open_path, file.data(), file.size());
            paths.push_back(open_path);
            break;
        }
        case 2:  // SigMF: metadata JSON, then the data after a NUL
            put(d + "/c.sigmf-meta", data, cut);
            open_path = d + "/c.sigmf-data";
            // Without a NUL the data file is empty and the whole input is metadata.
            put(open_path, data + (cut < size ? cut + 1 : size), cut < size ? size - cut - 1 : 0);
            paths = {d + "/c.sigmf-meta", open_path};
            break;
        case 3:  // CSV text (by name when the content test fails)
            // Bit 0 chooses the name, so content-only and name-based detection both run.
            open_path = d + ((flags & 1) ? "/c.csv" : "/c.txt");
            put(open_path, data, size);
            paths = {open_path};
            break;
        default:  // raw, with the bytes before a NUL as its sidecar
            open_path = d + "/c.raw";
            // With a NUL, bytes after it are samples and bytes before it the sidecar; without one,
            // all input is samples.
            put(open_path, data + (cut < size ? cut + 1 : 0), cut < size ? size - cut - 1 : size);
            if (cut < size) {
                put(open_path + ".sigmf-meta", data, cut);
                paths.push_back(open_path + ".sigmf-meta");
            }
            paths.push_back(open_path);
            break;
    }
    // A channel beyond the first: multi-channel SigMF recordings and sidecars.
    const uint32_t channel = (flags >> 1) & 3;
    if (kymo_reader_t* r = kymo_reader_open(open_path.c_str(), hint, flags >> 6 & 1, channel)) {
        exercise(r, flags, data, size);
        kymo_reader_close(r);
    }
    // Removed after each run so one input's files cannot reach the next.
    for (const std::string& p : paths) unlink(p.c_str());
    return 0;
}

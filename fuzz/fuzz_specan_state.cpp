// Restores arbitrary bytes as spectrum-analyzer state blobs (which nest the
// down-converter's oscillator and stage blobs and the PSD averager), then runs
// the analyzer: a refused blob must change nothing, an accepted one must never
// lead to an out-of-bounds access.
#include <cstdint>
#include <cstring>
#include <vector>

#include "spectrum/specan_core.hpp"

using namespace vx;

namespace {
// Two halfbands; one CIC; a CIC and a resampler; a resampler alone; the bench
// chain (FIR stages and the precise mixer, off centre).
specan_t* make(uint8_t pick) {
    switch (pick % 5) {
        case 4: return specan_create_ex(2.048e6, 100e3, 8e3, 0, 20e3, 0, 1, 0, 1, 1,
                                        specan_options{true, true});
        case 0: return specan_create(1.024e6, 200e3, 8e3, 0, 1e3, 0, 1, 0, 1, 1);
        case 1: return specan_create(2.048e6, 200e3, 8e3, 0, 0, 0, 1, 12, 0, 2);
        case 2: return specan_create(2.56e6, 200e3, 8e3, 0, 0, 0, 1, 0, 1, 1);
        default: return specan_create(1e6, 300e3, 8e3, 0, 0, 0, 1, 0, 1, 1);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Built once: creation designs filters and trims windows, which would
    // dominate every run. Each run restores a whole blob, so runs stay apart.
    static specan_t* const objs[5] = {make(0), make(1), make(2), make(3), make(4)};
    specan_t* s = objs[data[0] % 5];
    if (s == nullptr) __builtin_trap();
    const size_t need = specan_state_bytes(s);
    // Short inputs are stretched to the blob size over a valid blob, so the
    // nested headers are reached and the payload bytes are what varies.
    std::vector<uint8_t> blob(need);
    specan_get_state(s, blob.data());
    const size_t n = size - 1 < need ? size - 1 : need;
    if (size - 1 == need || (data[0] & 0x80)) {
        std::memcpy(blob.data(), data + 1, n);
    } else {
        for (size_t i = 0; i < n; ++i) blob[(i * 7919) % need] ^= data[1 + i];
    }
    std::vector<uint8_t> before(need), after(need);
    specan_get_state(s, before.data());
    if (specan_set_state(s, blob.data(), blob.size()) != 0) {
        specan_get_state(s, after.data());
        if (before != after) __builtin_trap();
    } else {
        std::vector<cf32> x(3000, cf32{0.25f, -0.5f});
        std::vector<float> out(3000);
        specan_execute(s, x.data(), x.size(), out.data(), out.size());
        specan_execute(s, x.data(), x.size(), out.data(), out.size());
    }
    return 0;
}

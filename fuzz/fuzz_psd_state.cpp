// Restores arbitrary bytes as a PSD state blob: a refused blob must leave the
// averager exactly as it was, an accepted one must survive further segments
// and reads without any out-of-bounds access.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "spectrum/psd_core.hpp"

using namespace vx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    const uint64_t n = (pick & 1) ? 6 : 16;
    const uint64_t zero_pad = (pick >> 1) & 3;
    const unsigned window = ((pick >> 3) & 3) % 3;
    psd_t* p = psd_create(n, 48000.0, window, 3.5f, zero_pad, 1.0, 0);
    if (p == nullptr) abort();
    std::vector<cf32> x(2 * n, cf32(0.5f, -0.25f));
    psd_execute(p, x.data(), x.size());
    std::vector<uint8_t> before(psd_state_bytes(p)), after(before.size());
    psd_get_state(p, before.data());
    const int rc = psd_set_state(p, data + 1, size - 1);
    std::vector<float> out(psd_nfft(p));
    if (rc == 0) {
        psd_read(p, out.data(), out.size());
        psd_execute(p, x.data(), x.size());
        psd_read(p, out.data(), out.size());
    } else {
        psd_get_state(p, after.data());
        if (rc != -4 || before != after) abort();
    }
    psd_free(p);
    return 0;
}

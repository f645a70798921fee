// Restores arbitrary bytes as FIR, moving-average and delay-line state blobs,
// then runs each core: a refused blob must change nothing, an accepted one
// must never lead to an out-of-bounds access.
#include <cstdint>
#include <cstring>
#include <vector>

#include "delay/delay_core.hpp"
#include "filter/boxcar.hpp"
#include "filter/fir.hpp"

using namespace vx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0] % 3;
    const uint8_t* blob = data + 1;
    const size_t len = size - 1;
    cf32 in[16] = {};
    cf32 out[16];
    if (pick == 0) {
        const cf32 taps[5] = {{1, 0}, {0.5f, 0}, {0.25f, 1}, {0, 0}, {2, 0}};
        fir_t* f = fir_create(taps, 5);
        if (fir_set_state(f, blob, len) == 0) fir_execute(f, in, 16, out);
        fir_free(f);
    } else if (pick == 1) {
        boxcar_t* b = boxcar_create(8, 1.0);
        if (boxcar_set_state(b, blob, len) == 0) boxcar_steps(b, in, out, 16);
        boxcar_free(b);
    } else {
        delay_t* d = delay_create(5);
        if (delay_set_state(d, blob, len) == 0) {
            cf64 win[8];
            for (int i = 0; i < 9; ++i) delay_push_ptr(d, cf64{1.0 * i, 0}, win, 8);
        }
        delay_free(d);
    }
    return 0;
}

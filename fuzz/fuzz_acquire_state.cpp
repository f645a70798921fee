// Restores fuzzed carrier-acquisition state blobs, then keeps acquiring: a
// refused blob must change nothing, an accepted one must never lead to an
// out-of-bounds access or undefined arithmetic.
//
// Input: two bytes of offset, then bytes laid over a valid blob from that
// offset (so the nested headers are reached), or with a leading 0xFF byte
// the raw input as the whole blob.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "detector/carrier_acq_core.hpp"

using namespace vx;

namespace {

carrier_acq_t* make(bool sequential) {
    return carrier_acq_create(8000.0, 1000.0, 0.0, 1, 0, 0.0f, nullptr, 0, 1e-3, 0.9, 0.27,
                              sequential, 6);
}

std::vector<cf32> signal(size_t n) {
    std::vector<cf32> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = cf32(static_cast<float>((i * 7919) % 13) - 6.0f, static_cast<float>(i % 5) - 2.0f);
    return x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const std::vector<cf32> x = signal(1000);
    carrier_acq_t* a = make((data[0] & 1) != 0);
    if (a == nullptr) __builtin_trap();
    carrier_acq_steps(a, x.data(), 130);  // a block and a partial one
    std::vector<uint8_t> blob(carrier_acq_state_bytes(a));
    carrier_acq_get_state(a, blob.data());
    const std::vector<uint8_t> before = blob;
    if (data[0] == 0xFF) {
        blob.assign(data + 1, data + size);
    } else {
        const size_t at = (static_cast<size_t>(data[1]) << 8 | data[2]) * 3 % blob.size();
        const size_t n = std::min(size - 3, blob.size() - at);
        std::memcpy(blob.data() + at, data + 3, n);
    }
    if (carrier_acq_set_state(a, blob.data(), blob.size()) != 0) {
        std::vector<uint8_t> after(before.size());
        carrier_acq_get_state(a, after.data());
        if (after != before) __builtin_trap();  // a refusal changed the state
    }
    carrier_acq_steps(a, x.data(), x.size());
    carrier_acq_get_state(a, blob.data());
    carrier_acq_reset(a);
    carrier_acq_steps(a, x.data(), 300);
    carrier_acq_free(a);
    return 0;
}

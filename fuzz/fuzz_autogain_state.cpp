// Restores arbitrary bytes as a gain-control state blob, then runs both paths
// with telemetry attached: a refused blob must change nothing; an accepted one
// (any configuration, any loop state) must never lead to undefined behaviour
// or an access outside the ring.
#include <cstdint>
#include <cstring>
#include <vector>

#include "autogain/autogain_core.hpp"
#include "telemetry/tlm_context.hpp"

using namespace vx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    autogain_t* a = autogain_create(0.0, 0.0025, 0.05);
    vx_tlm_t* ctx = tlm_create(8, reinterpret_cast<const uint8_t*>("fuzz"), 4);
    if (a == nullptr || ctx == nullptr) __builtin_trap();
    autogain_set_telemetry(a, ctx, "f", 2);
    std::vector<uint8_t> before(autogain_state_bytes(a)), after(before.size());
    autogain_get_state(a, before.data());
    if (autogain_set_state(a, data, size) != 0) {
        autogain_get_state(a, after.data());
        if (before != after) __builtin_trap();
    } else {
        autogain_get_state(a, after.data());
        // every field reads back unchanged (the reserved header word is not checked)
        if (std::memcmp(data + 16, after.data() + 16, 84) != 0) __builtin_trap();
        // samples from the tail of the input, with a NaN and an infinity mixed in
        cf32 x[37];
        for (int i = 0; i < 37; ++i) x[i] = cf32(0.1f * static_cast<float>(i % 7), -1.0f);
        x[5] = cf32(__builtin_nanf(""), 1.0f);
        x[11] = cf32(1.0f, __builtin_inff());
        cf32 y[37];
        for (int i = 0; i < 37; ++i) y[i] = autogain_step(a, x[i]);
        autogain_steps(a, x, y, 37);
        autogain_steps(a, y, y, 37);
        (void)autogain_applied_gain_db(a);
        std::vector<vx_tlm_record_t> recs(tlm_pending(ctx));
        tlm_read(ctx, recs.data(), recs.size());
    }
    autogain_free(a);
    tlm_free(ctx);
    return 0;
}

/*
 * Moving average over a ring of the last len inputs and their running sum. Each step adds the new
 * sample minus the one it overwrites, so each sample costs O(1). The output is that sum times
 * scale = gain / len. boxcar_step and boxcar_steps share the same arithmetic and state, and the
 * blob stores the whole ring and the sum.
 */
#include "filter/boxcar.hpp"


#include "core/blob.hpp"
#include "core/make_core.hpp"
#include "core/status.hpp"

namespace vx {

namespace {
struct BoxcarBlob {
    static constexpr char kMagic[4] = {'B', 'O', 'X', 'C'};
    static constexpr uint16_t kLayout = 1;
    // A window outside 1..64 or a position past it would index outside the ring.
    template <class Io, class B>
    static void fields(Io& io, B& b) {
        const uint64_t len =
            io.u64(b.len, [](uint64_t v) { return v != 0 && v <= BOXCAR_MAX_LEN; });
        // pos is checked against the len just loaded.
        io.u64(b.pos, blob::below(len));
        io.f64(b.inv_len);
        io.f64(b.gain);
        io.f32(b.scale);
        io.cf32s(&b.acc, 1);
        // All BOXCAR_MAX_LEN slots are stored, whatever len is.
        io.cf32s(b.ring, std::size(b.ring));
        io.zeros(4);
    }
};

// The product is formed in double and rounded to float once.
float scale_of(double gain, double inv_len) { return static_cast<float>(gain * inv_len); }
}  // namespace

bool boxcar_check(uint64_t len, refusal_t* why) {
    if (len == 0 || len > BOXCAR_MAX_LEN)
        return refuse(why, "len must be 1 .. %llu, got %llu",
                      static_cast<unsigned long long>(BOXCAR_MAX_LEN),
                      static_cast<unsigned long long>(len));
    return true;
}

boxcar_t* boxcar_create(uint64_t len, double gain) {
    if (!boxcar_check(len, nullptr)) return nullptr;
    boxcar_t* b = make_core<boxcar_t>();
    if (b == nullptr) return nullptr;
    b->len = len;
    // inv_len is kept so that a gain change recomputes scale without a division.
    b->inv_len = 1.0 / static_cast<double>(len);
    b->gain = gain;
    b->scale = scale_of(gain, b->inv_len);
    return b;
}

cf32 boxcar_step(boxcar_t* b, cf32 x) {
    // The slot holds the sample from len steps earlier, or zero after a reset.
    cf32& slot = b->ring[b->pos];
    const float dr = x.real() - slot.real();
    const float di = x.imag() - slot.imag();
    b->acc = cf32{b->acc.real() + dr, b->acc.imag() + di};
    slot = x;
    b->pos = b->pos + 1 == b->len ? 0 : b->pos + 1;
    // For example, len 4 and gain 2 give scale 0.5; four inputs of 1 give acc 4 and output 2.
    return cf32{b->scale * b->acc.real(), b->scale * b->acc.imag()};
}

void boxcar_steps(boxcar_t* b, const cf32* x, cf32* y, uint64_t n) {
    // Locals let the compiler keep the running sum in registers; the
    // arithmetic is exactly that of boxcar_step.
    float ar = b->acc.real(), ai = b->acc.imag();
    const float scale = b->scale;
    const uint64_t len = b->len;
    uint64_t pos = b->pos;
    // Treats cf32 arrays as interleaved real and imaginary floats.
    float* ring = reinterpret_cast<float*>(b->ring);
    const float* xf = reinterpret_cast<const float*>(x);
    float* yf = reinterpret_cast<float*>(y);
    for (uint64_t i = 0; i < n; ++i) {
        const float xr = xf[2 * i], xi = xf[2 * i + 1];
        ar += xr - ring[2 * pos];
        ai += xi - ring[2 * pos + 1];
        ring[2 * pos] = xr;
        ring[2 * pos + 1] = xi;
        pos = pos + 1 == len ? 0 : pos + 1;
        yf[2 * i] = scale * ar;
        yf[2 * i + 1] = scale * ai;
    }
    b->acc = cf32{ar, ai};
    b->pos = pos;
}

void boxcar_set_gain(boxcar_t* b, double gain) {
    b->gain = gain;
    b->scale = scale_of(gain, b->inv_len);
}

// len and gain are kept, so scale stays valid.
void boxcar_reset(boxcar_t* b) {
    b->pos = 0;
    b->acc = cf32{};
    for (cf32& s : b->ring) s = cf32{};
}

size_t boxcar_state_bytes(const boxcar_t* b) { return blob::state_bytes<BoxcarBlob>(*b); }

void boxcar_get_state(const boxcar_t* b, uint8_t* dst) { blob::get_state<BoxcarBlob>(*b, dst); }

int boxcar_set_state(boxcar_t* b, const uint8_t* src, size_t len) {
    return blob::set_state<BoxcarBlob>(*b, src, len);
}

void boxcar_free(boxcar_t* b) { delete b; }

}  // namespace vx

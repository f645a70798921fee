#include "filter/boxcar.hpp"


#include "core/blob.hpp"
#include "core/make_core.hpp"
#include "core/status.hpp"

namespace vx {

namespace {
constexpr char kMagic[4] = {'B', 'O', 'X', 'C'};
constexpr uint16_t kLayout = 1;
constexpr size_t kStateBytes = 576;

float scale_of(double gain, double inv_len) { return static_cast<float>(gain * inv_len); }
}  // namespace

boxcar_t* boxcar_create(uint64_t len, double gain) {
    if (len == 0 || len > BOXCAR_MAX_LEN) return nullptr;
    boxcar_t* b = make_core<boxcar_t>();
    if (b == nullptr) return nullptr;
    b->len = len;
    b->inv_len = 1.0 / static_cast<double>(len);
    b->gain = gain;
    b->scale = scale_of(gain, b->inv_len);
    return b;
}

cf32 boxcar_step(boxcar_t* b, cf32 x) {
    cf32& slot = b->ring[b->pos];
    const float dr = x.real() - slot.real();
    const float di = x.imag() - slot.imag();
    b->acc = cf32{b->acc.real() + dr, b->acc.imag() + di};
    slot = x;
    b->pos = b->pos + 1 == b->len ? 0 : b->pos + 1;
    return cf32{b->scale * b->acc.real(), b->scale * b->acc.imag()};
}

void boxcar_steps(boxcar_t* b, const cf32* x, cf32* y, uint64_t n) {
    // Locals let the compiler keep the running sum in registers; the
    // arithmetic is exactly that of boxcar_step.
    float ar = b->acc.real(), ai = b->acc.imag();
    const float scale = b->scale;
    const uint64_t len = b->len;
    uint64_t pos = b->pos;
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

void boxcar_reset(boxcar_t* b) {
    b->pos = 0;
    b->acc = cf32{};
    for (cf32& s : b->ring) s = cf32{};
}

size_t boxcar_state_bytes(const boxcar_t*) { return kStateBytes; }

void boxcar_get_state(const boxcar_t* b, uint8_t* dst) {
    blob::write_header(dst, kMagic, kLayout, kStateBytes);
    blob::Writer w(dst + blob::kHeaderBytes);
    w.u64(b->len);
    w.u64(b->pos);
    w.f64(b->inv_len);
    w.f64(b->gain);
    w.f32(b->scale);
    w.f32(b->acc.real());
    w.f32(b->acc.imag());
    for (const cf32& s : b->ring) {
        w.f32(s.real());
        w.f32(s.imag());
    }
    w.u32(0);
}

int boxcar_set_state(boxcar_t* b, const uint8_t* src, size_t len) {
    if (!blob::header_ok(src, len, kMagic, kLayout, kStateBytes)) return VX_ERR_INVALID;
    blob::Reader r(src + blob::kHeaderBytes);
    const uint64_t win = r.u64();
    const uint64_t pos = r.u64();
    // A window outside 1..64 or a position past it would index outside the ring.
    if (win == 0 || win > BOXCAR_MAX_LEN || pos >= win) return VX_ERR_INVALID;
    b->len = win;
    b->pos = pos;
    b->inv_len = r.f64();
    b->gain = r.f64();
    b->scale = r.f32();
    const float ar = r.f32();
    b->acc = cf32{ar, r.f32()};
    for (cf32& s : b->ring) {
        const float re = r.f32();
        s = cf32{re, r.f32()};
    }
    return VX_OK;
}

void boxcar_free(boxcar_t* b) { delete b; }

}  // namespace vx

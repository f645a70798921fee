/*
 * FIR filter over cf32 blocks, with either complex or real taps. Each call puts the saved history
 * of taps_len - 1 inputs in front of the block in scratch and runs the kernel over the interleaved
 * floats. It then saves the newest taps_len - 1 inputs as the next history. Consecutive calls
 * therefore filter as one continuous stream. The state blob holds only that history.
 */
#include "filter/fir.hpp"

#include <cstring>
#include <vector>

#include "core/blob.hpp"
#include "core/make_core.hpp"
#include "core/status.hpp"
#include "filter/fir_kernel.hpp"

namespace vx {

namespace {
}  // namespace

struct fir_t {
    std::vector<cf32> taps;        // complex path
    std::vector<float> taps_real;  // real path
    bool real = false;
    uint64_t taps_len = 0;
    std::vector<cf32> history;  // taps_len - 1 newest inputs, oldest first
    std::vector<cf32> scratch;  // history followed by the current block
    std::vector<cf32> rotated;  // complex path: scratch times j, for the imaginary tap parts
};

// A filter of taps_len taps with a zeroed history; `keep_taps` stores the taps.
template <class KeepTaps>
static fir_t* fir_build(uint64_t taps_len, KeepTaps&& keep_taps) {
    // Refused lengths return before anything is allocated; taps_len 1 gives an empty history.
    if (!fir_check(taps_len, nullptr)) return nullptr;
    return make_core<fir_t>([&](fir_t& f) {
        f.taps_len = taps_len;
        f.history.assign(taps_len - 1, cf32{});
        keep_taps(f);
    });
}

bool fir_check(uint64_t taps_len, refusal_t* why) {
    if (taps_len == 0) return refuse(why, "taps must hold at least one tap, got none");
    return true;
}

fir_t* fir_create(const cf32* taps, uint64_t taps_len) {
    if (taps == nullptr) return nullptr;
    return fir_build(taps_len, [&](fir_t& f) { f.taps.assign(taps, taps + taps_len); });
}

fir_t* fir_create_real(const float* taps, uint64_t taps_len) {
    if (taps == nullptr) return nullptr;
    return fir_build(taps_len, [&](fir_t& f) {
        f.taps_real.assign(taps, taps + taps_len);
        f.real = true;
    });
}

uint64_t fir_execute(fir_t* f, const cf32* x, uint64_t n_in, cf32* y) {
    // Null arguments or an empty block produce no output and leave the history unchanged.
    if (f == nullptr || x == nullptr || y == nullptr || n_in == 0) return 0;
    const uint64_t keep = f->taps_len - 1;
    // Guards n_in + keep against wrapping.
    if (n_in > UINT64_MAX - keep) return 0;
    const uint64_t m = n_in + keep;
    // scratch and rotated only grow; a failed allocation returns 0 with the history untouched.
    if (!try_alloc([&] {
        if (f->scratch.size() < m) f->scratch.resize(m);
        if (!f->real && f->rotated.size() < m) f->rotated.resize(m);
    }))
        return 0;
    cf32* ext = f->scratch.data();
    if (keep) std::memcpy(ext, f->history.data(), keep * sizeof(cf32));
    // memmove keeps the copy correct even if x lies inside scratch.
    std::memmove(ext + keep, x, n_in * sizeof(cf32));

    const float* xf = reinterpret_cast<const float*>(ext);
    float* yf = reinterpret_cast<float*>(y);
    if (f->real) {
        fir_kernel_real(f->taps_real.data(), f->taps_len, xf, yf, 2 * n_in);
    } else {
        float* rf = reinterpret_cast<float*>(f->rotated.data());
        // Multiplying by j maps (re, im) to (-im, re); for example 3 + 4j becomes -4 + 3j.
        for (uint64_t i = 0; i < m; ++i) {
            rf[2 * i] = -xf[2 * i + 1];
            rf[2 * i + 1] = xf[2 * i];
        }
        fir_kernel_complex(reinterpret_cast<const float*>(f->taps.data()), f->taps_len, xf, rf,
                           yf, 2 * n_in);
    }
    // The newest keep entries of ext; for example 4 taps and n_in 2 turn h0 h1 h2 x0 x1 into the
    // history h2 x0 x1.
    if (keep) std::memcpy(f->history.data(), ext + n_in, keep * sizeof(cf32));
    return n_in;
}

void fir_reset(fir_t* f) {
    if (f == nullptr) return;
    // The taps stay; only the past inputs are zeroed.
    std::fill(f->history.begin(), f->history.end(), cf32{});
}

namespace {
struct FirBlob {
    static constexpr char kMagic[4] = {'F', 'I', 'R', '_'};
    static constexpr uint16_t kLayout = 1;
    template <class Io, class F>
    static void fields(Io& io, F& f) {
        io.cf32s(f.history.data(), f.history.size());
    }
};
}  // namespace

size_t fir_state_bytes(const fir_t* f) { return blob::state_bytes<FirBlob>(*f); }

void fir_get_state(const fir_t* f, uint8_t* dst) { blob::get_state<FirBlob>(*f, dst); }

int fir_set_state(fir_t* f, const uint8_t* src, size_t len) {
    return blob::set_state<FirBlob>(*f, src, len);
}

bool fir_state_valid(const fir_t* f, const uint8_t* src, size_t len) {
    return blob::state_valid<FirBlob>(*f, src, len);
}

void fir_free(fir_t* f) { delete f; }

uint64_t fir_taps_len(const fir_t* f) { return f->taps_len; }
bool fir_is_real(const fir_t* f) { return f->real; }

}  // namespace vx

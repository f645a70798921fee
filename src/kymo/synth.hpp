// Streaming test-waveform synthesiser: a held or pulse-shaped symbol stream
// (or a constant) times a carrier (oscillator or linear chirp), plus white
// Gaussian noise at a requested SNR. Per-sample and block generation produce
// the same samples, and the running state fits one nested blob.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/numerics.hpp"
#include "filter/fir.hpp"
#include "kymo/awgn.hpp"
#include "kymo/pn.hpp"
#include "spectrum/lo.hpp"
#include "spectrum/resampler.hpp"

namespace vx {

enum : uint32_t {
    KYMO_SYNTH_TONE = 0,
    KYMO_SYNTH_NOISE = 1,
    KYMO_SYNTH_PN = 2,
    KYMO_SYNTH_BPSK = 3,
    KYMO_SYNTH_QPSK = 4,
    KYMO_SYNTH_CHIRP = 5,
    KYMO_SYNTH_BITS = 6,
    KYMO_SYNTH_SYMBOLS = 7,
    KYMO_SYNTH_DSSS = 8,
};

enum : int32_t {
    KYMO_SNR_AUTO = 0,
    KYMO_SNR_FS = 1,
    KYMO_SNR_EBNO = 2,
    KYMO_SNR_ESNO = 3,
};

enum : int32_t {
    KYMO_DSSS_DATA_NONE = 0,
    KYMO_DSSS_DATA_BITS = 1,
    KYMO_DSSS_DATA_PRBS = 2,
};

inline constexpr uint64_t KYMO_SYNTH_CHUNK = 2048;

struct kymo_synth_t {
    uint32_t wtype = 0;
    int32_t nsps = 1;     // samples per symbol
    int32_t sym_pos = 0;  // position within the current hold
    float cur_re = 0.0f, cur_im = 0.0f;
    double f_start = 0.0, f_stop = 0.0;  // cycles per sample
    double chirp_slope = 0.0, chirp_phase = 0.0;
    uint64_t chirp_n = 0, chirp_span = 0;
    std::vector<uint8_t> pattern;  // bits, burst chips or continuous payload (0/1)
    uint64_t pattern_pos = 0;
    int32_t modulation = 1;
    std::vector<cf32> symbols;
    uint64_t symbols_pos = 0;
    double chips_per_symbol = 0.0;  // > 0: continuous DSSS
    std::vector<uint8_t> code;
    int32_t dsss_data = KYMO_DSSS_DATA_NONE;
    uint64_t code_only_symbols = 0, frame_symbols = 0;
    uint64_t chip_count = 0, last_symbol = 0;
    uint8_t held_bit = 0;
    fir_t* fir = nullptr;
    resamp_t* interp = nullptr;
    std::vector<float> interp_bank_t;  // its bank transposed: tap-major, interp->phases per tap
    uint8_t interp_primed = 0;
    lo_t* lo = nullptr;
    kymo_awgn_t* awgn = nullptr;
    pn_t* pn = nullptr;
    // Block working storage: carrier, noise, baseband and the zero-stuffed stream.
    cf32 w_buf[KYMO_SYNTH_CHUNK];
    cf32 z_buf[KYMO_SYNTH_CHUNK];
    cf32 x_buf[KYMO_SYNTH_CHUNK];
    cf32 u_buf[KYMO_SYNTH_CHUNK];
};

// Null when kymo_synth_check refuses, or when memory for a component runs out.
kymo_synth_t* kymo_synth_create(uint32_t type, double fs, double freq, double snr,
                                int32_t snr_mode, uint32_t seed, uint32_t sps,
                                uint32_t pn_length, uint64_t pn_poly, int32_t lfsr, double f_end);
// False (and why) for a pn, bpsk or qpsk synthesiser whose register cannot be
// made: no mask (pn_poly 0 and no table entry for pn_length) or a width
// pn_check refuses.
bool kymo_synth_check(uint32_t type, uint32_t pn_length, uint64_t pn_poly, refusal_t* why);
cf32 kymo_synth_step(kymo_synth_t* s);
void kymo_synth_steps(kymo_synth_t* s, cf32* out, uint64_t n);
void kymo_synth_reset(kymo_synth_t* s);

// Setters for one waveform type succeed without effect on the others.
int kymo_synth_set_rrc(kymo_synth_t* s, const float* taps, uint64_t ntaps);
int kymo_synth_set_bits(kymo_synth_t* s, const uint8_t* pattern, uint64_t n, int32_t modulation);
int kymo_synth_set_symbols(kymo_synth_t* s, const cf32* symbols, uint64_t n);
void kymo_synth_set_chirp_span(kymo_synth_t* s, uint64_t span);

// Continuous DSSS: a code repeating endlessly with data at chips_per_symbol
// chips per data symbol; data 0 none, 1 bits (payload), 2 prbs (PN register).
int kymo_synth_set_dsss_cont(kymo_synth_t* s, const uint8_t* code, uint64_t code_len,
                             double chips_per_symbol, int32_t data, const uint8_t* payload,
                             uint64_t payload_len);
int kymo_synth_set_dsss_window(kymo_synth_t* s, uint64_t code_only_symbols,
                               uint64_t frame_symbols);
// Loads a materialised DSSS burst (chips 0/1, played cyclically one chip per
// symbol) on a "dsss" synthesiser: the pattern is replaced, its position and
// the modulation set to 0 and 1. -1 (nothing changed) for an empty burst or on
// allocation failure; 0 without effect on another type. The burst assembly
// itself (kymo_synth_set_dsss) lives with the frame assembly.
int kymo_synth_load_burst(kymo_synth_t* s, const uint8_t* chips, uint64_t n);

size_t kymo_synth_state_bytes(const kymo_synth_t* s);
void kymo_synth_get_state(const kymo_synth_t* s, uint8_t* dst);
// All or nothing: -4 and no change for any mismatch in the header, the
// components present or any component's blob.
int kymo_synth_set_state(kymo_synth_t* s, const uint8_t* src, size_t len);
void kymo_synth_destroy(kymo_synth_t* s);

// Continuous DSSS: the next chip as a symbol (+-1, 0). Internal to the synthesiser.
cf32 kymo_synth_dsss_chip(kymo_synth_t* s);

}  // namespace vx

// Reed-Solomon codes over GF(2^m), and the CCSDS telemetry (255,223) code with
// symbol interleaving and dual-basis symbols on the wire.
#pragma once
#include <cstdint>

#include "kymo/kymo_frame.hpp"

namespace vx {

// A full-length (2^m - 1 symbols) code with `nroots` check symbols and
// generator roots alpha^(prim * (fcr + j)), j = 0 .. nroots - 1.
struct rs_codec_t {
    uint32_t symsize, nn, nroots, fcr, prim;
    uint16_t alpha_to[2 * 255 + 1];  // alpha^i, extended so log sums need no reduction
    uint16_t index_of[256];          // log; nn marks the zero element
    uint16_t genpoly[65];            // g(x), coefficient of x^i at i; monic
    uint8_t syn_pow[255][64];        // log of root_i^(nn - 1 - s): the syndrome weights
};

// Null when refused: symsize outside 2..8; gfpoly (without the x^m term) even
// or not below 2^m, or not generating every non-zero element; nroots odd,
// outside 2..64 or not below 2^m - 1; prim 0 or sharing a factor with 2^m - 1.
rs_codec_t* rs_create(uint32_t symsize, uint32_t gfpoly, uint32_t nroots, uint32_t fcr,
                      uint32_t prim);
void rs_free(rs_codec_t* rs);

// Systematic encode of nn - nroots conventional symbols (symbol 0 is the
// coefficient of the highest power) into nroots check symbols.
void rs_encode(const rs_codec_t* rs, const uint8_t* info, uint8_t* check);
// Errors-only decode of nn conventional symbols in place: symbols repaired,
// 0 for a clean word, -1 when uncorrectable (the word is then unchanged).
int rs_decode(const rs_codec_t* rs, uint8_t* word);

// ---- CCSDS (255,223), first root 112, root step 11, field 0x187
inline constexpr uint32_t CCSDS_RS_N = 255, CCSDS_RS_K = 223, CCSDS_RS_E = 16;

const rs_codec_t* ccsds_rs_codec();  // built once per process
uint8_t ccsds_dual_to_conv(uint8_t x);
uint8_t ccsds_conv_to_dual(uint8_t x);

// 223 dual-basis octets in, 32 dual-basis check octets out.
void ccsds_rs_encode(const uint8_t* info, uint8_t* check);
// 255 dual-basis octets repaired in place: symbols corrected, 0 clean, -1 failed.
int ccsds_rs_decode(uint8_t* word);

struct ccsds_rs_summary_t {
    uint32_t codewords, corrected, failed, symbols;
};

bool ccsds_rs_depth_ok(uint32_t depth);  // 1..5 or 8
// I x 223 interleaved information octets to an I x 255 block; 0 for a bad depth.
uint64_t ccsds_rs_encode_interleaved(const uint8_t* info, uint32_t depth, uint8_t* out);
// Repairs an I x 255 block in place; I x 223, or 0 for a bad depth.
uint64_t ccsds_rs_decode_interleaved(uint8_t* block, uint32_t depth, ccsds_rs_summary_t* summary);

int rs_stage_apply(const kymo_stage_t* stage, uint8_t* bits, uint64_t n, void* context);
int rs_stage_undo(const kymo_stage_t* stage, uint8_t* bits, uint64_t n,
                  kymo_stage_check_t* result, void* context);

}  // namespace vx

// DSSS burst mode of the synthesiser: an unmodulated acquisition preamble
// (acq_code repeated acq_reps times), then every bit of a framed message
// (sync, payload, CRC-16 over the payload when crc is set) spread by data_code.
#pragma once
#include <cstdint>

#include "kymo/synth.hpp"

namespace vx {

// Materialises the burst and loads it into a "dsss" synthesiser, played
// cyclically one chip per symbol. -1, with nothing changed, when the frame
// bits have no data code, the burst is empty or memory runs out; 0 without
// effect on a synthesiser of another type. Only the lowest bit of each byte counts.
int kymo_synth_set_dsss(kymo_synth_t* s, const uint8_t* acq_code, uint64_t acq_len,
                        uint64_t acq_reps, const uint8_t* data_code, uint64_t data_len,
                        const uint8_t* sync, uint64_t sync_len, const uint8_t* payload,
                        uint64_t payload_len, int crc);

// The chips of that burst: their count, or 0 when refused or longer than `capacity`.
uint64_t kymo_dsss_burst(const uint8_t* acq_code, uint64_t acq_len, uint64_t acq_reps,
                         const uint8_t* data_code, uint64_t data_len, const uint8_t* sync,
                         uint64_t sync_len, const uint8_t* payload, uint64_t payload_len,
                         int crc, uint8_t* out, uint64_t capacity);
// Chips the burst needs; 0 when refused (also when the count overflows 64 bits).
uint64_t kymo_dsss_burst_len(uint64_t acq_len, uint64_t acq_reps, uint64_t data_len,
                             const uint8_t* sync, uint64_t sync_len, const uint8_t* payload,
                             uint64_t payload_len, int crc);

}  // namespace vx

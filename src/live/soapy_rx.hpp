// A SoapySDR receiver: one device, one channel, complex float samples read
// by a thread of its own into a mirrored ring, so reception never waits for
// the reader. Samples the ring cannot take, and samples the device reports
// lost (an overflow, measured from the packets' hardware time when they
// carry it, else from the host clock), become "lost" events; retunes and
// rate changes become events at the stream index where they take effect.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/numerics.hpp"

namespace vx {

enum soapy_event_kind : int { SOAPY_EVENT_LOST = 0, SOAPY_EVENT_RETUNE = 1, SOAPY_EVENT_RATE = 2 };

struct soapy_event_t {
    int kind;
    uint64_t index;  // samples delivered to the ring before the event
    double value;    // samples lost, Hz, or samples per second
};

struct soapy_rx_t;

struct soapy_rx_settings {
    const char* const* libraries;  // SoapySDR library names to try, in order
    size_t library_count;
    const char* args;              // device arguments, "driver=rtlsdr,serial=..."
    double fs;                     // 0: keep the device's rate
    double fc;                     // NaN: keep the device's frequency
    double gain;                   // NaN: automatic gain where the device has it
    uint64_t ring_samples;
};

// Opens the device, sets it up and starts the receiving thread; null with a
// one-line `error` (what to install, or the devices that were found).
soapy_rx_t* soapy_rx_open(const soapy_rx_settings& s, std::string& error);
void soapy_rx_close(soapy_rx_t* rx);

// Waits up to timeout_ms for at least one sample, then copies up to n;
// returns the count (0: nothing came, or the stream ended).
uint64_t soapy_rx_read(soapy_rx_t* rx, cf32* dst, uint64_t n, uint32_t timeout_ms);

// Settings; 0 or -1 with `error`.
int soapy_rx_tune(soapy_rx_t* rx, double hz, std::string& error);
int soapy_rx_set_rate(soapy_rx_t* rx, double fs, std::string& error);
int soapy_rx_set_gain(soapy_rx_t* rx, double db, std::string& error);  // NaN: automatic
int soapy_rx_write_setting(soapy_rx_t* rx, const char* key, const char* value,
                           std::string& error);

std::vector<soapy_event_t> soapy_rx_take_events(soapy_rx_t* rx);

double soapy_rx_fs(const soapy_rx_t* rx);
double soapy_rx_fc(const soapy_rx_t* rx);
double soapy_rx_gain(const soapy_rx_t* rx);
double soapy_rx_t0(const soapy_rx_t* rx);          // seconds since the epoch of sample 0; 0 before
uint64_t soapy_rx_lost(const soapy_rx_t* rx);
uint64_t soapy_rx_timeouts(const soapy_rx_t* rx);
std::string soapy_rx_hw(const soapy_rx_t* rx);
std::string soapy_rx_ended(const soapy_rx_t* rx);  // why the stream ended; "" while running
std::vector<double> soapy_rx_rates(const soapy_rx_t* rx);
void soapy_rx_gain_range(const soapy_rx_t* rx, double* lo, double* hi);

}  // namespace vx

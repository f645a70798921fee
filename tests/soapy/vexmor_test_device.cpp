// A SoapySDR device module for the tests: driver "vexmor_test".
//
// It streams CF32 samples of a tone fixed in RF (device argument "tone", Hz,
// default 100.1 MHz), so the tone sits at tone - centre in baseband and moves
// when the device is retuned. Its phase follows the absolute sample counter,
// so a lost sample shows. With "signal=counter" the real part is the sample
// counter modulo 2^24 and the imaginary part the centre in MHz instead.
// The amplitude follows the gain: 0.9 at 50 dB, 20 dB less per 20 dB.
// Samples are paced in real time (device argument "pace=0": as fast as read)
// and carry hardware time (counter / rate).
//
// Settings inject faults: "overflow"=N skips N samples and reports an
// overflow; "timeout"=K makes the next K reads time out; "fail" makes every
// later read fail with a stream error.
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Registry.hpp>

#include <chrono>
#include <cmath>
#include <complex>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Single-channel receive-only device; mu_ guards the stream and timebase state shared between
// readStream and the setters that lock it.
class TestDevice : public SoapySDR::Device {
public:
    // Absent keys take the fallback strings, so no arguments give a 100.1 MHz tone, paced and
    // tone-mode; a non-numeric "tone" makes std::stod throw out of the constructor.
    explicit TestDevice(const SoapySDR::Kwargs& args) {
        auto get = [&](const char* key, const char* fallback) {
            auto it = args.find(key);
            return it == args.end() ? std::string(fallback) : it->second;
        };
        tone_ = std::stod(get("tone", "100.1e6"));
        counter_mode_ = get("signal", "tone") == "counter";
        pace_ = get("pace", "1") != "0";
        serial_ = get("serial", "0001");
    }

    std::string getDriverKey() const override { return "vexmor_test"; }
    std::string getHardwareKey() const override { return "vexmor-test-1"; }
    SoapySDR::Kwargs getHardwareInfo() const override { return {{"serial", serial_}}; }
    size_t getNumChannels(const int) const override { return 1; }

    // Rebasing before fs_ changes keeps hardware time continuous: samples already counted are
    // converted at the old rate before the new rate applies.
    void setSampleRate(const int, const size_t, const double rate) override {
        std::lock_guard<std::mutex> hold(mu_);
        rebase();
        fs_ = rate;
    }
    double getSampleRate(const int, const size_t) const override { return fs_; }
    std::vector<double> listSampleRates(const int, const size_t) const override {
        return {1e6, 2.4e6, 10e6, 20e6};
    }

    void setFrequency(const int, const size_t, const double f, const SoapySDR::Kwargs&) override {
        std::lock_guard<std::mutex> hold(mu_);
        centre_ = f;
    }
    double getFrequency(const int, const size_t) const override { return centre_; }

    bool hasGainMode(const int, const size_t) const override { return true; }
    void setGainMode(const int, const size_t, const bool automatic) override { agc_ = automatic; }
    bool getGainMode(const int, const size_t) const override { return agc_; }
    // Clamped into the advertised 0..50 dB range, so a request of 70 stores 50 and -3 stores 0.
    void setGain(const int, const size_t, const double value) override {
        gain_ = std::min(50.0, std::max(0.0, value));
    }
    double getGain(const int, const size_t) const override { return gain_; }
    SoapySDR::Range getGainRange(const int, const size_t) const override {
        return SoapySDR::Range(0.0, 50.0, 1.0);
    }

    // Unknown keys are ignored; "fail" sets a flag that nothing clears, whatever its value.
    void writeSetting(const std::string& key, const std::string& value) override {
        std::lock_guard<std::mutex> hold(mu_);
        if (key == "overflow") overflow_ = std::stoull(value);
        if (key == "timeout") timeouts_ = std::stoi(value);
        if (key == "fail") fail_ = true;
    }

    std::vector<std::string> getStreamFormats(const int, const size_t) const override {
        return {SOAPY_SDR_CF32};
    }
    // The device itself is the stream handle, since it keeps a single stream's state in its own
    // members.
    SoapySDR::Stream* setupStream(const int direction, const std::string& format,
                                  const std::vector<size_t>&, const SoapySDR::Kwargs&) override {
        if (direction != SOAPY_SDR_RX || format != SOAPY_SDR_CF32)
            throw std::runtime_error("vexmor_test streams CF32 samples only");
        return reinterpret_cast<SoapySDR::Stream*>(this);
    }
    void closeStream(SoapySDR::Stream*) override {}
    size_t getStreamMTU(SoapySDR::Stream*) const override { return 8192; }
    // Restarts the sample counter and the timebase, so hardware time and tone phase begin again at
    // zero on each activation.
    int activateStream(SoapySDR::Stream*, const int, const long long, const size_t) override {
        std::lock_guard<std::mutex> hold(mu_);
        counter_ = 0;
        base_counter_ = 0;
        base_time_ = Clock::now();
        base_ns_ = 0;
        return 0;
    }
    int deactivateStream(SoapySDR::Stream*, const int, const long long) override {
        return 0;
    }

    // Checks run in a fixed order: a set fail flag beats pending timeouts, which beat a pending
    // overflow, and only then are samples produced.
    int readStream(SoapySDR::Stream*, void* const* buffs, const size_t numElems, int& flags,
                   long long& timeNs, const long timeoutUs) override {
        std::unique_lock<std::mutex> hold(mu_);
        if (fail_) return SOAPY_SDR_STREAM_ERROR;
        if (timeouts_ > 0) {
            --timeouts_;
            hold.unlock();
            // The simulated timeout waits at most 20 ms, even if the caller allows longer.
            std::this_thread::sleep_for(std::chrono::microseconds(std::min(timeoutUs, 20000L)));
            return SOAPY_SDR_TIMEOUT;
        }
        if (overflow_ > 0) {
            // The skipped samples advance the counter without being delivered, so the next block's
            // phase and timestamp jump by that many samples.
            counter_ += overflow_;
            overflow_ = 0;
            return SOAPY_SDR_OVERFLOW;
        }
        // At most one MTU of 8192 samples per call.
        const size_t n = std::min<size_t>(numElems, 8192);
        if (pace_) {
            // due is when the block's last sample would exist in real time; at 1 MHz with 8192
            // samples since the base it is base_time_ plus 8.192 ms.
            const auto due = base_time_ + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(
                                                  double(counter_ + n - base_counter_) / fs_));
            // If the block cannot be ready within the caller's timeout, it waits the full timeout
            // and reports a timeout without consuming samples.
            if (due - Clock::now() > std::chrono::microseconds(timeoutUs)) {
                hold.unlock();
                std::this_thread::sleep_for(std::chrono::microseconds(timeoutUs));
                return SOAPY_SDR_TIMEOUT;
            }
            // The lock is released while sleeping so setters are not blocked; values read after
            // relocking are the current ones.
            hold.unlock();
            std::this_thread::sleep_until(due);
            hold.lock();
        }
        auto* out = static_cast<std::complex<float>*>(buffs[0]);
        if (counter_mode_) {
            for (size_t k = 0; k < n; ++k)
                out[k] = {float((counter_ + k) % (1u << 24)), float(centre_ / 1e6)};
        } else {
            // 0.9 at 50 dB falls 20 dB per 20 dB of gain, so 30 dB gives 0.09.
            const double amp = 0.9 * std::pow(10.0, (gain_ - 50.0) / 20.0);
            // Cycles per sample: tone 100.1 MHz, centre 100 MHz, 1 MHz rate gives 0.1.
            const double step = (tone_ - centre_) / fs_;
            // Start phase comes from the absolute counter, reduced to one cycle first; at counter
            // 25 and step 0.1 the product 2.5 leaves 0.5, that is pi.
            const double start = 2 * M_PI * std::fmod(step * double(counter_), 1.0);
            // Each sample multiplies the phasor by this fixed rotation rather than calling polar
            // per sample.
            const std::complex<double> turn = std::polar(1.0, 2 * M_PI * step);
            std::complex<double> phasor = std::polar(amp, start);
            for (size_t k = 0; k < n; ++k) {
                out[k] = std::complex<float>(phasor);
                phasor *= turn;
            }
        }
        // Timestamp of the block's first sample: at 1 MHz, 1500 samples past the base add
        // 1,500,000 ns to base_ns_.
        timeNs = base_ns_ + (long long)std::llround(double(counter_ - base_counter_) * 1e9 / fs_);
        flags = SOAPY_SDR_HAS_TIME;
        counter_ += n;
        return int(n);
    }

private:
    // Folds the elapsed samples into base_ns_ at the current fs_ and restarts the pacing clock
    // from now.
    void rebase() {
        base_ns_ += (long long)std::llround(double(counter_ - base_counter_) * 1e9 / fs_);
        base_counter_ = counter_;
        base_time_ = Clock::now();
    }

    std::mutex mu_;
    double tone_ = 100.1e6, fs_ = 1e6, centre_ = 100e6, gain_ = 30.0;
    bool agc_ = false, counter_mode_ = false, pace_ = true, fail_ = false;
    std::string serial_;
    // counter_ is the absolute sample index since activation, including samples skipped by an
    // overflow.
    unsigned long long counter_ = 0, base_counter_ = 0, overflow_ = 0;
    int timeouts_ = 0;
    long long base_ns_ = 0;
    Clock::time_point base_time_ = Clock::now();
};

// Reports the single device unless a different driver is requested; the serial listed is always
// "0001".
SoapySDR::KwargsList find(const SoapySDR::Kwargs& args) {
    auto it = args.find("driver");
    if (it != args.end() && it->second != "vexmor_test") return {};
    return {{{"driver", "vexmor_test"}, {"label", "vexmor test device"}, {"serial", "0001"}}};
}

SoapySDR::Device* make(const SoapySDR::Kwargs& args) { return new TestDevice(args); }

// Registers the driver when the module is loaded, through static initialisation.
SoapySDR::Registry registration("vexmor_test", &find, &make, SOAPY_SDR_ABI_VERSION);

}  // namespace

/*
 * Runs one SoapySDR receive channel through the run-time loaded Api. Opening sets the rate,
 * frequency and gain, reads the applied values back, sets up a CF32 stream and sizes a chunk and a
 * mirrored ring; the thread starts only once all of that succeeds. The thread loops over
 * readStream into the chunk and writes each chunk to the ring, waking readers through data_cv.
 * dev_mu serialises those reads with the setters, and ev_mu guards the event list. Close stops and
 * joins the thread before releasing the stream, device and ring.
 */
#include "live/soapy_rx.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "live/soapy_api.hpp"
#include "platform/mirror_ring.hpp"

namespace vx {

namespace {

// The stop flag is checked only between reads, and dev_mu is held during a read, so this bounds
// how long close and the setters can wait.
constexpr long kReadTimeoutUs = 100000;  // how long one device read may wait
constexpr size_t kMinChunk = 4096;

// Wall clock for t0, which is an epoch time. host_seconds uses the steady clock so that gap
// measurement ignores clock adjustments.
double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double host_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

struct soapy_rx_t {
    const soapy::Api* api = nullptr;
    soapy::Device* dev = nullptr;
    soapy::Stream* stream = nullptr;
    mirror_ring_t* ring = nullptr;
    std::vector<cf32> chunk;
    std::thread thread;
    std::atomic<bool> stop{false};

    std::mutex dev_mu;       // the device: one call at a time; held over read + ring write
    std::mutex data_mu;      // wakes the reader
    std::condition_variable data_cv;
    mutable std::mutex ev_mu;
    std::vector<soapy_event_t> events;

    // Samples written to the ring; every event uses this count as its stream index.
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> lost{0};
    std::atomic<uint64_t> timeouts{0};
    // Atomic because getters on other threads read these while the thread or the setters store
    // them.
    std::atomic<double> fs{0.0};
    std::atomic<double> fc{0.0};
    std::atomic<double> gain{0.0};
    std::atomic<double> t0{0.0};
    std::string hw;
    std::string ended;       // written once by the thread before `finished`
    std::atomic<bool> finished{false};

    // gap measurement after an overflow
    bool overflowed = false;
    // Whether the last packet carried hardware time; next_time_ns is the time the next packet
    // should start at.
    bool have_time = false;
    long long next_time_ns = 0;
    double next_host = 0.0;

    // Merging example: losses of 50 and then 30 at index 1000 become a single event with value 80.
    void event(int kind, uint64_t index, double value) {
        std::lock_guard<std::mutex> hold(ev_mu);
        // losses with nothing delivered between them (a ring nobody reads) are one gap,
        // so an unread device does not grow its list of events
        if (kind == SOAPY_EVENT_LOST && !events.empty() && events.back().kind == kind &&
            events.back().index == index) {
            events.back().value += value;
            return;
        }
        events.push_back({kind, index, value});
    }

    void lose(uint64_t count) {
        if (count == 0) return;
        lost.fetch_add(count);
        event(SOAPY_EVENT_LOST, delivered.load(), static_cast<double>(count));
    }

    // Rounds, so 0.002 s at 1e6 samples per second gives 2000. Negative, zero, NaN or huge results
    // give 0.
    uint64_t samples_in(double seconds) const {
        const double n = std::round(seconds * fs.load());
        return n > 0 && n < 1e18 ? static_cast<uint64_t>(n) : 0;
    }

    // An overflow is only flagged by receive; its gap is measured here when the next packet
    // arrives. Host example: last packet at 10.000 s, now 10.010 s, and n 4096 at 1e6 spans 4.096
    // ms, so 10 - 4.096 = 5.904 ms gives 5904 lost samples.
    void take(int n, int flags, long long time_ns) {
        const double rate = fs.load();
        const double now = host_seconds();
        if (overflowed) {
            if ((flags & soapy::HAS_TIME) && have_time)
                lose(samples_in(static_cast<double>(time_ns - next_time_ns) * 1e-9));
            else
                lose(samples_in(now - next_host - (rate > 0 ? n / rate : 0.0)));
            overflowed = false;
        }
        have_time = (flags & soapy::HAS_TIME) != 0;
        // The expected start of the next packet is this one's time plus its duration: 4096 samples
        // at 2e6 add 2,048,000 ns.
        if (have_time && rate > 0)
            next_time_ns = time_ns + static_cast<long long>(std::llround(n * 1e9 / rate));
        next_host = now;
        // Set once, at the first packet, and backdated by that packet's duration so that it refers
        // to sample 0.
        if (t0.load() == 0.0) t0.store(wall_seconds() - (rate > 0 ? n / rate : 0.0));
        if (mirror_ring_write(ring, chunk.data(), static_cast<uint64_t>(n))) {
            delivered.fetch_add(static_cast<uint64_t>(n));
            { std::lock_guard<std::mutex> hold(data_mu); }
            data_cv.notify_one();
        } else {
            // When the ring write fails, all n samples of the chunk count as lost.
            lost.fetch_add(static_cast<uint64_t>(n));
            event(SOAPY_EVENT_LOST, delivered.load(), n);
        }
    }

    void finish(std::string why) {
        // ended is written before finished is stored, and soapy_rx_ended reads it only once
        // finished is true.
        ended = std::move(why);
        {
            std::lock_guard<std::mutex> hold(data_mu);
            finished.store(true);
        }
        data_cv.notify_all();
    }

    void receive() {
        void* buffs[1] = {chunk.data()};
        while (!stop.load()) {
            // Taken anew each iteration, so setters can get the device between reads.
            std::lock_guard<std::mutex> hold(dev_mu);
            int flags = 0;
            long long time_ns = 0;
            const int ret = api->readStream(dev, stream, buffs, chunk.size(), &flags, &time_ns,
                                            kReadTimeoutUs);
            if (ret > 0) {
                take(ret, flags, time_ns);
            } else if (ret == soapy::TIMEOUT || ret == 0) {
                timeouts.fetch_add(1);
            } else if (ret == soapy::OVERFLOW) {
                overflowed = true;
            } else {
                // Any other negative code ends the thread, and waiting readers are woken by
                // finish.
                finish(std::string("the device stopped streaming: ") + api->errToStr(ret));
                return;
            }
        }
        finish("closed");
    }
};

namespace {

// Enumerates with empty arguments and keeps only driver, label and serial for each device, with
// devices joined by "; ".
std::string device_list(const soapy::Api* api) {
    size_t n = 0;
    soapy::Kwargs* found = api->enumerateStrArgs("", &n);
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        if (!text.empty()) text += "; ";
        std::string one;
        for (size_t k = 0; k < found[i].size; ++k) {
            const std::string key = found[i].keys[k];
            if (key != "driver" && key != "label" && key != "serial") continue;
            one += (one.empty() ? "" : ",") + key + "=" + found[i].vals[k];
        }
        text += one;
    }
    if (found != nullptr) api->KwargsList_clear(found, n);
    return n == 0 ? "no devices were found" : "devices found: " + text;
}

// Driver key, then the hardware key if it is non-empty and differs, then the hardware info pairs.
// Each string SoapySDR returns is freed through api->free.
std::string hardware_text(const soapy::Api* api, soapy::Device* dev) {
    std::string text;
    if (char* driver = api->getDriverKey(dev)) {
        text = driver;
        api->free(driver);
    }
    if (char* key = api->getHardwareKey(dev)) {
        if (*key != '\0' && text != key) text += std::string(text.empty() ? "" : " ") + key;
        api->free(key);
    }
    soapy::Kwargs info = api->getHardwareInfo(dev);
    for (size_t k = 0; k < info.size; ++k)
        text += std::string(" ") + info.keys[k] + "=" + info.vals[k];
    api->Kwargs_clear(&info);
    return text;
}

bool checked(const soapy::Api* api, int rc, const char* what, std::string& error) {
    if (rc == 0) return true;
    error = std::string(what) + " failed: " + api->errToStr(rc);
    const char* last = api->lastError();
    if (last != nullptr && *last != '\0') error += std::string(" (") + last + ")";
    return false;
}

// NaN selects automatic gain. The mode is set only where the device has one; when automatic is
// chosen and no mode exists, this returns true with nothing changed. A manual gain is read back so
// that the stored value is what the device applied.
bool apply_gain(soapy_rx_t* rx, double db, std::string& error) {
    const soapy::Api* api = rx->api;
    const bool automatic = std::isnan(db);
    if (api->hasGainMode(rx->dev, soapy::RX, 0) &&
        !checked(api, api->setGainMode(rx->dev, soapy::RX, 0, automatic), "setGainMode", error))
        return false;
    if (automatic) return true;
    if (!checked(api, api->setGain(rx->dev, soapy::RX, 0, db), "setGain", error)) return false;
    rx->gain.store(api->getGain(rx->dev, soapy::RX, 0));
    return true;
}

// Handles a partly opened receiver: the stream is deactivated and closed before the device is
// unmade, and rx itself is deleted.
void release(soapy_rx_t* rx) {
    if (rx->stream != nullptr) {
        rx->api->deactivateStream(rx->dev, rx->stream, 0, 0, 0);
        rx->api->closeStream(rx->dev, rx->stream);
    }
    if (rx->dev != nullptr) rx->api->unmake(rx->dev);
    mirror_ring_free(rx->ring);
    delete rx;
}

}  // namespace

soapy_rx_t* soapy_rx_open(const soapy_rx_settings& s, std::string& error) {
    const soapy::Api* api = soapy::load(s.libraries, s.library_count, error);
    if (api == nullptr) return nullptr;
    auto* rx = new (std::nothrow) soapy_rx_t;
    if (rx == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    rx->api = api;
    rx->dev = api->makeStrArgs(s.args);
    if (rx->dev == nullptr) {
        error = std::string("no SoapySDR device matches \"") + s.args + "\" (" + api->lastError() +
                "); " + device_list(api);
        release(rx);
        return nullptr;
    }
    bool ok = true;
    // A rate of 0 or less keeps the device's rate, and a NaN frequency keeps its frequency.
    if (s.fs > 0) ok = checked(api, api->setSampleRate(rx->dev, soapy::RX, 0, s.fs), "setSampleRate", error);
    if (ok && !std::isnan(s.fc))
        ok = checked(api, api->setFrequency(rx->dev, soapy::RX, 0, s.fc, nullptr), "setFrequency",
                     error);
    if (ok) ok = apply_gain(rx, s.gain, error);
    if (ok) {
        // Stores what the device actually applied, which may differ from what was requested.
        rx->fs.store(api->getSampleRate(rx->dev, soapy::RX, 0));
        rx->fc.store(api->getFrequency(rx->dev, soapy::RX, 0));
        rx->gain.store(api->getGain(rx->dev, soapy::RX, 0));
        rx->hw = hardware_text(api, rx->dev);
        // The device's arguments are its stream's arguments too, so stream keys (a
        // network module's wire format, for one) can be given in the one string.
        const size_t channel = 0;
        soapy::Kwargs stream_args = api->Kwargs_fromString(s.args);
        rx->stream = api->setupStream(rx->dev, soapy::RX, "CF32", &channel, 1, &stream_args);
        api->Kwargs_clear(&stream_args);
        if (rx->stream == nullptr) {
            error = std::string("setupStream failed: ") + api->lastError();
            ok = false;
        }
    }
    if (ok) {
        const size_t mtu = api->getStreamMTU(rx->dev, rx->stream);
        rx->chunk.resize(std::max(kMinChunk, mtu));
        // The ring holds at least four chunks and is capped at MIRROR_RING_MAX_CAP.
        const uint64_t want = std::max<uint64_t>(s.ring_samples, 4 * rx->chunk.size());
        rx->ring = mirror_ring_create(std::min(want, MIRROR_RING_MAX_CAP));
        if (rx->ring == nullptr) {
            error = "cannot allocate the receive ring";
            ok = false;
        }
    }
    // Activation comes last, so no samples arrive before the ring exists.
    if (ok) ok = checked(api, api->activateStream(rx->dev, rx->stream, 0, 0, 0), "activateStream",
                         error);
    if (!ok) {
        release(rx);
        return nullptr;
    }
    rx->thread = std::thread([rx] { rx->receive(); });
    return rx;
}

void soapy_rx_close(soapy_rx_t* rx) {
    if (rx == nullptr) return;
    rx->stop.store(true);
    // The join must precede release, because the thread uses dev, stream and ring; it can take up
    // to one read timeout.
    if (rx->thread.joinable()) rx->thread.join();
    release(rx);
}

uint64_t soapy_rx_read(soapy_rx_t* rx, cf32* dst, uint64_t n, uint32_t timeout_ms) {
    {
        std::unique_lock<std::mutex> hold(rx->data_mu);
        // The wait ends on pending data, a finished stream or the timeout. What is pending is then
        // copied in one piece from the read pointer, without dev_mu.
        rx->data_cv.wait_for(hold, std::chrono::milliseconds(timeout_ms), [rx] {
            return mirror_ring_pending(rx->ring) > 0 || rx->finished.load();
        });
    }
    const uint64_t got = std::min(n, mirror_ring_pending(rx->ring));
    if (got > 0) {
        std::copy_n(mirror_ring_read_ptr(rx->ring), got, dst);
        mirror_ring_consume(rx->ring, got);
    }
    return got;
}

int soapy_rx_tune(soapy_rx_t* rx, double hz, std::string& error) {
    // Holding dev_mu keeps the retune out of the middle of a read. The event's index is the number
    // of samples already delivered.
    std::lock_guard<std::mutex> hold(rx->dev_mu);
    if (!checked(rx->api, rx->api->setFrequency(rx->dev, soapy::RX, 0, hz, nullptr), "setFrequency",
                 error))
        return -1;
    const double now = rx->api->getFrequency(rx->dev, soapy::RX, 0);
    rx->fc.store(now);
    rx->event(SOAPY_EVENT_RETUNE, rx->delivered.load(), now);
    return 0;
}

int soapy_rx_set_rate(soapy_rx_t* rx, double fs, std::string& error) {
    std::lock_guard<std::mutex> hold(rx->dev_mu);
    if (!checked(rx->api, rx->api->setSampleRate(rx->dev, soapy::RX, 0, fs), "setSampleRate", error))
        return -1;
    const double now = rx->api->getSampleRate(rx->dev, soapy::RX, 0);
    rx->fs.store(now);
    // Clearing have_time makes the next overflow gap use the host clock, since next_time_ns was
    // computed at the old rate.
    rx->have_time = false;
    rx->event(SOAPY_EVENT_RATE, rx->delivered.load(), now);
    return 0;
}

int soapy_rx_set_gain(soapy_rx_t* rx, double db, std::string& error) {
    std::lock_guard<std::mutex> hold(rx->dev_mu);
    return apply_gain(rx, db, error) ? 0 : -1;
}

int soapy_rx_write_setting(soapy_rx_t* rx, const char* key, const char* value,
                           std::string& error) {
    std::lock_guard<std::mutex> hold(rx->dev_mu);
    return checked(rx->api, rx->api->writeSetting(rx->dev, key, value), "writeSetting", error) ? 0
                                                                                             : -1;
}

std::vector<soapy_event_t> soapy_rx_take_events(soapy_rx_t* rx) {
    std::lock_guard<std::mutex> hold(rx->ev_mu);
    std::vector<soapy_event_t> out;
    // Swapping hands over every pending event and leaves the list empty.
    out.swap(rx->events);
    return out;
}

double soapy_rx_fs(const soapy_rx_t* rx) { return rx->fs.load(); }
double soapy_rx_fc(const soapy_rx_t* rx) { return rx->fc.load(); }
double soapy_rx_gain(const soapy_rx_t* rx) { return rx->gain.load(); }
double soapy_rx_t0(const soapy_rx_t* rx) { return rx->t0.load(); }
uint64_t soapy_rx_lost(const soapy_rx_t* rx) { return rx->lost.load(); }
uint64_t soapy_rx_timeouts(const soapy_rx_t* rx) { return rx->timeouts.load(); }
std::string soapy_rx_hw(const soapy_rx_t* rx) { return rx->hw; }

std::string soapy_rx_ended(const soapy_rx_t* rx) {
    // The end is reported only once the ring is drained, so a reader gets every sample before it
    // sees the reason.
    return rx->finished.load() && mirror_ring_pending(rx->ring) == 0 ? rx->ended : std::string();
}

std::vector<double> soapy_rx_rates(const soapy_rx_t* rx) {
    // The const_cast lets a const getter lock dev_mu. The returned list is copied and then freed
    // through api->free.
    std::lock_guard<std::mutex> hold(const_cast<soapy_rx_t*>(rx)->dev_mu);
    size_t n = 0;
    double* list = rx->api->listSampleRates(rx->dev, soapy::RX, 0, &n);
    std::vector<double> out(list, list + (list != nullptr ? n : 0));
    if (list != nullptr) rx->api->free(list);
    return out;
}

void soapy_rx_gain_range(const soapy_rx_t* rx, double* lo, double* hi) {
    std::lock_guard<std::mutex> hold(const_cast<soapy_rx_t*>(rx)->dev_mu);
    const soapy::Range r = rx->api->getGainRange(rx->dev, soapy::RX, 0);
    *lo = r.minimum;
    *hi = r.maximum;
}

}  // namespace vx

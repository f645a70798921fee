// The part of SoapySDR's C API the receiver uses, loaded at run time with
// dlopen so that nothing links SoapySDR at build time: the user's own
// SoapySDR and device modules are used when present.
#pragma once
#include <cstddef>
#include <string>

namespace vx::soapy {

// Layouts and constants as SoapySDR 0.8 defines them.
struct Kwargs {
    size_t size;
    char** keys;
    char** vals;
};
struct Range {
    double minimum;
    double maximum;
    double step;
};
struct Device;
struct Stream;

inline constexpr int RX = 1;
inline constexpr int HAS_TIME = 1 << 2;
inline constexpr int TIMEOUT = -1;
inline constexpr int OVERFLOW = -4;

struct Api {
    const char* (*lastError)();
    Kwargs* (*enumerateStrArgs)(const char*, size_t*);
    void (*KwargsList_clear)(Kwargs*, size_t);
    void (*Kwargs_clear)(Kwargs*);
    Kwargs (*Kwargs_fromString)(const char*);
    Device* (*makeStrArgs)(const char*);
    int (*unmake)(Device*);
    char* (*getDriverKey)(const Device*);
    char* (*getHardwareKey)(const Device*);
    Kwargs (*getHardwareInfo)(const Device*);
    void (*free)(void*);
    int (*setSampleRate)(Device*, int, size_t, double);
    double (*getSampleRate)(const Device*, int, size_t);
    double* (*listSampleRates)(const Device*, int, size_t, size_t*);
    int (*setFrequency)(Device*, int, size_t, double, const Kwargs*);
    double (*getFrequency)(const Device*, int, size_t);
    bool (*hasGainMode)(const Device*, int, size_t);
    int (*setGainMode)(Device*, int, size_t, bool);
    int (*setGain)(Device*, int, size_t, double);
    double (*getGain)(const Device*, int, size_t);
    Range (*getGainRange)(const Device*, int, size_t);
    Stream* (*setupStream)(Device*, int, const char*, const size_t*, size_t, const Kwargs*);
    int (*closeStream)(Device*, Stream*);
    size_t (*getStreamMTU)(const Device*, Stream*);
    int (*activateStream)(Device*, Stream*, int, long long, size_t);
    int (*deactivateStream)(Device*, Stream*, int, long long, size_t);
    int (*readStream)(Device*, Stream*, void* const*, size_t, int*, long long*, long);
    int (*writeSetting)(Device*, const char*, const char*);
    const char* (*errToStr)(int);
};

// The API from the first of `names` that loads and has every function, or
// null with `error` set to one line saying what to install. Once loaded it
// stays loaded for the life of the process; later calls return it.
const Api* load(const char* const* names, size_t count, std::string& error);

}  // namespace vx::soapy

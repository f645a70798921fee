/*
 * Opens a SoapySDR shared library by name at run time and resolves each C function the receiver
 * calls into an Api table of function pointers. Candidate names are tried in order, and the first
 * library that has every function wins. That table is copied into a process-wide slot guarded by a
 * mutex, and its handle is never closed. When no candidate fits, the caller gets a single message
 * naming either the first absent function or what to install.
 */
#include "live/soapy_api.hpp"

#include <dlfcn.h>

#include <mutex>

namespace vx::soapy {

namespace {

std::mutex load_mutex;
Api loaded_api{};
bool loaded = false;

// Records the symbol's name in missing when dlsym finds nothing, so the error can say which
// function a library lacks.
template <class F>
bool bind(void* lib, const char* symbol, F& target, std::string& missing) {
    target = reinterpret_cast<F>(dlsym(lib, symbol));
    if (target == nullptr) missing = symbol;
    return target != nullptr;
}

// The && chain stops at the first absent symbol, so missing names only that one. A partly filled
// table is discarded by the caller.
bool bind_all(void* lib, Api& a, std::string& missing) {
    return bind(lib, "SoapySDRDevice_lastError", a.lastError, missing) &&
           bind(lib, "SoapySDRDevice_enumerateStrArgs", a.enumerateStrArgs, missing) &&
           bind(lib, "SoapySDRKwargsList_clear", a.KwargsList_clear, missing) &&
           bind(lib, "SoapySDRKwargs_clear", a.Kwargs_clear, missing) &&
           bind(lib, "SoapySDRKwargs_fromString", a.Kwargs_fromString, missing) &&
           bind(lib, "SoapySDRDevice_makeStrArgs", a.makeStrArgs, missing) &&
           bind(lib, "SoapySDRDevice_unmake", a.unmake, missing) &&
           bind(lib, "SoapySDRDevice_getDriverKey", a.getDriverKey, missing) &&
           bind(lib, "SoapySDRDevice_getHardwareKey", a.getHardwareKey, missing) &&
           bind(lib, "SoapySDRDevice_getHardwareInfo", a.getHardwareInfo, missing) &&
           bind(lib, "SoapySDR_free", a.free, missing) &&
           bind(lib, "SoapySDRDevice_setSampleRate", a.setSampleRate, missing) &&
           bind(lib, "SoapySDRDevice_getSampleRate", a.getSampleRate, missing) &&
           bind(lib, "SoapySDRDevice_listSampleRates", a.listSampleRates, missing) &&
           bind(lib, "SoapySDRDevice_setFrequency", a.setFrequency, missing) &&
           bind(lib, "SoapySDRDevice_getFrequency", a.getFrequency, missing) &&
           bind(lib, "SoapySDRDevice_hasGainMode", a.hasGainMode, missing) &&
           bind(lib, "SoapySDRDevice_setGainMode", a.setGainMode, missing) &&
           bind(lib, "SoapySDRDevice_setGain", a.setGain, missing) &&
           bind(lib, "SoapySDRDevice_getGain", a.getGain, missing) &&
           bind(lib, "SoapySDRDevice_getGainRange", a.getGainRange, missing) &&
           bind(lib, "SoapySDRDevice_setupStream", a.setupStream, missing) &&
           bind(lib, "SoapySDRDevice_closeStream", a.closeStream, missing) &&
           bind(lib, "SoapySDRDevice_getStreamMTU", a.getStreamMTU, missing) &&
           bind(lib, "SoapySDRDevice_activateStream", a.activateStream, missing) &&
           bind(lib, "SoapySDRDevice_deactivateStream", a.deactivateStream, missing) &&
           bind(lib, "SoapySDRDevice_readStream", a.readStream, missing) &&
           bind(lib, "SoapySDRDevice_writeSetting", a.writeSetting, missing) &&
           bind(lib, "SoapySDR_errToStr", a.errToStr, missing);
}

}  // namespace

const Api* load(const char* const* names, size_t count, std::string& error) {
    std::lock_guard<std::mutex> hold(load_mutex);
    // Later calls return the cached table without touching dlopen.
    if (loaded) return &loaded_api;
    std::string missing;
    for (size_t i = 0; i < count; ++i) {
        // RTLD_NOW resolves everything at once, and RTLD_LOCAL keeps the library's symbols out of
        // the global namespace.
        void* lib = dlopen(names[i], RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) continue;
        Api a{};
        if (bind_all(lib, a, missing)) {
            loaded_api = a;
            loaded = true;
            return &loaded_api;
        }
        // A library lacking a function is closed and the next name is tried. missing keeps its
        // value, so a later name that fails to open still yields the "lacks" message.
        dlclose(lib);
    }
    if (!missing.empty()) {
        error = "the SoapySDR library found lacks " + missing + " (SoapySDR 0.8 or newer is needed)";
    } else {
        error = "SoapySDR is not installed: install it with a module for your radio "
                "(Debian/Ubuntu: libsoapysdr0.8 soapysdr-module-all, Fedora: SoapySDR "
                "soapy-rtlsdr, Homebrew: soapysdr soapyrtlsdr)";
    }
    return nullptr;
}

}  // namespace vx::soapy

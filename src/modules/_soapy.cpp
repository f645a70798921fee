// Module _soapy (private, under vexmor.live): Device, a SoapySDR receiver
// whose own thread fills a ring. vexmor.live.soapy wraps it as a live source.
#define VX_BINDING_MAIN
#include <cmath>
#include <string>
#include <vector>

#include "binding/method.hpp"
#include "live/soapy_rx.hpp"

namespace {

namespace py = vx::py;
using vx::cf32;

// Gives py::Frame the receiver's core type and how to release it. There are no state hooks, unlike
// the analyzer and acquisition traits, so Device has no state methods.
struct DeviceTraits {
    using core_t = vx::soapy_rx_t;
    static constexpr const char* create_name = "soapy_rx_open";
    static constexpr const char* example =
        ">>> from vexmor.live._soapy import Device\n"
        ">>> obj = Device('driver=vexmor_test', 'libSoapySDR.so.0.8')  # doctest: +SKIP\n";
    // Releasing a Device goes through soapy_rx_close.
    static void free(core_t* c) { vx::soapy_rx_close(c); }
};
using Device = py::Frame<DeviceTraits>;

// Turns the core's error text into an OSError and returns NULL, so callers can write return
// raise_error(...).
PyObject* raise_error(const std::string& error) {
    PyErr_SetString(PyExc_OSError, error.c_str());
    return nullptr;
}

// libraries: comma-separated names tried in order; fc and gain NaN keep the
// device's frequency and use automatic gain.
int device_init(Device::Init& init, const char* args, const char* libraries, double fs,
                double fc, double gain, py::U64 ring_samples) {
    // The list is split on commas, and empty items are skipped because comma must exceed start.
    // The loop runs until start passes the end, so the last item is kept. For "a,,b", it pushes
    // "a", skips the empty item at 2, then takes "b" up to the end. An empty string yields no
    // names.
    std::vector<std::string> names;
    std::string all = libraries;
    for (size_t start = 0; start <= all.size();) {
        const size_t comma = std::min(all.find(',', start), all.size());
        if (comma > start) names.push_back(all.substr(start, comma - start));
        start = comma + 1;
    }
    // pointers borrow from names, and both live until this function returns, so they outlive the
    // open call.
    std::vector<const char*> pointers;
    for (const auto& n : names) pointers.push_back(n.c_str());
    // NaN fs fails isfinite and is refused. NaN fc and NaN gain pass, meaning "keep the device's
    // frequency" and "automatic gain". Only infinities are refused for fc and gain.
    if (!(std::isfinite(fs) && fs >= 0) || std::isinf(fc) || std::isinf(gain)) {
        PyErr_SetString(PyExc_ValueError, "fs must be finite and >= 0; fc and gain finite or NaN");
        return -1;
    }
    const vx::soapy_rx_settings s{pointers.data(), pointers.size(), args, fs, fc, gain,
                                  ring_samples};
    std::string error;
    // Opening runs without the GIL, since it may load libraries and probe hardware. On failure it
    // leaves a message in error.
    vx::soapy_rx_t* rx = py::without_lock([&] { return vx::soapy_rx_open(s, error); });
    if (rx == nullptr) {
        raise_error(error);
        return -1;
    }
    // install takes ownership of rx; its return value is the constructor's result.
    return init.install(rx);
}

// Reads up to count samples into a new or caller-supplied complex64 array. The wait runs without
// the GIL so the interpreter's other threads keep running.
PyObject* device_read(Device::Call& call, py::Count count, py::U32 timeout_ms, PyObject* out) {
    // The count is checked before any buffer is prepared, so a negative count never turns into a
    // huge size_t.
    if (count < 0) {
        PyErr_SetString(PyExc_ValueError, "count must be >= 0");
        return nullptr;
    }
    vx::soapy_rx_t* rx = call.core();
    py::Output y;
    if (!y.prepare(out, NPY_COMPLEX64, static_cast<size_t>(count), {})) return nullptr;
    cf32* dst = y.data<cf32>();
    const uint64_t want = static_cast<uint64_t>(count);
    const uint64_t got = call.unlocked([&] { return vx::soapy_rx_read(rx, dst, want, timeout_ms); });
    // finish is given the number actually read. With a timeout that yields 1000 of 4096 requested,
    // the result reflects 1000 samples.
    return y.finish(static_cast<size_t>(got));
}

// One body serves tune, set_rate and set_gain. Each core setter returns 0 on success and otherwise
// fills error, which becomes an OSError. The device call runs without the GIL.
template <int (*Set)(vx::soapy_rx_t*, double, std::string&)>
PyObject* device_set(Device::Call& call, double value) {
    vx::soapy_rx_t* rx = call.core();
    std::string error;
    const int rc = call.unlocked([&] { return Set(rx, value, error); });
    if (rc != 0) return raise_error(error);
    Py_RETURN_NONE;
}

PyObject* device_write_setting(Device::Call& call, const char* key, const char* value) {
    vx::soapy_rx_t* rx = call.core();
    std::string error;
    const int rc = call.unlocked([&] { return vx::soapy_rx_write_setting(rx, key, value, error); });
    if (rc != 0) return raise_error(error);
    Py_RETURN_NONE;
}

// Drains the events gathered since the last call into a list of (kind, index, value) tuples. This
// call holds the GIL, unlike the device calls.
PyObject* device_take_events(Device::Call& call) {
    const std::vector<vx::soapy_event_t> events = vx::soapy_rx_take_events(call.core());
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(events.size()));
    if (list == nullptr) return nullptr;
    // The kind names are listed in the order the core numbers the kinds: "lost", "retune", "rate".
    static const char* kinds[] = {"lost", "retune", "rate"};
    for (size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        PyObject* item = Py_BuildValue("(sKd)", kinds[e.kind], static_cast<unsigned long long>(e.index),
                                       e.value);
        // On failure, dropping the list also drops the items already stored, because
        // PyList_SET_ITEM gave it their references.
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

PyObject* device_status(Device::Call& call) {
    vx::soapy_rx_t* rx = call.core();
    // hw and ended return strings. Their temporaries live until the end of this full expression,
    // so the c_str pointers stay valid while Py_BuildValue copies them.
    return Py_BuildValue("{s:d,s:d,s:d,s:d,s:K,s:K,s:s,s:s}", "fs", vx::soapy_rx_fs(rx), "fc",
                         vx::soapy_rx_fc(rx), "gain", vx::soapy_rx_gain(rx), "t0",
                         vx::soapy_rx_t0(rx), "lost",
                         static_cast<unsigned long long>(vx::soapy_rx_lost(rx)), "timeouts",
                         static_cast<unsigned long long>(vx::soapy_rx_timeouts(rx)), "hw",
                         vx::soapy_rx_hw(rx).c_str(), "ended", vx::soapy_rx_ended(rx).c_str());
}

PyObject* device_rates(Device::Call& call) {
    vx::soapy_rx_t* rx = call.core();
    // Listing the rates may talk to the device, so it runs without the GIL.
    const std::vector<double> rates = call.unlocked([&] { return vx::soapy_rx_rates(rx); });
    // The list is built by appending. If PyList_New, PyFloat_FromDouble or the append fails, both
    // references are released and NULL is returned. Each float is released after appending,
    // because PyList_Append keeps its own reference.
    PyObject* list = PyList_New(0);
    for (double r : rates) {
        PyObject* v = PyFloat_FromDouble(r);
        if (list == nullptr || v == nullptr || PyList_Append(list, v) < 0) {
            Py_XDECREF(v);
            Py_XDECREF(list);
            return nullptr;
        }
        Py_DECREF(v);
    }
    return list;
}

PyObject* device_gain_range(Device::Call& call) {
    vx::soapy_rx_t* rx = call.core();
    double lo = 0, hi = 0;
    // lo and hi start at 0, so the tuple holds zeros for whatever the core leaves unwritten.
    call.unlocked([&] { vx::soapy_rx_gain_range(rx, &lo, &hi); });
    return Py_BuildValue("(dd)", lo, hi);
}

// The +SKIP marker stops doctest from running the example, which would need real hardware.
#define EXAMPLE "Example\n-------\n>>> from vexmor.live import open_source  # doctest: +SKIP\n"

PyDoc_STRVAR(device_doc,
"A SoapySDR receiver on channel 0 whose own thread reads complex float samples\n"
"into a ring (private: use ``vexmor.open_source('soapy:...')``).\n\n"
"Parameters\n----------\nargs : str\n    Device arguments, e.g. \"driver=rtlsdr\".\n"
"libraries : str\n    Comma-separated SoapySDR library names tried in order.\n"
"fs, fc, gain : float\n    Rate (0 keeps the device's), centre and gain (NaN keeps / automatic).\n"
"ring_samples : int\n    Ring capacity in samples.\n\n"
"Raises\n------\nOSError\n    One line: what to install, or the devices found.\n\n" EXAMPLE);
PyDoc_STRVAR(read_doc,
"Up to count samples, waiting at most timeout_ms for the first.\n\n"
"Parameters\n----------\ncount : int\ntimeout_ms : int\nout : numpy.ndarray of complex64, optional\n\n"
"Returns\n-------\nnumpy.ndarray of complex64\n\n"
"Raises\n------\nValueError\n    For a negative count.\n" VX_DESTROYED "\n" EXAMPLE);
PyDoc_STRVAR(tune_doc,
"Set the centre frequency in Hz; a retune event marks where it takes effect.\n\n"
"Parameters\n----------\nhz : float\n\nReturns\n-------\nNone\n\n"
"Raises\n------\nOSError\n    When the device refuses.\n" VX_DESTROYED "\n" EXAMPLE);
PyDoc_STRVAR(set_rate_doc,
"Set the sample rate.\n\nParameters\n----------\nfs : float\n\nReturns\n-------\nNone\n\n"
"Raises\n------\nOSError\n    When the device refuses.\n" VX_DESTROYED "\n" EXAMPLE);
PyDoc_STRVAR(set_gain_doc,
"Set the gain in dB; NaN selects automatic gain.\n\nParameters\n----------\ndb : float\n\n"
"Returns\n-------\nNone\n\nRaises\n------\nOSError\n    When the device refuses.\n" VX_DESTROYED
"\n" EXAMPLE);
PyDoc_STRVAR(write_setting_doc,
"Write one of the device's settings.\n\nParameters\n----------\nkey, value : str\n\n"
"Returns\n-------\nNone\n\nRaises\n------\nOSError\n    When the device refuses.\n" VX_DESTROYED
"\n" EXAMPLE);
PyDoc_STRVAR(take_events_doc,
"The (kind, index, value) events since the last call: \"lost\", \"retune\", \"rate\".\n\n"
"Returns\n-------\nlist of tuple\n\n" VX_RAISES_DESTROYED EXAMPLE);
PyDoc_STRVAR(status_doc,
"fs, fc, gain, t0, lost, timeouts, hw and ended (why the stream ended, \"\" while it runs).\n\n"
"Returns\n-------\ndict\n\n" VX_RAISES_DESTROYED EXAMPLE);
PyDoc_STRVAR(rates_doc,
"The sample rates the device lists.\n\nReturns\n-------\nlist of float\n\n" VX_RAISES_DESTROYED
EXAMPLE);
PyDoc_STRVAR(gain_range_doc,
"The overall gain range in dB.\n\nReturns\n-------\ntuple of float\n\n" VX_RAISES_DESTROYED
EXAMPLE);

// The three setters take positional arguments only; read also takes keywords.
PyMethodDef* device_methods() {
    static PyMethodDef table[] = {
        py::method<device_read>("read", read_doc, py::Keywords,
                                py::arg("count"), py::arg("timeout_ms"), py::opt("out", py::none)),
        py::method<device_set<vx::soapy_rx_tune>>("tune", tune_doc, py::Positional, py::arg("hz")),
        py::method<device_set<vx::soapy_rx_set_rate>>("set_rate", set_rate_doc, py::Positional,
                                                      py::arg("fs")),
        py::method<device_set<vx::soapy_rx_set_gain>>("set_gain", set_gain_doc, py::Positional,
                                                      py::arg("db")),
        py::method<device_write_setting>("write_setting", write_setting_doc, py::Positional,
                                         py::arg("key"), py::arg("value")),
        py::method<device_take_events>("take_events", take_events_doc),
        py::method<device_status>("status", status_doc),
        py::method<device_rates>("rates", rates_doc),
        py::method<device_gain_range>("gain_range", gain_range_doc),
        VX_LIFECYCLE_METHODS(Device),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

PyDoc_STRVAR(module_doc,
"SoapySDR receivers, loaded at run time (private to vexmor.live).\n\n" EXAMPLE);

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_soapy", module_doc, -1, nullptr,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__soapy(void) {
    // The constructor doc lists the arguments in device_init's order. None of them has a default,
    // so every one must be given.
    return py::create_module(
        &module_def,
        {{"Device", Device::make("_soapy.Device",
                                 py::constructor_doc<device_init>(
                                     "Device", device_doc,
                                     py::arg("args"), py::arg("libraries"), py::arg("fs"),
                                     py::arg("fc"), py::arg("gain"), py::arg("ring_samples")),
                                 device_methods(), nullptr, py::constructor_entry<device_init>)}});
}

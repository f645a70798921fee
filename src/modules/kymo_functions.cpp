// Module functions of kymo: mapping, pulses, tap design, spreading, the code
// mask table and the SNR conversions.
#include "binding/frame.hpp"
#include "kymo/awgn.hpp"
#include "kymo/crc16.hpp"
#include "kymo/mapping.hpp"
#include "kymo/pn.hpp"
#include "modules/kymo_types.hpp"

namespace {

using vx::cf32;
namespace py = vx::py;

PyArrayObject* new_array(int64_t n, int typenum) {
    npy_intp dim = static_cast<npy_intp>(n);
    return reinterpret_cast<PyArrayObject*>(PyArray_SimpleNew(1, &dim, typenum));
}

template <void (*Map)(const uint8_t*, uint64_t, cf32*)>
PyObject* map_bytes(PyObject* args, PyObject* kwds, const char* format, const char* key) {
    const char* kw[] = {key, nullptr};
    PyObject* obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(kw), &obj))
        return nullptr;
    py::Array in;
    if (!in.convert(obj, NPY_UINT8)) return nullptr;
    PyArrayObject* out = new_array(static_cast<int64_t>(in.size()), NPY_COMPLEX64);
    if (out == nullptr) return nullptr;
    Map(in.data<uint8_t>(), in.size(), static_cast<cf32*>(PyArray_DATA(out)));
    return reinterpret_cast<PyObject*>(out);
}

template <void (*Pulse)(const double*, uint64_t, double, double*)>
PyObject* pulse(PyObject* args, PyObject* kwds, const char* format) {
    static const char* kw[] = {"t", "beta", nullptr};
    PyObject* obj;
    double beta;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(kw), &obj, &beta))
        return nullptr;
    py::Array t;
    if (!t.convert(obj, NPY_FLOAT64)) return nullptr;
    PyArrayObject* out = new_array(static_cast<int64_t>(t.size()), NPY_FLOAT64);
    if (out == nullptr) return nullptr;
    Pulse(t.data<double>(), t.size(), beta, static_cast<double*>(PyArray_DATA(out)));
    return reinterpret_cast<PyObject*>(out);
}

}  // namespace

namespace kymo_py {

PyObject* bpsk_map(PyObject*, PyObject* args, PyObject* kwds) {
    return map_bytes<vx::kymo_bpsk_map>(args, kwds, "O:bpsk_map", "bits");
}

PyObject* qpsk_map(PyObject*, PyObject* args, PyObject* kwds) {
    return map_bytes<vx::kymo_qpsk_map>(args, kwds, "O:qpsk_map", "syms");
}

PyObject* awgn_amplitude(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"snr_db", "signal_power", nullptr};
    float snr_db, power;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "ff:kymo_awgn_amplitude", const_cast<char**>(kw),
                                     &snr_db, &power))
        return nullptr;
    return PyFloat_FromDouble(vx::kymo_awgn_amplitude(snr_db, power));
}

PyObject* ebno_to_snr_db(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"ebno_db", "bits_per_symbol", "samples_per_symbol", nullptr};
    float ebno;
    int bits;
    float sps;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "fif:kymo_ebno_to_snr_db",
                                     const_cast<char**>(kw), &ebno, &bits, &sps))
        return nullptr;
    return PyFloat_FromDouble(vx::kymo_ebno_to_snr_db(ebno, bits, sps));
}

PyObject* mls_poly(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"n", nullptr};
    unsigned int n;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "I:mls_poly", const_cast<char**>(kw), &n))
        return nullptr;
    return PyLong_FromUnsignedLongLong(vx::kymo_mls_poly(n));
}

PyObject* crc16(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"bits", nullptr};
    PyObject* obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:crc16", const_cast<char**>(kw), &obj))
        return nullptr;
    py::Array bits;
    if (!bits.convert(obj, NPY_UINT8)) return nullptr;
    return PyLong_FromLong(vx::crc16_bits(bits.data<uint8_t>(), bits.size()));
}

PyObject* rrc_h(PyObject*, PyObject* args, PyObject* kwds) {
    return pulse<vx::kymo_rrc_h>(args, kwds, "Od:rrc_h");
}

PyObject* rc_h(PyObject*, PyObject* args, PyObject* kwds) {
    return pulse<vx::kymo_rc_h>(args, kwds, "Od:rc_h");
}

PyObject* rrc_taps(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"beta", "sps", "span", nullptr};
    double beta;
    int sps, span;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "dii:rrc_taps", const_cast<char**>(kw), &beta,
                                     &sps, &span))
        return nullptr;
    PyArrayObject* out = new_array(vx::kymo_rrc_taps_len(sps, span), NPY_FLOAT32);
    if (out == nullptr) return nullptr;
    vx::kymo_rrc_taps(beta, sps, span, static_cast<float*>(PyArray_DATA(out)));
    return reinterpret_cast<PyObject*>(out);
}

PyObject* dsss_spread(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"syms", "code", "sf", nullptr};
    PyObject *so, *co;
    int sf;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOi:dsss_spread", const_cast<char**>(kw), &so,
                                     &co, &sf))
        return nullptr;
    py::Array syms, code;
    if (!syms.convert(so, NPY_COMPLEX64) || !code.convert(co, NPY_UINT8)) return nullptr;
    PyArrayObject* out = new_array(vx::kymo_dsss_spread_len(syms.size(), sf), NPY_COMPLEX64);
    if (out == nullptr) return nullptr;
    vx::kymo_dsss_spread(syms.data<cf32>(), syms.size(), code.data<uint8_t>(), code.size(), sf,
                         static_cast<cf32*>(PyArray_DATA(out)));
    return reinterpret_cast<PyObject*>(out);
}

}  // namespace kymo_py

// Module functions of kymo: mapping, pulses, tap design, spreading, the code
// mask table and the SNR conversions.
#include "binding/method.hpp"
#include "kymo/awgn.hpp"
#include "kymo/crc16.hpp"
#include "kymo/mapping.hpp"
#include "kymo/pn.hpp"
#include "modules/kymo_types.hpp"

namespace {

using vx::cf32;
namespace py = vx::py;

// Allocates an uninitialised one-dimensional NumPy array of n elements of the given type. It
// returns null with a Python error set when NumPy refuses the request; a negative length is one
// such case, and rrc_taps documents it as a ValueError.
PyArrayObject* new_array(int64_t n, int typenum) {
    npy_intp dim = static_cast<npy_intp>(n);
    return reinterpret_cast<PyArrayObject*>(PyArray_SimpleNew(1, &dim, typenum));
}

// Wraps a core mapper that writes one complex64 symbol per input byte. Both bpsk_map and qpsk_map
// are instances, so each always returns exactly as many symbols as the flat input has bytes.
template <void (*Map)(const uint8_t*, uint64_t, cf32*)>
PyObject* map_bytes(py::Free&, PyObject* obj) {
    py::Array in;
    // A failed conversion leaves the Python error (TypeError for an unsafe cast) and returns
    // before anything is allocated.
    if (!in.convert(obj, NPY_UINT8)) return nullptr;
    // The output length is the input byte count. An empty input gives an empty array, and Map is
    // then called with a count of 0.
    PyArrayObject* out = new_array(static_cast<int64_t>(in.size()), NPY_COMPLEX64);
    if (out == nullptr) return nullptr;
    // The core writes straight into the new array's buffer. This works because PyArray_SimpleNew
    // gives a C-contiguous array of exactly in.size() elements.
    Map(in.data<uint8_t>(), in.size(), static_cast<cf32*>(PyArray_DATA(out)));
    return reinterpret_cast<PyObject*>(out);
}

// Evaluates a pulse shape at each time in t; rrc_h and rc_h are its two instances. beta is passed
// through unchecked, so the roll-off range rule (every output 0 outside [0, 1] or for NaN) lives
// in the core.
template <void (*Pulse)(const double*, uint64_t, double, double*)>
PyObject* pulse(py::Free&, PyObject* obj, double beta) {
    py::Array t;
    if (!t.convert(obj, NPY_FLOAT64)) return nullptr;
    // One float64 output per input time, whatever the shape of t, because the input is read as one
    // flat run.
    PyArrayObject* out = new_array(static_cast<int64_t>(t.size()), NPY_FLOAT64);
    if (out == nullptr) return nullptr;
    Pulse(t.data<double>(), t.size(), beta, static_cast<double*>(PyArray_DATA(out)));
    return reinterpret_cast<PyObject*>(out);
}

// Both arguments arrive as float, so Python numbers are narrowed to single precision first. Worked
// example: snr_db 10 and power 1 give sqrt(1 / (2 * 10)) = 0.223607.
PyObject* awgn_amplitude(py::Free&, float snr_db, float power) {
    return PyFloat_FromDouble(vx::kymo_awgn_amplitude(snr_db, power));
}

// Worked example: ebno 10, bits 2 and sps 8 give 10 + 10 * (0.30103 - 0.90309) = 3.9794 dB.
PyObject* ebno_to_snr_db(py::Free&, float ebno, int bits, float sps) {
    return PyFloat_FromDouble(vx::kymo_ebno_to_snr_db(ebno, bits, sps));
}

// The mask is returned as unsigned long long, so a 64-stage mask with its top bit set stays a
// positive Python int. Register widths outside 2..64 give 0.
PyObject* mls_poly(py::Free&, py::U32 n) {
    return PyLong_FromUnsignedLongLong(vx::kymo_mls_poly(n));
}

// The input holds unpacked bits, one per byte. An empty array returns the initial value 0xFFFF.
PyObject* crc16(py::Free&, PyObject* obj) {
    py::Array bits;
    if (!bits.convert(obj, NPY_UINT8)) return nullptr;
    // The CRC is a 16-bit value, so PyLong_FromLong always yields a non-negative int below 65536.
    return PyLong_FromLong(vx::crc16_bits(bits.data<uint8_t>(), bits.size()));
}

// The length comes from the core, so allocation and fill agree. Example: sps 4 and span 6 give 2 *
// 4 * 6 + 1 = 49 float32 taps, with the peak at index 24.
PyObject* rrc_taps(py::Free&, double beta, int sps, int span) {
    PyArrayObject* out = new_array(vx::kymo_rrc_taps_len(sps, span), NPY_FLOAT32);
    if (out == nullptr) return nullptr;
    vx::kymo_rrc_taps(beta, sps, span, static_cast<float*>(PyArray_DATA(out)));
    return reinterpret_cast<PyObject*>(out);
}

// Spreads each symbol into sf chips. Example: syms [1, -1], code [0, 1, 1] and sf 3 give 6 chips,
// 1 -1 -1 then -1 1 1.
PyObject* dsss_spread(py::Free&, PyObject* so, PyObject* co, int sf) {
    py::Array syms, code;
    // The || short-circuits, so code is not converted when syms already failed. Both conversions
    // finish before anything is allocated.
    if (!syms.convert(so, NPY_COMPLEX64) || !code.convert(co, NPY_UINT8)) return nullptr;
    PyArrayObject* out = new_array(vx::kymo_dsss_spread_len(syms.size(), sf), NPY_COMPLEX64);
    if (out == nullptr) return nullptr;
    // The code length goes to the core along with sf. This lets the core produce all-zero chips
    // when the code is shorter than sf.
    vx::kymo_dsss_spread(syms.data<cf32>(), syms.size(), code.data<uint8_t>(), code.size(), sf,
                         static_cast<cf32*>(PyArray_DATA(out)));
    return reinterpret_cast<PyObject*>(out);
}

// These docstrings are what help() shows. Their Example sections are doctests, so the printed
// outputs must match what the core actually returns.
PyDoc_STRVAR(bpsk_map_doc,
"Map bits to BPSK symbols: +1 for a 0 bit, -1 for a 1 bit (lowest bit of each byte).\n\n"
"Parameters\n----------\nbits : array_like of uint8\n    Read as one flat run.\n\n"
"Returns\n-------\nnumpy.ndarray of complex64\n    One symbol per byte.\n\n"
"Raises\n------\nTypeError\n    For an array NumPy cannot cast safely to uint8.\n\n"
"Example\n-------\n>>> from vexmor.kymo import bpsk_map\n>>> bpsk_map([0, 1, 2])\n"
"array([ 1.+0.j, -1.+0.j,  1.+0.j], dtype=complex64)\n");

// Index bits select the signs. For example, 1 negates the real part, 2 negates the imaginary part,
// and 3 negates both.
PyDoc_STRVAR(qpsk_map_doc,
"Map symbol indices to Gray-coded QPSK points of amplitude 1/sqrt(2) per component.\n\n"
"Bit 0 of an index set makes the real part negative, bit 1 the imaginary part;\n"
"higher bits are ignored.\n\n"
"Parameters\n----------\nsyms : array_like of uint8\n\n"
"Returns\n-------\nnumpy.ndarray of complex64\n\n"
"Raises\n------\nTypeError\n    For an array NumPy cannot cast safely to uint8.\n\n"
"Example\n-------\n>>> from vexmor.kymo import qpsk_map\n>>> qpsk_map([0, 1, 2, 3]).round(4)\n"
"array([ 0.7071+0.7071j, -0.7071+0.7071j,  0.7071-0.7071j, -0.7071-0.7071j],\n"
"      dtype=complex64)\n");

PyDoc_STRVAR(awgn_amplitude_doc,
"Per-component noise sigma for a target SNR over the full sample-rate band:\n"
"sqrt(signal_power / (2 * 10**(snr_db/10))), in single precision.\n\n"
"Parameters\n----------\nsnr_db : float\nsignal_power : float\n\n"
"Returns\n-------\nfloat\n\nRaises\n------\nTypeError\n    For non-numbers.\n\n"
"Example\n-------\n>>> from vexmor.kymo import kymo_awgn_amplitude\n"
">>> round(kymo_awgn_amplitude(10, 1), 6)\n0.223607\n");

PyDoc_STRVAR(ebno_to_snr_db_doc,
"SNR over the sample-rate band for an Eb/N0:\n"
"ebno_db + 10*(log10(bits_per_symbol) - log10(samples_per_symbol)), single precision.\n\n"
"Parameters\n----------\nebno_db : float\nbits_per_symbol : int\nsamples_per_symbol : float\n\n"
"Returns\n-------\nfloat\n\nRaises\n------\nTypeError\n    For non-numbers.\n\n"
"Example\n-------\n>>> from vexmor.kymo import kymo_ebno_to_snr_db\n"
">>> round(kymo_ebno_to_snr_db(10, 2, 8), 4)\n3.9794\n");

PyDoc_STRVAR(mls_poly_doc,
"Canonical maximal-length feedback mask for a register of n stages.\n\n"
"Parameters\n----------\nn : int\n    Register width.\n\n"
"Returns\n-------\nint\n    The mask for 2 <= n <= 64, else 0.\n\n"
"Raises\n------\nTypeError\n    For a non-integer.\n\n"
"Example\n-------\n>>> from vexmor.kymo import mls_poly\n>>> hex(mls_poly(7)), mls_poly(1)\n('0x41', 0)\n");

// The example's expected value, 0x29b1, is the standard check value of this CRC variant over the
// nine ASCII digits.
PyDoc_STRVAR(crc16_doc,
"CRC-16-CCITT (polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR)\n"
"over unpacked bits, one per byte (lowest bit), first byte first.\n\n"
"Parameters\n----------\nbits : array_like of uint8\n\n"
"Returns\n-------\nint\n    The 16-bit CRC; 0xFFFF for no bits.\n\n"
"Raises\n------\nTypeError\n    For an array NumPy cannot cast safely to uint8.\n\n"
"Example\n-------\n>>> import numpy as np\n>>> from vexmor.kymo import crc16\n"
">>> hex(crc16(np.unpackbits(np.frombuffer(b'123456789', np.uint8))))\n'0x29b1'\n");

PyDoc_STRVAR(rrc_h_doc,
"Root-raised-cosine pulse at times t (in symbol periods), not normalised.\n\n"
"Parameters\n----------\nt : array_like of float64\nbeta : float\n"
"    Roll-off; outside [0, 1] or NaN every output is 0.\n\n"
"Returns\n-------\nnumpy.ndarray of float64\n    Same element count as t.\n\n"
"Raises\n------\nTypeError\n    For an array NumPy cannot cast safely to float64.\n\n"
"Example\n-------\n>>> from vexmor.kymo import rrc_h\n>>> rrc_h([0.0, 0.5], 0.0).round(4)\narray([1.    , 0.6366])\n");

PyDoc_STRVAR(rc_h_doc,
"Raised-cosine pulse (the full Nyquist response of an RRC pair) at times t.\n\n"
"Parameters\n----------\nt : array_like of float64\nbeta : float\n"
"    Roll-off; outside [0, 1] or NaN every output is 0.\n\n"
"Returns\n-------\nnumpy.ndarray of float64\n\n"
"Raises\n------\nTypeError\n    For an array NumPy cannot cast safely to float64.\n\n"
"Example\n-------\n>>> from vexmor.kymo import rc_h\n>>> rc_h([0.0, 0.5], 1.0)\narray([1. , 0.5])\n");

// The set_rrc reference ties these taps to a consumer in another type. Changing the length or
// normalisation here must keep that method's expectations in step.
PyDoc_STRVAR(rrc_taps_doc,
"Unit-energy root-raised-cosine taps, sps per symbol over +-span symbols,\n"
"ready for ``_SynthEngine.set_rrc``.\n\n"
"Parameters\n----------\nbeta : float\n    Roll-off.\nsps : int\n    Samples per symbol.\n"
"span : int\n    Symbols on each side of the centre.\n\n"
"Returns\n-------\nnumpy.ndarray of float32\n"
"    2*sps*span + 1 symmetric taps (all zero unless sps and span are positive).\n\n"
"Raises\n------\nValueError\n    When 2*sps*span is negative (NumPy refuses the length).\n\n"
"Example\n-------\n>>> import numpy as np\n>>> from vexmor.kymo import rrc_taps\n"
">>> h = rrc_taps(0.35, 4, 6)\n>>> len(h), int(np.argmax(h)), round(float((h * h).sum()), 5)\n(49, 24, 1.0)\n");

PyDoc_STRVAR(dsss_spread_doc,
"Direct-sequence spreading: each symbol becomes sf chips, negated where the\n"
"code bit is 1. Only the first sf code entries are used.\n\n"
"Parameters\n----------\nsyms : array_like of complex64\ncode : array_like of uint8\n"
"sf : int\n    Chips per symbol.\n\n"
"Returns\n-------\nnumpy.ndarray of complex64\n"
"    len(syms)*sf chips; all zero when the code is shorter than sf.\n\n"
"Raises\n------\nValueError\n    For a negative sf with non-empty syms.\nTypeError\n    For arrays NumPy cannot cast safely.\n\n"
"Example\n-------\n>>> from vexmor.kymo import dsss_spread\n>>> dsss_spread([1, -1], [0, 1, 1], 3).real\n"
"array([ 1., -1., -1., -1.,  1.,  1.], dtype=float32)\n");

}  // namespace

namespace kymo_py {

// Builds the table on first call and keeps it in static storage, so the pointer stays valid for
// the module's life. Each py::function entry parses Python arguments by the listed names into the
// wrapped function's parameters. The closing all-null entry is the sentinel CPython needs to find
// the end. Two Python names carry a kymo_ prefix that their C++ wrappers lack.
PyMethodDef* functions() {
    static PyMethodDef table[] = {
        py::function<map_bytes<vx::kymo_bpsk_map>>("bpsk_map", bpsk_map_doc, py::Keywords,
                                                   py::arg("bits")),
        py::function<map_bytes<vx::kymo_qpsk_map>>("qpsk_map", qpsk_map_doc, py::Keywords,
                                                   py::arg("syms")),
        py::function<awgn_amplitude>("kymo_awgn_amplitude", awgn_amplitude_doc, py::Keywords,
                                     py::arg("snr_db"), py::arg("signal_power")),
        py::function<ebno_to_snr_db>(
            "kymo_ebno_to_snr_db", ebno_to_snr_db_doc, py::Keywords,
            py::arg("ebno_db"), py::arg("bits_per_symbol"), py::arg("samples_per_symbol")),
        py::function<mls_poly>("mls_poly", mls_poly_doc, py::Keywords, py::arg("n")),
        py::function<crc16>("crc16", crc16_doc, py::Keywords, py::arg("bits")),
        py::function<pulse<vx::kymo_rrc_h>>("rrc_h", rrc_h_doc, py::Keywords,
                                            py::arg("t"), py::arg("beta")),
        py::function<pulse<vx::kymo_rc_h>>("rc_h", rc_h_doc, py::Keywords, py::arg("t"),
                                                                           py::arg("beta")),
        py::function<rrc_taps>("rrc_taps", rrc_taps_doc, py::Keywords,
                               py::arg("beta"), py::arg("sps"), py::arg("span")),
        py::function<dsss_spread>("dsss_spread", dsss_spread_doc, py::Keywords,
                                  py::arg("syms"), py::arg("code"), py::arg("sf")),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

}  // namespace kymo_py

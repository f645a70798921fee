// Module kymo: waveform generation (PN and Gold codes, the synthesiser and its
// helper functions) and framing. The types live in their own translation
// units (kymo_types.hpp); this file holds the module-function table and the
// initialisation, which readies and adds the types in a fixed order.
#define VX_BINDING_MAIN
#include "binding/frame.hpp"
#include "modules/kymo_frame_types.hpp"
#include "modules/kymo_types.hpp"

namespace {

PyDoc_STRVAR(module_doc,
"Waveform generation: PN and CCSDS Gold code generators and a configurable\n"
"modulated-symbol synthesiser.\n\n"
"Example\n-------\n>>> from vexmor.kymo import PN\n"
">>> PN(seed=1, length=7).generate(8)\narray([1, 1, 1, 1, 1, 1, 1, 0], dtype=uint8)\n");

PyDoc_STRVAR(bpsk_map_doc,
"bpsk_map(bits)\n--\n\n"
"Map bits to BPSK symbols: +1 for a 0 bit, -1 for a 1 bit (lowest bit of each byte).\n\n"
"Parameters\n----------\nbits : array_like of uint8\n    Read as one flat run.\n\n"
"Returns\n-------\nnumpy.ndarray of complex64\n    One symbol per byte.\n\n"
"Raises\n------\nTypeError\n    For an array NumPy cannot cast safely to uint8.\n\n"
"Example\n-------\n>>> from vexmor.kymo import bpsk_map\n>>> bpsk_map([0, 1, 2])\n"
"array([ 1.+0.j, -1.+0.j,  1.+0.j], dtype=complex64)\n");

PyDoc_STRVAR(qpsk_map_doc,
"qpsk_map(syms)\n--\n\n"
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
"kymo_awgn_amplitude(snr_db, signal_power)\n--\n\n"
"Per-component noise sigma for a target SNR over the full sample-rate band:\n"
"sqrt(signal_power / (2 * 10**(snr_db/10))), in single precision.\n\n"
"Parameters\n----------\nsnr_db : float\nsignal_power : float\n\n"
"Returns\n-------\nfloat\n\nRaises\n------\nTypeError\n    For non-numbers.\n\n"
"Example\n-------\n>>> from vexmor.kymo import kymo_awgn_amplitude\n"
">>> round(kymo_awgn_amplitude(10, 1), 6)\n0.223607\n");

PyDoc_STRVAR(ebno_to_snr_db_doc,
"kymo_ebno_to_snr_db(ebno_db, bits_per_symbol, samples_per_symbol)\n--\n\n"
"SNR over the sample-rate band for an Eb/N0:\n"
"ebno_db + 10*(log10(bits_per_symbol) - log10(samples_per_symbol)), single precision.\n\n"
"Parameters\n----------\nebno_db : float\nbits_per_symbol : int\nsamples_per_symbol : float\n\n"
"Returns\n-------\nfloat\n\nRaises\n------\nTypeError\n    For non-numbers.\n\n"
"Example\n-------\n>>> from vexmor.kymo import kymo_ebno_to_snr_db\n"
">>> round(kymo_ebno_to_snr_db(10, 2, 8), 4)\n3.9794\n");

PyDoc_STRVAR(mls_poly_doc,
"mls_poly(n)\n--\n\n"
"Canonical maximal-length feedback mask for a register of n stages.\n\n"
"Parameters\n----------\nn : int\n    Register width.\n\n"
"Returns\n-------\nint\n    The mask for 2 <= n <= 64, else 0.\n\n"
"Raises\n------\nTypeError\n    For a non-integer.\n\n"
"Example\n-------\n>>> from vexmor.kymo import mls_poly\n>>> hex(mls_poly(7)), mls_poly(1)\n('0x41', 0)\n");

PyDoc_STRVAR(crc16_doc,
"crc16(bits)\n--\n\n"
"CRC-16-CCITT (polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR)\n"
"over unpacked bits, one per byte (lowest bit), first byte first.\n\n"
"Parameters\n----------\nbits : array_like of uint8\n\n"
"Returns\n-------\nint\n    The 16-bit CRC; 0xFFFF for no bits.\n\n"
"Raises\n------\nTypeError\n    For an array NumPy cannot cast safely to uint8.\n\n"
"Example\n-------\n>>> import numpy as np\n>>> from vexmor.kymo import crc16\n"
">>> hex(crc16(np.unpackbits(np.frombuffer(b'123456789', np.uint8))))\n'0x29b1'\n");

PyDoc_STRVAR(rrc_h_doc,
"rrc_h(t, beta)\n--\n\n"
"Root-raised-cosine pulse at times t (in symbol periods), not normalised.\n\n"
"Parameters\n----------\nt : array_like of float64\nbeta : float\n"
"    Roll-off; outside [0, 1] or NaN every output is 0.\n\n"
"Returns\n-------\nnumpy.ndarray of float64\n    Same element count as t.\n\n"
"Raises\n------\nTypeError\n    For an array NumPy cannot cast safely to float64.\n\n"
"Example\n-------\n>>> from vexmor.kymo import rrc_h\n>>> rrc_h([0.0, 0.5], 0.0).round(4)\narray([1.    , 0.6366])\n");

PyDoc_STRVAR(rc_h_doc,
"rc_h(t, beta)\n--\n\n"
"Raised-cosine pulse (the full Nyquist response of an RRC pair) at times t.\n\n"
"Parameters\n----------\nt : array_like of float64\nbeta : float\n"
"    Roll-off; outside [0, 1] or NaN every output is 0.\n\n"
"Returns\n-------\nnumpy.ndarray of float64\n\n"
"Raises\n------\nTypeError\n    For an array NumPy cannot cast safely to float64.\n\n"
"Example\n-------\n>>> from vexmor.kymo import rc_h\n>>> rc_h([0.0, 0.5], 1.0)\narray([1. , 0.5])\n");

PyDoc_STRVAR(rrc_taps_doc,
"rrc_taps(beta, sps, span)\n--\n\n"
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
"dsss_spread(syms, code, sf)\n--\n\n"
"Direct-sequence spreading: each symbol becomes sf chips, negated where the\n"
"code bit is 1. Only the first sf code entries are used.\n\n"
"Parameters\n----------\nsyms : array_like of complex64\ncode : array_like of uint8\n"
"sf : int\n    Chips per symbol.\n\n"
"Returns\n-------\nnumpy.ndarray of complex64\n"
"    len(syms)*sf chips; all zero when the code is shorter than sf.\n\n"
"Raises\n------\nValueError\n    For a negative sf with non-empty syms.\nTypeError\n    For arrays NumPy cannot cast safely.\n\n"
"Example\n-------\n>>> from vexmor.kymo import dsss_spread\n>>> dsss_spread([1, -1], [0, 1, 1], 3).real\n"
"array([ 1., -1., -1., -1.,  1.,  1.], dtype=float32)\n");

#define KYMO_FN(name, fn, doc) \
    {name, (PyCFunction)(void (*)(void))kymo_py::fn, METH_VARARGS | METH_KEYWORDS, doc}

PyMethodDef functions[] = {
    KYMO_FN("bpsk_map", bpsk_map, bpsk_map_doc),
    KYMO_FN("qpsk_map", qpsk_map, qpsk_map_doc),
    KYMO_FN("kymo_awgn_amplitude", awgn_amplitude, awgn_amplitude_doc),
    KYMO_FN("kymo_ebno_to_snr_db", ebno_to_snr_db, ebno_to_snr_db_doc),
    KYMO_FN("mls_poly", mls_poly, mls_poly_doc),
    KYMO_FN("crc16", crc16, crc16_doc),
    KYMO_FN("rrc_h", rrc_h, rrc_h_doc),
    KYMO_FN("rc_h", rc_h, rc_h_doc),
    KYMO_FN("rrc_taps", rrc_taps, rrc_taps_doc),
    KYMO_FN("dsss_spread", dsss_spread, dsss_spread_doc),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "kymo", module_doc, -1, functions,
                          nullptr, nullptr, nullptr, nullptr};

bool add_type(PyObject* m, const char* name, PyTypeObject* t) {
    Py_INCREF(t);
    if (PyModule_AddObject(m, name, reinterpret_cast<PyObject*>(t)) < 0) {
        Py_DECREF(t);
        return false;
    }
    return true;
}

}  // namespace

PyMODINIT_FUNC PyInit_kymo(void) {
    if (!vx::py::import_numpy()) return nullptr;
    PyTypeObject* pn = kymo_py::pn_type();
    PyTypeObject* synth = kymo_py::synth_type();
    PyTypeObject* gold = kymo_py::gold_type();
    if (PyType_Ready(pn) < 0 || PyType_Ready(synth) < 0 || PyType_Ready(gold) < 0)
        return nullptr;
    // Framing types are readied here (after Gold), before the module exists.
    if (!kymo_frame_types_ready()) return nullptr;

    PyObject* m = PyModule_Create2(&module_def, 1013);
    if (m == nullptr) return nullptr;
    if (!add_type(m, "PN", pn) || !add_type(m, "_SynthEngine", synth) ||
        !add_type(m, "Gold", gold)) {
        Py_DECREF(m);
        return nullptr;
    }
    // Framing types are added here, after Gold.
    if (!kymo_frame_types_add(m)) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}

// Module _facts: what the cores decide, for the Python layer to ask instead of
// restating (private to the package).
#define VX_BINDING_MAIN
#include "binding/method.hpp"
#include "kymo/kymo_frame.hpp"
#include "reader/reader.hpp"
#include "spectrum/ddc_chain.hpp"
#include "spectrum/specan_core.hpp"

namespace {

namespace py = vx::py;

// Input samples of history behind one output of the chain these settings build.
uint64_t chain_warm_up(double fs, const vx::specan_geometry_t& g, bool bench) {
    // ratio is the output rate over the input rate; in the geometry docstring's example, 256000 /
    // 2.048e6 gives 0.125.
    const double ratio = g.fs_out / fs;
    // edge is the distance from crop_start up to the transform's midpoint, as a fraction of nfft;
    // the bench plan is the only one that uses it.
    const double edge = static_cast<double>(g.nfft / 2 - g.crop_start) / static_cast<double>(g.nfft);
    // The bench flag picks the plan. The bench plan is built from the power-of-two decimation
    // depth and the edge. The other plan is built from the rate ratio alone. Either way, the
    // warm-up belongs to the same kind of chain the geometry describes.
    const vx::ddc_plan_t plan = bench ? vx::ddc_plan_bench(g.decimation_log2, edge) : vx::ddc_plan(ratio);
    // A chain is built only so it can be asked for its warm-up, and it is freed straight after. If
    // the chain cannot be built, the warm-up reads 0 and no Python error is raised.
    vx::ddc_chain_t* c = vx::ddc_chain_create_plan(ratio, plan);
    if (c == nullptr) return 0;
    const uint64_t w = vx::ddc_chain_warm_up(c);
    vx::ddc_chain_free(c);
    return w;
}

// Works out the analyzer's sizes from its settings without allocating one, and returns them as a
// dict. The window name is turned into its code first. Any refusal leaves a Python exception set
// and returns NULL.
PyObject* py_geometry(py::Free&, double fs, double span, double rbw, py::U64 navg,
                      const char* window, py::Flag bench) {
    int code;
    // parse_enum sets the exception for an unknown name, so returning NULL is enough to pass it
    // on.
    if (!py::parse_enum(window, "window", vx::SPECAN_WINDOW_NAMES, &code)) return nullptr;
    vx::specan_geometry_t g;
    // The flatten option is passed as false; only bench comes from the caller.
    if (!vx::specan_geometry(fs, span, rbw, static_cast<unsigned>(code), navg,
                             vx::specan_options{bench.value != 0, false}, &g)) {
        // A refusal carries no detail about which setting failed. It becomes one ValueError,
        // whereas the Specan constructor asks specan_check for a reason.
        PyErr_SetString(PyExc_ValueError, "no analyzer has these settings");
        return nullptr;
    }
    // The "K" format reads unsigned long long, hence the casts. warm_up is computed only after the
    // geometry has been accepted, so it is never asked for settings that were refused.
    return Py_BuildValue("{s:d,s:K,s:K,s:K,s:d,s:K}", "fs_out", g.fs_out, "n",
                         static_cast<unsigned long long>(g.n), "nfft",
                         static_cast<unsigned long long>(g.nfft), "display_size",
                         static_cast<unsigned long long>(g.display_size), "segment_bins",
                         g.segment_bins, "warm_up",
                         static_cast<unsigned long long>(chain_warm_up(fs, g, bench.value != 0)));
}

PyDoc_STRVAR(geometry_doc,
"Sizes of the analyzer these settings build, without building it.\n\n"
"Parameters\n----------\nfs, span, rbw : float\n    As for ``Specan``.\n"
"navg : int\n    Segments per frame.\nwindow : str\n    \"hann\" or \"kaiser\".\n"
"bench : bool\n    The bench chain (what ``vexmor.measure.make_specan`` builds).\n\n"
"Returns\n-------\ndict\n"
"    ``fs_out``, ``n``, ``nfft``, ``display_size`` as the analyzer's properties;\n"
"    ``segment_bins``: ``n`` is the power of two at or above\n"
"    segment_bins * fs_out / rbw; ``warm_up``: input samples of history behind\n"
"    one decimated sample (0 when nothing decimates).\n\n"
"Raises\n------\nValueError\n    For settings ``Specan`` refuses, or an unknown window.\n\n"
"Example\n-------\n>>> from vexmor._facts import geometry\n"
">>> g = geometry(2.048e6, 200e3, 500.0, bench=False)\n"
">>> g['fs_out'], g['n'], g['display_size'], g['warm_up']\n(256000.0, 512, 801, 32)\n");

// Builds a tuple of Python strings in table order. PyTuple_SET_ITEM steals each new reference. If
// a string fails, the half-filled tuple is cleared and NULL is returned with the exception set. If
// PyTuple_New fails, the t != nullptr test ends the loop.
PyObject* names_tuple(py::Names names) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    for (size_t i = 0; t != nullptr && i < names.size(); ++i) {
        PyObject* s = PyUnicode_FromString(names[i]);
        if (s == nullptr) {
            Py_CLEAR(t);
            break;
        }
        PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), s);
    }
    return t;
}

// A new tuple is built on every call; nothing is cached.
PyObject* py_sample_types(py::Free&) { return names_tuple(vx::KYMO_SAMPLE_TYPE_NAMES); }

PyObject* py_windows(py::Free&) { return names_tuple(vx::SPECAN_WINDOW_NAMES); }

PyObject* py_bytes_per_sample(py::Free&, const char* sample_type) {
    int code;
    if (!py::parse_enum(sample_type, "sample_type", vx::KYMO_SAMPLE_TYPE_NAMES, &code)) return nullptr;
    const uint32_t elements = code < 5 ? 2 : 1;  // codes 0-4 complex, 5-9 scalar
    // code % 5 maps each complex code onto its scalar counterpart, so both share one element size.
    // For example, 'ci16' gives 4 bytes, which is a 2-byte element times 2 parts.
    return PyLong_FromUnsignedLong(vx::kymo_elem_bytes(static_cast<uint32_t>(code) % 5) * elements);
}

PyObject* py_stage_kinds(py::Free&) {
    // Every value uses the "I" (unsigned int) format, so the stage constants come out as Python
    // ints.
    return Py_BuildValue("{s:I,s:I,s:I,s:I,s:I,s:I}", "crc16", vx::KYMO_STAGE_CRC16, "rs",
                         vx::KYMO_STAGE_RS, "randomise", vx::KYMO_STAGE_RANDOMISE, "conv",
                         vx::KYMO_STAGE_CONV, "interleave", vx::KYMO_STAGE_INTERLEAVE, "user",
                         vx::KYMO_STAGE_USER);
}

PyDoc_STRVAR(sample_types_doc,
"The sample types a capture reader names, in the reader's code order.\n\n"
"Returns\n-------\ntuple of str\n\n"
"Example\n-------\n>>> from vexmor._facts import sample_types\n"
">>> sample_types()[:3]\n('cf32', 'cf64', 'ci32')\n");

PyDoc_STRVAR(windows_doc,
"The window names the analyzer takes, in its code order.\n\n"
"Returns\n-------\ntuple of str\n\n"
"Example\n-------\n>>> from vexmor._facts import windows\n>>> windows()\n('hann', 'kaiser')\n");

PyDoc_STRVAR(bytes_per_sample_doc,
"Bytes of one sample of a sample type, as the capture reader lays it out.\n\n"
"Parameters\n----------\nsample_type : str\n    One of ``sample_types()``.\n\n"
"Returns\n-------\nint\n\n"
"Raises\n------\nValueError\n    For a name the reader does not know.\n\n"
"Example\n-------\n>>> from vexmor._facts import bytes_per_sample\n"
">>> bytes_per_sample('ci16'), bytes_per_sample('f64')\n(4, 8)\n");

PyDoc_STRVAR(stage_kinds_doc,
"The frame stage kinds by lower-case name, as the frame core numbers them.\n\n"
"Returns\n-------\ndict\n\n"
"Example\n-------\n>>> from vexmor._facts import stage_kinds\n"
">>> stage_kinds()['rs'], stage_kinds()['user']\n(1, 4096)\n");

// The table is static, so it is built once and the same pointer is returned on each call. The
// all-null entry ends it. Note that geometry's bench defaults to true here, whereas the Specan
// constructor defaults bench to false.
PyMethodDef* functions() {
    static PyMethodDef table[] = {
        py::function<py_geometry>("geometry", geometry_doc, py::Keywords,
                                  py::arg("fs"), py::arg("span"), py::arg("rbw"),
                                  py::opt("navg", 1), py::opt("window", "kaiser"),
                                  py::opt("bench", true)),
        py::function<py_sample_types>("sample_types", sample_types_doc, py::Keywords),
        py::function<py_windows>("windows", windows_doc, py::Keywords),
        py::function<py_bytes_per_sample>("bytes_per_sample", bytes_per_sample_doc,
                                          py::Keywords, py::arg("sample_type")),
        py::function<py_stage_kinds>("stage_kinds", stage_kinds_doc, py::Keywords),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

PyDoc_STRVAR(module_doc,
"What the cores decide, for the package's Python layer (private).\n\n"
"Example\n-------\n>>> from vexmor._facts import geometry\n"
">>> geometry(2.4e6, 1e6, 3e3)['fs_out']\n2400000.0\n");

// m_size of -1 keeps no per-module state. m_methods starts as null and is filled in by
// PyInit__facts.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_facts", module_doc, -1, nullptr,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__facts(void) {
    // The methods must be in place before the module is created, because create_module reads
    // m_methods from the definition.
    module_def.m_methods = functions();
    return vx::py::create_module(&module_def, {});
}

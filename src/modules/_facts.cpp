// Module _facts: what the cores decide, for the Python layer to ask instead of
// restating (private to the package).
#define VX_BINDING_MAIN
#include "binding/method.hpp"
#include "spectrum/ddc_chain.hpp"
#include "spectrum/specan_core.hpp"

namespace {

namespace py = vx::py;

// Input samples of history behind one output of the chain these settings build.
uint64_t chain_warm_up(double fs, const vx::specan_geometry_t& g, bool bench) {
    const double ratio = g.fs_out / fs;
    const double edge = static_cast<double>(g.nfft / 2 - g.crop_start) / static_cast<double>(g.nfft);
    const vx::ddc_plan_t plan = bench ? vx::ddc_plan_bench(g.decimation_log2, edge) : vx::ddc_plan(ratio);
    vx::ddc_chain_t* c = vx::ddc_chain_create_plan(ratio, plan);
    if (c == nullptr) return 0;
    const uint64_t w = vx::ddc_chain_warm_up(c);
    vx::ddc_chain_free(c);
    return w;
}

PyObject* py_geometry(py::Free&, double fs, double span, double rbw, py::U64 navg,
                      const char* window, py::Flag bench) {
    int code;
    if (!py::parse_enum(window, "window", {"hann", "kaiser"}, &code)) return nullptr;
    vx::specan_geometry_t g;
    if (!vx::specan_geometry(fs, span, rbw, static_cast<unsigned>(code), navg,
                             vx::specan_options{bench.value != 0, false}, &g)) {
        PyErr_SetString(PyExc_ValueError, "no analyzer has these settings");
        return nullptr;
    }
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

PyMethodDef* functions() {
    static PyMethodDef table[] = {
        py::function<py_geometry>("geometry", geometry_doc, py::Keywords,
                                  py::arg("fs"), py::arg("span"), py::arg("rbw"),
                                  py::opt("navg", 1), py::opt("window", "kaiser"),
                                  py::opt("bench", true)),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

PyDoc_STRVAR(module_doc,
"What the cores decide, for the package's Python layer (private).\n\n"
"Example\n-------\n>>> from vexmor._facts import geometry\n"
">>> geometry(2.4e6, 1e6, 3e3)['fs_out']\n2400000.0\n");

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_facts", module_doc, -1, nullptr,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__facts(void) {
    module_def.m_methods = functions();
    return vx::py::create_module(&module_def, {});
}

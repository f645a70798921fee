// Module kymo: waveform generation (PN and Gold codes, the synthesiser and its
// helper functions) and framing. The types and functions live in their own
// translation units (kymo_types.hpp); this file registers them in a fixed order.
#define VX_BINDING_MAIN
#include "binding/frame.hpp"
#include "modules/kymo_types.hpp"

namespace {

PyDoc_STRVAR(module_doc,
"Waveform generation: PN and CCSDS Gold code generators and a configurable\n"
"modulated-symbol synthesiser.\n\n"
"Example\n-------\n>>> from vexmor.kymo import PN\n"
">>> PN(seed=1, length=7).generate(8)\narray([1, 1, 1, 1, 1, 1, 1, 0], dtype=uint8)\n");

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "kymo", module_doc, -1, nullptr,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_kymo(void) {
    module_def.m_methods = kymo_py::functions();
    return vx::py::create_module(&module_def, {{"PN", kymo_py::pn_type()},
                                               {"_SynthEngine", kymo_py::synth_type()},
                                               {"Gold", kymo_py::gold_type()},
                                               {"Frame", kymo_py::frame_type()},
                                               {"FrameLayout", kymo_py::layout_record_type()},
                                               {"FrameCheck", kymo_py::check_record_type()},
                                               {"FrameDesc", kymo_py::desc_type()}});
}

// kymo.PN and kymo.Gold: the two code generators as Python types.
#include "binding/method.hpp"
#include "kymo/gold.hpp"
#include "kymo/pn.hpp"
#include "modules/kymo_types.hpp"

namespace {

namespace py = vx::py;

// generate(count=1, out=None) of either generator: the count form, whose
// capacity is `count` (the cores report no bound of their own).
template <class Call, auto Gen>
PyObject* generate(Call& call, py::Count count, PyObject* out) {
    // Shared by PN and Gold: prepare sizes the output for count bytes, or checks that a supplied
    // out holds at least that many.
    py::Output y;
    // Passing no inputs to prepare means out is checked only against count.
    if (!y.prepare(out, NPY_UINT8, static_cast<size_t>(count), {})) return nullptr;
    // The core gets both the request and the real capacity, so a larger out buffer does not make
    // it write past count.
    const uint64_t n =
        Gen(call.core(), static_cast<uint64_t>(count), y.data<uint8_t>(), y.capacity());
    // finish builds the result from the number of chips the core reports, a view of out when one
    // was given.
    return y.finish(n);
}

// Always 0 for both generators, because capacity is taken from count alone.
template <class Call>
PyObject* generate_max_out(Call&) {
    return PyLong_FromLong(0);
}

// ------------------------------------------------------------------ PN

struct PnTraits {
    using core_t = vx::pn_t;
    // A NULL from pn_create is reported under this name, for example for PN() with its default
    // seed 0.
    static constexpr const char* create_name = "pn_create";
    static constexpr const char* example =
        ">>> from vexmor.kymo import PN\n>>> obj = PN(seed=1, length=7)\n";
    // Release and state hooks forward one to one to the PN core; VX_STATE_METHODS(Pn) builds its
    // state methods from them.
    static void free(core_t* c) { vx::pn_destroy(c); }
    static size_t state_bytes(const core_t* c) { return vx::pn_state_bytes(c); }
    static void get_state(const core_t* c, uint8_t* d) { vx::pn_get_state(c, d); }
    static int set_state(core_t* c, const uint8_t* s, size_t n) { return vx::pn_set_state(c, s, n); }
};
using Pn = py::Frame<PnTraits>;

// poly, seed and length reach the core unchanged except for the default-mask rule below.
int pn_init(Pn::Init& init, py::U64 poly, py::U64 seed, py::U32 length,
            const char* lfsr) {
    int form;
    // lfsr must be one of the two listed names; anything else raises ValueError before any
    // register is built.
    if (!py::parse_enum(lfsr, "lfsr", {"galois", "fibonacci"}, &form)) return -1;
    // Only a zero mask with a width of at least 2 is replaced, so PN(seed=1, length=7) uses
    // mls_poly(7), while widths 0 and 1 keep mask 0.
    if (poly == 0 && length >= 2) poly = vx::kymo_mls_poly(length);
    // The refusal check looks only at seed and width, the two inputs the docstring lists as making
    // pn_create return NULL.
    return init.install_checked(vx::pn_create(poly, seed, length, form),
                                [&](vx::refusal_t* why) { vx::pn_check(seed, length, why); });
}

// The example's 127 chips are one full period of a 7-stage maximal sequence, 2**7 - 1, of which 64
// are ones, hence c.sum() of 64.
PyDoc_STRVAR(pn_doc,
"Maximal-length (PN) sequence generator: a binary shift register of 1 to 64\n"
"stages in Galois or Fibonacci form.\n\n"
"Every chip is the register's lowest bit before it advances, delivered as a\n"
"byte 0 or 1. Bit k of the mask set means register bit k takes part in the\n"
"feedback; with the same mask the Fibonacci sequence is the Galois one read\n"
"backwards, up to a cyclic shift.\n\n"
"Parameters\n----------\npoly : int\n"
"    Feedback mask; 0 with length >= 2 takes the canonical mask ``mls_poly(length)``.\n"
"seed : int\n    Initial register value, non-zero (masked to the register width).\n"
"length : int\n    Register width, 1 to 64.\nlfsr : str\n    \"galois\" or \"fibonacci\".\n\n"
"Raises\n------\nMemoryError\n    \"pn_create returned NULL\" for a width outside 1..64 or seed 0\n"
"    (so ``PN()`` alone is refused).\nValueError\n    For an unknown ``lfsr``.\n\n"
"Example\n-------\n>>> from vexmor.kymo import PN\n>>> pn = PN(poly=0x60, seed=1, length=7)\n"
">>> c = pn.generate(127)\n>>> c[:8].tolist(), int(c.sum())\n([1, 0, 0, 0, 0, 0, 1, 1], 64)\n");

// After reset the first 8 chips repeat exactly, since the register is reloaded from the seed.
PyDoc_STRVAR(pn_reset_doc,
"Reload the register from the seed; the sequence restarts at chip 0.\n\n"
"Returns\n-------\nNone\n\n" VX_RAISES_DESTROYED
"Example\n-------\n>>> from vexmor.kymo import PN\n>>> pn = PN(seed=1, length=7)\n"
">>> a = pn.generate(8); pn.reset()\n>>> bool((pn.generate(8) == a).all())\nTrue\n");

// Asking for more than 127 chips from a 7-stage register simply continues into the next period.
PyDoc_STRVAR(pn_generate_doc,
"The next ``count`` chips; requests longer than a period simply wrap.\n\n"
"Parameters\n----------\ncount : int\n    Number of chips.\n"
"out : numpy.ndarray of uint8, optional\n    Writable C-contiguous buffer of at least ``count`` elements.\n\n"
"Returns\n-------\nnumpy.ndarray of uint8\n    Chips 0 or 1 (a view of ``out`` when given).\n\n"
"Raises\n------\nTypeError\n    For an unsuitable ``out``.\nValueError\n"
"    \"out has N elements, need >= M\", or \"count must be >= 0, got N\".\n"
VX_DESTROYED "\n"
"Example\n-------\n>>> import numpy as np\n>>> from vexmor.kymo import PN\n"
">>> buf = np.zeros(8, np.uint8)\n>>> PN(seed=1, length=7, lfsr='fibonacci', poly=0x60).generate(8, out=buf)\n"
"array([1, 0, 0, 0, 0, 0, 0, 1], dtype=uint8)\n");

PyDoc_STRVAR(pn_generate_max_out_doc,
"Always 0: the generator has no bound of its own, so the capacity is ``count``.\n\n"
"Returns\n-------\nint\n\n" VX_RAISES_DESTROYED
"Example\n-------\n>>> from vexmor.kymo import PN\n>>> PN(seed=1, length=7).generate_max_out()\n0\n");

// count defaults to 1, so generate() with no arguments returns a single chip.
PyMethodDef* pn_methods() {
    static PyMethodDef table[] = {
        py::method<Pn::run<vx::pn_reset>>("reset", pn_reset_doc),
        py::method<generate<Pn::Call, vx::pn_generate>>("generate", pn_generate_doc, py::Keywords,
                                                         py::opt("count", 1),
                                                         py::opt("out", py::none)),
        py::method<generate_max_out<Pn::Call>>("generate_max_out", pn_generate_max_out_doc),
        VX_STATE_METHODS(Pn),
        VX_LIFECYCLE_METHODS(Pn),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

// ------------------------------------------------------------------ Gold

struct GoldTraits {
    using core_t = vx::gold_t;
    // Gold() works with no arguments, since every constructor parameter has a default.
    static constexpr const char* create_name = "gold_create";
    static constexpr const char* example = ">>> from vexmor.kymo import Gold\n>>> obj = Gold()\n";
    static void free(core_t* c) { vx::gold_destroy(c); }
    static size_t state_bytes(const core_t* c) { return vx::gold_state_bytes(c); }
    static void get_state(const core_t* c, uint8_t* d) { vx::gold_get_state(c, d); }
    // Returns the core's status unchanged for the state wrapper to act on.
    static int set_state(core_t* c, const uint8_t* s, size_t n) {
        return vx::gold_set_state(c, s, n);
    }
};
using Gold = py::Frame<GoldTraits>;

// All five values go straight to gold_create; only the seeds and the width are handed to
// gold_check when it refuses.
int gold_init(Gold::Init& init, py::U64 taps_a, py::U64 seed_a,
              py::U64 taps_b, py::U64 seed_b, py::U32 length) {
    return init.install_checked(
        vx::gold_create(taps_a, seed_a, taps_b, seed_b, length),
        [&](vx::refusal_t* why) { vx::gold_check(seed_a, seed_b, length, why); });
}

// In the example, 1023 chips are one full period of the 10-stage default, 2**10 - 1, of which 512
// are ones.
PyDoc_STRVAR(gold_doc,
"Gold code generator: two Fibonacci registers of equal width in lock step,\n"
"the chip being the XOR of their top stages.\n\n"
"The defaults give the CCSDS Gold family of period 1023 and, with these seeds,\n"
"CCSDS code number 365. Varying ``seed_a`` walks the family. Bit k of a tap\n"
"mask set means stage k + 1 feeds back.\n\n"
"Parameters\n----------\ntaps_a, taps_b : int\n    Feedback masks of registers A and B.\n"
"seed_a, seed_b : int\n    Initial register values, non-zero (masked to the width).\n"
"length : int\n    Register width, 1 to 64.\n\n"
"Raises\n------\nMemoryError\n    \"gold_create returned NULL\" for a zero seed or a width outside 1..64.\n\n"
"Example\n-------\n>>> from vexmor.kymo import Gold\n>>> c = Gold().generate(1023)\n"
">>> c[:8].tolist(), int(c.sum())\n([0, 1, 0, 0, 0, 1, 0, 1], 512)\n");

// In the example the 100 extra chips show that reset discards any amount of progress and restarts
// both registers.
PyDoc_STRVAR(gold_reset_doc,
"Reload both registers from their seeds.\n\n"
"Returns\n-------\nNone\n\n" VX_RAISES_DESTROYED
"Example\n-------\n>>> from vexmor.kymo import Gold\n>>> g = Gold()\n"
">>> a = g.generate(8); _ = g.generate(100); g.reset()\n>>> bool((g.generate(8) == a).all())\nTrue\n");

PyDoc_STRVAR(gold_generate_doc,
"The next ``count`` chips; requests longer than a period wrap.\n\n"
"Parameters\n----------\ncount : int\n    Number of chips.\n"
"out : numpy.ndarray of uint8, optional\n    Writable C-contiguous buffer of at least ``count`` elements.\n\n"
"Returns\n-------\nnumpy.ndarray of uint8\n    Chips 0 or 1 (a view of ``out`` when given).\n\n"
"Raises\n------\nTypeError\n    For an unsuitable ``out``.\nValueError\n"
"    \"out has N elements, need >= M\", or \"count must be >= 0, got N\".\n"
VX_DESTROYED "\n"
"Example\n-------\n>>> from vexmor.kymo import Gold\n>>> Gold().generate(4)\n"
"array([0, 1, 0, 0], dtype=uint8)\n");

PyDoc_STRVAR(gold_generate_max_out_doc,
"Always 0: the generator has no bound of its own, so the capacity is ``count``.\n\n"
"Returns\n-------\nint\n\n" VX_RAISES_DESTROYED
"Example\n-------\n>>> from vexmor.kymo import Gold\n>>> Gold().generate_max_out()\n0\n");

// This table mirrors the PN one and shares the same generate template.
PyMethodDef* gold_methods() {
    static PyMethodDef table[] = {
        py::method<Gold::run<vx::gold_reset>>("reset", gold_reset_doc),
        py::method<generate<Gold::Call, vx::gold_generate>>(
            "generate", gold_generate_doc, py::Keywords, py::opt("count", 1),
                                                         py::opt("out", py::none)),
        py::method<generate_max_out<Gold::Call>>("generate_max_out", gold_generate_max_out_doc),
        VX_STATE_METHODS(Gold),
        VX_LIFECYCLE_METHODS(Gold),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

}  // namespace

namespace kymo_py {

// Every default is 0, so PN() reaches pn_create with seed 0 and is refused; a seed and a length
// must be given.
PyTypeObject* pn_type() {
    return Pn::make("kymo.PN",
                    py::constructor_doc<pn_init>("PN", pn_doc,
                                                 py::opt("poly", 0), py::opt("seed", 0),
                                                 py::opt("length", 0),
                                                  py::opt("lfsr", "galois")),
                    pn_methods(), nullptr, py::constructor_entry<pn_init>);
}

// The default length of 10 gives the period-1023 family described in gold_doc, with the remaining
// defaults taken as shown.
PyTypeObject* gold_type() {
    return Gold::make("kymo.Gold",
                      py::constructor_doc<gold_init>(
                          "Gold", gold_doc,
                          py::opt("taps_a", 934), py::opt("seed_a", 350), py::opt("taps_b", 567),
                           py::opt("seed_b", 73), py::opt("length", 10)),
                      gold_methods(), nullptr, py::constructor_entry<gold_init>);
}

}  // namespace kymo_py

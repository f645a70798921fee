// Frame and FrameDesc wrap one frame description each; they share every
// method and differ only in the create function their constructor calls.
#include "modules/kymo_types.hpp"

#include "binding/method.hpp"
#include "kymo/kymo_frame.hpp"

namespace {

namespace py = vx::py;
using vx::kymo_frame_t;

// Message raised by frame_init when the chosen create function returns null. The binding gets no
// reason back from the core, so the text lists the cases together: empty geometry, a literal field
// with no array, or a generated field with no register width.
constexpr const char* kGeometry =
    "frame geometry is empty or a field is unbuildable (a literal with no array, or a generated "
    "field with no register width)";

// Docstring fragments are pasted together by adjacent string-literal concatenation. That is why
// these are macros rather than constants: the PyStructSequence_Desc and PyDoc_STRVAR bodies below
// need single literals.
#define IMPORT_NP ">>> import numpy as np\n"
// Sample constructor call shared by the FrameLayout, FrameCheck and Frame docstrings. It has an
// empty preamble, a 13-bit sync, 16 payload ones and crc16. Their quoted outputs (payload_off 13,
// crc_off 29, total_bits 45) all follow from this geometry: 0 + 13 = 13, 13 + 16 = 29, 29 + 16 =
// 45.
#define EXAMPLE_FRAME                                                                      \
    IMPORT_NP ">>> from vexmor.kymo import Frame\n"                                        \
              ">>> sync = np.array([1,1,1,1,1,0,0,1,1,0,1,0,1], np.uint8)\n"               \
              ">>> empty = np.zeros(0, np.uint8)\n"                                        \
              ">>> obj = Frame(empty, sync, np.ones(16, np.uint8), crc='crc16')\n"
// Sample FrameDesc with all three literal fields empty, so it starts with nothing to lay out.
#define EXAMPLE_DESC                                                                       \
    IMPORT_NP ">>> from vexmor.kymo import FrameDesc\n"                                    \
              ">>> empty = np.zeros(0, np.uint8)\n"                                        \
              ">>> obj = FrameDesc(empty, empty, empty)\n"

// Policy handed to py::Frame<T>. The two traits structs share core_t and the destroy call, and
// differ only in the create function and the strings. This lets one generic wrapper, one
// frame_init and one method table serve both Python types.
struct FrameTraits {
    using core_t = kymo_frame_t;
    static constexpr const char* create_name = "frame_create";
    static constexpr const char* example = EXAMPLE_FRAME;
    static void free(core_t* c) { vx::frame_destroy(c); }
    static kymo_frame_t* create(const vx::kymo_frame_config_t* c) { return vx::frame_create(c); }
};
// Same as FrameTraits except that create goes through vx::frame_desc_create. That yields a
// description still open to the add_* methods, where frame_create returns one the Frame docstring
// says is already built.
struct DescTraits {
    using core_t = kymo_frame_t;
    static constexpr const char* create_name = "frame_desc_create";
    static constexpr const char* example = EXAMPLE_DESC;
    static void free(core_t* c) { vx::frame_destroy(c); }
    static kymo_frame_t* create(const vx::kymo_frame_config_t* c) {
        return vx::frame_desc_create(c);
    }
};
using FrameT = py::Frame<FrameTraits>;
using DescT = py::Frame<DescTraits>;

// ---------------------------------------------------------------- records

PyTypeObject* g_layout_type = nullptr;
// Both record types start null and are created on first demand by ensure_records. Until then every
// method that returns a record has to go through that function.
PyTypeObject* g_check_type = nullptr;

// Field order is the tuple order of FrameLayout. m_layout passes its values in exactly this order,
// so moving an entry here without moving it there would relabel the numbers. The null pair
// terminates the list as CPython requires.
PyStructSequence_Field layout_fields[] = {
    {"preamble_off", "Offset of the preamble."},
    {"preamble_bits", "Bits of the preamble (all repetitions)."},
    {"sync_off", "Offset of the sync word."},
    {"sync_bits", "Bits of the sync word."},
    {"payload_off", "Offset of the payload."},
    {"payload_bits", "Bits of the payload."},
    {"crc_off", "Offset of the CRC trailer."},
    {"crc_bits",
     "16, or 0 when crc is unset or the payload is empty \xe2\x80\x94 a CRC over nothing "
     "protects nothing"},
    {"total_bits", "Length of the frame."},
    {nullptr, nullptr},
};
// The trailing 9 is n_in_sequence. Every one of the nine fields is part of the visible tuple, so
// unpacking a FrameLayout yields all nine.
PyStructSequence_Desc layout_desc = {
    "vexmor.kymo.FrameLayout",
    "Where each field lands, in bits from the start of the frame. The offsets a receiver "
    "needs to slice a capture -- computed once, by the same code the generator laid the frame "
    "out with.\n\nExample\n-------\n" EXAMPLE_FRAME
    ">>> lay = obj.layout()\n>>> lay.payload_off, lay.crc_off, lay.total_bits\n(13, 29, 45)\n",
    layout_fields, 9};

// Tuple order of FrameCheck must match the initializer list in m_check (passed, stages, checked,
// units, ok, corrected, symbols). The Python attribute is spelled passed because pass cannot be
// used as an attribute name.
PyStructSequence_Field check_fields[] = {
    {"passed",
     "Every check good: 1 yes, 0 no. Also 0 when nothing was checked -- see `checked`. Named "
     "`passed` rather than `pass` because the obvious name is a Python keyword and `r.pass` "
     "will not parse."},
    {"stages", "Stages in the description."},
    {"checked",
     "How many were reversed here. 0 means the description carries no reversible stage, which "
     "is why `pass` is 0: carrying no check is not the same answer as passing one."},
    {"units", "Checks performed: one for a CRC, one per codeword for an interleaved outer code."},
    {"ok", "How many came out good -- clean or repaired."},
    {"corrected", "How many needed and received repair."},
    {"symbols", "Symbol errors repaired across the frame."},
    {nullptr, nullptr},
};
// Seven visible fields, matching check_fields. The quoted output (1, 1, 1) comes from checking an
// unmodified copy of the sample frame: one CRC unit, and it came out good.
PyStructSequence_Desc check_desc = {
    "vexmor.kymo.FrameCheck",
    "What checking one received frame found. `ok == units` is the verdict; `symbols` is what "
    "it cost, which is margin being spent and is visible before it is lost.\n\n"
    "Example\n-------\n" EXAMPLE_FRAME
    ">>> r = obj.check(obj.bits())\n>>> r.passed, r.units, r.ok\n(1, 1, 1)\n",
    check_fields, 7};

// Creates the two struct-sequence types lazily and keeps them in the globals. A failed
// PyStructSequence_NewType leaves its pointer null with a Python error set and returns false, so
// the next caller tries again. The check type is not attempted when the layout type failed.
bool ensure_records() {
    if (g_layout_type == nullptr) g_layout_type = PyStructSequence_NewType(&layout_desc);
    if (g_layout_type == nullptr) return false;
    if (g_check_type == nullptr) g_check_type = PyStructSequence_NewType(&check_desc);
    return g_check_type != nullptr;
}

// A record of integers; signed and unsigned values keep their full range.
template <class V>
PyObject* make_record(PyTypeObject* type, std::initializer_list<V> values) {
    // A struct sequence starts with empty slots. Each one is filled below in the order the caller
    // lists the values.
    PyObject* r = PyStructSequence_New(type);
    if (r == nullptr) return nullptr;
    Py_ssize_t i = 0;
    for (V v : values) {
        // Choosing the converter by the signedness of V keeps unsigned 64-bit values above
        // LLONG_MAX exact, while negative values from a signed list stay negative. For example, a
        // uint64_t of 2^63 becomes the Python int 9223372036854775808, not a negative number.
        PyObject* item = std::is_signed_v<V> ? PyLong_FromLongLong(static_cast<long long>(v))
                                             : PyLong_FromUnsignedLongLong(v);
        // On a failed conversion the half-filled record is released. Dropping it also releases the
        // items already stored, because PyStructSequence_SetItem took ownership of each one.
        if (item == nullptr) {
            Py_DECREF(r);
            return nullptr;
        }
        PyStructSequence_SetItem(r, i++, item);
    }
    return r;
}

// ---------------------------------------------------------------- helpers

constexpr std::initializer_list<const char*> kKinds = {"literal", "pn", "gold", "dotted"};
// Accepted spellings for a field's kind and LFSR type. The codes parse_enum and parse_choice
// derive from these lists go straight into kymo_seq_t as kind and lfsr numbers, and seq() compares
// kind_code with vx::KYMO_SEQ_LITERAL. Reordering a list therefore changes what the core receives.
constexpr std::initializer_list<const char*> kLfsrs = {"galois", "fibonacci"};

// Python sizes arrive signed. Any negative count becomes 0, so bits(-3) behaves like bits(0) and
// yields an empty array rather than an error.
uint64_t clamp_count(Py_ssize_t n) { return n < 0 ? 0 : static_cast<uint64_t>(n); }

// A capacity above NPY_MAX_INTP cannot be a NumPy array length. Raising MemoryError here stops the
// request before any allocation or core call.
bool capacity_ok(uint64_t cap) {
    if (cap > static_cast<uint64_t>(NPY_MAX_INTP)) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// The core returns a new index, or a negative code when it refuses. A negative value becomes a
// ValueError built from the sentence and the code; zero or more is returned as a Python int.
PyObject* index_or_refuse(int64_t i, const char* sentence) {
    return i < 0 ? py::refuse(sentence, i) : PyLong_FromLongLong(i);
}

// One field's constructor arguments.
struct SeqArgs {
    // Plain member-wise copy of one field's raw settings. kind_code, lfsr_code and array are
    // filled afterwards by the parse and convert steps.
    SeqArgs(const char* kind_, const char* lfsr_, unsigned long long nbits_,
            unsigned long long poly_, unsigned long long seed_, unsigned long long taps_a_,
            unsigned long long seed_a_, unsigned long long taps_b_, unsigned long long seed_b_,
            unsigned long reg_bits_)
        : kind(kind_), lfsr(lfsr_), nbits(nbits_), poly(poly_), seed(seed_), taps_a(taps_a_),
          seed_a(seed_a_), taps_b(taps_b_), seed_b(seed_b_), reg_bits(reg_bits_) {}

    // Borrowed Python strings. They are read only while the calling method parses them.
    const char* kind;
    const char* lfsr;
    // The generator settings are forwarded unchanged. Whether a zero poly or seed gets a default
    // is left to the core.
    unsigned long long nbits, poly, seed, taps_a, seed_a, taps_b, seed_b;
    unsigned long reg_bits;
    // Both codes stay 0 until parsed, so seq() must only be called after parse_enum or
    // parse_choice has succeeded for both strings.
    int kind_code = 0, lfsr_code = 0;
    // Holds the literal bits converted to uint8. seq() hands the core a pointer into this buffer,
    // so the SeqArgs must outlive every use of the kymo_seq_t it produced.
    py::Array array;

    // Translates the parsed settings into the core's field record. Every setting is always copied,
    // and kind only decides where the length and data come from.
    vx::kymo_seq_t seq() const {
        vx::kymo_seq_t s{};
        s.kind = static_cast<uint32_t>(kind_code);
        // A literal's length is its array length and nbits is ignored. Any other kind takes nbits
        // and ignores the array. For example, kind 'pn' with nbits 63 and a non-empty array still
        // gives len 63 and data null.
        s.len = kind_code == vx::KYMO_SEQ_LITERAL ? array.size() : nbits;
        // Data is null both for non-literal kinds and for an empty literal. An empty literal
        // therefore reaches the core as len 0 with no pointer.
        s.data = kind_code == vx::KYMO_SEQ_LITERAL && array.size() ? array.data<uint8_t>() : nullptr;
        s.poly = poly;
        s.seed = seed;
        s.reg_bits = static_cast<uint32_t>(reg_bits);
        s.lfsr = static_cast<uint32_t>(lfsr_code);
        s.taps_a = taps_a;
        s.seed_a = seed_a;
        s.taps_b = taps_b;
        s.seed_b = seed_b;
        return s;
    }
};

// ---------------------------------------------------------------- methods

using FrameCall = py::Call<kymo_frame_t>;

// One generated field's settings as the constructor takes them.
using Kind = const char*;
using U64 = py::U64;

// Shared constructor body for Frame and FrameDesc; T::create is the only point where they diverge.
// Each of the three fields takes the same ten generator settings, and the preamble also takes
// preamble_reps. The parameter order must equal the row built by frame_params.
template <class T>
int frame_init(typename py::Frame<T>::Init& init, PyObject* po, PyObject* so, PyObject* yo,
               Kind p_kind, U64 p_nbits, U64 preamble_reps, U64 p_poly, U64 p_seed,
               py::U32 p_reg_bits, Kind p_lfsr, U64 p_taps_a, U64 p_seed_a, U64 p_taps_b,
               U64 p_seed_b,
               Kind s_kind, U64 s_nbits, U64 s_poly, U64 s_seed, py::U32 s_reg_bits,
               Kind s_lfsr, U64 s_taps_a, U64 s_seed_a, U64 s_taps_b, U64 s_seed_b,
               Kind y_kind, U64 y_nbits, U64 y_poly, U64 y_seed, py::U32 y_reg_bits,
               Kind y_lfsr, U64 y_taps_a, U64 y_seed_a, U64 y_taps_b, U64 y_seed_b,
               const char* crc) {
    // One SeqArgs per field: p is the preamble, s the sync and y the payload. All three stay alive
    // until T::create returns, which keeps the pointers seq() returns valid.
    SeqArgs p{p_kind, p_lfsr, p_nbits, p_poly, p_seed, p_taps_a, p_seed_a, p_taps_b, p_seed_b,
              p_reg_bits};
    SeqArgs s{s_kind, s_lfsr, s_nbits, s_poly, s_seed, s_taps_a, s_seed_a, s_taps_b, s_seed_b,
              s_reg_bits};
    SeqArgs y{y_kind, y_lfsr, y_nbits, y_poly, y_seed, y_taps_a, y_seed_a, y_taps_b, y_seed_b,
              y_reg_bits};
    // crc_code is the position in {"none", "crc16"}, so 0 means no trailer and 1 means CRC-16. It
    // is cast straight into cfg.crc.
    int crc_code = 0;
    // All seven strings are validated before any array conversion, with short-circuit order
    // deciding which bad argument is reported first. A bad preamble_kind is reported even if the
    // payload array is also unconvertible.
    if (!py::parse_enum(p.kind, "preamble_kind", kKinds, &p.kind_code) ||
        !py::parse_enum(p.lfsr, "preamble_lfsr", kLfsrs, &p.lfsr_code) ||
        !py::parse_enum(s.kind, "sync_kind", kKinds, &s.kind_code) ||
        !py::parse_enum(s.lfsr, "sync_lfsr", kLfsrs, &s.lfsr_code) ||
        !py::parse_enum(y.kind, "payload_kind", kKinds, &y.kind_code) ||
        !py::parse_enum(y.lfsr, "payload_lfsr", kLfsrs, &y.lfsr_code) ||
        !py::parse_enum(crc, "crc", {"none", "crc16"}, &crc_code))
        return -1;
    // Each array is converted to uint8 even when its field is generated. That is why the docstring
    // asks for an empty array for non-literal fields.
    if (!p.array.convert(po, NPY_UINT8) || !s.array.convert(so, NPY_UINT8) ||
        !y.array.convert(yo, NPY_UINT8))
        return -1;
    // Value-initialised, so any config member not set below is zero.
    vx::kymo_frame_config_t cfg{};
    cfg.preamble = p.seq();
    cfg.preamble_reps = preamble_reps;
    cfg.sync = s.seq();
    cfg.payload = y.seq();
    cfg.crc = static_cast<uint32_t>(crc_code);
    // Builds the core from the config. The literal bits are copied, per the docstrings, so p, s
    // and y may be freed after this returns.
    kymo_frame_t* core = T::create(&cfg);
    // A null core is the only failure the core reports here, so the single kGeometry message
    // covers every cause.
    if (core == nullptr) {
        PyErr_SetString(PyExc_ValueError, kGeometry);
        return -1;
    }
    // Ownership of core passes to init.install, whose result is the constructor's result.
    return init.install(core);
}

// The constructor's parameters after the three literal arrays: each field's
// kind, length, PN and Gold settings (the preamble also takes a count).
constexpr auto frame_params() {
    // Keyword row for the constructor, in the same order as frame_init's parameters after init.
    // preamble, sync and payload are required; everything else defaults to a literal field with
    // zero settings, galois LFSR and no CRC. preamble_reps sits between preamble_nbits and
    // preamble_poly because that is where frame_init takes it.
    return py::row(
        py::arg("preamble"), py::arg("sync"), py::arg("payload"),
        py::opt("preamble_kind", "literal"), py::opt("preamble_nbits", 0),
        py::opt("preamble_reps", 0),
        py::opt("preamble_poly", 0), py::opt("preamble_seed", 0), py::opt("preamble_reg_bits", 0),
        py::opt("preamble_lfsr", "galois"), py::opt("preamble_taps_a", 0),
        py::opt("preamble_seed_a", 0),
        py::opt("preamble_taps_b", 0), py::opt("preamble_seed_b", 0),
        py::opt("sync_kind", "literal"), py::opt("sync_nbits", 0), py::opt("sync_poly", 0),
        py::opt("sync_seed", 0),
        py::opt("sync_reg_bits", 0), py::opt("sync_lfsr", "galois"), py::opt("sync_taps_a", 0),
        py::opt("sync_seed_a", 0), py::opt("sync_taps_b", 0), py::opt("sync_seed_b", 0),
        py::opt("payload_kind", "literal"), py::opt("payload_nbits", 0), py::opt("payload_poly", 0),
        py::opt("payload_seed", 0), py::opt("payload_reg_bits", 0),
        py::opt("payload_lfsr", "galois"),
        py::opt("payload_taps_a", 0), py::opt("payload_seed_a", 0), py::opt("payload_taps_b", 0),
        py::opt("payload_seed_b", 0), py::opt("crc", "none"));
}

// Produces count back-to-back copies of the frame into a fresh or caller-supplied uint8 array. The
// capacity is asked of the core first and must fit NPY_MAX_INTP. y.prepare then checks or
// allocates the output before frame_bits runs.
PyObject* m_bits(FrameCall& call, Py_ssize_t count, PyObject* out) {
    kymo_frame_t* c = call.core();
    const uint64_t n = clamp_count(count);
    // The core gives the exact room needed: n times the frame length. For the 45-bit sample,
    // bits(2) needs 90. An unbuilt FrameDesc reports 0, so its result is empty.
    const uint64_t cap = vx::frame_bits_max_out(c, n);
    if (!capacity_ok(cap)) return nullptr;
    py::Output y;
    if (!y.prepare(out, NPY_UINT8, cap, {})) return nullptr;
    // frame_bits runs inside call.unlocked, the path the lock-free docstring marker refers to. The
    // count actually written, not cap, sizes the returned array.
    const uint64_t written =
        call.unlocked([&] { return vx::frame_bits(c, n, y.data<uint8_t>(), y.capacity()); });
    return y.finish(written);
}

// Same clamping as m_bits, so bits_max_out(-1) is 0 and matches what bits(-1) would need.
PyObject* m_bits_max_out(FrameCall& call, Py_ssize_t n) {
    return PyLong_FromUnsignedLongLong(vx::frame_bits_max_out(call.core(), clamp_count(n)));
}

// Reports the four classic fields' positions. The docstring says a FrameDesc reports zeros here
// and is read through field_off and field_bits instead.
PyObject* m_layout(FrameCall& call) {
    // Creating the record type can fail, and then the error is already set.
    if (!ensure_records()) return nullptr;
    const vx::kymo_named_layout_t L = vx::frame_named_layout(call.core());
    // make_record is instantiated for uint64_t so offsets keep their full unsigned range.
    return make_record<uint64_t>(g_layout_type,
                                 {L.preamble_off, L.preamble_bits, L.sync_off, L.sync_bits,
                                  L.payload_off, L.payload_bits, L.crc_off, L.crc_bits,
                                  L.total_bits});
}

// Converts the received bits and returns the core's verdict unchanged as an int: 1 pass, 0 fail,
// -1 no verdict. No exception is raised for a frame too short to judge; for example, 10 bits of a
// 45-bit frame give -1.
PyObject* m_crc_ok(FrameCall& call, PyObject* rxo) {
    py::Array rx;
    if (!rx.convert(rxo, NPY_UINT8)) return nullptr;
    return PyLong_FromLong(vx::frame_crc_ok(call.core(), rx.data<uint8_t>(), rx.size()));
}

// Appends one field to an open description. gen_len fills the nbits slot of SeqArgs, and
// derived_by and derived_bits are forwarded beside the sequence. A negative index from the core
// becomes a ValueError naming the three refusal causes.
PyObject* m_add_field(FrameCall& call, PyObject* lito, Kind kind, U64 gen_len, U64 reps, U64 poly,
                      U64 seed, py::U32 reg_bits, Kind lfsr, U64 taps_a, U64 seed_a,
                      U64 taps_b, U64 seed_b, py::U32 derived_by, U64 derived_bits) {
    SeqArgs a{kind, lfsr, gen_len, poly, seed, taps_a, seed_a, taps_b, seed_b, reg_bits};
    // parse_choice, not parse_enum, validates here. kind and lfsr are checked before lit is
    // converted, so a bad string is reported before a bad array.
    if (!py::parse_choice(a.kind, "kind", kKinds, &a.kind_code) ||
        !py::parse_choice(a.lfsr, "lfsr", kLfsrs, &a.lfsr_code) ||
        !a.array.convert(lito, NPY_UINT8))
        return nullptr;
    // derived_by is the producing stage index plus one, so 0 means no producer. It is passed as a
    // 32-bit value.
    const int64_t i = vx::frame_add_field(call.core(), a.seq(), reps,
                                          static_cast<uint32_t>(derived_by), derived_bits);
    return index_or_refuse(i,
                           "cannot append a field: the description is full, already built, or "
                           "the literal could not be copied");
}

// Appends a coding stage by field index; every numeric argument is forwarded as uint32. A negative
// return from the core means a full or built description and becomes a ValueError.
PyObject* m_add_stage(FrameCall& call, int kind, py::U32 first, py::U32 n,
                      py::U32 depth, py::U32 num, py::U32 den,
                      py::U32 unit) {
    const int64_t i = vx::frame_add_stage(
        call.core(), static_cast<uint32_t>(kind), static_cast<uint32_t>(first),
        static_cast<uint32_t>(n), static_cast<uint32_t>(depth), static_cast<uint32_t>(num),
        static_cast<uint32_t>(den), static_cast<uint32_t>(unit));
    return index_or_refuse(i, "cannot append a stage: the description is full or already built");
}

// A missed lookup is an answer, not an error. The core's -1 is returned as is, and no exception is
// raised.
PyObject* m_field_index(FrameCall& call, const char* name) {
    return PyLong_FromLongLong(vx::frame_field_index(call.core(), name));
}

PyObject* m_name_field(FrameCall& call, U64 index, const char* name) {
    // An index beyond 32 bits can name no field.
    const int rc = index > UINT32_MAX
                       ? -1
                       : vx::frame_name_field(call.core(), static_cast<uint32_t>(index), name);
    // rc is -1 either from the 32-bit guard above or from the core. Any non-zero value is turned
    // into a ValueError that carries the code.
    if (rc != 0)
        return py::refuse("cannot name a field: the index is out of range, another field already "
                          "carries the name, or the frame is already built",
                          rc);
    Py_RETURN_NONE;
}

// Hex digits expand at four bits each, most significant first. For example, 'A5' becomes
// 1,0,1,0,0,1,0,1. An empty string or a non-hex character makes the core refuse with a negative
// index.
PyObject* m_add_hex(FrameCall& call, const char* name, const char* hex, U64 reps) {
    return index_or_refuse(vx::frame_add_hex(call.core(), name, hex, reps),
                           "cannot append a hex field: the description is full or already built, "
                           "another field already carries the name (names are cut to 15 "
                           "characters), or the digits could not be expanded");
}

// Appends the low bits of value as a literal field, most significant bit first. For example, value
// 0x1A with 8 bits gives 0,0,0,1,1,0,1,0.
PyObject* m_add_value(FrameCall& call, const char* name, U64 value, U64 bits, U64 reps) {
    // Widths above 64 are passed as 0 rather than truncated to 32 bits. Truncation would turn
    // 4294967304 (2^32 + 8) into 8 and silently accept it.
    const uint32_t width = bits > 64 ? 0 : static_cast<uint32_t>(bits);
    return index_or_refuse(vx::frame_add_value(call.core(), name, value, width, reps),
                           "cannot append a value field: the description is full or already "
                           "built, another field already carries the name (names are cut to 15 "
                           "characters), or the value does not fit the declared width");
}

// Reserves bits for a field a stage will fill later. add_stage_over ending on this field wires it
// to that stage.
PyObject* m_add_derived(FrameCall& call, const char* name, U64 bits) {
    return index_or_refuse(vx::frame_add_derived(call.core(), name, bits),
                           "cannot append a derived field: the description is full or already "
                           "built, or another field already carries the name (names are cut to "
                           "15 characters)");
}

// Name-based form of add_stage. The core resolves first and last to field indices and refuses an
// unknown name or a last that precedes first. depth and unit_bits are forwarded, and emit ratios
// are not taken here.
PyObject* m_add_stage_over(FrameCall& call, int kind, const char* first, const char* last,
                           py::U32 depth, py::U32 unit) {
    return index_or_refuse(
        vx::frame_add_stage_over(call.core(), static_cast<uint32_t>(kind), first, last,
                                 static_cast<uint32_t>(depth), static_cast<uint32_t>(unit)),
        "cannot append a stage: the description is full, already built, or names a field the "
        "description does not carry (and `last` must not precede `first`)");
}

// Freezes the description. A non-zero rc becomes a ValueError carrying the code, and the build
// docstring says a refused build leaves the description open.
PyObject* m_build(FrameCall& call) {
    const int rc = vx::frame_build(call.core());
    if (rc != 0)
        return py::refuse("cannot build: the description is empty, unbuildable, names a stage no "
                          "kernel here covers, or was already built",
                          rc);
    Py_RETURN_NONE;
}

// Undoes the stages of one received frame into a uint8 array. The core also records the rx_*
// verdict read by the getters below. The input is converted first because the capacity query takes
// its length.
PyObject* m_deframe(FrameCall& call, PyObject* rxo, PyObject* out) {
    py::Array rx;
    if (!rx.convert(rxo, NPY_UINT8)) return nullptr;
    kymo_frame_t* c = call.core();
    const uint64_t cap = vx::frame_deframe_max_out(c, rx.size());
    if (!capacity_ok(cap)) return nullptr;
    py::Output y;
    // rx is handed to prepare along with the element type and capacity before the output is used.
    if (!y.prepare(out, NPY_UINT8, cap, {&rx})) return nullptr;
    // frame_deframe is called directly rather than through call.unlocked, unlike bits and check.
    // Its return value is the bit count that sizes the result, and a too-short input gives an
    // empty array per the docstring.
    return y.finish(
        vx::frame_deframe(c, rx.data<uint8_t>(), rx.size(), y.data<uint8_t>(), y.capacity()));
}

// Same negative-to-zero clamping as bits_max_out. The value passed is forwarded to the core as the
// received length.
PyObject* m_deframe_max_out(FrameCall& call, Py_ssize_t n) {
    return PyLong_FromUnsignedLongLong(vx::frame_deframe_max_out(call.core(), clamp_count(n)));
}

// Returns a FrameCheck record summarising the stages the core undoes on a copy. The input array is
// not changed and, per the docstrings, the rx_* properties belong to deframe.
PyObject* m_check(FrameCall& call, PyObject* rxo) {
    py::Array rx;
    // Record creation comes after conversion, so an unconvertible rx_bits is reported even on the
    // first call.
    if (!rx.convert(rxo, NPY_UINT8) || !ensure_records()) return nullptr;
    kymo_frame_t* c = call.core();
    // Runs inside call.unlocked like m_bits. The struct is returned by value, so nothing
    // core-owned is read after the lambda ends.
    const vx::frame_check_t r =
        call.unlocked([&] { return vx::frame_check(c, rx.data<uint8_t>(), rx.size()); });
    // Signed conversion is used so every count comes back as a Python int. Too short, unbuilt or
    // nothing reversible all come back as all zeros. For the sample with one flipped bit this
    // gives (0, 1, 1, 1, 0, 0, 0): one stage checked, one unit, none good.
    return make_record<long long>(g_check_type, {r.passed, r.stages, r.checked, r.units, r.ok,
                                                 r.corrected, r.symbols});
}

// Counts fields as appended, before and after build. The sample FrameDesc reports 4, including its
// zero-length preamble.
PyObject* m_n_fields(FrameCall& call) {
    return PyLong_FromUnsignedLong(vx::frame_n_fields(call.core()));
}

// Counts stages appended so far, plus any the constructor added. The crc16 sample reports 1.
PyObject* m_n_stages(FrameCall& call) {
    return PyLong_FromUnsignedLong(vx::frame_n_stages(call.core()));
}

// One body serves field_off, field_bits, stage_first and stage_bits. Each passes the raw 64-bit
// index, and the core answers 0 for an unbuilt description or an out-of-range index.
template <uint64_t (*Get)(const kymo_frame_t*, uint64_t)>
PyObject* m_indexed(FrameCall& call, U64 i) {
    return PyLong_FromUnsignedLongLong(Get(call.core(), i));
}

// ---------------------------------------------------------------- docstrings

#define EX_DESC IMPORT_NP ">>> from vexmor.kymo import FrameDesc\n"
// Sample used by most method docstrings: an empty preamble, a 13-bit sync, a 16-bit payload and
// crc16. Unbuilt it has 4 fields, 1 stage and nbits 0; built it is 45 bits.
#define EX_BARKER                                                                          \
    EX_DESC ">>> sync = np.array([1,1,1,1,1,0,0,1,1,0,1,0,1], np.uint8)\n"                 \
            ">>> pay = np.array([1,0,1,1,0,0,1,0,1,1,1,0,0,0,1,1], np.uint8)\n"            \
            ">>> d = FrameDesc(np.zeros(0, np.uint8), sync, pay, crc='crc16')\n"

// Example arithmetic: bits(2) of the 45-bit frame is 90 bits, and the first 13 are the sync word
// because the preamble is empty.
PyDoc_STRVAR(bits_doc,
"``count`` consecutive copies of the built frame, as one array of bits.\n\n"
"Copies tile the way a capture holds consecutive frames.\n\n" VX_LOCK_FREE_DOC
"Parameters\n----------\ncount : int\n    Frames (not bits); a negative count gives none.\n"
"out : numpy.ndarray of uint8, optional\n    Room for ``bits_max_out(count)`` bits; the result views it.\n\n"
"Returns\n-------\nnumpy.ndarray of uint8\n    ``count * nbits`` bits (empty before a FrameDesc is built).\n\n"
"Raises\n------\nTypeError\n    For an unsuitable ``out``.\nValueError\n    \"out has N elements, need >= M\".\n"
VX_DESTROYED "\n"
"Example\n-------\n" EX_BARKER ">>> d.build()\n>>> d.bits(2).size\n90\n>>> d.bits()[:13]\n"
"array([1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1], dtype=uint8)\n");

// bits_max_out(5) is 0 before build and 5 × 45 = 225 after.
PyDoc_STRVAR(bits_max_out_doc,
"Capacity ``bits(n)`` needs: n * nbits.\n\n"
"Parameters\n----------\nn : int\n\nReturns\n-------\nint\n\nRaises\n------\n" VX_DESTROYED "\n"
"Example\n-------\n" EX_BARKER ">>> d.bits_max_out(5)\n0\n>>> d.build(); d.bits_max_out(5)\n225\n");

// crc_off 29 is the 13 sync bits plus the 16 payload bits. total_bits 45 adds the 16-bit trailer.
PyDoc_STRVAR(layout_doc,
"Where the four fields of a ``Frame`` land, as a ``FrameLayout`` (arguments ignored).\n\n"
"A ``FrameDesc`` reports all zeros: use ``field_off`` and ``field_bits``.\n\n"
"Returns\n-------\nFrameLayout\n\nRaises\n------\n" VX_DESTROYED "\n"
"Example\n-------\n" IMPORT_NP ">>> from vexmor.kymo import Frame\n"
">>> f = Frame(np.zeros(0, np.uint8), np.ones(13, np.uint8), np.ones(16, np.uint8), crc='crc16')\n"
">>> f.layout().crc_off, f.layout().total_bits\n(29, 45)\n");

// Example: flipping bit 20, which lies in the payload span 13..28, makes the check fail. A 10-bit
// slice is shorter than the 45-bit frame and gets -1.
PyDoc_STRVAR(crc_ok_doc,
"CRC verdict on raw received bits: the first running CRC-16 stage is recomputed\n"
"over its cover and compared with its trailer; no other stage is undone.\n\n"
"Parameters\n----------\nrx_bits : array_like of uint8\n    One bit per element.\n\n"
"Returns\n-------\nint\n    1 pass, 0 fail, -1 no verdict (no CRC stage, nothing built, or\n"
"    fewer bits than the frame).\n\nRaises\n------\n" VX_DESTROYED "\n"
"Example\n-------\n" EX_BARKER ">>> d.build()\n>>> rx = d.bits()\n>>> d.crc_ok(rx)\n1\n"
">>> rx[20] ^= 1; d.crc_ok(rx)\n0\n>>> d.crc_ok(rx[:10])\n-1\n");

// Example: [1,0,1] with reps=2 gives six bits, and the dotted field adds four alternating bits,
// ten in all.
PyDoc_STRVAR(add_field_doc,
"Append an anonymous field: a literal, a generated run, or a stage-filled field.\n\n"
"Parameters\n----------\nlit : array_like of uint8\n    Literal bits (copied); pass an empty array for other kinds.\n"
"kind : str\n    \"literal\", \"pn\", \"gold\" or \"dotted\".\ngen_len : int\n    Bits to generate (generated kinds).\n"
"reps : int\n    Copies of the field's run (0 reads as 1).\npoly, seed, reg_bits, lfsr\n"
"    PN generator: mask (0 = maximal-length for reg_bits), seed (0 reads as 1),\n"
"    register width, \"galois\" or \"fibonacci\".\ntaps_a, seed_a, taps_b, seed_b : int\n"
"    Gold registers (reg_bits wide).\nderived_by : int\n    Producing stage index + 1; the field then takes only ``derived_bits``.\n"
"derived_bits : int\n    Declared length of a stage-filled field.\n\n"
"Returns\n-------\nint\n    The new field's index.\n\n"
"Raises\n------\nValueError\n    \"invalid kind '...' (choices: literal, pn, gold, dotted)\",\n"
"    \"invalid lfsr '...' (choices: galois, fibonacci)\", or \"cannot append a field: ...\".\n"
VX_DESTROYED "\n"
"Example\n-------\n" EX_DESC ">>> d = FrameDesc(np.zeros(0, np.uint8), np.zeros(0, np.uint8), np.zeros(0, np.uint8))\n"
">>> d.add_field(np.array([1, 0, 1], np.uint8), reps=2)\n0\n"
">>> d.add_field(np.zeros(0, np.uint8), kind='dotted', gen_len=4)\n1\n"
">>> d.build(); d.bits()\narray([1, 0, 1, 1, 0, 1, 1, 0, 1, 0], dtype=uint8)\n");

// Example: 8 covered ones plus a 16-bit derived field, filled by stage 0 since derived_by is index
// + 1, gives nbits 24.
PyDoc_STRVAR(add_stage_doc,
"Append a coding stage over fields first_field .. first_field + n_fields - 1.\n\n"
"Kinds: ``STAGE_CRC16`` (0), ``STAGE_RS`` (1, depth 1-5 or 8), ``STAGE_RANDOMISE``\n"
"(2, depth 2 the 8-bit sequence, else the 17-bit one), ``STAGE_CONV`` (3, rate 1/2:\n"
"emit 2/1 over every field), ``STAGE_INTERLEAVE`` (4, depth rows of unit_bits units),\n"
"from ``vexmor.kymo``. ``n_fields`` 0 declares a stage that does not run.\n\n"
"Parameters\n----------\nkind, first_field, n_fields, depth, emit_num, emit_den, unit_bits : int\n\n"
"Returns\n-------\nint\n    The new stage's index.\n\n"
"Raises\n------\nValueError\n    \"cannot append a stage: the description is full or already built\".\n"
VX_DESTROYED "\n"
"Example\n-------\n" EX_DESC ">>> from vexmor.kymo import STAGE_CRC16\n"
">>> d = FrameDesc(np.zeros(0, np.uint8), np.zeros(0, np.uint8), np.zeros(0, np.uint8))\n"
">>> d.add_field(np.ones(8, np.uint8)), d.add_field(np.zeros(0, np.uint8), derived_by=1, derived_bits=16)\n(0, 1)\n"
">>> d.add_stage(kind=STAGE_CRC16, first_field=0, n_fields=2)\n0\n>>> d.build(); d.nbits\n24\n");

// Example: 'asm' is the first field, and a name that no field carries gives -1 rather than an
// error.
PyDoc_STRVAR(field_index_doc,
"Index of the first field carrying ``name``, or -1.\n\n"
"The empty name matches nothing; stored names are cut to 15 characters.\n\n"
"Parameters\n----------\nname : str\n\nReturns\n-------\nint\n\nRaises\n------\n" VX_DESTROYED "\n"
"Example\n-------\n" EX_DESC ">>> d = FrameDesc(np.zeros(0, np.uint8), np.zeros(0, np.uint8), np.zeros(0, np.uint8))\n"
">>> d.add_hex('asm', '1ACFFC1D')\n0\n>>> d.field_index('asm'), d.field_index('other')\n(0, -1)\n");

// Field 1 is the 4-bit sync literal because field 0 is the empty preamble.
PyDoc_STRVAR(name_field_doc,
"Name (or, with \"\", unname) field ``index``.\n\n"
"Parameters\n----------\nindex : int\nname : str\n    Cut to 15 characters.\n\n"
"Returns\n-------\nNone\n\nRaises\n------\nValueError\n    \"cannot name a field: ...\" for an index out of range, a name another\n"
"    field carries, or a built frame.\n" VX_DESTROYED "\n"
"Example\n-------\n" EX_DESC ">>> d = FrameDesc(np.zeros(0, np.uint8), np.ones(4, np.uint8), np.zeros(0, np.uint8))\n"
">>> d.name_field(1, 'sync'); d.field_index('sync')\n1\n");

// Example: 'A5' expands to 1010 then 0101.
PyDoc_STRVAR(add_hex_doc,
"Append a literal field from hex digits, four bits per digit, most significant first.\n\n"
"Parameters\n----------\nname : str\n    \"\" for an anonymous field.\nhex : str\n    Digits only, no prefix.\n"
"reps : int\n\nReturns\n-------\nint\n\n"
"Raises\n------\nValueError\n    \"cannot append a hex field: ...\" for a non-hex character, an empty\n"
"    string, a name already taken, or a full or built description.\n" VX_DESTROYED "\n"
"Example\n-------\n" EX_DESC ">>> d = FrameDesc(np.zeros(0, np.uint8), np.zeros(0, np.uint8), np.zeros(0, np.uint8))\n"
">>> d.add_hex('asm', 'A5')\n0\n>>> d.build(); d.bits()\narray([1, 0, 1, 0, 0, 1, 0, 1], dtype=uint8)\n");

// Example: 0x1A in 8 bits is 00011010.
PyDoc_STRVAR(add_value_doc,
"Append a literal field holding the low ``bits`` (1..64) bits of ``value``, most\n"
"significant first; higher bits are ignored.\n\n"
"Parameters\n----------\nname : str\nvalue : int\nbits : int\nreps : int\n\nReturns\n-------\nint\n\n"
"Raises\n------\nValueError\n    \"cannot append a value field: ...\".\n" VX_DESTROYED "\n"
"Example\n-------\n" EX_DESC ">>> d = FrameDesc(np.zeros(0, np.uint8), np.zeros(0, np.uint8), np.zeros(0, np.uint8))\n"
">>> d.add_value('id', 0x1A, 8)\n0\n>>> d.build(); d.bits()\narray([0, 0, 0, 1, 1, 0, 1, 0], dtype=uint8)\n");

// The example only appends; the matching add_stage_over docstring wires the derived field to a CRC
// stage.
PyDoc_STRVAR(add_derived_doc,
"Append a field of ``bits`` bits that a stage will fill; ``add_stage_over`` ending\n"
"on it wires it to that stage.\n\n"
"Parameters\n----------\nname : str\nbits : int\n\nReturns\n-------\nint\n\n"
"Raises\n------\nValueError\n    \"cannot append a derived field: ...\".\n" VX_DESTROYED "\n"
"Example\n-------\n" EX_DESC ">>> d = FrameDesc(np.zeros(0, np.uint8), np.zeros(0, np.uint8), np.zeros(0, np.uint8))\n"
">>> d.add_value('payload', 0xBEEF, 16), d.add_derived('crc', 16)\n(0, 1)\n");

// Example: a CRC16 stage over 'payload' .. 'crc' fills the pending 16-bit derived field, so crc_ok
// on the built bits gives 1.
PyDoc_STRVAR(add_stage_over_doc,
"Append a stage covering the named fields ``first`` .. ``last``; a pending derived\n"
"field at the end of the cover becomes this stage's output.\n\n"
"Parameters\n----------\nkind : int\nfirst, last : str\n    Field names.\ndepth, unit_bits : int\n\n"
"Returns\n-------\nint\n\n"
"Raises\n------\nValueError\n    \"cannot append a stage: ...\" for an unknown name or ``last`` before ``first``.\n"
VX_DESTROYED "\n"
"Example\n-------\n" EX_DESC ">>> from vexmor.kymo import STAGE_CRC16\n"
">>> d = FrameDesc(np.zeros(0, np.uint8), np.zeros(0, np.uint8), np.zeros(0, np.uint8))\n"
">>> d.add_value('payload', 0xBEEF, 16), d.add_derived('crc', 16)\n(0, 1)\n"
">>> d.add_stage_over(STAGE_CRC16, 'payload', 'crc')\n0\n>>> d.build(); d.crc_ok(d.bits())\n1\n");

// 45 is 0 preamble, 13 sync, 16 payload and 16 CRC bits.
PyDoc_STRVAR(build_doc,
"Lay the description out and assemble its bits; afterwards it is frozen.\n\n"
"Returns\n-------\nNone\n\n"
"Raises\n------\nValueError\n    \"cannot build: the description is empty, unbuildable, names a stage no\n"
"    kernel here covers, or was already built (rc=-1)\"; a refused build leaves the\n"
"    description open.\n" VX_DESTROYED "\n"
"Example\n-------\n" EX_BARKER ">>> d.build(); d.nbits\n45\n");

// Deframing an unmodified copy gives 45 bits with one unit that came out good.
PyDoc_STRVAR(deframe_doc,
"Undo the stages of one received frame (last first) and return the corrected bits.\n\n"
"``rx_bits`` is the inner frame (after any convolutional decoding); it is never\n"
"modified and extra bits are ignored. The verdict goes to the ``rx_*`` properties.\n\n"
"Parameters\n----------\nrx_bits : array_like of uint8\nout : numpy.ndarray of uint8, optional\n"
"    Room for ``deframe_max_out(len(rx_bits))`` bits.\n\n"
"Returns\n-------\nnumpy.ndarray of uint8\n    The frame's bits, or an empty array when ``rx_bits`` is too short.\n\n"
"Raises\n------\nTypeError\n    For an unsuitable ``out``.\nValueError\n    \"out has N elements, need >= M\".\n"
VX_DESTROYED "\n"
"Example\n-------\n" EX_BARKER ">>> d.build()\n>>> rx = d.bits()\n>>> d.deframe(rx).size, d.rx_ok, d.rx_units\n(45, 1, 1)\n");

// 45 here is the built frame's length in bits.
PyDoc_STRVAR(deframe_max_out_doc,
"Capacity ``deframe`` needs: the frame's inner length (the argument is ignored).\n\n"
"Parameters\n----------\nrx_bits_len : int\n\nReturns\n-------\nint\n\nRaises\n------\n" VX_DESTROYED "\n"
"Example\n-------\n" EX_BARKER ">>> d.build(); d.deframe_max_out(0)\n45\n");

// Example tuple after one flipped payload bit: passed 0, stages 1, checked 1, units 1, ok 0,
// corrected 0, symbols 0.
PyDoc_STRVAR(check_doc,
"Verdict on one received frame without payload truth: the stages are undone on a\n"
"copy and their checks summed.\n\n" VX_LOCK_FREE_DOC
"Parameters\n----------\nrx_bits : array_like of uint8\n    The inner frame, one bit per element.\n\n"
"Returns\n-------\nFrameCheck\n    All zeros when there is no verdict (too short, unbuilt, nothing reversible).\n\n"
"Raises\n------\n" VX_DESTROYED "\n"
"Example\n-------\n" EX_BARKER ">>> d.build()\n>>> rx = d.bits()\n>>> d.check(rx).passed\n1\n"
">>> rx[20] ^= 1; tuple(d.check(rx))\n(0, 1, 1, 1, 0, 0, 0)\n");

// 4 counts preamble, sync, payload and CRC fields, even though the preamble holds no bits.
PyDoc_STRVAR(n_fields_doc,
"Fields in the description (right before building too).\n\n"
"Returns\n-------\nint\n\nRaises\n------\n" VX_DESTROYED "\n"
"Example\n-------\n" EX_BARKER ">>> d.n_fields()\n4\n");

// The single stage is the CRC16 that the crc='crc16' constructor argument adds.
PyDoc_STRVAR(n_stages_doc,
"Stages in the description.\n\n"
"Returns\n-------\nint\n\nRaises\n------\n" VX_DESTROYED "\n"
"Example\n-------\n" EX_BARKER ">>> d.n_stages()\n1\n");

// Field 2 is the payload at offset 13, and index 99 is out of range, so it reads 0.
PyDoc_STRVAR(field_off_doc,
"Bit offset of field ``i`` (0 before building or out of range).\n\n"
"Parameters\n----------\ni : int\n\nReturns\n-------\nint\n\nRaises\n------\n" VX_DESTROYED "\n"
"Example\n-------\n" EX_BARKER ">>> d.build(); d.field_off(2), d.field_off(99)\n(13, 0)\n");

// [0, 13, 16, 16] is preamble, sync, payload and CRC.
PyDoc_STRVAR(field_bits_doc,
"Bits field ``i`` occupies (0 before building or out of range).\n\n"
"Parameters\n----------\ni : int\n\nReturns\n-------\nint\n\nRaises\n------\n" VX_DESTROYED "\n"
"Example\n-------\n" EX_BARKER ">>> d.build(); [d.field_bits(i) for i in range(4)]\n[0, 13, 16, 16]\n");

// The CRC stage's cover starts at the payload, bit 13.
PyDoc_STRVAR(stage_first_doc,
"Offset of stage ``i``'s first covered bit (0 before building,\n"
"for a stage that does not run, or out of range).\n\n"
"Parameters\n----------\ni : int\n\nReturns\n-------\nint\n\nRaises\n------\n" VX_DESTROYED "\n"
"Example\n-------\n" EX_BARKER ">>> d.build(); d.stage_first(0)\n13\n");

// The CRC stage covers 32 bits, the 16-bit payload plus the 16-bit trailer.
PyDoc_STRVAR(stage_bits_doc,
"Bits stage ``i`` covers (0 before building, for a stage that\n"
"does not run, or out of range).\n\n"
"Parameters\n----------\ni : int\n\nReturns\n-------\nint\n\nRaises\n------\n" VX_DESTROYED "\n"
"Example\n-------\n" EX_BARKER ">>> d.build(); d.stage_bits(0)\n32\n");

// Example tail for the rx_* properties. It deframes the frame's own bits first, so each property
// reads the verdict of that clean pass.
#define PROP_EX(expr, value) \
    "Example\n-------\n" EX_BARKER ">>> d.build(); _ = d.deframe(d.bits())\n>>> " expr "\n" value "\n"

// Read through getset_table; the value is whatever the last deframe recorded.
PyDoc_STRVAR(rx_ok_doc,
"Checks that came out good in the last deframe() -- one per CRC, one per outer-code "
"codeword. `rx_ok == rx_units` is the verdict.\n\n(int, read-only)\n\nRaises\n------\n"
VX_DESTROYED "\n" PROP_EX("d.rx_ok", "1"));
// One unit per CRC, or one per outer-code codeword.
PyDoc_STRVAR(rx_units_doc,
"Checks the last deframe() performed across every stage it reversed.\n\n(int, read-only)\n\n"
"Raises\n------\n" VX_DESTROYED "\n" PROP_EX("d.rx_units", "1"));
// Counts stages reversed, which can be less than n_stages when a stage has nothing to undo.
PyDoc_STRVAR(rx_checked_doc,
"Stages the last deframe() actually reversed. 0 means nothing reversible ran.\n\n"
"(int, read-only)\n\nRaises\n------\n" VX_DESTROYED "\n" PROP_EX("d.rx_checked", "1"));
// A clean frame repairs nothing, so the example reads 0.
PyDoc_STRVAR(rx_symbols_doc,
"Symbol errors the last deframe() repaired (outer code only).\n\n(int, read-only)\n\n"
"Raises\n------\n" VX_DESTROYED "\n" PROP_EX("d.rx_symbols", "0"));
// Read through the 64-bit unsigned getter. It reads 0 before build and 45 after for the sample.
PyDoc_STRVAR(nbits_doc,
"Nbits.\n\nThe built frame's length in bits; 0 for a FrameDesc not yet built (int, read-only).\n\n"
"Raises\n------\n" VX_DESTROYED "\n"
"Example\n-------\n" EX_BARKER ">>> d.nbits\n0\n>>> d.build(); d.nbits\n45\n");

// Parameter text shared by both constructors' docstrings; it mirrors the row frame_params builds.
#define CTOR_PARAMS                                                                         \
    "Parameters\n----------\npreamble, sync, payload : array_like of uint8\n"               \
    "    Literal bits of each field (copied); pass an empty array for an absent or\n"       \
    "    generated field.\n"                                                                \
    "preamble_kind, sync_kind, payload_kind : str\n"                                        \
    "    \"literal\", \"pn\", \"gold\" or \"dotted\".\n"                                    \
    "preamble_nbits, sync_nbits, payload_nbits : int\n    Length of a generated field.\n"   \
    "preamble_reps : int\n    Copies of the preamble; 0 means no preamble.\n"               \
    "*_poly, *_seed, *_reg_bits, *_lfsr\n"                                                  \
    "    PN settings: mask (0 = maximal-length for reg_bits), seed (0 reads as 1),\n"       \
    "    register width, \"galois\" or \"fibonacci\".\n"                                    \
    "*_taps_a, *_seed_a, *_taps_b, *_seed_b : int\n    Gold registers.\n"                   \
    "crc : str\n    \"none\" or \"crc16\" (a CRC-16-CCITT trailer over the payload).\n\n"    \
    "Raises\n------\nValueError\n    \"<arg> must be one of ...\" for a bad string; \"frame geometry is\n" \
    "    empty or a field is unbuildable (...)\" when the fields cannot be built.\n\n"

// nbits 45 and crc_ok 1 come from building the EXAMPLE_FRAME geometry and checking its own bits.
PyDoc_STRVAR(frame_doc,
"A built four-field frame: preamble (repeated), sync word, payload, CRC-16 trailer.\n\n"
"The frame is laid out and assembled by the constructor; ``bits(n)`` hands out\n"
"copies, ``layout()`` says where each field lands, and ``deframe``/``check`` read a\n"
"received frame back. Append methods always refuse: a Frame is already built.\n\n"
CTOR_PARAMS
"Example\n-------\n" EXAMPLE_FRAME ">>> obj.nbits, obj.crc_ok(obj.bits())\n(45, 1)\n");

// Example: 8 hex digits give 32 bits, plus 1784 data bits and 256 check bits, for 2072 in all. The
// RS stage covers 'data' .. 'check', starting at bit 32 and spanning 1784 + 256 = 2040.
PyDoc_STRVAR(desc_doc,
"A frame description: fields and coding stages appended, then built once.\n\n"
"Starts from the same four fields as ``Frame`` (or empty when they hold no bits),\n"
"then takes fields (``add_field``, ``add_hex``, ``add_value``, ``add_derived``) and\n"
"stages (``add_stage``, ``add_stage_over``) until ``build()``.\n\n"
CTOR_PARAMS
"Example\n-------\n" EX_DESC ">>> from vexmor.kymo import STAGE_RS, STAGE_RANDOMISE\n"
">>> empty = np.zeros(0, np.uint8)\n>>> d = FrameDesc(empty, empty, empty)\n"
">>> d.add_hex('asm', '1ACFFC1D'), d.add_field(np.zeros(1784, np.uint8)), d.add_derived('check', 256)\n"
"(0, 1, 2)\n>>> d.name_field(1, 'data')\n"
">>> d.add_stage_over(STAGE_RS, 'data', 'check', depth=1), d.add_stage_over(STAGE_RANDOMISE, 'data', 'check')\n"
"(0, 1)\n>>> d.build(); d.nbits, d.stage_first(0), d.stage_bits(0)\n(2072, 32, 2040)\n");

// ---------------------------------------------------------------- tables

// The tables Frame and FrameDesc share (their bodies take the same core).
template <class F>
PyMethodDef* method_table() {
    // Function-local static, so each instantiation, one for FrameT and one for DescT, builds its
    // table once and returns the same pointer afterwards. The py::opt and py::arg order for each
    // entry must match the m_* parameter order after call. The zeroed entry is CPython's sentinel.
    static PyMethodDef methods[] = {
        py::method<m_bits>("bits", bits_doc, py::Keywords, py::opt("count", 1),
                                                           py::opt("out", py::none)),
        py::method<m_bits_max_out>("bits_max_out", bits_max_out_doc, py::Positional, py::arg("n")),
        py::method_ignoring_args<m_layout>("layout", layout_doc),
        py::method<m_crc_ok>("crc_ok", crc_ok_doc, py::Keywords, py::arg("rx_bits")),
        py::method<m_add_field>(
            "add_field", add_field_doc, py::Keywords,
            py::arg("lit"), py::opt("kind", "literal"), py::opt("gen_len", 0), py::opt("reps", 0),
            py::opt("poly", 0),
             py::opt("seed", 0), py::opt("reg_bits", 0), py::opt("lfsr", "galois"),
             py::opt("taps_a", 0),
             py::opt("seed_a", 0), py::opt("taps_b", 0), py::opt("seed_b", 0),
             py::opt("derived_by", 0),
             py::opt("derived_bits", 0)),
        py::method<m_add_stage>("add_stage", add_stage_doc, py::Keywords,
                                py::opt("kind", 0), py::opt("first_field", 0),
                                py::opt("n_fields", 0),
                                 py::opt("depth", 0), py::opt("emit_num", 0),
                                 py::opt("emit_den", 0),
                                 py::opt("unit_bits", 0)),
        py::method<m_field_index>("field_index", field_index_doc, py::Keywords, py::arg("name")),
        py::method<m_name_field>("name_field", name_field_doc, py::Keywords,
                                 py::arg("index"), py::arg("name")),
        py::method<m_add_hex>("add_hex", add_hex_doc, py::Keywords,
                              py::arg("name"), py::arg("hex"), py::opt("reps", 0)),
        py::method<m_add_value>("add_value", add_value_doc, py::Keywords,
                                py::arg("name"), py::arg("value"), py::arg("bits"),
                                py::opt("reps", 0)),
        py::method<m_add_derived>("add_derived", add_derived_doc, py::Keywords,
                                  py::arg("name"), py::arg("bits")),
        py::method<m_add_stage_over>("add_stage_over", add_stage_over_doc, py::Keywords,
                                     py::arg("kind"), py::arg("first"), py::arg("last"),
                                     py::opt("depth", 0),
                                      py::opt("unit_bits", 0)),
        py::method<m_build>("build", build_doc),
        py::method<m_deframe>("deframe", deframe_doc, py::Keywords,
                              py::arg("rx_bits"), py::opt("out", py::none)),
        py::method<m_deframe_max_out>("deframe_max_out", deframe_max_out_doc, py::Positional,
                                      py::arg("rx_bits_len")),
        py::method<m_check>("check", check_doc, py::Keywords, py::arg("rx_bits")),
        py::method<m_n_fields>("n_fields", n_fields_doc),
        py::method<m_n_stages>("n_stages", n_stages_doc),
        py::method<m_indexed<vx::frame_field_off>>("field_off", field_off_doc, py::Keywords,
                                                   py::arg("i")),
        py::method<m_indexed<vx::frame_field_bits>>("field_bits", field_bits_doc, py::Keywords,
                                                    py::arg("i")),
        py::method<m_indexed<vx::frame_stage_first>>("stage_first", stage_first_doc,
                                                     py::Keywords, py::arg("i")),
        py::method<m_indexed<vx::frame_stage_bits>>("stage_bits", stage_bits_doc, py::Keywords,
                                                    py::arg("i")),
        VX_LIFECYCLE_METHODS(F),
        {nullptr, nullptr, 0, nullptr},
    };
    // The static array lives for the whole process, as a PyTypeObject's method table must.
    return methods;
}

// Read-only properties. A null setter makes assignment fail, and F::getter wraps each core
// accessor with the named int converter.
template <class F>
PyGetSetDef* getset_table() {
    // Like method_table, one static array per F. The rx_* values go through
    // PyLong_FromUnsignedLong, and nbits uses the unsigned long long converter.
    static PyGetSetDef getset[] = {
        {"rx_ok", F::template getter<vx::frame_rx_ok, PyLong_FromUnsignedLong>, nullptr, rx_ok_doc,
         nullptr},
        {"rx_units", F::template getter<vx::frame_rx_units, PyLong_FromUnsignedLong>, nullptr,
         rx_units_doc, nullptr},
        {"rx_checked", F::template getter<vx::frame_rx_checked, PyLong_FromUnsignedLong>, nullptr,
         rx_checked_doc, nullptr},
        {"rx_symbols", F::template getter<vx::frame_rx_symbols, PyLong_FromUnsignedLong>, nullptr,
         rx_symbols_doc, nullptr},
        {"nbits", F::template getter<vx::frame_nbits, PyLong_FromUnsignedLongLong>, nullptr,
         nbits_doc, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    // Returned pointer stays valid for the process lifetime.
    return getset;
}

}  // namespace

namespace kymo_py {

// Builds the Python Frame type. The constructor doc is generated from frame_params, so its
// signature tracks the row, and construction routes through frame_init with FrameTraits.
PyTypeObject* frame_type() {
    return FrameT::make(
        "kymo.Frame", py::constructor_doc<frame_init<FrameTraits>>("Frame", frame_doc, frame_params()),
        method_table<FrameT>(), getset_table<FrameT>(), py::constructor_entry<frame_init<FrameTraits>>);
}

// FrameDesc counterpart: same tables and parameter row, with construction through frame_init with
// DescTraits.
PyTypeObject* desc_type() {
    return DescT::make(
        "kymo.FrameDesc",
        py::constructor_doc<frame_init<DescTraits>>("FrameDesc", desc_doc, frame_params()),
        method_table<DescT>(), getset_table<DescT>(), py::constructor_entry<frame_init<DescTraits>>);
}

// Exposes the lazily created FrameLayout type. It is null, with the Python error set, when
// creation fails.
PyTypeObject* layout_record_type() { return ensure_records() ? g_layout_type : nullptr; }

// Exposes FrameCheck on the same lazy terms as layout_record_type.
PyTypeObject* check_record_type() { return ensure_records() ? g_check_type : nullptr; }

}  // namespace kymo_py

"""Frame and FrameDesc: layouts, bits, CRC verdicts, appends and their refusals,
deframe and check, the record types and the stage constants."""
import threading

import numpy as np
import pytest

import vexmor
from vexmor import kymo
from vexmor.kymo import Frame, FrameCheck, FrameDesc, FrameLayout

EMPTY = np.zeros(0, np.uint8)
BARKER13 = np.array([1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1], np.uint8)
PAYLOAD16 = np.array([1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 1, 1], np.uint8)


def crc16_model(bits):
    reg = 0xFFFF
    for b in bits:
        f = (int(b) & 1) ^ (reg >> 15)
        reg = (reg << 1) & 0xFFFF
        if f:
            reg ^= 0x1021
    return reg


def msb_bits(value, width):
    return [(value >> (width - 1 - i)) & 1 for i in range(width)]


def pn_model(n, width, poly, seed=1):
    """Galois LFSR: output the low bit, shift right, XOR the mask on a 1."""
    reg, out = seed, []
    for _ in range(n):
        chip = reg & 1
        out.append(chip)
        reg = (reg >> 1) ^ (poly if chip else 0)
    return out


def empty_desc():
    return FrameDesc(EMPTY, EMPTY, EMPTY)


def test_stage_constants_from_both_packages():
    want = dict(STAGE_CRC16=0, STAGE_RS=1, STAGE_RANDOMISE=2, STAGE_CONV=3,
                STAGE_INTERLEAVE=4, STAGE_USER=0x1000)
    for name, value in want.items():
        assert getattr(kymo, name) == value
        assert getattr(vexmor, name) == value
    with pytest.raises(AttributeError):
        vexmor.STAGE_NOPE


def test_four_field_frame_layout_bits_and_crc():
    f = Frame(EMPTY, BARKER13, PAYLOAD16, crc="crc16")
    assert f.nbits == 45
    lay = f.layout()
    assert isinstance(lay, FrameLayout)
    assert tuple(lay) == (0, 0, 0, 13, 13, 16, 29, 16, 45)
    bits = f.bits()
    assert bits.dtype == np.uint8
    np.testing.assert_array_equal(bits[:13], BARKER13)
    np.testing.assert_array_equal(bits[13:29], PAYLOAD16)
    assert list(bits[29:]) == msb_bits(crc16_model(PAYLOAD16), 16)
    assert f.crc_ok(bits) == 1
    bits[20] ^= 1
    assert f.crc_ok(bits) == 0
    assert f.crc_ok(bits[:44]) == -1
    assert (f.n_fields(), f.n_stages(), f.field_off(2)) == (4, 1, 13)

    g = Frame(EMPTY, BARKER13, PAYLOAD16)
    assert g.nbits == 29 and g.layout().crc_bits == 0 and g.crc_ok(g.bits()) == -1
    h = Frame(np.array([1, 0, 1], np.uint8), BARKER13, PAYLOAD16, preamble_reps=3, crc="crc16")
    assert h.nbits == 54 and list(h.bits()[:9]) == [1, 0, 1] * 3
    assert Frame(np.ones(3, np.uint8), BARKER13, PAYLOAD16).nbits == 29  # reps 0: no preamble


def test_generated_fields():
    f = Frame(EMPTY, BARKER13, EMPTY, payload_kind="pn", payload_nbits=1024,
              payload_reg_bits=10, crc="crc16")
    assert f.nbits == 1053
    assert list(f.bits()[13:13 + 1024]) == pn_model(1024, 10, 0x204)  # the width-10 table mask
    assert f.crc_ok(f.bits()) == 1
    fib = Frame(EMPTY, EMPTY, EMPTY, sync_kind="pn", sync_nbits=50, sync_reg_bits=7,
                sync_seed=5, sync_lfsr="fibonacci")
    np.testing.assert_array_equal(fib.bits(), kymo.PN(seed=5, length=7, lfsr="fibonacci").generate(50))
    d = Frame(EMPTY, EMPTY, EMPTY, sync_kind="dotted", sync_nbits=5)
    assert list(d.bits()) == [1, 0, 1, 0, 1]
    g = Frame(EMPTY, EMPTY, EMPTY, sync_kind="gold", sync_nbits=100, sync_reg_bits=10,
              sync_taps_a=934, sync_seed_a=350, sync_taps_b=567, sync_seed_b=73)
    np.testing.assert_array_equal(g.bits(), kymo.Gold().generate(100))
    desc = empty_desc()
    desc.add_field(EMPTY, kind="pn", gen_len=5, reps=2, reg_bits=3, seed=6)
    desc.add_field(EMPTY, kind="pn", gen_len=4, poly=0x3, reg_bits=2)
    desc.build()
    # repetitions copy the first run; the generator is not continued
    assert list(desc.bits()) == pn_model(5, 3, 0x5, seed=6) * 2 + pn_model(4, 2, 0x3)


@pytest.mark.parametrize("kwargs", [
    dict(payload_kind="pn", payload_nbits=64),           # no register width
    dict(payload_kind="gold", payload_nbits=64),
    dict(payload_kind="pn", payload_nbits=64, payload_reg_bits=65),
])
def test_unbuildable_generated_field(kwargs):
    with pytest.raises(ValueError, match=r"^frame geometry is empty or a field is unbuildable "
                       r"\(a literal with no array, or a generated field with no register width\)$"):
        Frame(EMPTY, BARKER13, EMPTY, crc="crc16", **kwargs)


def test_empty_geometry():
    with pytest.raises(ValueError, match="frame geometry is empty"):
        Frame(EMPTY, EMPTY, EMPTY)
    d = FrameDesc(EMPTY, EMPTY, EMPTY, crc="crc16")
    assert (d.n_fields(), d.n_stages(), d.nbits) == (0, 0, 0)
    with pytest.raises(ValueError, match=r"^cannot build: the description is empty, unbuildable, "
                       r"names a stage no kernel here covers, or was already built \(rc=-1\)$"):
        d.build()


def test_desc_before_and_after_build():
    d = FrameDesc(EMPTY, BARKER13, PAYLOAD16, crc="crc16")
    assert (d.n_fields(), d.n_stages()) == (4, 1)
    assert d.nbits == 0 and d.bits().size == 0 and d.bits(5).size == 0 and d.bits_max_out(5) == 0
    assert d.field_bits(1) == 0 and d.stage_bits(0) == 0
    assert d.crc_ok(np.zeros(3, np.uint8)) == -1  # nothing built: no verdict
    d.build()
    assert (d.stage_first(0), d.stage_bits(0)) == (13, 32)
    assert [d.field_bits(i) for i in (1, 2, 3)] == [13, 16, 16]
    assert d.field_off(99) == 0 and d.stage_first(99) == 0
    assert d.bits(2).size == 90
    assert tuple(d.layout()) == (0,) * 9
    with pytest.raises(ValueError, match="cannot build"):
        d.build()


def test_bits_tiles_and_out():
    f = Frame(EMPTY, BARKER13, PAYLOAD16, crc="crc16")
    two = f.bits(2)
    np.testing.assert_array_equal(two[:45], two[45:])
    assert f.bits(0).size == 0 and f.bits(-3).size == 0
    out = np.full(100, 7, np.uint8)
    r = f.bits(2, out=out)
    assert r.base is out and r.size == 90 and out[90] == 7
    with pytest.raises(ValueError, match=r"^out has 89 elements, need >= 90$"):
        f.bits(2, out=np.zeros(89, np.uint8))
    with pytest.raises(TypeError, match="out must be a writable"):
        f.bits(1, out=np.zeros(45, np.int32))
    assert f.bits_max_out(3) == 135


def test_appends_and_crc_stage_by_index():
    d = empty_desc()
    assert d.add_field(BARKER13) == 0
    assert d.add_field(PAYLOAD16) == 1
    assert d.add_field(EMPTY, derived_by=1, derived_bits=16) == 2
    assert d.add_stage(kind=0, first_field=1, n_fields=2) == 0
    d.build()
    assert d.nbits == 45 and d.crc_ok(d.bits()) == 1


def test_named_appends_and_names():
    d = empty_desc()
    assert d.add_value("id", 0x1A, 8) == 0
    assert d.add_hex("asm", "1ACFFC1D") == 1
    assert d.add_hex("", "ABC", reps=2) == 2
    assert d.field_index("") == -1 and d.field_index("asm") == 1 and d.field_index("x") == -1
    d.name_field(2, "payload")
    d.name_field(2, "payload")  # the same field again is fine
    d.name_field(0, "a" * 20)
    assert d.field_index("a" * 15) == 0 and d.field_index("a" * 20) == -1
    d.name_field(0, "")
    assert d.field_index("a" * 15) == -1
    d.build()
    bits = d.bits()
    assert list(bits[:8]) == [0, 0, 0, 1, 1, 0, 1, 0]
    assert list(bits[8:40]) == msb_bits(0x1ACFFC1D, 32)
    assert list(bits[40:64]) == msb_bits(0xABC, 12) * 2
    assert list(Frame(EMPTY, EMPTY, EMPTY, sync_kind="dotted", sync_nbits=1).bits()) == [1]


REFUSALS = {
    "add_field": "cannot append a field: the description is full, already built, or the literal could not be copied",
    "add_stage": "cannot append a stage: the description is full or already built",
    "name_field": "cannot name a field: the index is out of range, another field already carries the name, or the frame is already built",
    "add_hex": "cannot append a hex field: the description is full or already built, another field already carries the name (names are cut to 15 characters), or the digits could not be expanded",
    "add_value": "cannot append a value field: the description is full or already built, another field already carries the name (names are cut to 15 characters), or the value does not fit the declared width",
    "add_derived": "cannot append a derived field: the description is full or already built, or another field already carries the name (names are cut to 15 characters)",
    "add_stage_over": "cannot append a stage: the description is full, already built, or names a field the description does not carry (and `last` must not precede `first`)",
}


def refused(method, call):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == REFUSALS[method] + " (rc=-1)"


def test_every_refusal_sentence():
    d = empty_desc()
    d.add_value("payload", 1, 4)
    d.add_derived("crc", 16)
    refused("add_value", lambda: d.add_value("x", 1, 0))
    refused("add_value", lambda: d.add_value("x", 1, 65))
    refused("add_value", lambda: d.add_value("payload", 1, 4))  # name taken
    refused("add_hex", lambda: d.add_hex("x", "12G4"))
    refused("add_hex", lambda: d.add_hex("x", ""))
    refused("add_hex", lambda: d.add_hex("x", "0x12"))
    refused("add_derived", lambda: d.add_derived("x", 0))
    refused("add_derived", lambda: d.add_derived("crc", 8))
    refused("name_field", lambda: d.name_field(1, "payload"))
    refused("name_field", lambda: d.name_field(7, "z"))
    refused("add_stage_over", lambda: d.add_stage_over(0, "crc", "payload"))
    refused("add_stage_over", lambda: d.add_stage_over(0, "nope", "crc"))
    assert d.n_fields() == 2 and d.n_stages() == 0
    assert d.add_stage_over(0, "payload", "crc") == 0
    d.build()
    assert d.crc_ok(d.bits()) == 1
    refused("add_field", lambda: d.add_field(BARKER13))
    refused("add_stage", lambda: d.add_stage())
    refused("name_field", lambda: d.name_field(0, "q"))
    f = Frame(EMPTY, BARKER13, PAYLOAD16)
    refused("add_value", lambda: f.add_value("x", 1, 4))
    refused("add_hex", lambda: f.add_hex("x", "A"))
    refused("add_derived", lambda: f.add_derived("x", 4))
    refused("add_stage_over", lambda: f.add_stage_over(0, "a", "a"))


def test_names_that_agree_in_their_first_15_characters_collide():
    d = empty_desc()
    d.add_value("abcdefghijklmnoP", 1, 4)
    refused("add_hex", lambda: d.add_hex("abcdefghijklmnoQ", "A"))
    refused("add_value", lambda: d.add_value("abcdefghijklmno", 1, 4))
    refused("add_derived", lambda: d.add_derived("abcdefghijklmnoR", 8))
    assert d.n_fields() == 1


def test_limits():
    d = empty_desc()
    for i in range(16):
        assert d.add_value(f"f{i}", i, 4) == i
    refused("add_field", lambda: d.add_field(BARKER13))
    for s in range(8):
        assert d.add_stage(kind=0) == s
    refused("add_stage", lambda: d.add_stage())
    refused("add_stage_over", lambda: d.add_stage_over(0, "f0", "f1"))


def test_enumeration_messages():
    with pytest.raises(ValueError, match=r"^invalid kind 'PN' \(choices: literal, pn, gold, dotted\)$"):
        empty_desc().add_field(EMPTY, kind="PN")
    with pytest.raises(ValueError, match=r"^invalid lfsr 'x' \(choices: galois, fibonacci\)$"):
        empty_desc().add_field(EMPTY, lfsr="x")
    cases = {
        "preamble_kind": 'preamble_kind must be one of "literal", "pn", "gold", "dotted", got \'X\'',
        "sync_kind": 'sync_kind must be one of "literal", "pn", "gold", "dotted", got \'X\'',
        "payload_kind": 'payload_kind must be one of "literal", "pn", "gold", "dotted", got \'X\'',
        "preamble_lfsr": 'preamble_lfsr must be one of "galois", "fibonacci", got \'X\'',
        "sync_lfsr": 'sync_lfsr must be one of "galois", "fibonacci", got \'X\'',
        "payload_lfsr": 'payload_lfsr must be one of "galois", "fibonacci", got \'X\'',
    }
    for kw, msg in cases.items():
        with pytest.raises(ValueError) as e:
            Frame(EMPTY, BARKER13, PAYLOAD16, **{kw: "X"})
        assert str(e.value) == msg
    with pytest.raises(ValueError) as e:
        Frame(EMPTY, BARKER13, PAYLOAD16, crc="CRC16")
    assert str(e.value) == 'crc must be one of "none", "crc16", got \'CRC16\''


def test_stage_kernels_at_build():
    hundred = np.random.default_rng(1).integers(0, 2, 100).astype(np.uint8)
    cases = [  # kind, n_fields, emit_num, emit_den, nbits or None for refused
        (kymo.STAGE_USER, 1, 0, 0, None), (kymo.STAGE_USER, 0, 0, 0, 100),
        (kymo.STAGE_CONV, 1, 2, 1, 200), (kymo.STAGE_CONV, 1, 0, 0, None),
    ]
    for kind, n, num, den, nbits in cases:
        d = empty_desc()
        d.add_field(hundred)
        d.add_stage(kind=kind, first_field=0, n_fields=n, emit_num=num, emit_den=den)
        if nbits is None:
            with pytest.raises(ValueError, match="cannot build"):
                d.build()
            assert d.add_field(hundred) == 1  # a refused build leaves it open
        else:
            d.build()
            assert d.nbits == nbits
    d = empty_desc()
    d.add_field(hundred)
    d.add_stage(kind=kymo.STAGE_CONV, n_fields=1, emit_num=2, emit_den=1)
    d.build()
    bits = d.bits()
    x = np.concatenate([np.zeros(6, np.uint8), hundred]).astype(int)
    g1 = [x[i + 6] ^ x[i + 5] ^ x[i + 4] ^ x[i + 3] ^ x[i] for i in range(100)]
    g2 = [1 ^ x[i + 6] ^ x[i + 4] ^ x[i + 3] ^ x[i + 1] ^ x[i] for i in range(100)]
    assert list(bits[0::2]) == g1 and list(bits[1::2]) == g2
    r = d.check(hundred)
    assert (r.stages, r.checked, r.passed) == (0, 0, 0)  # nothing reversible: no verdict


def test_deframe_and_check_four_field():
    f = Frame(EMPTY, BARKER13, PAYLOAD16, crc="crc16")
    rx = np.concatenate([f.bits(), [1]]).astype(np.uint8)
    out = f.deframe(rx)
    np.testing.assert_array_equal(out, f.bits())
    assert (f.rx_ok, f.rx_units, f.rx_checked, f.rx_symbols) == (1, 1, 1, 0)
    r = f.check(rx)
    assert isinstance(r, FrameCheck)
    assert tuple(r) == (1, 1, 1, 1, 1, 0, 0)
    rx[14] ^= 1
    f.deframe(rx)
    assert (f.rx_ok, f.rx_units) == (0, 1)
    assert tuple(f.check(rx)) == (0, 1, 1, 1, 0, 0, 0)
    assert rx[14] == (f.bits()[14] ^ 1)  # the input is never modified
    assert f.deframe(rx[:44]).size == 0
    assert (f.rx_ok, f.rx_units, f.rx_checked, f.rx_symbols) == (0, 0, 0, 0)
    assert tuple(f.check(rx[:44])) == (0,) * 7
    assert f.deframe_max_out(0) == 45
    buf = np.zeros(50, np.uint8)
    v = f.deframe(f.bits(), out=buf)
    assert v.base is buf and v.size == 45
    with pytest.raises(ValueError, match=r"^out has 44 elements, need >= 45$"):
        f.deframe(f.bits(), out=np.zeros(44, np.uint8))
    g = Frame(EMPTY, BARKER13, PAYLOAD16)
    assert tuple(g.check(g.bits())) == (0,) * 7
    np.testing.assert_array_equal(g.deframe(g.bits()), g.bits())
    assert (g.rx_checked, g.rx_units, g.rx_ok) == (0, 0, 0)


def transfer_frame(depth, rand_depth=0, conv=False, seed=0):
    payload = np.random.default_rng(seed).integers(0, 2, depth * 1784).astype(np.uint8)
    d = empty_desc()
    d.add_hex("asm", "1ACFFC1D")
    d.add_field(payload)
    d.name_field(1, "data")
    d.add_derived("check", depth * 256)
    d.add_stage_over(kymo.STAGE_RS, "data", "check", depth=depth)
    d.add_stage_over(kymo.STAGE_RANDOMISE, "data", "check", depth=rand_depth)
    if conv:
        d.add_stage(kind=kymo.STAGE_CONV, first_field=0, n_fields=3, emit_num=2, emit_den=1)
    d.build()
    return d, payload


def corrupt_symbol(bits, depth, codeword, symbol, pattern=0x5A):
    octet = 4 + depth * symbol + codeword  # after the 32-bit marker
    for b in range(8):
        bits[8 * octet + b] ^= (pattern >> (7 - b)) & 1


def test_transfer_frame_layout_and_repair():
    d, payload = transfer_frame(1, rand_depth=2)
    assert (d.nbits, d.stage_first(0), d.stage_bits(0)) == (2072, 32, 2040)
    rx = d.bits()
    assert list(rx[:32]) == msb_bits(0x1ACFFC1D, 32)  # the marker is neither coded nor randomised
    assert tuple(d.check(rx)) == (1, 2, 2, 2, 2, 0, 0)
    for s in (0, 50, 100, 222, 254):
        corrupt_symbol(rx, 1, 0, s)
    out = d.deframe(rx)
    np.testing.assert_array_equal(out[32:32 + 1784], payload)
    assert (d.rx_ok, d.rx_units, d.rx_symbols, d.rx_checked) == (2, 2, 5, 2)
    r = d.check(rx)
    assert (r.passed, r.ok, r.corrected, r.symbols) == (1, 2, 1, 5)


def test_transfer_frame_depth_four_with_a_failed_codeword():
    d, payload = transfer_frame(4)
    rx = d.bits()
    assert d.check(rx).units == 5
    for s in range(17):
        corrupt_symbol(rx, 4, 2, 10 * s)
    r = d.check(rx)
    assert (r.passed, r.units, r.ok) == (0, 5, 4)


def test_convolutional_description_checks_the_inner_frame():
    d, payload = transfer_frame(1, conv=True)
    assert d.nbits == 4144 and d.deframe_max_out(4144) == 2072
    inner, _ = transfer_frame(1)
    r = d.check(inner.bits())
    assert (r.stages, r.checked, r.passed) == (3, 2, 1)


def test_record_types():
    assert FrameLayout.n_fields == 9 and FrameCheck.n_fields == 7
    assert FrameLayout.__doc__.startswith("Where each field lands, in bits from the start")
    assert FrameCheck.__doc__.startswith("What checking one received frame found.")
    assert "Python keyword" in FrameCheck.passed.__doc__
    assert FrameLayout.crc_bits.__doc__.startswith("16, or 0 when crc is unset")
    names = [n for n in dir(kymo.kymo) if n in ("Frame", "FrameLayout", "FrameCheck", "FrameDesc")]
    assert sorted(names) == ["Frame", "FrameCheck", "FrameDesc", "FrameLayout"]


def test_lifecycle():
    for make in (lambda: Frame(EMPTY, BARKER13, PAYLOAD16, crc="crc16"), empty_desc):
        obj = make()
        assert obj.destroy() is None and obj.destroy() is None
        for call in (lambda: obj.bits(), lambda: obj.nbits, lambda: obj.rx_ok, lambda: obj.check(BARKER13),
                     lambda: obj.layout(), lambda: obj.add_hex("a", "1"), lambda: obj.n_fields(),
                     lambda: obj.deframe(BARKER13), lambda: obj.crc_ok(BARKER13)):
            with pytest.raises(RuntimeError, match="^destroyed$"):
                call()
        with make() as obj:
            pass
        with pytest.raises(RuntimeError, match="destroyed"):
            obj.bits()
    bare = FrameDesc.__new__(FrameDesc)
    with pytest.raises(RuntimeError, match="destroyed"):
        bare.build()
    for t in (Frame, FrameDesc):
        assert not hasattr(t, "get_state") and not hasattr(t, "set_state")


def test_check_and_bits_from_several_threads():
    # Each thread owns its description; the core calls run without the lock.
    results = {}

    def work(k):
        d, _ = transfer_frame(5, seed=k)
        rx = d.bits()
        results[k] = [tuple(d.check(rx)) for _ in range(3)] + [d.bits(2).size]

    threads = [threading.Thread(target=work, args=(k,)) for k in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {k: [(1, 2, 2, 6, 6, 0, 0)] * 3 + [2 * 10232] for k in range(3)}


def test_dsss_burst():
    from vexmor.kymo import _SynthEngine

    s = _SynthEngine(type="dsss", sps=1)
    s.set_dsss(acq_code=[1, 0], acq_reps=3, data_code=[0, 1, 1, 0], sync=[1])
    chips = [1, 0, 1, 0, 1, 0, 1, 0, 0, 1]
    want = 1.0 - 2.0 * np.array(chips * 2, np.float32)
    np.testing.assert_array_equal(s.steps(20).real, want)  # cyclic, no gap
    pay = PAYLOAD16
    s.set_dsss(data_code=[0, 1], payload=pay, sync=[1])
    frame = [1] + list(pay) + msb_bits(crc16_model(pay), 16)
    spread = [c ^ b for b in frame for c in (0, 1)]
    np.testing.assert_array_equal(s.steps(len(spread)).real, 1.0 - 2.0 * np.array(spread))
    message = (r"^set_dsss: invalid burst geometry \(frame bits need a data code; burst must be "
               r"non-empty\), or not a dsss synth \(rc=-1\)$")
    with pytest.raises(ValueError, match=message):
        s.set_dsss(sync=[1, 0])
    with pytest.raises(ValueError, match=message):
        s.set_dsss(acq_code=[1], acq_reps=0)
    np.testing.assert_array_equal(s.steps(2).real, 1.0 - 2.0 * np.array(spread[:2]))  # kept
    tone = _SynthEngine(type="tone", fs=1.0)
    assert tone.set_dsss(sync=[1]) is None  # another type: nothing happens

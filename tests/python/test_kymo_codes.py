"""kymo.PN and kymo.Gold against a few-line shift-register model."""
import numpy as np
import pytest

from vexmor.kymo import PN, Gold


def galois(poly, seed, n, count):
    mask = (1 << n) - 1
    reg, out = seed & mask, []
    for _ in range(count):
        chip = reg & 1
        out.append(chip)
        reg = ((reg >> 1) ^ (poly if chip else 0)) & mask
    return out


def fibonacci(poly, seed, n, count):
    mask = (1 << n) - 1
    taps, reg, out = ((poly << 1) | 1) & mask, seed & mask, []
    for _ in range(count):
        out.append(reg & 1)
        reg = (bin(reg & taps).count("1") & 1) << (n - 1) | reg >> 1
    return out


@pytest.mark.parametrize(
    "kwargs,first",
    [
        (dict(poly=96, seed=1, length=7), [1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 1, 0]),
        (dict(poly=96, seed=1, length=7, lfsr="fibonacci"),
         [1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 1]),
        (dict(seed=1, length=7), [1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1]),
    ],
)
def test_pn_documented_sequences(kwargs, first):
    pn = PN(**kwargs)
    chips = pn.generate(254)
    assert chips.dtype == np.uint8 and chips.tolist()[:16] == first
    assert chips[:127].sum() == 64 and (chips[:127] == chips[127:]).all()
    pn.reset()
    assert pn.generate(8).tolist() == first[:8]


@pytest.mark.parametrize("length", [2, 5, 13, 31, 64])
@pytest.mark.parametrize("lfsr,model", [("galois", galois), ("fibonacci", fibonacci)])
def test_pn_matches_model_with_table_masks(length, lfsr, model):

    poly = {2: 0x3, 5: 0x12, 13: 0x100D, 31: 0x40000004, 64: 0x800000000000000D}[length]
    seed = 0xDEADBEEFCAFEF00D
    got = PN(seed=seed, length=length, lfsr=lfsr).generate(500).tolist()
    assert got == model(poly, seed, length, 500)


def test_pn_edges():
    assert PN(seed=128, length=7).generate(20).tolist() == [0] * 20
    pn = PN(seed=1, length=7)
    assert pn.generate(0).shape == (0,)
    assert pn.generate(1).tolist() == [1]
    assert pn.generate_max_out() == 0
    for kwargs in ({}, dict(seed=1, length=65), dict(seed=0, length=7), dict(seed=1, length=0)):
        with pytest.raises(MemoryError, match="^pn_create returned NULL$"):
            PN(**kwargs)
    with pytest.raises(ValueError) as e:
        PN(seed=1, length=7, lfsr="Galois")
    assert str(e.value) == "lfsr must be one of \"galois\", \"fibonacci\", got 'Galois'"


def test_generate_out_and_negative_count():
    pn = PN(seed=1, length=7)
    buf = np.full(10, 7, np.uint8)
    r = pn.generate(4, out=buf)
    assert r.base is buf and r.tolist() == [1, 1, 1, 1] and buf[4] == 7
    with pytest.raises(ValueError, match="out has 10 elements, need >= 11"):
        pn.generate(11, out=buf)
    with pytest.raises(TypeError, match="out must be a writable"):
        pn.generate(4, out=np.zeros(4, np.int8))
    with pytest.raises(ValueError):
        pn.generate(-1)
    with pytest.raises(ValueError, match="^count must be >= 0, got -1$"):
        Gold().generate(-1, out=buf)


def test_pn_state_resumes_under_another_poly():
    a = PN(seed=5, length=7)
    a.generate(30)
    blob = a.get_state()
    b = PN(poly=0x60, seed=1, length=7)
    b.set_state(blob)
    assert b.generate(40).tolist() == galois(0x60, galois_reg(0x41, 5, 7, 30), 7, 40)
    bad = b"XN__" + blob[4:]
    with pytest.raises(ValueError, match="set_state rejected the blob"):
        b.set_state(bad)


def galois_reg(poly, seed, n, steps):
    reg = seed
    for _ in range(steps):
        reg = ((reg >> 1) ^ (poly if reg & 1 else 0)) & ((1 << n) - 1)
    return reg


def gold_model(ta, sa, tb, sb, n, count):
    mask, out = (1 << n) - 1, []
    a, b = sa & mask, sb & mask
    for _ in range(count):
        out.append(((a ^ b) >> (n - 1)) & 1)
        a = ((a << 1) | (bin(a & ta).count("1") & 1)) & mask
        b = ((b << 1) | (bin(b & tb).count("1") & 1)) & mask
    return out


def test_gold_defaults_and_family():
    c = Gold().generate(2046)
    assert c[:15].tolist() == [0, 1, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1]
    assert c[:1023].sum() == 512 and (c[:1023] == c[1023:]).all()
    assert c.tolist() == gold_model(934, 350, 567, 73, 10, 2046)
    # Members of the preferred-pair family cross-correlate at -1, -65 or 63 only.
    x = 1 - 2 * Gold(seed_a=350).generate(1023).astype(int)
    y = 1 - 2 * Gold(seed_a=77).generate(1023).astype(int)
    xc = {int(np.dot(x, np.roll(y, k))) for k in range(1023)}
    assert xc <= {-1, -65, 63}


def test_gold_edges_and_state():
    # B seeded outside the width stays zero: the output is register A alone.
    assert Gold(seed_b=1024).generate(100).tolist() == gold_model(934, 350, 567, 0, 10, 100)
    for kwargs in (dict(seed_a=0), dict(seed_b=0), dict(length=0), dict(length=65)):
        with pytest.raises(MemoryError, match="^gold_create returned NULL$"):
            Gold(**kwargs)
    g = Gold(taps_a=0x80000057, seed_a=12345, taps_b=0x1234567, seed_b=99, length=32)
    g.generate(77)
    blob = g.get_state()
    want = g.generate(50)
    h = Gold(taps_a=0x80000057, seed_a=1, taps_b=0x1234567, seed_b=1, length=32)
    h.set_state(blob)
    assert (h.generate(50) == want).all()
    assert h.state_bytes() == 32 and PN(seed=1, length=3).state_bytes() == 24
    h.reset()
    assert h.generate(8).tolist() == gold_model(0x80000057, 1, 0x1234567, 1, 32, 8)

import numpy as np
import pytest

from vexmor.delay import DelayCf64


@pytest.mark.parametrize("num_taps,capacity", [(0, 1), (1, 1), (3, 4), (4, 4), (1000, 1024)])
def test_capacity_is_next_power_of_two(num_taps, capacity):
    d = DelayCf64(num_taps)
    assert (d.num_taps, d.capacity) == (num_taps, capacity)
    assert d.state_bytes() == 24 + 32 * capacity
    assert DelayCf64().num_taps == 1


def test_window_lists_newest_first_across_many_wraps():
    rng = np.random.default_rng(0)
    x = rng.standard_normal(1000) + 1j * rng.standard_normal(1000)
    d = DelayCf64(5)
    for i, v in enumerate(x):
        w = d.push_ptr(v)
        expected = np.zeros(5, np.complex128)
        recent = x[max(0, i - 4): i + 1][::-1]
        expected[: len(recent)] = recent
        np.testing.assert_array_equal(w, expected)


def test_documented_examples():
    d = DelayCf64(3)
    d.push(1 + 2j)
    d.push(3 + 4j)
    np.testing.assert_array_equal(d.ptr(), [3 + 4j, 1 + 2j, 0])
    d.reset()
    np.testing.assert_array_equal(d.ptr(), [0, 0, 0])
    for v in (1, 2, 3):
        d.push(v)
    np.testing.assert_array_equal(d.ptr(3), [3, 2, 1])
    e = DelayCf64(3)
    np.testing.assert_array_equal(e.push_ptr(1), [1, 0, 0])
    np.testing.assert_array_equal(e.push_ptr(2), [2, 1, 0])
    f = DelayCf64(2)
    f.write(5 + 6j)
    np.testing.assert_array_equal(f.ptr(), [5 + 6j, 0])


@pytest.mark.parametrize("count,n", [(0, 0), (2, 2), (3, 3), (10, 3), (-1, 3)])
def test_ptr_counts(count, n):
    d = DelayCf64(3)
    assert d.ptr(count).shape == (n,) and d.ptr_max_out(count) == n
    assert d.ptr(count=count).dtype == np.complex128


def test_zero_tap_line_has_empty_windows():
    d = DelayCf64(0)
    d.push(1)
    assert d.ptr().shape == (0,) and d.push_ptr(2).shape == (0,)
    assert d.push_ptr_max_out() == 0


def test_snapshots_are_independent_and_out_views():
    d = DelayCf64(2)
    first = d.push_ptr(1)
    d.push(2)
    np.testing.assert_array_equal(first, [1, 0])
    buf = np.zeros(5, np.complex128)
    w = d.ptr(out=buf)
    assert w.base is buf and w.shape == (2,)
    np.testing.assert_array_equal(buf[:2], [2, 1])
    w2 = d.push_ptr(3, out=buf)
    np.testing.assert_array_equal(w2, [3, 2])
    with pytest.raises(ValueError, match=r"^out has 1 elements, need >= 2$"):
        d.push_ptr(4, out=np.zeros(1, np.complex128))


def test_argument_forms():
    d = DelayCf64(2)
    d.push(x=1j)
    with pytest.raises(TypeError):
        d.write(x=1j)  # positional only
    with pytest.raises(TypeError):
        d.ptr_max_out(n=1)
    with pytest.raises(TypeError):
        d.push("a")


def test_complex_parts_stay_independent():
    d = DelayCf64(1)
    d.push(complex(2.0, float("inf")))
    assert d.ptr()[0].real == 2.0


def test_state_round_trip_and_refusals():
    a = DelayCf64(3)
    for v in range(7):
        a.push(v + 1j)
    b = DelayCf64(4)  # same capacity
    b.set_state(a.get_state())
    for v in (10, 11):
        np.testing.assert_array_equal(a.push_ptr(v)[:3], b.push_ptr(v)[:3])
    with pytest.raises(ValueError, match="state blob size mismatch"):
        DelayCf64(5).set_state(a.get_state())
    blob = bytearray(a.get_state())
    blob[16:24] = (4).to_bytes(8, "little")  # head at the capacity
    before = b.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        b.set_state(bytes(blob))
    assert b.get_state() == before


def test_huge_line_is_refused_not_wrapped():
    with pytest.raises(MemoryError, match="^delay_create returned NULL$"):
        DelayCf64(2**63 + 1)
    with pytest.raises(MemoryError, match="^delay_create returned NULL$"):
        DelayCf64(2**62)

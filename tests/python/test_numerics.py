import math

import numpy as np
import pytest

from vexmor import numerics as nm

INF, NAN = math.inf, math.nan


@pytest.mark.parametrize(
    "n,expected",
    [(0, 1), (1, 1), (2, 2), (3, 4), (5, 8), (1000, 1024), (1 << 20, 1 << 20),
     (1 << 63, 1 << 63), ((1 << 63) + 1, 0), (-1, 0), (2**64 - 1, 0), (2**64 + 3, 4)],
)
def test_next_pow_two(n, expected):
    assert nm.next_pow_two(n) == expected


@pytest.mark.parametrize(
    "state,x,alpha,expected",
    [(0.0, 1.0, 0.5, 0.5), (2.0, 2.0, 0.25, 2.0), (1.0, 7.0, 1.0, 7.0),
     (1.0, 7.0, 0.0, 1.0), (1.0, 7.0, 3.0, 7.0),
     # one rounding per operation, no fused multiply-add
     (0.1, 0.7, 0.3, (0.7 - 0.1) * 0.3 + 0.1)],
)
def test_ema_step(state, x, alpha, expected):
    assert nm.ema_step(state, x, alpha) == expected


def test_ema_step_nan_alpha_and_nonfinite_input_propagate():
    assert math.isnan(nm.ema_step(1.0, 2.0, NAN))
    assert math.isnan(nm.ema_step(1.0, NAN, 0.5))


@pytest.mark.parametrize(
    "v,lo,hi,nan_to,expected",
    [(0.5, 0.0, 1.0, 1.0, 0.5), (2.0, 0.0, 1.0, 1.0, 1.0), (-3.0, 0.0, 1.0, 1.0, 0.0),
     (INF, 0.0, 1.0, 1.0, 1.0), (-INF, 0.0, 1.0, 1.0, 0.0), (NAN, 0.0, 1.0, 1.0, 1.0),
     (NAN, 0.0, 1.0, 0.0, 0.0), (0.5, NAN, NAN, 7.0, 7.0), (0.5, NAN, 1.0, 7.0, 7.0)],
)
def test_saturate(v, lo, hi, nan_to, expected):
    assert nm.saturate(v, lo, hi, nan_to) == expected


@pytest.mark.parametrize("alpha,d", [(0.05, 8), (1e-9, 1000), (0.5, 3), (0.999, 2)])
def test_ema_alpha_decim_matches_closed_form(alpha, d):
    # 1 - (1 - alpha)^d, from an independent high-precision evaluation
    expected = -math.expm1(d * math.log1p(-alpha))
    assert nm.ema_alpha_decim(alpha, d) == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize(
    "alpha,d,expected",
    [(0.05, 1, 0.05), (0.3, 0, 0.3), (1.0, 4, 1.0), (0.0, 8, 0.0), (-0.5, 8, 0.0), (2.0, 8, 1.0)],
)
def test_ema_alpha_decim_edges(alpha, d, expected):
    assert nm.ema_alpha_decim(alpha, d) == expected


def test_ema_alpha_decim_documented_value_and_nan():
    assert nm.ema_alpha_decim(0.05, 8) == pytest.approx(0.336579568711, abs=1e-12)
    assert math.isnan(nm.ema_alpha_decim(NAN, 8))


def f32(v):
    return float(np.float32(v))


@pytest.mark.parametrize(
    "y,lin,expected",
    [(0.5 + 0.25j, 1.0, 0.5 + 0.25j), (2.0 + 0.5j, 1.0, 1 + 0.5j), (3.0 - 4.0j, 1.0, 1 - 1j),
     (0.5 + 0.5j, 0.25, 0.25 + 0.25j), (-2.0 + 0j, 1.0, -1 + 0j),
     (complex(NAN, 0.5), 1.0, -1 + 0.5j), (0.1 + 0j, 1.0, complex(f32(0.1), 0)),
     (0.5 - 0.5j, -1.0, -1 - 1j)],
)
def test_square_clip(y, lin, expected):
    assert nm.square_clip(y, lin) == expected


def test_square_clip_nan_lin_passes_through_and_parts_stay_independent():
    assert nm.square_clip(3 - 4j, NAN) == 3 - 4j
    # a non-finite imaginary part does not touch the real part
    r = nm.square_clip(complex(0.5, INF), 1.0)
    assert r == 0.5 + 1j
    r = nm.square_clip(complex(0.25, NAN), 1.0)
    assert r == 0.25 - 1j


def test_keywords_and_argument_errors():
    assert nm.saturate(v=5.0, lo=0.0, hi=1.0, nan_to=0.0) == 1.0
    assert nm.square_clip(y=2j, lin=1.0) == 1j
    with pytest.raises(TypeError):
        nm.ema_step(1.0, 2.0)
    with pytest.raises(TypeError):
        nm.next_pow_two("8")

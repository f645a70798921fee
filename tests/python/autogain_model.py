"""A direct transcription of the gain-control recursion, used as the reference
for AutoGain: exponents through frexp/ldexp, float32 through NumPy scalars, and
the block path's eight-lane sum of squares written out element by element."""
import math

import numpy as np

F = np.float32
CEIL = 2.0 ** 257


def db_to_gain(x_db):
    a = x_db * 0.16609640474436813
    if math.isnan(a) or a < -1023:
        a = -1023.0
    elif a > 1023:
        a = 1023.0
    k = math.floor(a)
    f = a - k
    c = 0.6931471805599453 * f
    p = ((((f * 0.028881132523331052 + 0.16666666666666666) * c + 0.5) * c + 1.0) * c + 1.0)
    return 0.0 if k == -1023 else math.ldexp(p, k)


def power_to_db(p):
    x = p + 1e-30
    if not (1e-30 <= x <= CEIL):
        x = 1e-30 if x < 1e-30 else CEIL
    half, e2 = math.frexp(x)
    m, e = half * 2.0, e2 - 1
    u = (m - 1) / (m + 1)
    return (e + (u * u * 0.3333333333333333 + 1.0) * (u * 2.885390081777927)) * 3.010299956639812


def ema(s, x, a):
    return x if a >= 1 else (x - s) * a + s


def alpha_decim(a, d):
    if d < 2:
        return a
    if a <= 0:
        return 0.0
    if a >= 1:
        return 1.0
    return -math.expm1(math.log1p(-a) * d)


def clip(c, t):
    return -t if np.isnan(c) else min(t, max(-t, c))


def sat(v, lo, hi, nan_to):
    if lo <= v <= hi:
        return v
    if v < lo:
        return lo
    if v > hi:
        return hi
    return nan_to


class Model:
    def __init__(self, ref_db=0.0, loop_bw=0.0025, alpha=0.05):
        self.ref_db, self.loop_bw, self.alpha = ref_db, loop_bw, alpha
        self.decim, self.clip_db, self.period = 8, 120.0, 1
        self.gain_db, self.p_avg, self.g_last, self.since = 0.0, 10.0 ** (ref_db / 10), 1.0, 0
        self.clip_lin = F(db_to_gain(self.clip_db))
        self.gains, self.levels = [], []

    def _measure(self, yr, yi):
        P = max(self.period, 1)
        pw = sat(float(yr) * float(yr) + float(yi) * float(yi), 0.0, CEIL, CEIL)
        self.p_avg = ema(self.p_avg, pw, self.alpha)
        self.since += 1
        if self.since >= P:
            level = power_to_db(self.p_avg)
            self.gain_db = (self.ref_db - level) * ((P * 4.0) * self.loop_bw) + self.gain_db
            self.clip_lin = F(db_to_gain(self.clip_db))
            self.since = 0
            self.gains.append(F(self.gain_db))
            self.levels.append(F(level))

    def _held_gain(self):
        if self.since == 0:
            self.g_last = db_to_gain(self.gain_db)
        return F(self.g_last)

    def step(self, x):
        g = self._held_gain()
        yr, yi = g * F(x.real), g * F(x.imag)
        self._measure(yr, yi)
        t = self.clip_lin
        return complex(clip(yr, t), clip(yi, t))

    def steps(self, x):
        x = np.asarray(x, np.complex64).ravel()
        y = np.empty_like(x)
        n, b = len(x), max(self.decim, 1)
        t = F(db_to_gain(self.clip_db))
        a = self.g_last
        for s in range(0, n, b):
            v = min(b, n - s)
            ac, kc = alpha_decim(self.alpha, v), alpha_decim(4 * self.loop_bw, v)
            E = db_to_gain(self.gain_db)
            G = (E - a) * (1.0 / v)
            parts = []
            for k in range(v):
                g = F((k + 1) * G + a)
                parts += [g * x[s + k].real, g * x[s + k].imag]
            whole = len(parts) // 8 * 8
            lane = [F(0)] * 8
            for i in range(whole):
                lane[i % 8] = lane[i % 8] + parts[i] * parts[i]
            S = ((lane[1] + lane[5]) + (lane[3] + lane[7])) + ((lane[0] + lane[4]) + (lane[2] + lane[6]))
            for i in range(whole, len(parts)):
                S = S + parts[i] * parts[i]
            for k in range(v):
                y[s + k] = complex(clip(parts[2 * k], t), clip(parts[2 * k + 1], t))
            L = sat((1.0 / v) * float(S), 0.0, CEIL, CEIL)
            self.p_avg = ema(self.p_avg, L, ac)
            level = power_to_db(self.p_avg)
            self.gain_db = (self.ref_db - level) * kc + self.gain_db
            self.gains.append(F(self.gain_db))
            self.levels.append(F(level))
            a = E
        self.g_last = a
        return y


def settling_samples(loop_bw, alpha, gain_err_db, tol_db):
    if not (alpha <= 1 and loop_bw > 0 and alpha > 0 and tol_db > 0 and math.isfinite(gain_err_db)):
        return 0
    if abs(gain_err_db) <= tol_db:
        return 1
    m = Model(0.0, loop_bw, alpha)
    m.p_avg = 1.0
    e = F(10.0 ** (-0.05 * gain_err_db))
    limit = math.floor(16 / loop_bw)
    if limit >= 2 ** 64:
        return 0
    for i in range(1, limit + 2):
        ge = m._held_gain() * e
        m._measure(ge * F(0.6), ge * F(0.8))
        if abs(m.gain_db - gain_err_db) <= tol_db:
            return i
    return 0

"""Numbers as radio engineers write them: ``433.92M``, ``2M``, ``1k``; ``433.920 MHz``."""
import math
from typing import Optional

_PREFIXES = {"k": 1e3, "K": 1e3, "M": 1e6, "G": 1e9}  # no "m": 1m would be milli, not mega
_SCALES = ((1e9, "G"), (1e6, "M"), (1e3, "k"), (1.0, ""))


def parse_si(text: str) -> float:
    """``"433.92M"`` -> 433.92e6; plain numbers and exponents too; ValueError otherwise.

    A trailing unit such as ``Hz`` or ``S/s`` after the prefix is accepted.
    """
    s = text.strip()
    for unit in ("Hz", "hz", "S/s", "sps"):
        if s.endswith(unit) and s != unit:
            s = s[: -len(unit)].rstrip()
            break
    scale = 1.0
    if s and s[-1] in _PREFIXES:
        scale, s = _PREFIXES[s[-1]], s[:-1]
    return float(s) * scale


def si(value: float, unit: str = "", digits: Optional[int] = None) -> str:
    """``433.92e6, "Hz"`` -> ``"433.920 MHz"``: the prefix that keeps 1..999 before the point.

    ``digits`` fixes the decimals; by default integers in that prefix print
    without decimals (``2 MHz``), other values with three to six, as many as they
    need (``433.920 MHz``, ``433.9205 MHz``).
    """
    if not math.isfinite(value):
        return f"{value} {unit}".strip()
    scale, prefix = _prefix(value)
    scaled = value / scale
    if digits is None:
        text = f"{scaled:.6f}".rstrip("0")
        whole, _, fraction = text.partition(".")
        text = whole if not fraction else f"{whole}.{fraction:0<3}"
    else:
        text = f"{scaled:.{digits}f}"
    return f"{text} {prefix}{unit}".rstrip()


def _prefix(value: float) -> tuple[float, str]:
    magnitude = abs(value)
    if magnitude < 1 and value != 0:
        return next(((s, p) for s, p in ((1e-3, "m"), (1e-6, "µ")) if magnitude >= s),
                    (1e-9, "n"))
    return next(((s, p) for s, p in _SCALES if magnitude >= s), (1.0, ""))


def hz(value: float, digits: Optional[int] = None) -> str:
    return si(value, "Hz", digits)


def at_resolution(value: float, resolution: float, unit: str = "Hz",
                  signed: bool = False) -> str:
    """``value`` in the prefix that fits it, with decimals down to a tenth of ``resolution``."""
    digits = 3
    if resolution > 0 and math.isfinite(value):
        digits = max(0, min(9, math.ceil(-math.log10(resolution / _prefix(value)[0])) + 1))
    text = si(value, unit, digits)
    return "+" + text if signed and value >= 0 else text

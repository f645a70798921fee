"""Plain values every part of the package reads and writes the same way:
what counts as a finite number, and UTC times as ISO 8601 text."""
import datetime as _dt
import math
import numbers
from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:
    from typing_extensions import TypeGuard


def finite(value: object) -> "TypeGuard[float]":
    """True for a real, finite number; False for None, text, booleans, NaN and infinities.

    Parameters
    ----------
    value : object
        Anything, as parsed JSON or a caller hands it over.

    Returns
    -------
    bool
        For a type checker also that ``value`` is a float.
    """
    return (isinstance(value, numbers.Real) and not isinstance(value, bool)
            and math.isfinite(value))


def utc_datetime(seconds: float) -> Optional[_dt.datetime]:
    """The UTC date and time ``seconds`` after 1970.

    Parameters
    ----------
    seconds : float
        Since the epoch.

    Returns
    -------
    datetime.datetime or None
        Timezone-aware, in UTC; None when no calendar date has it (too far
        out, or not finite).
    """
    try:
        return _dt.datetime.fromtimestamp(seconds, _dt.timezone.utc)
    except (OverflowError, OSError, ValueError):
        return None


def iso_time(when: _dt.datetime, microseconds: bool = False) -> str:
    """``when`` (a UTC datetime) as ISO 8601 text ending in "Z".

    Parameters
    ----------
    when : datetime.datetime
        Timezone-aware, in UTC.
    microseconds : bool
        Always write the fraction's six digits (as SigMF recordings carry it);
        otherwise it is written only when not zero.

    Returns
    -------
    str
    """
    if microseconds:
        return when.strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    return when.isoformat().replace("+00:00", "Z")


def parse_time(text: str) -> _dt.datetime:
    """The UTC datetime of ISO 8601 text written by ``iso_time``.

    Parameters
    ----------
    text : str

    Returns
    -------
    datetime.datetime

    Raises
    ------
    ValueError
        For text that is not ISO 8601.
    """
    return _dt.datetime.fromisoformat(text.replace("Z", "+00:00"))

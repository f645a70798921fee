"""The screen's controls: what each one accepts, and the check every page message passes.

A message either changes everything it names or nothing: it is checked whole
against the capture's limits and the analyzer's geometry before any of it is
applied, and a refusal names the control and the accepted range.
"""
from __future__ import annotations

import json
import math
from typing import Any, NoReturn

from vexmor._facts import geometry, windows
from vexmor.measure import shown_span

MAX_MESSAGE_BYTES = 4096      # the largest message the page may send
MAX_SEGMENT = 16384           # longest analyzer segment: at most 12801 display bins
MIN_SEGMENT = 16              # shortest: 13 display bins
MAX_NAVG = 256
MESSAGE_TYPES = ("set", "ack", "export", "record")
SPEEDS = ("1", "10", "max")   # real time, ten times real time, as fast as the page takes
WINDOWS: list[str] = list(windows())
Rule = dict[str, Any]          # "kind" and its limits: "min"/"max" or "choices"


class ControlError(ValueError):
    """A message the page sent that was refused; the text is shown on the page."""


def _number(lo: float, hi: float, integer: bool = False) -> Rule:
    return {"kind": "int" if integer else "number", "min": lo, "max": hi}


def limits(fs: float, fc: float, length_s: float) -> dict[str, Rule]:
    """Every control with its accepted values for a capture of rate fs around fc.

    Parameters
    ----------
    fs, fc : float
        The capture's sample rate and centre frequency, Hz.
    length_s : float
        Its length, s (the time control's end).

    Returns
    -------
    dict
        Control name to its rule: ``kind`` ("number", "int", "choice", "bool") and
        ``min``/``max`` or ``choices``.
    """
    return {
        "center": _number(fc - fs / 2, fc + fs / 2),
        "span": _number(shown_span(fs) / 4096, fs),
        "rbw": _number(fs / MAX_SEGMENT / 4096, fs / MIN_SEGMENT),  # narrowed by span below
        "navg": _number(1, MAX_NAVG, integer=True),
        "window": {"kind": "choice", "choices": list(WINDOWS)},
        "ref_level": _number(-250.0, 100.0),
        "offset_db": _number(-300.0, 300.0),
        "playing": {"kind": "bool"},
        "speed": {"kind": "choice", "choices": list(SPEEDS)},
        "time": _number(0.0, length_s),
    }


def decimated_rate(fs: float, span: float) -> float:
    """The analyzer's rate after decimation for this span.

    Parameters
    ----------
    fs, span : float
        Input sample rate and span, Hz.

    Returns
    -------
    float
        The decimated rate, Hz.
    """
    return float(geometry(fs, span, fs)["fs_out"])


def rbw_range(fs: float, span: float) -> tuple[float, float]:
    """The RBWs that keep the analyzer's segment between MIN_SEGMENT and MAX_SEGMENT.

    Parameters
    ----------
    fs, span : float
        Input sample rate and span, Hz.

    Returns
    -------
    tuple of float
        The lowest and highest RBW, Hz.
    """
    fs_out = decimated_rate(fs, span)
    return fs_out / MAX_SEGMENT, fs_out / MIN_SEGMENT


def _reject_constant(name: str) -> NoReturn:
    raise ControlError(f"{name} is not a number the screen accepts")


def parse(text: object) -> dict[str, Any]:
    """The page's message as a dict with a known "type".

    Parameters
    ----------
    text : str
        The message as the page sent it.

    Returns
    -------
    dict
        The message, its "type" one of ``MESSAGE_TYPES``.

    Raises
    ------
    ControlError
        Not JSON, not an object, or not one of the known messages.
    """
    if not isinstance(text, str):
        raise ControlError("messages must be JSON text")
    try:
        message = json.loads(text, parse_constant=_reject_constant)
    except ControlError:
        raise
    except (ValueError, RecursionError):
        raise ControlError("message is not valid JSON") from None
    if not isinstance(message, dict) or message.get("type") not in MESSAGE_TYPES:
        raise ControlError('message must be an object with "type" "set", "ack", "export" '
                           'or "record"')
    if message["type"] == "export":
        return _export_message(message)
    if message["type"] == "record":
        if set(message) != {"type", "on"} or not isinstance(message["on"], bool):
            raise ControlError('a "record" message carries "on": true (record) or false (stop)')
        return message
    if message["type"] == "set":
        if set(message) != {"type", "values"} or not isinstance(message["values"], dict) \
                or not message["values"]:
            raise ControlError('a "set" message carries one non-empty object "values"')
    elif set(message) != {"type"}:
        raise ControlError('an "ack" message carries nothing else')
    return message


def _check_one(name: str, value: Any, rule: Rule) -> Any:
    kind = rule["kind"]
    if kind == "bool":
        if not isinstance(value, bool):
            raise ControlError(f"{name} must be true or false, got {value!r}")
        return value
    if kind == "choice":
        if value not in rule["choices"]:
            choices = ", ".join(rule["choices"])
            raise ControlError(f"{name} must be one of {choices}, got {value!r}")
        return value
    if isinstance(value, bool) or not isinstance(value, (int, float)) or \
            (kind == "int" and isinstance(value, float) and not value.is_integer()):
        what = "a whole number" if kind == "int" else "a number"
        raise ControlError(f"{name} must be {what}, got {value!r}")
    if isinstance(value, int) and len(str(abs(value))) > 30:   # JSON allows any length
        raise ControlError(f"{name} must be between {rule['min']:.9g} and {rule['max']:.9g}, "
                           f"got a number of {len(str(abs(value)))} digits")
    if not math.isfinite(value) or not rule["min"] <= value <= rule["max"]:
        raise ControlError(f"{name} must be between {rule['min']:.9g} and {rule['max']:.9g}, "
                           f"got {value!r}")
    return int(value) if kind == "int" else float(value)


def check_values(values: dict[str, Any], table: dict[str, Rule], current: dict[str, Any],
                 fs: float) -> dict[str, Any]:
    """The changes a "set" message asks for, each checked; the settings must stay coherent.

    Nothing is applied here.

    Parameters
    ----------
    values : dict
        The "values" of the message.
    table : dict
        The rules in force (see :func:`limits`).
    current : dict
        The settings in force.
    fs : float
        The capture's sample rate, Hz.

    Returns
    -------
    dict
        Only the named controls, converted to their kinds.

    Raises
    ------
    ControlError
        A control that is unknown or out of range, or a span and RBW that do not fit.
    """
    unknown = sorted(set(values) - set(table))
    if unknown:
        raise ControlError(f"unknown control {unknown[0]!r}; known: {', '.join(table)}")
    changes = {name: _check_one(name, value, table[name]) for name, value in values.items()}
    if "span" in changes or "rbw" in changes:
        span = changes.get("span", current["span"])
        rbw = changes.get("rbw", current["rbw"])
        lo, hi = rbw_range(fs, span)
        if not lo <= rbw <= hi:
            raise ControlError(f"rbw must be between {lo:.6g} and {hi:.6g} Hz for a span of "
                               f"{span:.6g} Hz, got {rbw:.6g}")
    return changes


EXPORT_FIELDS = {"trace": (), "slice": ("start", "end", "low", "high")}


def _export_message(message: dict[str, Any]) -> dict[str, Any]:
    """An export request: what to export and, for a slice, its times (s) and band (Hz)."""
    what = message.get("what")
    if what not in EXPORT_FIELDS:
        raise ControlError('an "export" message asks for "what": "trace" or "slice"')
    fields = EXPORT_FIELDS[what]
    if set(message) != {"type", "what", *fields}:
        raise ControlError(f'an "export" of a {what} carries ' +
                           (", ".join(fields) if fields else "nothing else"))
    rule = _number(-1e300, 1e300)
    for name in fields:
        _check_one(name, message[name], rule)
    if fields and not (message["end"] > message["start"] and message["high"] > message["low"]):
        raise ControlError("a slice needs end after start and high above low")
    return message

"""Frame descriptions for the frame-check block: built from keywords, a dict or a JSON file.

A description is given the way ``kymo.FrameDesc`` takes it: the constructor's
keywords (``preamble``, ``sync``, ``payload`` and the ``*_kind``/``crc``
options), then, under ``"append"``, the append calls in order, each an object
naming its method in ``"op"`` with that method's keywords::

    {"preamble": [], "sync": [], "payload": [],
     "append": [
       {"op": "add_hex", "name": "asm", "hex": "1ACFFC1D"},
       {"op": "add_field", "lit": 1768},
       {"op": "name_field", "index": 1, "name": "data"},
       {"op": "add_derived", "name": "crc", "bits": 16},
       {"op": "add_derived", "name": "check", "bits": 256},
       {"op": "add_stage_over", "kind": "crc16", "first": "data", "last": "crc"},
       {"op": "add_stage_over", "kind": "rs", "first": "data", "last": "check", "depth": 1},
       {"op": "add_stage_over", "kind": "randomise", "first": "data", "last": "check"}]}

A bit array is a list of 0/1, a string of "0"/"1" digits, or a whole number N
meaning N zero bits (a receiver needs a literal's length, not its content).
Stage kinds are the ``STAGE_*`` values or their lower-case names. Only the
append methods are accepted as operations, so a file can describe a frame and
nothing else.
"""
import json
import os
import pathlib
from typing import TYPE_CHECKING, Union

import numpy as np
import numpy.typing as npt

from vexmor._facts import stage_kinds

if TYPE_CHECKING:
    from vexmor.kymo import Frame, FrameDesc

# what load_description takes: a description already built, a document, or its file
Source = Union["FrameDesc", "Frame", dict[str, object], str, "os.PathLike[str]"]

STAGE_NAMES = stage_kinds()
OPS = ("add_field", "add_stage", "name_field", "add_hex", "add_value", "add_derived",
       "add_stage_over")
ARRAYS = ("preamble", "sync", "payload")
BIT_ARGS = ("lit",)
MAX_BITS = 1 << 24   # longest frame a description may ask for (2 MB of bits)
# What FrameDesc and its methods raise for arguments they refuse (OverflowError: a
# whole number outside the argument's C type).
REFUSED = (TypeError, ValueError, OverflowError)


class FrameFileError(ValueError):
    """A frame description that cannot be read or built; the message says where."""


def bit_array(value: object, where: str) -> npt.NDArray[np.uint8]:
    """One bit array of a description as uint8: a list of 0/1, a "0101" string or a length."""
    if isinstance(value, bool):
        raise FrameFileError(f"{where}: expected bits, a '0101' string or a length, got {value!r}")
    if isinstance(value, int):
        if not 0 <= value <= MAX_BITS:
            raise FrameFileError(f"{where}: a length must be between 0 and {MAX_BITS} bits, "
                                 f"got {value}")
        return np.zeros(value, np.uint8)
    if isinstance(value, str):
        if len(value) > MAX_BITS or set(value) - {"0", "1"}:
            raise FrameFileError(f"{where}: a bit string holds only 0 and 1, got {value!r}")
        return np.frombuffer(value.encode(), np.uint8) - ord("0")
    try:
        bits = np.asarray(value)
    except (TypeError, ValueError):
        bits = None
    if bits is None or bits.ndim != 1 or not (bits.size == 0 or np.isin(bits, (0, 1)).all()):
        raise FrameFileError(f"{where}: expected bits, a '0101' string or a length, got {value!r}")
    return bits.astype(np.uint8)


def _declared_bits(op: str, args: dict[str, object]) -> int:
    """How many bits the append operation ``op`` adds to the frame (0 if it adds none)."""
    lit, text, bits = args.get("lit"), args.get("hex"), args.get("bits")
    if isinstance(lit, np.ndarray):
        return int(lit.size)
    if op == "add_hex" and isinstance(text, str):
        return 4 * len(text)
    if op in ("add_value", "add_derived") and isinstance(bits, int):
        return max(bits, 0)
    return 0


def _stage_kind(value: object, where: str) -> object:
    if isinstance(value, str):
        if value.lower() not in STAGE_NAMES:
            raise FrameFileError(f"{where}: unknown stage kind {value!r} (choices: "
                                 f"{', '.join(STAGE_NAMES)})")
        return STAGE_NAMES[value.lower()]
    return value


def build_description(document: object, where: str = "description") -> "FrameDesc":
    """A built ``kymo.FrameDesc`` from a dict of constructor keywords and ``"append"`` ops."""
    from vexmor import kymo

    if not isinstance(document, dict):
        raise FrameFileError(f"{where}: expected an object of FrameDesc keywords, got "
                             f"{type(document).__name__}")
    keywords = dict(document)
    ops = keywords.pop("append", [])
    preamble, sync, payload = [bit_array(keywords.pop(name, []), f"{where}: {name}")
                               for name in ARRAYS]
    try:
        desc = kymo.FrameDesc(preamble, sync, payload, **keywords)
    except REFUSED as e:
        raise FrameFileError(f"{where}: {e}") from None
    if not isinstance(ops, list):
        raise FrameFileError(f"{where}: 'append' must be a list of operations")
    declared = preamble.size + sync.size + payload.size
    for i, op in enumerate(ops):
        here = f"{where}: append[{i}]"
        if not isinstance(op, dict) or op.get("op") not in OPS:
            raise FrameFileError(f"{here}: each operation is an object whose 'op' is one of "
                                 f"{', '.join(OPS)}")
        args = {k: v for k, v in op.items() if k != "op"}
        for name in BIT_ARGS:
            if name in args:
                args[name] = bit_array(args[name], f"{here}: {name}")
        if "kind" in args and op["op"] in ("add_stage", "add_stage_over"):
            args["kind"] = _stage_kind(args["kind"], here)
        declared += _declared_bits(op["op"], args)
        if declared > MAX_BITS:   # refused before building holds memory for it
            raise FrameFileError(f"{here}: the frame would be longer than {MAX_BITS} bits")
        try:
            getattr(desc, op["op"])(**args)
        except REFUSED as e:
            raise FrameFileError(f"{here} ({op['op']}): {e}") from None
    try:
        desc.build()
    except ValueError as e:
        raise FrameFileError(f"{where}: {e}") from None
    return desc


def load_description(source: Source) -> Union["FrameDesc", "Frame"]:
    """A built frame description from a FrameDesc/Frame, a dict, or a JSON file's path."""
    if isinstance(source, (str, os.PathLike)):
        path = pathlib.Path(source)
        try:
            document = json.loads(path.read_text())
        except OSError as e:
            raise FrameFileError(f"{path}: cannot read the frame description ({e.strerror})") \
                from None
        except (ValueError, RecursionError) as e:    # RecursionError: nesting too deep
            raise FrameFileError(f"{path}: not a JSON frame description ({e})") from None
        return build_description(document, str(path))
    if isinstance(source, dict):
        return build_description(source)
    if getattr(source, "nbits", 0) > 0 and hasattr(source, "check"):
        return source
    raise FrameFileError("a frame description is a built kymo.FrameDesc or Frame, a dict of "
                         "FrameDesc keywords, or the path of a JSON file holding one")

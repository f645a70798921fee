"""What the commands share: one-line errors, opening, checks made before the work, progress."""
import argparse
import math
import os
import pathlib
import sys
from typing import TYPE_CHECKING, Any, Callable, Optional

if TYPE_CHECKING:
    from ..capture import Capture
    from ..live.window import LiveWindow


class CliError(Exception):
    """A problem with the user's input: reported in one line, exit status 2."""


def add_capture_options(p: argparse.ArgumentParser, positional: bool = True) -> None:
    """The options every command opens captures with, on parser ``p``.

    ``positional`` adds the ``capture`` argument too; a command taking many
    captures names its own and shares only the options.
    """
    from ..capture import SAMPLE_TYPES

    if positional:
        p.add_argument("capture", help="BLUE, SigMF (meta, data, base name or .sigmf archive), "
                                       "raw or CSV capture")
    p.add_argument("--sample-type", choices=SAMPLE_TYPES, default="auto",
                   help="sample type of a raw or CSV capture; cu8 for rtl-sdr (default: from a "
                        "sidecar, else the extension: .cu8, .cs8, .cs16, .cf32, .cfile, .raw)")
    p.add_argument("--endian", choices=("le", "be"), default="le",
                   help="byte order of a raw capture (default: le)")
    p.add_argument("--fs", type=frequency(),
                   help="sample rate, S/s (e.g. 2.4M); replaces the declared one")
    p.add_argument("--fc", type=frequency(positive=False),
                   help="centre frequency, Hz (e.g. 433.92M); replaces the declared one, or "
                        "tunes a live source")
    p.add_argument("--channel", type=whole_number(0, 65535), default=0,
                   help="channel of a multi-channel SigMF recording (default: 0)")
    p.add_argument("--recording", metavar="NAME",
                   help="recording to read from a SigMF archive that holds several")


def capture_options(args: argparse.Namespace) -> dict[str, Any]:
    """``open_capture`` keywords from arguments parsed with ``add_capture_options``."""
    return {"sample_type": args.sample_type, "endian": args.endian, "fs": args.fs,
            "fc": args.fc, "channel": args.channel, "recording": args.recording}


def open_for_cli(path: "str | os.PathLike[str]", **options: Any) -> "Capture":
    """``open_capture`` with its refusal as a one-line ``CliError``."""
    from ..capture import CaptureError, open_capture

    try:
        return open_capture(path, **options)
    except CaptureError as e:
        raise CliError(str(e)) from None


def open_from_args(args: argparse.Namespace,
                   path: "Optional[str | os.PathLike[str]]" = None) -> "Capture":
    """The capture the parsed arguments name (``path`` instead of ``args.capture``)."""
    return open_for_cli(args.capture if path is None else path, **capture_options(args))


def require_rate(capture: "Capture | LiveWindow", path: "str | os.PathLike[str]") -> float:
    """The capture's sample rate; refused in one line naming --fs when it has none."""
    fs = capture.fs
    if not (math.isfinite(fs) and fs > 0):
        raise CliError(f"{path}: the capture declares no sample rate; pass --fs")
    return float(fs)


def check_png_target(path: str) -> None:
    """Refuse a PNG that cannot be written, before any work is done."""
    if not path.strip():
        raise CliError("--png needs a file name ending in .png")
    target = pathlib.Path(path)
    if target.suffix.lower() != ".png":
        raise CliError(f"--png {path}: the file name must end in .png")
    folder = target.parent if str(target.parent) else pathlib.Path(".")
    if not folder.is_dir():
        raise CliError(f"--png {path}: no such directory {folder}")
    if not os.access(folder, os.W_OK) or (target.exists() and not os.access(target, os.W_OK)):
        raise CliError(f"--png {path}: not writable")
    from .plot import pyplot

    pyplot()  # a missing matplotlib is reported now, not after the capture is read


def require_module(name: str) -> None:
    """Refuse, before any work, a command whose optional dependency is missing."""
    import importlib

    try:
        importlib.import_module(name)
    except ImportError:
        raise CliError(f"this command needs {name}: pip install 'vexmor[cli]'") from None


def progress(total: int, desc: str) -> Any:
    """A tqdm bar on stderr when stderr is a terminal and tqdm is installed, else None."""
    if not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm  # type: ignore[import-untyped]
    except ImportError:
        return None
    return tqdm(total=total, unit="S", unit_scale=True, desc=desc, file=sys.stderr, leave=False)


def frequency(positive: bool = True) -> Callable[[str], float]:
    """An argparse type for frequencies and rates: finite, SI suffixes allowed (``2M``)."""
    from .._units import parse_si

    def parse(text: str) -> float:
        try:
            value = parse_si(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r} "
                                             "(write e.g. 2400000, 2.4e6 or 2.4M)") from None
        if not math.isfinite(value) or (positive and value <= 0):
            raise argparse.ArgumentTypeError(f"must be a positive finite number: {text!r}")
        return value

    return parse


def whole_number(low: int, high: int) -> Callable[[str], int]:
    """An argparse type for an integer in low..high."""
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{text} is out of range: {low} .. {high}")
        return value

    return parse


MAX_WAIT_MS = 2**32 - 1  # the reader's follow waits are unsigned 32-bit milliseconds


def wait_ms(text: str) -> int:
    """Seconds for a follow wait, as the reader's milliseconds (0 waits forever).

    Refused outside the reader's range; a positive wait never rounds down to
    0, which would mean forever.
    """
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (math.isfinite(value) and 0 <= math.ceil(value * 1000) <= MAX_WAIT_MS):
        raise argparse.ArgumentTypeError(
            f"{text} is out of range: 0 (wait forever) .. {MAX_WAIT_MS / 1000:.3f} seconds")
    return math.ceil(value * 1000)

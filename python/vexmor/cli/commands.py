"""The capture commands of ``python -m vexmor``: info, spectrum, acquire, follow.

Each command is a pair: ``<name>_arguments(parser)`` adds its options and
``cmd_<name>(args, out)`` runs it, returning the exit status.
"""
import argparse
import json
import math
import time
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Optional, TextIO

import numpy as np

from .._facts import windows
from .._values import finite, iso_time, utc_datetime
from .common import (CliError, add_capture_options, check_png_target, frequency, open_from_args,
                     progress, require_module, require_rate, wait_ms, whole_number)
from .record import live_arguments, open_live_window
from .._units import at_resolution, hz, si
from ..live import is_live

if TYPE_CHECKING:
    from ..capture import Capture
    from ..live.window import LiveWindow
    from ..measure import Spectrum


def _json_argument(p: argparse.ArgumentParser) -> None:
    p.add_argument("--json", action="store_true", help="print the result as JSON")


def _finite_or_none(value: object) -> object:
    return value if finite(value) else None


# info ------------------------------------------------------------------------------------

def info_arguments(p: argparse.ArgumentParser) -> None:
    add_capture_options(p)
    _json_argument(p)


def cmd_info(args: argparse.Namespace, out: TextIO) -> int:
    with open_from_args(args) as c:
        facts = {
            "file_type": c.file_type, "sample_type": c.sample_type, "mode": c.mode,
            "endian": c.endian, "fs": c.fs, "fs_source": c.fs_source, "fc": c.fc,
            "fc_source": c.fc_source, "t0": c.t0, "t0_source": c.t0_source,
            "num_samples": c.num_samples, "channels": c.num_channels, "channel": c.channel,
            "keywords": c.keywords,
            "description": c.description, "author": c.author, "annotations": c.annotations,
        }
    declared = {k: facts[k + "_source"] != "none" for k in ("fs", "fc", "t0")}
    when = utc_datetime(facts["t0"]) if declared["t0"] else None
    start = iso_time(when) if when else None
    seconds = facts["num_samples"] / facts["fs"] if facts["fs"] > 0 else None
    if args.json:
        doc = dict(facts, fs=_finite_or_none(facts["fs"]), fc=_finite_or_none(facts["fc"]),
                   t0=_finite_or_none(facts["t0"]), start=start, seconds=seconds)
        print(json.dumps(doc, indent=2, default=str), file=out)
        return 0
    endian = "little" if facts["endian"] == "le" else "big"
    rows = [
        ("file type", facts["file_type"]),
        ("samples", f"{facts['sample_type']} ({facts['mode']}), {endian}-endian"),
        ("rate", f"{si(facts['fs'], 'S/s')}  ({_origin(facts['fs_source'])})"
         if declared["fs"] else "not declared (pass --fs)"),
        ("centre", f"{hz(facts['fc'])}  ({_origin(facts['fc_source'])})"
         if declared["fc"] else "not declared"),
        ("start", (f"{start}  ({_origin(facts['t0_source'])})" if start else
                   f"not a calendar date ({facts['t0']!r} s from 1970, "
                   f"{_origin(facts['t0_source'])})")
         if declared["t0"] else "not declared"),
        ("length", f"{facts['num_samples']} samples, "
         + (f"{seconds:.6g} s" if seconds is not None else "unknown duration (no sample rate)")),
    ]
    if facts["channels"] > 1:
        rows.append(("channels", f"{facts['channels']}, reading channel {facts['channel']} "
                                 "(--channel picks another)"))
    if facts["description"]:
        rows.append(("about", facts["description"]))
    if facts["author"]:
        rows.append(("author", facts["author"]))
    for name, value in rows:
        print(f"{name:10s} {value}", file=out)
    for key, value in facts["keywords"].items():
        print(f"{'keyword':10s} {key} = {value}", file=out)
    for a in facts["annotations"]:
        print(f"{'annotation':10s} {_annotation(a, facts['fs'])}", file=out)
    return 0


def _origin(source: str) -> str:
    return "given" if source == "given" else f"from {source}"


def _annotation(a: dict[str, Any], fs: float) -> str:
    start, count = a.get("core:sample_start"), a.get("core:sample_count")
    where = f"sample {start}" if isinstance(start, int) else "?"
    if isinstance(count, int):
        where += f" +{count}"
        if fs > 0:
            where += f" ({count / fs:.6g} s)"
    lo, hi = a.get("core:freq_lower_edge"), a.get("core:freq_upper_edge")
    band = f"  {hz(lo, 3)} .. {hz(hi, 3)}" if finite(lo) and finite(hi) else ""
    label = a.get("core:label") or a.get("core:comment") or ""
    return f"{where}{band}  {label}".rstrip()


# spectrum --------------------------------------------------------------------------------

def spectrum_arguments(p: argparse.ArgumentParser) -> None:
    add_capture_options(p)
    p.add_argument("--span", type=frequency(), required=True, help="display span, Hz (e.g. 200k)")
    p.add_argument("--rbw", type=frequency(), required=True, help="resolution bandwidth, Hz")
    p.add_argument("--center", type=frequency(positive=False),
                   help="display centre, Hz (default: the capture's centre)")
    p.add_argument("--navg", type=whole_number(1, 1 << 16), default=1,
                   help="segments per frame (default: 1)")
    p.add_argument("--window", choices=windows(), default="kaiser",
                   help="kaiser (trimmed to the RBW, skirt below -80 dBc at 10 RBW) or hann")
    p.add_argument("--csv", help="write the trace to this CSV file: frequency_hz, mean_dbfs "
                                 "(and max_hold_dbfs, min_hold_dbfs when asked)")
    p.add_argument("--max-hold", action="store_true", help="also show the max-hold trace")
    p.add_argument("--min-hold", action="store_true", help="also show the min-hold trace")
    p.add_argument("--png", help="write the spectrum (or waterfall) to this PNG file")
    p.add_argument("--waterfall", action="store_true", help="plot frames over time")
    live_arguments(p)
    p.add_argument("--range", dest="level_range", type=_level_range,
                   help="waterfall colour range in dBFS, as --range=LOW:HIGH "
                        "(default: floor to peak)")
    _json_argument(p)


def _level_range(text: str) -> tuple[float, float]:
    try:
        low, high = (float(v) for v in text.split(":"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected LOW:HIGH in dBFS, got {text!r}") from None
    if not (math.isfinite(low) and math.isfinite(high) and low < high):
        raise argparse.ArgumentTypeError(f"LOW must be below HIGH, both finite: {text!r}")
    return low, high


def cmd_spectrum(args: argparse.Namespace, out: TextIO) -> int:
    from .plot import WATERFALL_SHAPE
    from ..measure import capture_spectrum, find_peaks

    require_module("scipy.signal")  # peak finding
    if args.png is not None:
        check_png_target(args.png)
    with open_live_window(args) if is_live(args.capture) else open_from_args(args) as c:
        fs = require_rate(c, args.capture)
        center = args.center if args.center is not None else _default_center(c, fs, args.span)
        bar = progress(c.num_samples, "spectrum")
        try:
            s = capture_spectrum(c, fs, args.span, args.rbw, center, args.navg,
                                 waterfall=WATERFALL_SHAPE if args.waterfall else None,
                                 on_samples=bar.update if bar else None, window=args.window)
        except ValueError as e:
            raise CliError(f"{args.capture}: {e}") from None
        finally:
            if bar is not None:
                bar.close()
    bin_hz = float(s.freqs[1] - s.freqs[0])
    peaks = find_peaks(s.freqs, s.mean_db)
    wanted = (("max-hold", s.max_db, args.max_hold), ("min-hold", s.min_db, args.min_hold))
    holds = [(name, trace) for name, trace, asked in wanted if asked]
    if args.csv:
        _write_trace_csv(args.csv, s, holds)
    if args.json:
        doc = {"frames": s.frames, "bins": len(s.freqs), "bin_hz": bin_hz, "rbw_hz": s.rbw_hz,
               "requested_rbw_hz": args.rbw, "window": args.window,
               "span_hz": args.span, "center_hz": center, "seconds": s.frames * s.frame_seconds,
               "peaks": [{"hz": f, "dbfs": db} for f, db in peaks]}
        for name, trace in holds:
            doc[name.replace("-", "_")] = {"max_dbfs": float(np.max(trace)),
                                           "min_dbfs": float(np.min(trace))}
        doc["trace"] = {"frequency_hz": s.freqs.tolist(),
                        "mean_dbfs": s.mean_db.astype(float).tolist()}
        for name, trace in holds:
            doc["trace"][name.replace("-", "_") + "_dbfs"] = trace.astype(float).tolist()
        print(json.dumps(doc, indent=2), file=out)
    else:
        print(f"{s.frames} frames of {len(s.freqs)} bins ({hz(bin_hz)} per bin, RBW "
              f"{hz(float(f'{s.rbw_hz:.4g}'))} {args.window}, {si(s.frame_seconds, 's', 3)} per frame); "
              "strongest peaks:", file=out)
        for f, db in peaks:
            print(f"  {at_resolution(f, bin_hz):>18s}  {db:7.1f} dBFS", file=out)
        for name, trace in holds:
            print(f"{name}: {np.max(trace):.1f} dBFS highest, {np.min(trace):.1f} dBFS lowest",
                  file=out)
    if args.png is not None:
        _spectrum_png(args, s, center, peaks, holds, out)
    return 0


def _default_center(capture: "Capture | LiveWindow", fs: float, span: float) -> float:
    """The capture's centre; for real samples, whose negative frequencies only mirror
    the positive ones, the span from the centre up (when it fits in fs/2)."""
    if capture.mode == "scalar" and span <= fs / 2:
        return float(capture.fc + span / 2)
    return float(capture.fc)


def _write_trace_csv(path: str, s: "Spectrum", holds: Sequence[tuple[str, Any]]) -> None:
    columns = [("frequency_hz", s.freqs, "%.6f"), ("mean_dbfs", s.mean_db, "%.4f")]
    columns += [(name.replace("-", "_") + "_dbfs", trace, "%.4f") for name, trace in holds]
    try:
        np.savetxt(path, np.column_stack([c[1] for c in columns]), fmt=[c[2] for c in columns],
                   delimiter=",", header=",".join(c[0] for c in columns), comments="")
    except OSError as e:
        raise CliError(f"cannot write {path}: {e.strerror or e}") from None


def _spectrum_png(args: argparse.Namespace, s: "Spectrum", center: float,
                  peaks: Sequence[tuple[float, float]], holds: Sequence[tuple[str, Any]],
                  out: TextIO) -> None:
    from .plot import spectrum_png, waterfall_png

    title = (f"{args.capture}: {hz(center)}, span {hz(args.span)}, "
             f"RBW {hz(float(f'{s.rbw_hz:.4g}'))} {args.window}")
    if args.waterfall:
        rows = len(s.waterfall)
        waterfall_png(args.png, s.waterfall_freqs, s.waterfall, s.row_seconds,
                      f"{title}, {si(s.row_seconds, 's', 3)} per row", args.level_range)
        if rows < 16:
            print(f"note: the waterfall has only {rows} rows; a wider --rbw or a smaller --navg "
                  "gives more", file=out)
    else:
        spectrum_png(args.png, s.freqs, s.mean_db, f"{title}, {s.frames} frames", peaks, holds)
    print(f"wrote {args.png}", file=out)


# acquire ---------------------------------------------------------------------------------

def acquire_arguments(p: argparse.ArgumentParser) -> None:
    add_capture_options(p)
    p.add_argument("--symbol-rate", type=frequency(), required=True, help="symbol rate, Hz")
    p.add_argument("--resolution", type=frequency(), default=None,
                   help="frequency resolution, Hz (default: symbol rate / 10)")
    p.add_argument("--refine", action="store_true",
                   help="refine the carrier with a finer transform around the acquired bin")
    _json_argument(p)


def _blocks(count: int) -> str:
    return f"{count} block" + ("" if count == 1 else "s")


FEW_BLOCKS = 8  # below this many averaged blocks a detection's peak is a rough guess


def cmd_acquire(args: argparse.Namespace, out: TextIO) -> int:
    from ..measure import acquire_carrier, refine_carrier

    with open_from_args(args) as c:
        fs = require_rate(c, args.capture)
        bar = progress(c.num_samples, "acquire")
        try:
            a = acquire_carrier(c, fs, args.symbol_rate, args.resolution or 0.0,
                                on_samples=bar.update if bar else None)
            refined = None
            if args.refine and a.hz is not None:
                search = max(4 * a.bin_hz, args.symbol_rate / 2)
                refined = refine_carrier(c, fs, args.symbol_rate, a.hz, search, a.samples)
        except ValueError as e:
            raise CliError(f"{args.capture}: {e}") from None
        finally:
            if bar is not None:
                bar.close()
    if args.json:
        doc = {"found": a.hz is not None, "hz": a.hz, "bin_hz": a.bin_hz, "blocks": a.blocks,
               "samples": a.samples}
        if refined is not None:
            doc.update(refined_hz=refined[0], refined_bin_hz=refined[1])
        print(json.dumps(doc, indent=2), file=out)
        return 0 if a.hz is not None else 1
    if a.hz is None:
        print(f"no carrier found after {_blocks(a.blocks)} ({a.samples} samples)", file=out)
        return 1
    print(f"residual carrier {at_resolution(a.hz, a.bin_hz, signed=True)} (resolution: one "
          f"{hz(a.bin_hz, 3)} bin) after {_blocks(a.blocks)}", file=out)
    if refined is None and a.blocks < FEW_BLOCKS:
        print(f"note: it fired after {_blocks(a.blocks)}; so short an "
              "average can put the peak several bins off (--refine measures it on more signal)",
              file=out)
    if refined is not None:
        print(f"refined carrier {at_resolution(refined[0], refined[1] / 100, signed=True)} "
              f"(interpolated between {hz(refined[1], 3)} bins)", file=out)
    return 0


# follow ----------------------------------------------------------------------------------

def follow_arguments(p: argparse.ArgumentParser) -> None:
    add_capture_options(p)
    p.add_argument("--timeout", type=wait_ms, default=5000,
                   help="seconds without new data before giving up (0: wait forever)")
    p.add_argument("--grace", type=wait_ms, default=1000,
                   help="after Ctrl-C, seconds to keep waiting for the writer's end marker "
                        "(0: wait forever)")
    p.add_argument("--block", type=whole_number(1, 1 << 24), default=65536,
                   help="samples per level line")


def cmd_follow(args: argparse.Namespace, out: TextIO) -> int:
    from vexmor.interrupt import Interrupt

    with open_from_args(args) as c, Interrupt([2, 15]):
        c.follow_timeout_ms = args.timeout
        c.follow_grace_ms = args.grace
        total = 0
        began = time.monotonic()
        try:
            while True:
                block = c.read_follow(args.block)
                if len(block) == 0:
                    break
                total += len(block)
                power = float(np.mean(np.abs(block.astype(np.complex128)) ** 2))
                rate = total / max(time.monotonic() - began, 1e-9)
                print(f"{total:12d} samples  {10 * np.log10(power + 1e-20):7.1f} dBFS  "
                      f"{si(rate, 'S/s', 3)}", file=out, flush=True)
            ending = c.ending
        except KeyboardInterrupt:
            ending = "interrupted"
    seconds = time.monotonic() - began
    print(f"ended ({ending}) after {total} samples in {seconds:.3g} s "
          f"({si(total / max(seconds, 1e-9), 'S/s', 3)})", file=out)
    return 130 if ending == "interrupted" else 0

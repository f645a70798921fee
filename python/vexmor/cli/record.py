"""``vexmor record SOURCE --out NAME``: a live source into a SigMF recording.

The recording stays valid however it ends: at ``--duration``, on Ctrl-C (or
SIGTERM), or when the source ends or is lost, the data is flushed and synced
and the metadata written atomically. Retunes become captures segments and
lost samples annotations ("overflow: N samples lost").
"""
import argparse
import signal
import sys
from types import FrameType
from typing import TYPE_CHECKING, NoReturn, Optional, TextIO

from .common import CliError, frequency
from .._units import si

if TYPE_CHECKING:
    from ..live import Event, LiveStream, SigmfRecorder
    from ..live.window import LiveWindow

READ_BLOCK = 1 << 16
FORMATS = ("cf32", "ci16", "cu8")
RAW_TYPES = ("cf32", "ci16", "ci8", "cu8", "cu16")


def duration(text: str) -> float:
    """Seconds, with an optional ``s`` suffix (``5s``, ``0.5``)."""
    import math

    try:
        value = float(text[:-1] if text.endswith("s") else text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a duration: {text!r} (write e.g. 5s)") from None
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds: {text!r}")
    return value


def source_arguments(p: argparse.ArgumentParser) -> None:
    """The options that set up a live source (shared with other commands)."""
    p.add_argument("--fs", type=frequency(), help="sample rate to set (or that the stream has)")
    p.add_argument("--fc", type=frequency(), help="centre frequency to tune (or to declare)")
    p.add_argument("--gain", type=frequency(positive=False),
                   help="gain in dB (default: automatic where the device has it)")
    p.add_argument("--sample-type", choices=RAW_TYPES, default=None,
                   help="sample type on standard input (default: cf32)")


def live_arguments(p: argparse.ArgumentParser) -> None:
    """What a file command adds for live sources (its --fs, --fc and --sample-type serve both)."""
    p.add_argument("--duration", type=duration, default=5.0,
                   help="seconds of a live source to take (default: 5s)")
    p.add_argument("--gain", type=frequency(positive=False),
                   help="gain of a live source in dB (default: automatic)")


def open_live_window(args: argparse.Namespace) -> "LiveWindow":
    """A live source named by ``args.capture`` as ``--duration`` seconds of capture."""
    from ..live import LiveError
    from ..live.window import LiveWindow

    sample_type = None if args.sample_type == "auto" else args.sample_type
    src = open_for_cli(argparse.Namespace(source=args.capture, fs=args.fs, fc=args.fc,
                                          gain=args.gain, sample_type=sample_type))
    try:
        return LiveWindow(src, args.duration, args.fs)
    except LiveError as e:
        raise CliError(str(e)) from None


def open_for_cli(args: argparse.Namespace) -> "LiveStream":
    from ..live import LiveError, open_source

    try:
        return open_source(args.source, fs=args.fs, centre=args.fc, gain=args.gain,
                           sample_type=args.sample_type)
    except LiveError as e:
        raise CliError(str(e)) from None


def record_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("source", help="soapy:driver=..., rtl_tcp://host:port, zmq+sub://host:port, "
                                  "zmq+pull://host:port, or - (standard input)")
    p.add_argument("--out", required=True, help="the recording's name (NAME.sigmf-meta/-data)")
    p.add_argument("--duration", type=duration, help="stop after this long (default: Ctrl-C)")
    p.add_argument("--format", choices=FORMATS, default="cf32",
                   help="sample format of the recording (default: cf32)")
    source_arguments(p)


def cmd_record(args: argparse.Namespace, out: TextIO) -> int:
    from ..live import SigmfRecorder

    previous = signal.signal(signal.SIGTERM, _interrupt)
    src = open_for_cli(args)
    rec: Optional[SigmfRecorder] = None
    ending = "ended: the source stopped"
    try:
        try:
            block = src.read(READ_BLOCK)
            if src.fs <= 0:
                raise CliError(f"{args.source}: the stream declares no sample rate; pass --fs")
            if len(block) == 0:   # no recording of nothing
                raise _no_samples(args.source)
            limit = round(args.duration * src.fs) if args.duration else None
            rec = SigmfRecorder(args.out, src.fs, src.centre, args.format, hw=src.hw,
                                extra_global={"core:description": f"recorded from {args.source}"})
            start_time = src.time_of(0)
            if start_time is not None:   # else the recorder dates it as the block arrived
                rec.set_start_time(start_time)
            pending: list[Event] = []
            while len(block):
                start = src.position - len(block)
                if limit is not None:
                    block = block[:max(0, limit - start)]
                _forward(pending, src, rec, start)
                rec.write(block)
                if limit is not None and start + len(block) >= limit:
                    ending = f"{si(args.duration, 's')} recorded"
                    break
                block = src.read(READ_BLOCK)
            else:
                _forward(pending, src, rec, src.position)
        except KeyboardInterrupt:
            ending = "stopped"
    finally:
        signal.signal(signal.SIGTERM, previous)
        src.close()
        if rec is not None:
            rec.close()
    if rec is None:
        raise _no_samples(args.source)
    seconds = (rec.samples_written + rec.samples_lost) / rec.fs
    print(f"{ending}; wrote {rec.data_path}: {rec.samples_written} samples "
          f"({seconds:.6g} s at {si(rec.fs, 'S/s')}), {rec.samples_lost} lost", file=out)
    return 0


def _no_samples(source: str) -> CliError:
    return CliError(f"{source}: the source ended before its first sample")


def _forward(pending: "list[Event]", src: "LiveStream", rec: "SigmfRecorder",
             upto: int) -> None:
    """Hand the source's retunes and losses before stream index ``upto`` to the recorder."""
    pending.extend(src.take_events())
    while pending and pending[0].index <= upto:
        e = pending.pop(0)
        value = e.value
        if isinstance(value, str):   # a status, already reported as it came
            continue
        if e.kind == "lost":
            rec.lost(e.index, int(value))
        elif e.kind == "retune":
            rec.retune(e.index, value)
        elif e.kind == "rate" and value != rec.fs:
            rec.annotate(e.index, 0, f"sample rate changed to {si(value, 'S/s')}")
            print(f"vexmor: warning: the sample rate changed to {si(value, 'S/s')} during the "
                  "recording; it declares the first one", file=sys.stderr)


def _interrupt(signum: int, frame: Optional[FrameType]) -> NoReturn:
    raise KeyboardInterrupt


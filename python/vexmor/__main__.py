"""vexmor command line: look at, measure and follow captures, and run the demo.

  python -m vexmor info CAPTURE
  python -m vexmor spectrum CAPTURE --span HZ --rbw HZ [--center HZ] [--navg N] [--png FILE] [--waterfall]
  python -m vexmor acquire CAPTURE --symbol-rate HZ [--resolution HZ]
  python -m vexmor follow CAPTURE [--timeout S]
  python -m vexmor demo [--out DIR]
  python -m vexmor --version
"""
import argparse
import math
import sys

from . import __version__
from ._capture import CliError

SAMPLE_TYPES = ("auto", "cf32", "cf64", "ci32", "ci16", "ci8", "f32", "f64", "i32", "i16", "i8")


class _Parser(argparse.ArgumentParser):
    """Reports a usage error in one line with exit status 2."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message}\n")


def _number(kind, positive=True):
    def parse(text):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        if not math.isfinite(value) or (positive and value <= 0):
            raise argparse.ArgumentTypeError(f"must be a positive finite number: {text!r}")
        return value

    return parse


def _parser():
    p = _Parser(prog="vexmor", description="Signal processing for software-defined radio.")
    p.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = p.add_subparsers(dest="command", required=True, parser_class=_Parser)

    def capture_command(name, help_text):
        c = sub.add_parser(name, help=help_text)
        c.add_argument("capture", help="BLUE, SigMF, raw or CSV capture")
        c.add_argument("--sample-type", choices=SAMPLE_TYPES, default="auto",
                       help="sample type of a raw or CSV capture (default: auto)")
        return c

    capture_command("info", "file type, samples, rate, centre, start time and keywords")
    s = capture_command("spectrum", "spectrum of a capture: strongest peaks, optional PNG")
    s.add_argument("--span", type=_number(float), required=True, help="display span, Hz")
    s.add_argument("--rbw", type=_number(float), required=True, help="resolution bandwidth, Hz")
    s.add_argument("--center", type=_number(float, positive=False),
                   help="display centre, Hz (default: the capture's centre)")
    s.add_argument("--navg", type=_number(int), default=1, help="segments per frame")
    s.add_argument("--fs", type=_number(float), help="sample rate for captures that declare none")
    s.add_argument("--png", help="write the spectrum (or waterfall) to this PNG file")
    s.add_argument("--waterfall", action="store_true", help="plot frames over time")
    a = capture_command("acquire", "cold-start acquisition of the residual carrier")
    a.add_argument("--symbol-rate", type=_number(float), required=True, help="symbol rate, Hz")
    a.add_argument("--resolution", type=_number(float), default=0.0,
                   help="frequency resolution, Hz (default: symbol rate / 10)")
    a.add_argument("--fs", type=_number(float), help="sample rate for captures that declare none")
    f = capture_command("follow", "follow a capture still being written, printing levels")
    f.add_argument("--timeout", type=_number(float, positive=False), default=5.0,
                   help="seconds without new data before giving up (0: wait forever)")
    f.add_argument("--grace", type=_number(float, positive=False), default=1.0,
                   help="after Ctrl-C, seconds to keep waiting for the writer's end marker "
                        "(0: wait forever)")
    f.add_argument("--block", type=_number(int), default=65536, help="samples per level line")
    d = sub.add_parser("demo", help="synthesise, frame, capture, analyse, acquire and check")
    d.add_argument("--out", default="demo-out", help="folder for the capture and the PNG")
    return p


def main(argv=None):
    args = _parser().parse_args(argv)
    out = sys.stdout
    try:
        if args.command == "demo":
            from . import _demo

            return _demo.run(args.out, out)
        from . import _commands

        return getattr(_commands, f"cmd_{args.command}")(args, out)
    except CliError as e:
        print(f"vexmor: error: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        print(f"vexmor: error: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())

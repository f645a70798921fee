"""vexmor command line: look at, measure and follow captures, and run the demo.

  vexmor info CAPTURE [--json]
  vexmor spectrum CAPTURE --span HZ --rbw HZ [--center HZ] [--navg N] [--png FILE] [--waterfall]
  vexmor acquire CAPTURE --symbol-rate HZ [--resolution HZ] [--refine] [--json]
  vexmor follow CAPTURE [--timeout S] [--grace S] [--block N]
  vexmor demo [--out DIR]
  vexmor view CAPTURE|SOURCE [--follow] [--host ADDR] [--port N] [--open] [--gain DB]
  vexmor survey PATH_OR_GLOB... --out TABLE [--workers N | --scheduler ADDR | --dask]
  vexmor record SOURCE --out NAME [--duration S] [--fc HZ] [--fs HZ] [--gain DB] [--format F]
  vexmor gnuradio install-grc [--dir DIR] | blocks-path
  vexmor --version

Every command that reads captures takes --sample-type, --endian, --fs, --fc,
--channel and --recording, with the same meaning everywhere.
Frequencies and rates take SI suffixes: 2.4M, 433.92M, 200k.
"""
import argparse
import importlib
import sys
from typing import Callable, NoReturn, Optional, Sequence, TextIO

from . import __version__
from .cli.common import CliError
from .capture import CaptureError

# name, module (relative to this package), one-line description. Each module
# defines <name>_arguments(parser) and cmd_<name>(args, out) -> exit status.
COMMANDS = (
    ("info", ".cli.commands", "show a capture's type, rate, centre, start time, length and notes"),
    ("spectrum", ".cli.commands",
     "average a whole capture's spectrum: peaks, holds, PNG, waterfall"),
    ("acquire", ".cli.commands", "find the residual carrier of a modulated signal, cold start"),
    ("follow", ".cli.commands", "print levels of a capture that is still being written"),
    ("demo", ".cli.demo", "synthesise, frame, capture, analyse, acquire and check, end to end"),
    ("view", ".view", "live analyzer screen for a capture, in the browser"),
    ("survey", ".survey._cli", "one table row per capture of an archive, locally or on Dask"),
    ("record", ".cli.record",
     "record a radio, rtl_tcp, GNU Radio or standard-input stream as SigMF"),
    ("gnuradio", ".gnuradio._cli", "GNU Radio blocks; install-grc puts them in the Companion"),
)


class _Parser(argparse.ArgumentParser):
    """Reports a usage error in one line with exit status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message}\n")


def _parser() -> argparse.ArgumentParser:
    p = _Parser(prog="vexmor", description="Signal processing for software-defined radio.")
    p.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = p.add_subparsers(dest="command", required=True, parser_class=_Parser)
    for name, module, description in COMMANDS:
        c = sub.add_parser(name, help=description, description=description[0].upper()
                           + description[1:] + ".")
        getattr(importlib.import_module(module, __package__), f"{name}_arguments")(c)
        c.set_defaults(run=(module, f"cmd_{name}"))
    return p


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        args = _parser().parse_args(argv)
        module, function = args.run
        run: Callable[[argparse.Namespace, TextIO], int] = getattr(
            importlib.import_module(module, __package__), function)
        return run(args, sys.stdout)
    except (CliError, CaptureError, OSError) as e:
        print(f"vexmor: error: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("vexmor: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())

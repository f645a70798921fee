"""``vexmor survey``: its arguments and the summary it prints."""
import argparse
import os
import sys
from typing import List, Sequence, TextIO

from ..cli.common import add_capture_options, capture_options, frequency, whole_number
from ._table import Record

SHOWN_ROWS = 20


def survey_arguments(parser: argparse.ArgumentParser) -> None:
    """The options of ``vexmor survey`` on ``parser``."""
    parser.add_argument("inputs", nargs="+", metavar="PATH_OR_GLOB",
                        help="captures, folders (every file below) or globs ('**' allowed)")
    parser.add_argument("--out", required=True, help="table to write: .parquet or .csv")
    parser.add_argument("--threshold", type=frequency(positive=False), default=10.0,
                        help="dB over the noise floor that counts as occupied (default 10)")
    parser.add_argument("--rbw", type=frequency(),
                        help="resolution bandwidth, Hz (default: 1.9/1024 of each rate)")
    parser.add_argument("--symbol-rate", type=frequency(),
                        help="acquire each capture's residual carrier at this symbol rate, Hz")
    parser.add_argument("--thumbnails", metavar="DIR", help="write a waterfall PNG per capture")
    parser.add_argument("--annotate", action="store_true",
                        help="write the signals into each SigMF recording's .sigmf-meta")
    add_capture_options(parser, positional=False)
    parser.add_argument("--workers", type=whole_number(1, 1 << 16),
                        help="processes (default: one per core)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="run on this Dask scheduler")
    where.add_argument("--dask", action="store_true", help="run on a local Dask cluster")
    parser.add_argument("--dashboard", action="store_true",
                        help="with --dask: serve its dashboard on loopback and print its address")
    parser.add_argument("--chunk-samples", type=whole_number(1, 1 << 62), default=1 << 22,
                        help="split captures longer than this into parallel ranges")


def _cell(value: object, width: int, fmt: str) -> str:
    return f"{'-':>{width}}" if value is None else format(value, f"{width}{fmt}")


def _print_table(rows: Sequence[Record], out: TextIO) -> None:
    print(f"{'capture':28s} {'format':6s} {'rate':>10s} {'floor dBFS':>10s} "
          f"{'occupied':>8s} {'signals':>7s}  error", file=out)
    for r in rows[:SHOWN_ROWS]:
        signals = "-" if r["signals"] is None else str(len(r["signals"]))
        print(f"{os.path.basename(r['path'])[:28]:28s} {r['format'] or '-':6s} "
              f"{_cell(r['rate_hz'], 10, '.4g')} {_cell(r['floor_dbfs'], 10, '.1f')} "
              f"{_cell(r['occupancy'], 8, '.1%')} {signals:>7s}  {r['error'] or ''}", file=out)
    if len(rows) > SHOWN_ROWS:
        print(f"... and {len(rows) - SHOWN_ROWS} more", file=out)


def cmd_survey(args: argparse.Namespace, out: TextIO) -> int:
    """Run the survey the arguments ask for; print its table; exit status."""
    from . import SurveyError, survey
    from ..cli.common import CliError
    from ..live import is_live

    for name in filter(is_live, args.inputs):
        raise CliError(f"{name}: survey reads capture files only, not live sources; record it "
                       f"first: vexmor record {name} --out NAME --duration 60s")
    new: List[Record] = []
    try:
        rows = survey(args.inputs, args.out, threshold_db=args.threshold, rbw=args.rbw,
                      symbol_rate=args.symbol_rate, open_options=capture_options(args),
                      thumbnails=args.thumbnails, annotate=args.annotate, workers=args.workers,
                      scheduler=args.scheduler, dask=args.dask, dashboard=args.dashboard,
                      chunk_samples=args.chunk_samples,
                      progress=sys.stderr if sys.stderr.isatty() else None, on_row=new.append)
    except SurveyError as e:
        print(f"vexmor: error: {e}", file=sys.stderr)
        return 2
    _print_table(rows, out)
    failed = sum(r["error"] is not None for r in rows)
    print(f"{len(rows)} captures ({len(new)} surveyed now, {len(rows) - len(new)} already done, "
          f"{failed} with errors) -> {args.out}", file=out)
    return 0

"""Surveys of capture archives: one row per capture, on local processes or Dask.

>>> from vexmor.survey import survey
>>> rows = survey(["archive/"], "survey.parquet", threshold_db=10.0)   # doctest: +SKIP

Each row holds the capture's metadata, its noise floor, occupancy and detected
signals (see ``survey``). The command line is ``vexmor survey``.
"""
import contextlib
import os
from typing import Any, Callable, Dict, Iterable, List, Optional, TextIO, Union

from ._analysis import Settings, analyse_range, probe
from ._errors import SurveyError
from ._table import (COLUMNS, SIGNAL_FIELDS, UNITS, output_kind, output_lock, read_table,
                     require_pyarrow)

__all__ = ["survey", "read_table", "SurveyError", "COLUMNS", "SIGNAL_FIELDS", "UNITS"]

PathLike = Union[str, "os.PathLike[str]"]


def survey(inputs: Union[PathLike, Iterable[PathLike]], out: Optional[PathLike] = None, *,
           threshold_db: float = 10.0, rbw: Optional[float] = None,
           symbol_rate: Optional[float] = None, fs: Optional[float] = None,
           sample_type: str = "auto", thumbnails: Optional[PathLike] = None,
           annotate: bool = False, workers: Optional[int] = None,
           scheduler: Optional[str] = None, dask: bool = False, dashboard: bool = False,
           chunk_samples: int = Settings.chunk_samples, progress: Optional[TextIO] = None,
           on_row: Optional[Callable[[Dict[str, Any]], None]] = None,
           open_options: Optional[Dict[str, Any]] = None,
           _work=(probe, analyse_range)) -> List[Dict[str, Any]]:
    """Survey every capture named by ``inputs``; returns the rows, sorted by path.

    ``inputs`` are files, directories (every file below them) and globs (``**``
    included). Each capture is read with the analyzer at full span, RBW ``rbw``
    (default: 1.9/1024 of its rate, a 1024-sample Kaiser segment
    with low sidelobes); its row (columns in ``COLUMNS``) has the path,
    size and modification time, format, sample type, rate, centre, start time,
    duration, the median noise floor in dBFS and dBFS/Hz, the fraction of bins
    more than ``threshold_db`` over it, and ``signals``: one entry per detected
    signal with its centre, -10 dB bandwidth, peak level, SNR over the floor,
    the samples in which it shows, its 99 % occupied bandwidth, channel power,
    max-hold peak, duty cycle and bursts (fields in ``SIGNAL_FIELDS``; units in
    ``UNITS``). ``symbol_rate`` adds the acquired carrier; ``thumbnails`` names
    a folder for a waterfall PNG per capture; ``annotate`` writes one
    annotation per burst into each SigMF recording's metadata. A capture that
    cannot be read is a row whose ``error`` says why.

    With ``out`` (``.parquet`` or ``.csv``) each finished row is also kept in a
    journal beside it, and the table is written atomically at the end; running
    the same survey again skips every capture whose path, size and
    modification time match a row already written. One survey at a time writes
    an output: another run on the same ``out`` raises ``SurveyError``. Paths
    that are not UTF-8 are surveyed as the OS gives them and named in the rows
    with their odd bytes as ``\\xNN``. ``on_row`` is called with each newly
    computed row as it finishes.

    The work runs on ``workers`` local processes (default: one per core), on
    the Dask scheduler at ``scheduler``, or with ``dask=True`` on a local Dask
    cluster (scheduler and workers on loopback; its dashboard only with
    ``dashboard=True``, on loopback, its address printed to standard error);
    captures longer than ``chunk_samples`` are split into ranges that
    run in parallel and give the same row as one pass. ``progress`` is a
    terminal stream for a progress bar. ``open_options`` are further
    ``vexmor.open_capture`` keywords for every capture (``fc``, ``channel``,
    ``endian``, ``recording``; ``fs`` and ``sample_type`` may be given here too).
    """
    from ._driver import Survey
    from ._executors import DaskExecutor, LocalExecutor

    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    if out is not None:
        out = os.fspath(out)
        if output_kind(out) == "parquet":
            require_pyarrow()
    if thumbnails is not None:
        from ._outputs import require_matplotlib

        require_matplotlib()
        thumbnails = os.fspath(thumbnails)
    for name, value in (("rbw", rbw), ("symbol_rate", symbol_rate), ("fs", fs)):
        if value is not None and not value > 0:
            raise SurveyError(f"{name} must be positive, got {value!r}")
    if dashboard and not dask:
        raise SurveyError("a dashboard is only started with a local Dask cluster (dask=True)")
    if chunk_samples < 1:
        raise SurveyError("chunk_samples must be at least 1")
    options = dict(open_options or {})
    fs = options.pop("fs", fs)
    sample_type = options.pop("sample_type", sample_type)
    settings = Settings(rbw=rbw, symbol_rate=symbol_rate, fs=fs, sample_type=sample_type,
                        open_options=tuple(sorted(options.items())),
                        chunk_samples=int(chunk_samples), threshold_db=float(threshold_db),
                        image=thumbnails is not None)
    with output_lock(out) if out is not None else contextlib.nullcontext():
        run = Survey([os.fspath(i) for i in inputs], out, settings, thumbnails, annotate, _work)
        if scheduler or dask:
            executor: Any = DaskExecutor(scheduler, workers, dashboard=dashboard)
        else:
            executor = LocalExecutor(workers)
        return run.run(executor, progress, on_row)

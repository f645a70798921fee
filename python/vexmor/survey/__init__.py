"""Surveys of capture archives: one row per capture, on local processes or Dask.

>>> from vexmor.survey import survey
>>> rows = survey(["archive/"], "survey.parquet", threshold_db=10.0)   # doctest: +SKIP

Each row holds the capture's metadata, its noise floor, occupancy and detected
signals (see ``survey``). The command line is ``vexmor survey``.
"""
import contextlib
import os
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterable, List, Optional, TextIO, Union

from ._analysis import Settings, analyse_range, probe
from ._errors import SurveyError
from ._table import (COLUMNS, SIGNAL_FIELDS, UNITS, output_kind, output_lock, read_table,
                     require_pyarrow)

if TYPE_CHECKING:
    from ._driver import Work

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
           _work: "Work" = (probe, analyse_range)) -> List[Dict[str, Any]]:
    """Survey every capture named by ``inputs``; returns the rows, sorted by path.

    Each capture is read with the analyzer at full span; its row (columns in
    ``COLUMNS``) has the path, size and modification time, format, sample type,
    rate, centre, start time, duration, the median noise floor in dBFS and
    dBFS/Hz, the fraction of bins more than ``threshold_db`` over it, and
    ``signals``: one entry per detected signal with its centre, -10 dB
    bandwidth, peak level, SNR over the floor, the samples in which it shows,
    its 99 % occupied bandwidth, channel power, max-hold peak, duty cycle and
    bursts (fields in ``SIGNAL_FIELDS``; units in ``UNITS``). A capture that
    cannot be read is a row whose ``error`` says why.

    With ``out`` each finished row is also kept in a journal beside it, and the
    table is written atomically at the end; running the same survey again
    skips every capture whose path, size and modification time match a row
    already written. Paths that are not UTF-8 are surveyed as the OS gives them
    and named in the rows with their odd bytes as ``\\xNN``.

    Parameters
    ----------
    inputs : str, os.PathLike or an iterable of them
        Files, directories (every file below them) and globs (``**`` included).
    out : str or os.PathLike, optional
        The table to write, ``.parquet`` or ``.csv``. One survey at a time
        writes an output.
    threshold_db : float
        dB over the noise floor that counts as occupied.
    rbw : float, optional
        Resolution bandwidth in Hz (default: 1.9/1024 of each capture's rate, a
        1024-sample Kaiser segment with low sidelobes).
    symbol_rate : float, optional
        Adds each capture's acquired residual carrier at this symbol rate.
    fs : float, optional
        A sample rate replacing the declared one.
    sample_type : str
        The sample type of raw and CSV captures ("auto": from a sidecar, else cf32).
    thumbnails : str or os.PathLike, optional
        A folder for a waterfall PNG per capture.
    annotate : bool
        Write one annotation per burst into each SigMF recording's metadata.
    workers : int, optional
        Local processes (default: one per core).
    scheduler : str, optional
        The address of a Dask scheduler to run on.
    dask : bool
        Run on a local Dask cluster (scheduler and workers on loopback).
    dashboard : bool
        With ``dask=True``: serve its dashboard on loopback and print its
        address to standard error.
    chunk_samples : int
        Captures longer than this are split into ranges that run in parallel
        and give the same row as one pass.
    progress : text stream, optional
        A terminal stream for a progress bar.
    on_row : callable, optional
        Called with each newly computed row as it finishes.
    open_options : dict, optional
        Further ``vexmor.open_capture`` keywords for every capture (``fc``,
        ``channel``, ``endian``, ``recording``; ``fs`` and ``sample_type`` may
        be given here too).

    Returns
    -------
    list of dict
        One row per capture, sorted by path (the rows already written included).

    Raises
    ------
    SurveyError
        For an output that is neither ``.parquet`` nor ``.csv``, another survey
        writing the same ``out``, a missing optional dependency (pyarrow,
        matplotlib, Dask, bokeh), a non-positive ``rbw``, ``symbol_rate``, ``fs``
        or ``chunk_samples``, or a dashboard without ``dask=True``.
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
            executor: Union[DaskExecutor, LocalExecutor] = DaskExecutor(
                scheduler, workers, dashboard=dashboard)
        else:
            executor = LocalExecutor(workers)
        return run.run(executor, progress, on_row)

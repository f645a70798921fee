"""The survey's coordinator: plans tasks, merges results, writes rows as they finish."""
import dataclasses
import os
from typing import Callable, Dict, List, Optional, Sequence, TextIO, Tuple, Union

from ._analysis import Plan, Settings
from ._executors import DaskExecutor, Failed, LocalExecutor, Outcome, Task
from ._inputs import expand
from ._outputs import annotate_sigmf, write_thumbnail
from ._progress import Progress
from ._summary import summarise
from ._table import NAMES, Journal, Record, display_path, read_table, write_table

# the work on one capture: probe(path, settings), and analyse_range(path, settings,
# meta, plan, first, stop) for each range of a capture that probe splits
Work = Tuple[Callable[[str, Settings], Record],
             Callable[[str, Settings, Record, Plan, int, int], Record]]


@dataclasses.dataclass
class _Capture:
    path: str
    size: Optional[int]
    mtime_ns: Optional[int]
    meta: Record = dataclasses.field(default_factory=dict)
    plan: Optional[Plan] = None
    parts: List[Record] = dataclasses.field(default_factory=list)
    credited: int = 0
    finished: bool = False


def _stat(path: str) -> Tuple[Optional[int], Optional[int]]:
    try:
        st = os.stat(path)
    except OSError:
        return None, None
    return st.st_size, st.st_mtime_ns


def _previous_rows(out: Optional[str], journal: Optional[Journal]) -> Dict[str, Record]:
    """Rows of an earlier run of the same survey: its table, then its journal."""
    if out is None:
        return {}
    rows = {r["path"]: r for r in read_table(out)}
    if journal is not None:
        rows.update((r["path"], r) for r in journal.rows())
    return rows


class Survey:
    """One survey run: the captures, what is already done, and the rows so far."""

    def __init__(self, inputs: Sequence[str], out: Optional[str], settings: Settings,
                 thumbnails: Optional[str], annotate: bool, work: Work) -> None:
        self.out = os.path.abspath(out) if out is not None else None
        self.settings = settings
        self.thumbnails = thumbnails
        self.annotate = annotate
        self.probe, self.analyse_range = work
        self.journal = Journal(self.out) if self.out else None
        self.paths = expand(inputs, exclude=[p for p in (self.out, thumbnails) if p])
        previous = _previous_rows(self.out, self.journal)
        self.rows: Dict[str, Record] = {}
        self.todo: List[_Capture] = []
        for path in self.paths:
            size, mtime_ns = _stat(path)
            row = previous.get(display_path(path))
            if size is not None and row and (row["size"], row["mtime_ns"]) == (size, mtime_ns):
                self.rows[path] = row
            else:
                self.todo.append(_Capture(path, size, mtime_ns))

    def run(self, executor: Union[LocalExecutor, DaskExecutor],
            progress_stream: Optional[TextIO] = None,
            on_row: Optional[Callable[[Record], None]] = None) -> List[Record]:
        self.on_row = on_row
        self.progress = Progress(progress_stream, len(self.todo),
                                 sum(c.size or 0 for c in self.todo))
        try:
            tasks = [Task(("probe", c.path), self.probe, (c.path, self.settings)) for c in self.todo]
            self.by_path = {c.path: c for c in self.todo}
            executor.run(tasks, self._on_done)
        finally:
            self.progress.close()
        table = [self.rows[p] for p in self.paths]
        if self.out is not None:
            write_table(self.out, table)
        if self.journal is not None:
            self.journal.clear()
        return table

    def _on_done(self, task: Task, outcome: Outcome) -> List[Task]:
        capture = self.by_path[task.key[1]]
        if capture.finished:
            return []  # a range of a capture that already failed
        if isinstance(outcome, Failed):
            self._finish(capture, error=outcome.reason)
        elif "error" in outcome:
            capture.meta.update(outcome.get("meta", {}))
            self._finish(capture, error=outcome["error"])
        elif task.key[0] == "probe":
            capture.meta, capture.plan = outcome["meta"], outcome["plan"]
            if outcome["summary"] is not None:
                self._finish(capture, summary=outcome["summary"])
            else:
                return [Task(("range", capture.path, first), self.analyse_range,
                             (capture.path, self.settings, capture.meta, capture.plan, first, stop))
                        for first, stop in capture.plan.ranges]
        else:
            plan = capture.plan
            assert plan is not None   # a range runs only after its capture's probe planned it
            capture.parts.append(outcome)
            share = (capture.size or 0) * len(outcome["rows"]) // plan.rows
            self.progress.add_bytes(share)
            capture.credited += share
            if len(capture.parts) == len(plan.ranges):
                summary = summarise(capture.meta, plan, capture.parts, self.settings)
                self._finish(capture, summary=summary)
        return []

    def _finish(self, capture: _Capture, summary: Optional[Record] = None,
                error: Optional[str] = None) -> None:
        capture.finished = True
        row: Record = dict.fromkeys(NAMES)
        row.update(path=display_path(capture.path), size=capture.size, mtime_ns=capture.mtime_ns)
        row.update((k, v) for k, v in capture.meta.items() if k in row)
        if summary is not None:
            row.update((k, v) for k, v in summary.items() if k in row)
            if self.thumbnails and "image" in summary:
                row["thumbnail"] = display_path(
                    write_thumbnail(self.thumbnails, capture.path, summary["image"]))
            if self.annotate and row["format"] == "sigmf":
                try:
                    annotate_sigmf(capture.path, row["signals"], row["rate_hz"])
                except (OSError, ValueError) as e:
                    error = f"annotations not written: {e}"
        row["error"] = error
        if self.journal is not None:
            self.journal.record(capture.path, row)
        self.rows[capture.path] = row
        self.progress.file_done()
        self.progress.add_bytes((capture.size or 0) - capture.credited)
        if self.on_row is not None:
            self.on_row(row)

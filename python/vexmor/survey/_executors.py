"""Where the survey's tasks run: a local process pool, or Dask distributed.

Both run a set of tasks that grows as results come in: ``run(tasks, on_done)``
calls ``on_done(task, outcome)`` in this process for every task exactly once,
and submits the tasks it returns. ``outcome`` is the task function's return
value, or a ``Failed`` when it raised or its worker died more often than allowed.
"""
import collections
import concurrent.futures
import ctypes
import logging
import multiprocessing
import os
import select
import sys
import threading
import time
from concurrent.futures.process import BrokenProcessPool
from types import ModuleType
from typing import (TYPE_CHECKING, Any, Callable, Deque, Dict, Iterable, List, NamedTuple,
                    Optional, Set, Tuple, Union)

from ._errors import SurveyError
from ._table import Record

if TYPE_CHECKING:
    from multiprocessing.context import BaseContext


class Task(NamedTuple):
    key: Tuple[Any, ...]
    fn: Callable[..., Any]
    args: Tuple[Any, ...]


class Failed(NamedTuple):
    reason: str


# what a task gives its on_done: the task function's result, or why there is none
Outcome = Union[Record, Failed]
OnDone = Callable[[Task, Outcome], Iterable[Task]]
TaskKey = Tuple[Any, ...]


def _failure(error: BaseException) -> Failed:
    return Failed(f"{type(error).__name__}: {error}")


def machine_workers() -> int:
    """Processes a local survey uses by default: the cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


# Everything a worker imports for its tasks, loaded once in the fork server: a
# module a task imports itself would be loaded again in every worker of every
# pool, inside its first task (numpy.ma alone, which np.median loads on first
# use, takes longer than surveying a small capture).
WORKER_MODULES = ("vexmor.survey._analysis", "vexmor.survey._summary", "vexmor.measure",
                  "vexmor.analyzer", "vexmor.acquire", "vexmor.kymo_reader", "numpy.ma",
                  "vexmor.survey._executors", "concurrent.futures.process")


def _worker_context() -> "BaseContext":
    """Fresh worker processes forked from a clean server that has the survey loaded.

    Forking this process itself could copy locks that its other threads hold
    (a Dask client's, a progress bar's); spawning imports NumPy and vexmor again
    for every pool, and a pool is replaced whenever a worker dies.
    """
    if "forkserver" not in multiprocessing.get_all_start_methods():
        return multiprocessing.get_context("spawn")
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(list(WORKER_MODULES))
    return context


# in a worker process: where it marks how many tasks of each batch it has started
_started: "Optional[ctypes.Array[ctypes.c_long]]" = None


def _parent_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def _exit_when_gone(pid: int) -> None:
    """End this process as soon as process ``pid`` has ended, from a daemon thread.

    The survey's workers are children of the fork server, not of the survey, so
    a parent-death signal would not fire; a kill -9 of the survey would leave
    them running.
    """
    try:
        handle = os.pidfd_open(pid)
    except (AttributeError, OSError):  # not Linux, or already gone
        handle = None

    def watch() -> None:
        if handle is not None:
            select.select([handle], [], [])
        else:
            while _parent_alive(pid):
                time.sleep(1.0)
        os._exit(1)

    threading.Thread(target=watch, name="survey-parent-watch", daemon=True).start()


def _start_worker(started: "ctypes.Array[ctypes.c_long]", survey_pid: int) -> None:
    global _started
    _started = started
    _exit_when_gone(survey_pid)


def _run_batch(slot: int, batch: List[Tuple[Callable[..., Record], Tuple[Any, ...]]]
               ) -> List[Outcome]:
    """Run ``batch``'s tasks in turn, counting each as it starts in its ``slot`` of
    the shared marks (one store, no message); their outcomes."""
    assert _started is not None, "tasks run in the workers _start_worker started"
    outcomes: List[Outcome] = []
    for count, (fn, args) in enumerate(batch, 1):
        _started[slot] = count
        try:
            outcomes.append(fn(*args))
        except Exception as e:  # the task raised: its capture gets the error
            outcomes.append(_failure(e))
    return outcomes


MAX_BATCH = 16


def _batch_size(waiting: int, depth: int) -> int:
    """Tasks sent to a worker at once: several while many wait (one message and one
    wake-up of this process for each batch, not each small capture), fewer
    towards the end so that the workers finish together: each batch takes a
    ``depth``-th of what waits, down to single tasks at the end."""
    return max(1, min(MAX_BATCH, waiting // depth))


class LocalExecutor:
    """A pool of worker processes on this machine.

    Tasks go to the workers in batches (see ``_batch_size``). When a worker
    dies the pool breaks, and every task that had started on it is suspect:
    each is run once more, alone in a fresh one-process pool, so a task that
    kills its worker again is reported lost and the others complete. Tasks
    still queued when the pool broke just go back to the queue. Two batches
    per worker are in flight, so a worker that finishes one finds the next.
    """

    def __init__(self, workers: Optional[int] = None) -> None:
        self.workers = max(1, workers or machine_workers())
        self.context = _worker_context()

    def run(self, tasks: Iterable[Task], on_done: OnDone) -> None:
        waiting = collections.deque(tasks)
        suspects: Deque[Task] = collections.deque()
        retried: Set[TaskKey] = set()
        barren = 0
        while waiting or suspects:
            if suspects:
                lost, unstarted, started = self._drain(suspects, 1, 1, on_done, waiting,
                                                       batching=False)
            else:
                lost, unstarted, started = self._drain(waiting, self.workers, 2 * self.workers,
                                                       on_done, waiting)
            barren = 0 if started else barren + 1
            if barren == 2:
                raise SurveyError("the worker processes die before they start a task (in a "
                                  "script, call the survey under if __name__ == '__main__':)")
            waiting.extendleft(reversed(unstarted))
            for task in lost:
                if task.key in retried:
                    waiting.extend(on_done(task, Failed("its worker process died twice")))
                else:
                    retried.add(task.key)
                    suspects.append(task)

    def _drain(self, source: Deque[Task], processes: int, depth: int, on_done: OnDone,
               follow_ups: Deque[Task], batching: bool = True
               ) -> Tuple[List[Task], List[Task], bool]:
        """Run ``source`` on a pool, ``depth`` batches in flight, until it is empty or the
        pool breaks. Returns the tasks lost with it that had started, those that had
        not, and whether any task started on it at all.

        Each batch in flight has a slot of ``started`` where its worker counts the
        tasks it has begun; a slot is reused only once its batch has returned, and
        read for a lost batch only after the pool has shut down, when no worker
        can write it any more."""
        started = self.context.RawArray(ctypes.c_long, depth)
        free = list(range(depth))
        in_flight: "Dict[concurrent.futures.Future[List[Outcome]], Tuple[int, List[Task]]]" = {}
        lost: List[Tuple[int, List[Task]]] = []
        any_started = False
        with concurrent.futures.ProcessPoolExecutor(
                processes, mp_context=self.context, initializer=_start_worker,
                initargs=(started, os.getpid())) as pool:
            while (source or in_flight) and not lost:
                while source and len(in_flight) < depth:
                    size = _batch_size(len(source), depth) if batching else 1
                    batch = [source[i] for i in range(size)]
                    slot = free[-1]
                    started[slot] = 0
                    try:
                        future = pool.submit(_run_batch, slot, [(t.fn, t.args) for t in batch])
                    except BrokenProcessPool:  # a worker died since the last wait
                        break
                    free.pop()
                    for _ in batch:
                        source.popleft()
                    in_flight[future] = (slot, batch)
                if not in_flight:
                    break
                done, _ = concurrent.futures.wait(
                    in_flight, return_when=concurrent.futures.FIRST_COMPLETED)
                for future in done:
                    slot, batch = in_flight.pop(future)
                    if self._settle(batch, future, on_done, follow_ups):
                        any_started = any_started or started[slot] > 0
                        free.append(slot)
                    else:
                        lost.append((slot, batch))
        for future, (slot, batch) in in_flight.items():  # every future is settled after shutdown
            if self._settle(batch, future, on_done, follow_ups):
                any_started = any_started or started[slot] > 0
            else:
                lost.append((slot, batch))
        began = [(batch[:started[slot]], batch[started[slot]:]) for slot, batch in lost]
        return ([t for begun, _ in began for t in begun],
                [t for _, rest in began for t in rest],
                any_started or any(begun for begun, _ in began))

    @staticmethod
    def _settle(batch: List[Task], future: "concurrent.futures.Future[List[Outcome]]",
                on_done: OnDone, follow_ups: Deque[Task]) -> bool:
        """Hand ``batch``'s outcomes to ``on_done``; False when the pool broke under it."""
        try:
            outcomes = future.result()
        except BrokenProcessPool:
            return False
        except Exception as e:  # the batch could not be sent or returned
            outcomes = [_failure(e)] * len(batch)
        for task, outcome in zip(batch, outcomes):
            follow_ups.extend(on_done(task, outcome))
        return True


class DaskExecutor:
    """Tasks on a Dask distributed cluster: the one at ``address``, or a local one.

    The scheduler moves the tasks of a worker that dies to other workers; a
    task whose workers keep dying ends as KilledWorker, reported as Failed.
    The cluster's workers must be able to import vexmor and read the captures.
    """

    def __init__(self, address: Optional[str] = None, workers: Optional[int] = None,
                 dashboard: bool = False, say: Optional[Callable[[str], None]] = None) -> None:
        self.address = address
        self.workers = max(1, workers or machine_workers())
        self.dashboard = dashboard
        self.say = say or (lambda text: print(text, file=sys.stderr, flush=True))

    def _client(self, distributed: ModuleType) -> "Tuple[Any, Any]":
        if self.address:
            return distributed.Client(self.address), None
        if self.dashboard:
            try:
                import bokeh  # type: ignore[import-untyped, import-not-found, unused-ignore]  # noqa: F401
            except ImportError:
                raise SurveyError("the Dask dashboard needs bokeh: pip install 'bokeh>=3.1'") \
                    from None
        # Loopback only: the scheduler, the workers and the scheduler's HTTP
        # server (health routes; the unauthenticated dashboard when asked for)
        # are for this machine's user.
        cluster = distributed.LocalCluster(
            n_workers=self.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
            dashboard_address="127.0.0.1:0", scheduler_kwargs={"dashboard": self.dashboard},
            silence_logs=logging.ERROR)
        if self.dashboard:
            self.say(f"dask dashboard: {cluster.dashboard_link}")
        return distributed.Client(cluster), cluster

    def run(self, tasks: Iterable[Task], on_done: OnDone) -> None:
        try:
            import distributed  # type: ignore[import-untyped, import-not-found, unused-ignore]
        except ImportError:
            raise SurveyError("running on Dask needs dask[distributed]: "
                              "pip install 'vexmor[survey]'") from None
        client, cluster = self._client(distributed)
        try:
            # as_completed and its add() are unannotated in distributed
            pending = distributed.as_completed()  # type: ignore[no-untyped-call]
            by_key: Dict[str, Task] = {}

            def submit(task: Task) -> None:
                future = client.submit(task.fn, *task.args, pure=False)
                by_key[future.key] = task
                pending.add(future)  # type: ignore[no-untyped-call]

            for task in tasks:
                submit(task)
            for future in pending:
                task = by_key.pop(future.key)
                try:
                    outcome = future.result()
                except Exception as e:
                    outcome = _failure(e)
                future.release()
                for follow_up in on_done(task, outcome):
                    submit(follow_up)
        finally:
            client.close()
            if cluster is not None:
                cluster.close()

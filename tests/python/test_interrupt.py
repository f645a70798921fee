"""The process-wide stop flag, its capsule and the signal guard."""
import ctypes
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from vexmor.interrupt import Interrupt
from vexmor.interrupt import interrupt as ext

REFUSED = "cannot install a handler for one of the signals requested"


def flag_word():
    """The stop flag read straight through the published capsule."""
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    addr = get(ext._qb_pg_vx_interrupt_guard, b"vexmor.vx_interrupt_guard._qb_procglobal")
    return ctypes.c_uint32.from_address(addr), ctypes.c_uint32.from_address(addr + 4)


@pytest.fixture
def python_handler():
    """Installs a recording Python handler for a signal, restored afterwards."""
    saved = {}
    seen = []

    def install(signo):
        saved[signo] = signal.getsignal(signo)
        signal.signal(signo, lambda s, f: seen.append(s))
        return seen

    yield install
    for signo, old in saved.items():
        signal.signal(signo, old)


def test_flag_request_clear_and_guard_creation_clears():
    flag, _ = flag_word()
    with Interrupt([]) as g:
        assert g.interrupted() == 0
        g.interrupt()
        assert g.interrupted() == 1 and flag.value == 1
        g.resume()
        assert g.interrupted() == 0 and flag.value == 0
        g.interrupt()
        with Interrupt([]) as h:  # a new guard clears the flag
            assert h.interrupted() == 0 and g.interrupted() == 0


def test_latency_is_set_and_restored_in_nesting_order():
    _, latency = flag_word()
    base = Interrupt([])
    assert base.latency_ms() == 100
    a = Interrupt([], latency_ms=25)
    b = Interrupt([], latency_ms=40)
    assert base.latency_ms() == 40 and latency.value == 40
    c = Interrupt([], latency_ms=0)  # leaves the setting alone
    c.destroy()
    assert base.latency_ms() == 40
    b.destroy()
    assert base.latency_ms() == 25
    a.destroy()
    assert base.latency_ms() == 100


@pytest.mark.parametrize("signals", [[9], [2, 9], [2] * 9, [21, 15, 2, 2, 2, 2, 2, 2, 2], [-1]])
def test_refused_guard_leaves_nothing_armed(signals):
    with pytest.raises(OSError, match=REFUSED):
        Interrupt(signals)
    with Interrupt([]) as g:
        with pytest.raises(KeyboardInterrupt):
            signal.raise_signal(signal.SIGINT)
        assert g.interrupted() == 0


def test_sigint_raises_flag_and_still_reaches_python():
    with Interrupt(np.array([[2]], dtype=np.int32)) as g:
        with pytest.raises(KeyboardInterrupt):
            signal.raise_signal(signal.SIGINT)
        assert g.interrupted() == 1
    with Interrupt([]) as g:  # disarmed again
        with pytest.raises(KeyboardInterrupt):
            signal.raise_signal(signal.SIGINT)
        assert g.interrupted() == 0


@pytest.mark.parametrize("number,signos", [(15, [signal.SIGTERM, signal.SIGHUP]),
                                           (21, [signal.SIGQUIT])])
def test_other_signals_raise_flag_chain_and_restore(python_handler, number, signos):
    for signo in signos:
        seen = python_handler(signo)
        seen.clear()
        with Interrupt([number]) as g:
            signal.raise_signal(signo)
            assert g.interrupted() == 1 and seen == [signo]
        with Interrupt([]) as g:
            signal.raise_signal(signo)
            assert g.interrupted() == 0 and seen == [signo, signo]
        # arming SIGINT does not touch this signal
        with Interrupt([2]) as g:
            signal.raise_signal(signo)
            assert g.interrupted() == 0


def test_default_action_still_runs_after_the_flag():
    code = textwrap.dedent("""
        import os, signal, time
        from vexmor.interrupt import Interrupt
        g = Interrupt([15])
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(5)
    """)
    proc = subprocess.run([sys.executable, "-c", code], timeout=60)
    assert proc.returncode == -signal.SIGTERM


def test_destroyed_guard_refuses_every_request():
    g = Interrupt([])
    g.destroy()
    g.destroy()
    for call in (g.interrupt, g.interrupted, g.resume, g.latency_ms):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        Interrupt.__new__(Interrupt).interrupted()


def test_capsule_contract():
    cap = ext._qb_pg_vx_interrupt_guard
    assert type(cap).__name__ == "PyCapsule"
    assert "vexmor.vx_interrupt_guard._qb_procglobal" in repr(cap)
    assert not hasattr(ext.Interrupt, "get_state")


def test_guard_rearms_after_python_replaced_its_handler(python_handler):
    """signal.signal() replacing the guard's handler must not leave a later
    guard reporting success while SIGINT no longer raises the flag."""
    with Interrupt([2]) as first:
        seen = python_handler(signal.SIGINT)  # replaces the guard's C handler
        signal.raise_signal(signal.SIGINT)
        assert seen == [signal.SIGINT] and first.interrupted() == 0
        with Interrupt([2]) as second:  # installs again, in front of the replacement
            signal.raise_signal(signal.SIGINT)
            assert second.interrupted() == 1
            assert seen == [signal.SIGINT] * 2  # and the replacement still runs
    # disarmed: the Python handler alone again
    with Interrupt([]) as g:
        signal.raise_signal(signal.SIGINT)
        assert g.interrupted() == 0 and seen == [signal.SIGINT] * 3


def test_rearm_in_a_fresh_interpreter():
    """The issue's sequence as a script: os.kill from outside the handler."""
    code = textwrap.dedent("""
        import os, signal, time
        from vexmor.interrupt import Interrupt
        keep = Interrupt([2])
        signal.signal(signal.SIGINT, lambda s, f: None)
        g = Interrupt([2])
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(100):
            if g.interrupted():
                break
            time.sleep(0.01)
        print(g.interrupted())
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "1"

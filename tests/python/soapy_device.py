"""Builds the SoapySDR test device module (tests/soapy/vexmor_test_device.cpp)
against the system's SoapySDR and points SoapySDR at it, and only at it; and
serves it through SoapyRemote's server on loopback."""
import contextlib
import glob
import hashlib
import os
import pathlib
import shutil
import socket
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE = ROOT / "tests" / "soapy" / "vexmor_test_device.cpp"
LOOPBACK_ONLY = ROOT / "tests" / "soapy" / "loopback_only.c"
CACHE = ROOT / "build" / "soapy-test-device"
HEADER = pathlib.Path("/usr/include/SoapySDR/Device.hpp")
REMOTE_MODULES = ("/usr/lib/*/SoapySDR/modules0.8/libremoteSupport.so",
                  "/usr/lib/SoapySDR/modules0.8/libremoteSupport.so",
                  "/usr/local/lib/SoapySDR/modules0.8/libremoteSupport.so")
# A message bus of the server's own with no Avahi daemon on it: SoapyRemote
# publishes nothing over mDNS (and keeps running where the machine has no bus).
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path={path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/>
  </policy>
</busconfig>
"""


def _compiled(source, name, argv, libraries):
    """``source`` compiled once per content into the returned folder, as ``name``."""
    digest = hashlib.sha256(source.read_bytes()).hexdigest()[:16]
    folder = CACHE / digest
    target = folder / name
    if not target.exists():
        folder.mkdir(parents=True, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # no sanitizer runtime
        tmp = folder / f"build-{os.getpid()}.so"
        proc = subprocess.run(argv + [str(source), *libraries, "-o", str(tmp)], env=env,
                              capture_output=True, text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr
        os.replace(tmp, target)
    return folder


def build_module():
    """The folder holding the built module; skips when SoapySDR's headers are missing."""
    if not HEADER.exists() or shutil.which("g++") is None:
        pytest.skip("needs SoapySDR's headers (Debian: libsoapysdr-dev) and g++")
    return _compiled(SOURCE, "libvexmorTestDevice.so",
                     ["g++", "-std=c++17", "-O2", "-shared", "-fPIC"], ["-lSoapySDR"])


def plugins(*paths):
    """The settings that make SoapySDR load the modules at ``paths`` (folders or files) only."""
    return {"SOAPY_SDR_PLUGIN_PATH": os.pathsep.join(map(str, paths)),
            "SOAPY_SDR_ROOT": str(CACHE / "no-system-modules")}


def isolate(folder, monkeypatch=None):
    """SoapySDR loads modules from ``folder`` only (no system modules, no network discovery)."""
    settings = plugins(folder)
    for key, value in settings.items():
        if monkeypatch is None:
            os.environ[key] = value
        else:
            monkeypatch.setenv(key, value)
    return settings


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_for(path, text, proc, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        log = path.read_text(errors="replace") if path.exists() else ""
        if text in log:
            return
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    raise AssertionError(f"{what} did not start (exit {proc.poll()}):\n{log}")


@contextlib.contextmanager
def remote_server(folder, workdir):
    """SoapySDRServer serving the test device in ``folder`` on 127.0.0.1 only.

    Yields ``(url, client_env)``: the server's address and the settings a client
    process needs (the test device and SoapyRemote's client module, and the same
    loopback-only view of the network, so a client's discovery stays on this
    machine too). The server never announces itself: its SSDP endpoint sees no
    interface but loopback and its bus has no Avahi daemon. Skips when SoapyRemote's
    server, its client module or dbus-daemon is not installed; both processes are
    killed on leaving.
    """
    server, bus = shutil.which("SoapySDRServer"), shutil.which("dbus-daemon")
    modules = [m for pattern in REMOTE_MODULES for m in glob.glob(pattern)]
    if server is None or not modules or bus is None or shutil.which("cc") is None:
        pytest.skip("needs SoapyRemote and a message bus (Debian: soapyremote-server "
                    "soapysdr-module-remote dbus-daemon) and cc")
    shim = _compiled(LOOPBACK_ONLY, "libloopback_only.so",
                     ["cc", "-O2", "-shared", "-fPIC"], ["-ldl"]) / "libloopback_only.so"
    workdir = pathlib.Path(workdir)
    bus_path = workdir / "bus"
    (workdir / "bus.conf").write_text(BUS_CONFIG.format(path=bus_path))
    base = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    quiet = {"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={bus_path}"}
    procs = []
    try:
        with open(workdir / "bus.log", "w") as log:
            procs.append(subprocess.Popen([bus, "--config-file", str(workdir / "bus.conf"),
                                           "--nofork", "--print-address"], env=base,
                                          stdout=log, stderr=subprocess.STDOUT))
        _wait_for(workdir / "bus.log", "unix:path=", procs[-1], "dbus-daemon")
        port = _free_port()
        env = dict(base, **plugins(folder), **quiet, LD_PRELOAD=str(shim))
        with open(workdir / "server.log", "w") as log:
            procs.append(subprocess.Popen([server, f"--bind=127.0.0.1:{port}"], env=env,
                                          stdout=log, stderr=subprocess.STDOUT))
        _wait_for(workdir / "server.log", "Press Ctrl+C", procs[-1], "SoapySDRServer")
        preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))
        client = dict(plugins(folder, modules[0]), **quiet, LD_PRELOAD=preload)
        yield f"tcp://127.0.0.1:{port}", client
    finally:
        for proc in reversed(procs):
            proc.kill()
            proc.wait(timeout=30)


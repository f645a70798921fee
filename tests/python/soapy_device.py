"""Builds the SoapySDR test device module (tests/soapy/vexmor_test_device.cpp)
against the system's SoapySDR and points SoapySDR at it, and only at it."""
import hashlib
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE = ROOT / "tests" / "soapy" / "vexmor_test_device.cpp"
CACHE = ROOT / "build" / "soapy-test-device"
HEADER = pathlib.Path("/usr/include/SoapySDR/Device.hpp")


def build_module():
    """The folder holding the built module; skips when SoapySDR's headers are missing."""
    if not HEADER.exists() or shutil.which("g++") is None:
        pytest.skip("needs SoapySDR's headers (Debian: libsoapysdr-dev) and g++")
    digest = hashlib.sha256(SOURCE.read_bytes()).hexdigest()[:16]
    folder = CACHE / digest
    target = folder / "libvexmorTestDevice.so"
    if not target.exists():
        folder.mkdir(parents=True, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # no sanitizer runtime
        tmp = folder / f"build-{os.getpid()}.so"
        proc = subprocess.run(["g++", "-std=c++17", "-O2", "-shared", "-fPIC", str(SOURCE),
                               "-lSoapySDR", "-o", str(tmp)], env=env, capture_output=True,
                              text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr
        os.replace(tmp, target)
    return folder


def isolate(folder, monkeypatch=None):
    """SoapySDR loads modules from ``folder`` only (no system modules, no network discovery)."""
    settings = {"SOAPY_SDR_PLUGIN_PATH": str(folder),
                "SOAPY_SDR_ROOT": str(CACHE / "no-system-modules")}
    for key, value in settings.items():
        if monkeypatch is None:
            os.environ[key] = value
        else:
            monkeypatch.setenv(key, value)
    return settings

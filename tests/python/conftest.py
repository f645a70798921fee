import os

import pytest


def pytest_configure(config):
    # Make sure the suite exercises the build it was pointed at (for example
    # the sanitizer build), not some other installed copy.
    expect = os.environ.get("VEXMOR_EXPECT_PATH")
    if expect:
        import vexmor

        if not os.path.realpath(vexmor.__file__).startswith(os.path.realpath(expect)):
            raise pytest.UsageError(f"vexmor imported from {vexmor.__file__}, expected {expect}")

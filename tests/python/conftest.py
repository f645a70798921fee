import os
import shutil

import pytest


def pytest_configure(config):
    # Make sure the suite exercises the build it was pointed at (for example
    # the sanitizer build), not some other installed copy.
    expect = os.environ.get("VEXMOR_EXPECT_PATH")
    if expect:
        import vexmor

        if not os.path.realpath(vexmor.__file__).startswith(os.path.realpath(expect)):
            raise pytest.UsageError(f"vexmor imported from {vexmor.__file__}, expected {expect}")


# ---- the browser tests: Playwright's driver pointed at Debian's Chromium -----------------
@pytest.fixture(scope="session")
def playwright():
    """Playwright's driver (and so Chromium) without the sanitizer preload of this process."""
    from playwright import sync_api

    preload = os.environ.pop("LD_PRELOAD", None)
    try:
        pw = sync_api.sync_playwright().start()
    finally:
        if preload is not None:
            os.environ["LD_PRELOAD"] = preload
    yield pw
    pw.stop()


@pytest.fixture(scope="session")
def browser_type_launch_args(browser_type_launch_args):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    return {**browser_type_launch_args, "executable_path": chromium}


@pytest.fixture(scope="session")
def browser_context_args(browser_context_args):
    # The page forbids eval; Playwright's waits evaluate expressions in it.
    return {**browser_context_args, "viewport": {"width": 1280, "height": 760},
            "bypass_csp": True}

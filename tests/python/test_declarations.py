"""A table row declared wrong does not compile, and the compiler says why.

Each case of tests/compile_fail/rows.cpp is compiled (syntax only) against
the binding headers; the control case must compile, every other case must
fail with its sentence.
"""
import os
import pathlib
import shutil
import subprocess
import sysconfig

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CXX = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")

CASES = {
    "arity": "names a different number of parameters than its body takes",
    "order": "puts a required parameter after an optional one",
    "default_type": "does not fit its body parameter",
    "default_text": "does not fit its body parameter",
    "guard": "first parameter is its guard",
    "unsigned": "unsigned integers are py::U32/py::U64",
}


def compile_case(case):
    cmd = [CXX, "-std=c++20", "-fsyntax-only", f"-DCASE_{case}=1",
           f"-I{ROOT / 'src'}", f"-I{sysconfig.get_paths()['include']}",
           f"-I{np.get_include()}", str(ROOT / "tests" / "compile_fail" / "rows.cpp")]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120)


pytestmark = pytest.mark.skipif(CXX is None, reason="needs a C++ compiler")


def test_the_rows_compile_when_declared_right():
    done = compile_case("good")
    assert done.returncode == 0, done.stderr[-3000:]


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_wrong_row_fails_the_build_with_its_sentence(case):
    done = compile_case(case)
    assert done.returncode != 0
    assert CASES[case] in done.stderr, done.stderr[-3000:]

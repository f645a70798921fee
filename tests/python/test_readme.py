"""Every Python example in the README runs as written."""
import os
import pathlib
import re
import shlex
import subprocess
import sys

import pytest

import vexmor

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)
COMMANDS = [line for block in re.findall(r"```sh\n(.*?)```", README.read_text(), re.S)
            for line in block.splitlines() if line.startswith("python -m vexmor ")]


@pytest.mark.parametrize("index", range(len(BLOCKS)))
def test_readme_example_runs(index, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # examples that write files write them here
    exec(compile(BLOCKS[index], f"README.md[python block {index}]", "exec"), {})


# the subprocesses import the same vexmor as this test, wherever they run
ENV = dict(os.environ, PYTHONPATH=str(pathlib.Path(vexmor.__file__).resolve().parents[1]))


def test_readme_command_lines_run(tmp_path):
    assert COMMANDS, "the README shows the command line"
    for line in COMMANDS:  # in order: the first ones make the files the later ones read
        argv = [sys.executable] + shlex.split(line)[1:]
        proc = subprocess.run(argv, cwd=tmp_path, env=ENV, capture_output=True, text=True,
                              timeout=300)
        assert proc.returncode == 0, f"{line}\n{proc.stdout}{proc.stderr}"

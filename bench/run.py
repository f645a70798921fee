"""Run every benchmark in this folder (bench_*.py) and print their tables.

Each benchmark module exposes ``main()``; it checks that both sides compute the
same result before timing, then prints throughput and the ratio to its peers.
"""
import importlib.util
import pathlib
import sys


def main(names):
    here = pathlib.Path(__file__).resolve().parent
    files = sorted(here.glob("bench_*.py"))
    if names:
        files = [f for f in files if any(n in f.stem for n in names)]
    for path in files:
        module_spec = importlib.util.spec_from_file_location(path.stem, path)
        mod = importlib.util.module_from_spec(module_spec)
        sys.path.insert(0, str(here))
        module_spec.loader.exec_module(mod)
        print(f"== {path.stem}")
        mod.main()
        print()


if __name__ == "__main__":
    main(sys.argv[1:])

"""Print the Python requirements of the named groups of pyproject.toml, one a line.

A group is an optional-dependency extra, or `build`: the build-system
requirements with CMake and Ninja, for building in the source tree.
"""
import pathlib
import re
import sys

text = pathlib.Path(__file__).resolve().parent.parent.joinpath("pyproject.toml").read_text()
try:
    import tomllib

    data = tomllib.loads(text)
    groups = dict(data["project"]["optional-dependencies"])
    groups["build"] = data["build-system"]["requires"]
except ImportError:  # Python < 3.11: the tables are simple enough to read by hand
    def table(name):
        return text.split(f"[{name}]", 1)[1].split("\n[", 1)[0]

    groups = {
        m.group(1): re.findall(r'"([^"]+)"', m.group(2))
        for m in re.finditer(r"^([\w-]+)\s*=\s*\[(.*?)\]", table("project.optional-dependencies"),
                             re.M | re.S)
    }
    groups["build"] = re.findall(r'"([^"]+)"', table("build-system").split("requires", 1)[1]
                                 .split("]", 1)[0])
groups["build"] = [*groups["build"], "cmake", "ninja"]
print("\n".join(r for name in sys.argv[1:] for r in groups.get(name, [])))

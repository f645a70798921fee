"""Print the requirements of the named optional-dependency groups of pyproject.toml."""
import pathlib
import re
import sys

text = pathlib.Path(__file__).resolve().parent.parent.joinpath("pyproject.toml").read_text()
try:
    import tomllib

    groups = tomllib.loads(text)["project"]["optional-dependencies"]
except ImportError:  # Python < 3.11: the table is simple enough to read by hand
    section = text.split("[project.optional-dependencies]", 1)[1].split("\n[", 1)[0]
    groups = {
        m.group(1): re.findall(r'"([^"]+)"', m.group(2))
        for m in re.finditer(r"^(\w+)\s*=\s*\[(.*?)\]", section, re.M | re.S)
    }
print(" ".join(r for name in sys.argv[1:] for r in groups.get(name, [])))

"""Write the type stubs (.pyi) of every extension module from the built modules.

Signatures come from the modules' own text signatures. A parameter's type
comes from its declaration (each module exports its declarations, read here
through ctypes); where the declaration takes any object, and for results and
properties, from the numpydoc sections of the docstrings (Parameters, Returns)
and the "(type, ...)" note that opens a property's docstring. Run after
changing a module's surface: ``make stubs``.
"""
import ctypes
import importlib
import inspect
import json
import pathlib
import pkgutil
import re
import sys

PKG = pathlib.Path(__file__).resolve().parent.parent / "python" / "vexmor"

SCALARS = {"int": "int", "float": "float", "bool": "bool", "complex": "complex", "str": "str",
           "bytes": "bytes", "dict": "dict[str, Any]", "None": "None", "list": "list[Any]"}
DTYPES = ("complex64", "complex128", "float32", "float64", "uint8", "int8", "int16", "int32",
          "int64", "uint16", "uint32", "uint64")


def type_of(text, module_names, for_param=False):
    """A stub type for a docstring's type text; Any when it says nothing we know."""
    text = text.strip().rstrip(".")
    optional = text.endswith(" or None") or ", optional" in text and "None" in text
    text = re.sub(r"( or None|, optional.*)$", "", text).strip()
    first = re.split(r"[ ,(]", text, maxsplit=1)[0]
    if first in module_names:
        result = first
    elif first in SCALARS:
        result = SCALARS[first]
    elif "ndarray" in text or first in ("array", "array_like", "array-like"):
        dtype = next((d for d in DTYPES if d in text), None)
        if for_param and "ndarray" not in text:
            result = "npt.ArrayLike"
        else:
            result = f"npt.NDArray[np.{dtype}]" if dtype else "npt.NDArray[Any]"
    else:
        result = "Any"
    if optional and result not in ("Any", "None"):
        result = f"Optional[{result}]"
    return result


def section(doc, name):
    m = re.search(rf"^{name}\n-+\n(.*?)(?:\n\n[A-Z][a-z]+\n-+\n|\Z)", doc or "", re.S | re.M)
    return m.group(1) if m else ""


def param_types(doc, module_names):
    types = {}
    for line in section(doc, "Parameters").splitlines():
        m = re.match(r"^([\w*][\w, *]*?) : (.+)$", line)
        if m:
            for name in m.group(1).split(","):
                types[name.strip().lstrip("*")] = type_of(m.group(2), module_names, True)
    return types


def return_type(doc, module_names):
    body = section(doc, "Returns").strip()
    return type_of(body.splitlines()[0], module_names) if body else "Any"


def text_signature(obj):
    """The signature of a built-in from its text signature; a default that names
    a value instead of spelling it (``count=num_taps``) reads as ``...``."""
    try:
        return inspect.signature(obj)
    except ValueError:
        text = getattr(obj, "__text_signature__", None)
        if not text:
            raise
        text = re.sub(r"=(?!None\b|True\b|False\b)([A-Za-z_]\w*)", "=...", text.replace("$", ""))
        scope = {}
        exec(f"def f{text}: pass", scope)
        return inspect.signature(scope["f"])


def declarations(ext):
    """{signature line: {parameter: Python type}} from the module's declarations."""
    try:
        fn = ctypes.CDLL(ext.__file__).vexmor_declarations
    except (AttributeError, OSError):
        return {}
    fn.restype = ctypes.c_char_p
    found = {}
    for line in fn().decode().splitlines():
        entry = json.loads(line)
        found[" ".join(entry["sig"].split())] = entry["types"]
    return found


def declared_types(obj, name, declared):
    text = getattr(obj, "__text_signature__", None)
    return declared.get(" ".join(f"{name}{text}".split()), {}) if text else {}


def signature(obj, doc, module_names, is_method, declared=None):
    try:
        sig = text_signature(obj)
    except (ValueError, TypeError):
        return ("self, *args: Any, **kwargs: Any" if is_method else "*args: Any, **kwargs: Any"), \
            return_type(doc, module_names)
    ptypes = param_types(doc, module_names)
    ptypes.update(declared or {})
    parts, slash_done = [], False
    params = list(sig.parameters.values())
    if is_method and (not params or params[0].name != "self"):
        parts.append("self")
    for p in params:
        if p.name == "self":
            parts.append("self")
            continue
        t = ptypes.get(p.name, "Any")
        if p.kind == p.VAR_POSITIONAL:
            parts.append(f"*{p.name}: {t}")
        elif p.kind == p.VAR_KEYWORD:
            parts.append(f"**{p.name}: {t}")
        else:
            if p.default is not p.empty:
                if p.default is None and not t.startswith("Optional") and t != "Any":
                    t = f"Optional[{t}]"
                parts.append(f"{p.name}: {t} = ...")
            else:
                parts.append(f"{p.name}: {t}")
        if p.kind == p.POSITIONAL_ONLY and not slash_done and (
                p is params[-1] or params[params.index(p) + 1].kind != p.POSITIONAL_ONLY):
            parts.append("/")
            slash_done = True
    return ", ".join(parts), return_type(doc, module_names)


def property_type(doc, module_names):
    paragraphs = (doc or "").split("Raises\n", 1)[0].split("\n\n")
    for word in re.findall(r"\((\w+)\b[^)]*\)", paragraphs[0]):
        if word in SCALARS or word in module_names:
            return type_of(word, module_names)
    for para in paragraphs[1:]:  # a paragraph that is just the type: "int, settable"
        m = re.match(r"^(\w+)\b", para.strip())
        if m and m.group(1) in SCALARS and len(para.strip().splitlines()) == 1:
            return type_of(m.group(1), module_names)
    returns = section(doc, "Returns").strip()
    if returns:
        return type_of(returns.splitlines()[0], module_names)
    return "Any"


def settable(doc):
    head = (doc or "").split("Raises\n", 1)[0].lower()
    return "settable" in head or "read and write" in head or "read/write" in head


def stub_for(modname):
    ext = importlib.import_module(f"vexmor.{modname}.{modname}")
    names = {n for n, o in vars(ext).items() if isinstance(o, type)}
    declared = declarations(ext)
    out = ["# Generated by tools/gen_stubs.py from the built module; do not edit by hand.",
           "import os", "from typing import Any, Optional, final", "", "import numpy as np",
           "import numpy.typing as npt", ""]
    for name, obj in sorted(vars(ext).items()):
        if name.startswith("__"):
            continue
        if isinstance(obj, type):
            continue
        if callable(obj):
            params, ret = signature(obj, obj.__doc__, names, False,
                                    declared_types(obj, name, declared))
            out.append(f"def {name}({params}) -> {ret}: ...")
        elif isinstance(obj, (int, float, str)):
            out.append(f"{name}: {type(obj).__name__}")
        else:
            out.append(f"{name}: object")
    for name, cls in sorted(vars(ext).items()):
        if not isinstance(cls, type) or name.startswith("__"):
            continue
        out.append("")
        if issubclass(cls, tuple):
            out.append("@final")
            out.append(f"class {name}(tuple[int, ...]):")
            out.append("    n_fields: int")
            out.append("    n_sequence_fields: int")
            out.append("    n_unnamed_fields: int")
            if hasattr(cls, "__match_args__"):
                out.append(f"    __match_args__ = {tuple(cls.__match_args__)!r}")
            for attr, member in vars(cls).items():
                if not attr.startswith("_") and attr not in ("n_fields", "n_sequence_fields",
                                                             "n_unnamed_fields"):
                    out.append(f"    @property\n    def {attr}(self) -> int: ...")
            continue
        out.append("@final")
        out.append(f"class {name}:")
        try:
            init_params, _ = signature(cls, cls.__doc__, names, False,
                                       declared_types(cls, name, declared))
            init_params = "self" + (", " + init_params if init_params else "")
        except Exception:
            init_params = "self, *args: Any, **kwargs: Any"
        out.append(f"    def __init__({init_params}) -> None: ...")
        for attr, member in vars(cls).items():
            if attr.startswith("__") and attr not in ("__enter__", "__exit__"):
                continue
            doc = getattr(member, "__doc__", None)
            if attr == "__enter__":
                out.append(f"    def __enter__(self) -> {name}: ...")
            elif attr == "__exit__":
                out.append("    def __exit__(self, *args: object) -> None: ...")
            elif inspect.isgetsetdescriptor(member) or inspect.ismemberdescriptor(member):
                t = property_type(doc, names)
                out.append(f"    @property\n    def {attr}(self) -> {t}: ...")
                if settable(doc):
                    out.append(f"    @{attr}.setter\n    def {attr}(self, value: {t}) -> None: ...")
            elif callable(member):
                params, ret = signature(member, doc, names, True,
                                        declared_types(member, attr, declared))
                out.append(f"    def {attr}({params}) -> {ret}: ...")
    if not any("os.PathLike" in line for line in out):
        out.remove("import os")
    return "\n".join(out) + "\n"


def main(dest=PKG):
    dest = pathlib.Path(dest)
    # The subpackages that wrap an extension module (view/ and the like are
    # plain Python and carry their own annotations).
    modules = sorted(m.name for m in pkgutil.iter_modules([str(PKG)])
                     if m.ispkg and (PKG / m.name / f"{m.name}.pyi").exists())
    for m in modules:
        path = dest / m / f"{m}.pyi"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(stub_for(m))
    (dest / "py.typed").write_text("")
    return modules


if __name__ == "__main__":
    print("stubs for:", ", ".join(main(*sys.argv[1:])))

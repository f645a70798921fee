"""Which files a survey covers: paths, directories and globs expanded to captures."""
import glob
import os
from collections.abc import Iterable, Iterator
from typing import List, Optional, Set

from ._table import PathLike

_HEADER_SIBLINGS = (".hdr", ".prm", ".tmp")


def _walk(directory: str) -> Iterator[str]:
    """Every regular file under ``directory``; symlinked folders are not entered."""
    for root, dirs, files in os.walk(directory, followlinks=False):
        dirs.sort()
        for name in sorted(files):
            yield os.path.join(root, name)


def _is_glob(text: str) -> bool:
    return glob.has_magic(text)


def _static_root(pattern: str) -> str:
    """The folder a glob starts from: its path up to the first part with a wildcard."""
    parts = []
    for part in pattern.split(os.sep):
        if _is_glob(part):
            break
        parts.append(part)
    return os.sep.join(parts) or os.curdir


def _through_link(path: str, root: str) -> bool:
    """Whether ``path`` lies below a symlinked folder somewhere under ``root``."""
    parent = os.path.dirname(path)
    root = os.path.normpath(root)
    while parent and os.path.normpath(parent) != root and parent != os.path.dirname(parent):
        if os.path.islink(parent):
            return True
        parent = os.path.dirname(parent)
    return False


def _candidates(items: Iterable[PathLike]) -> Iterator[str]:
    for named in items:
        item = os.fspath(named)
        if _is_glob(item):
            root = _static_root(item)
            for match in sorted(glob.glob(item, recursive=True)):
                if _through_link(match, root):
                    continue  # '**' enters symlinked folders; a survey does not
                if os.path.isdir(match) and not os.path.islink(match):
                    yield from _walk(match)
                elif os.path.isfile(match):
                    yield match
        elif os.path.isdir(item):
            yield from _walk(item)
        else:
            yield item  # a missing file still gets a row that says so


def _stem(path: str, suffix: str) -> Optional[str]:
    return path[: -len(suffix)] if path.endswith(suffix) else None


def expand(items: Iterable[PathLike], exclude: Iterable[PathLike] = ()) -> List[str]:
    """Absolute capture paths named by ``items``, sorted, each once.

    A directory stands for every file below it and a glob for what it matches
    (``**`` included); neither enters a symlinked folder. A SigMF recording is surveyed through its ``.sigmf-data``
    file whichever of its two files was named; a raw capture's ``.sigmf-meta``
    sidecar is not a capture; a detached BLUE payload (``.det``) is skipped when
    its header file is in the survey too. Each path in ``exclude`` (the survey's
    own output and thumbnails folder) is left out with everything below it and
    every file named after it (its journal and temporary files).
    """
    excluded = tuple(os.path.abspath(p) for p in exclude)
    found = []
    for path in _candidates(items):
        path = os.path.abspath(path)
        if any(path == e or path.startswith((e + os.sep, e + ".")) for e in excluded):
            continue
        meta_base = _stem(path, ".sigmf-meta")
        if meta_base is not None:
            if os.path.isfile(meta_base):
                continue  # sidecar of a raw or CSV capture listed on its own
            path = meta_base + ".sigmf-data"
        found.append(path)
    unique = sorted(set(found))
    names = set(unique)
    return [p for p in unique if not _payload_of_listed_header(p, names)]


def _payload_of_listed_header(path: str, names: Set[str]) -> bool:
    base = _stem(path, ".det")
    if base is None:
        return False
    root, _ = os.path.splitext(path)
    return any(root + ext in names for ext in _HEADER_SIBLINGS)

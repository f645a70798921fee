"""Survey progress on a terminal: files and bytes done, rate and time left."""
from typing import Any, Optional, TextIO


class Progress:
    """A tqdm bar of bytes with a files counter; silent without a stream or tqdm."""

    def __init__(self, stream: Optional[TextIO], files: int, total_bytes: int) -> None:
        self.files, self.done = files, 0
        self.bar: Any = None   # a tqdm bar (tqdm ships no type information)
        if stream is None:
            return
        try:
            from tqdm import tqdm  # type: ignore[import-untyped, import-not-found, unused-ignore]
        except ImportError:
            return
        self.bar = tqdm(total=total_bytes, unit="B", unit_scale=True, unit_divisor=1024,
                        desc="survey", file=stream, leave=False, postfix=self._files())

    def _files(self) -> str:
        return f"{self.done}/{self.files} files"

    def add_bytes(self, count: int) -> None:
        if self.bar is not None:
            self.bar.update(count)

    def file_done(self) -> None:
        self.done += 1
        if self.bar is not None:
            self.bar.set_postfix_str(self._files())

    def close(self) -> None:
        if self.bar is not None:
            self.bar.refresh()  # the last update may have fallen within tqdm's mininterval
            self.bar.close()

"""Survey progress on a terminal: files and bytes done, rate and time left."""


class Progress:
    """A tqdm bar of bytes with a files counter; silent without a stream or tqdm."""

    def __init__(self, stream, files, total_bytes):
        self.files, self.done = files, 0
        self.bar = None
        if stream is None:
            return
        try:
            from tqdm import tqdm  # type: ignore[import-untyped, import-not-found, unused-ignore]
        except ImportError:
            return
        self.bar = tqdm(total=total_bytes, unit="B", unit_scale=True, unit_divisor=1024,
                        desc="survey", file=stream, leave=False, postfix=self._files())

    def _files(self):
        return f"{self.done}/{self.files} files"

    def add_bytes(self, count):
        if self.bar is not None:
            self.bar.update(count)

    def file_done(self):
        self.done += 1
        if self.bar is not None:
            self.bar.set_postfix_str(self._files())

    def close(self):
        if self.bar is not None:
            self.bar.refresh()  # the last update may have fallen within tqdm's mininterval
            self.bar.close()

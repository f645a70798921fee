"""Finding frames in a stream of hard bits and checking each one, without GNU Radio.

`FrameSync` is the logic of the frame-check block: it looks for the frame's
marker field (allowing a few bit errors), takes the frame around it, checks it
with the description's own stages and returns what it found. After a frame it
first looks for the next marker exactly one frame later (frames usually follow
each other back to back) and searches the whole stream again only when that
fails.
"""
from dataclasses import dataclass

import numpy as np

from .framefile import FrameFileError, load_description

SYNC_NAMES = ("sync", "asm")
PAYLOAD_NAMES = ("payload", "data")


@dataclass
class FoundFrame:
    offset: int          # stream index of the frame's first bit
    sync_errors: int     # marker bits that differed
    check: tuple         # the kymo.FrameCheck of the frame
    payload: np.ndarray  # the payload field's bits after the stages were undone


def _field(desc, choice, names, fallback):
    if choice is None or choice == "":
        for name in names:
            i = desc.field_index(name)
            if i >= 0 and desc.field_bits(i) > 0:
                return i
        return fallback()
    if isinstance(choice, str):
        i = desc.field_index(choice)
        if i < 0:
            raise FrameFileError(f"the frame description has no field named {choice!r}")
        return i
    if not 0 <= choice < desc.n_fields():
        raise FrameFileError(f"field {choice} is out of range: the description has "
                             f"{desc.n_fields()} fields")
    return int(choice)


def _covered(desc, i):
    lo, hi = desc.field_off(i), desc.field_off(i) + desc.field_bits(i)
    return any(desc.stage_first(s) < hi and lo < desc.stage_first(s) + desc.stage_bits(s)
               for s in range(desc.n_stages()) if desc.stage_bits(s) > 0)


class FrameSync:
    """Frames found in a bit stream, checked: ``push(bits)`` returns a list of `FoundFrame`."""

    def __init__(self, description, sync_field=None, payload_field=None, max_sync_errors=2):
        desc = load_description(description)
        self.desc = desc
        self.frame_bits = desc.deframe_max_out(0)
        if desc.nbits != self.frame_bits:
            raise FrameFileError("the description carries an expanding stage: give the frame "
                                 "check the description without it (the receiver undoes the "
                                 "inner code before frame synchronisation)")

        def first_uncovered():
            for i in range(desc.n_fields()):
                if desc.field_bits(i) > 0 and not _covered(desc, i):
                    return i
            raise FrameFileError("the description has no field outside its stages to "
                                 "synchronise on: name the marker with sync_field")

        sync = _field(desc, sync_field, SYNC_NAMES, first_uncovered)
        if _covered(desc, sync):
            raise FrameFileError("the marker field lies under a coding stage, so its bits are "
                                 "not known in advance")
        payload = _field(desc, payload_field, PAYLOAD_NAMES,
                         lambda: min(sync + 1, desc.n_fields() - 1))
        self.sync_off = desc.field_off(sync)
        self.marker = desc.bits()[self.sync_off:self.sync_off + desc.field_bits(sync)].copy()
        if self.marker.size == 0:
            raise FrameFileError("the marker field is empty")
        self.payload_slice = slice(desc.field_off(payload),
                                   desc.field_off(payload) + desc.field_bits(payload))
        self.max_sync_errors = int(max_sync_errors)
        if not 0 <= self.max_sync_errors < self.marker.size:
            raise FrameFileError(f"max_sync_errors must be between 0 and {self.marker.size - 1}")
        self._buf = np.zeros(0, np.uint8)
        self._base = 0          # stream index of _buf[0]
        self._search = 0        # stream index of the first marker position not yet ruled out
        self._expected = None   # where the next frame starts if frames follow back to back

    def _errors(self, lo, hi):
        """Marker bit errors at buffer positions lo .. hi-1 of the marker."""
        count = np.zeros(hi - lo, np.int16)
        for k, bit in enumerate(self.marker):
            count += self._buf[lo + k:hi + k] ^ bit
        return count

    def push(self, bits):
        bits = np.asarray(bits, np.uint8) & 1
        self._buf = np.concatenate((self._buf, bits)) if self._buf.size else bits.copy()
        found = []
        n_marker = self.marker.size
        while True:
            if self._expected is not None:
                start = self._expected
                if start + self.frame_bits > self._base + self._buf.size:
                    break
                at = start + self.sync_off - self._base
                errors = int(self._errors(at, at + 1)[0])
                if errors <= self.max_sync_errors:
                    found.append(self._take(start, errors))
                    continue
                self._expected = None
                self._search = start + self.sync_off + 1
            lo = max(self._search - self._base, self.sync_off)
            hi = self._buf.size - n_marker + 1
            if hi <= lo:
                break
            hits = np.flatnonzero(self._errors(lo, hi) <= self.max_sync_errors)
            if hits.size == 0:
                self._search = self._base + hi
                break
            self._expected = self._base + lo + int(hits[0]) - self.sync_off
            self._search = self._expected + self.sync_off
        keep_from = (self._expected if self._expected is not None
                     else self._search - self.sync_off) - self._base
        if keep_from > 0:
            self._buf = self._buf[keep_from:]
            self._base += keep_from
        return found

    def _take(self, start, errors):
        at = start - self._base
        frame = self._buf[at:at + self.frame_bits]
        check = self.desc.check(frame)
        payload = self.desc.deframe(frame)[self.payload_slice]
        self._expected = start + self.frame_bits
        self._search = self._expected + self.sync_off
        return FoundFrame(start, errors, check, payload)

"""Finding frames in a stream of hard bits and checking each one, without GNU Radio.

`FrameSync` is the logic of the frame-check block: it looks for the frame's
marker field (allowing a few bit errors), takes the frame around it, checks it
with the description's own stages and returns what it found. After a frame it
first looks for the next marker exactly one frame later (frames usually follow
each other back to back) and searches the whole stream again only when that
fails. The markers of a run of back-to-back frames are compared in one array
operation, so the work per frame is the description's own check. Such a run is
handed over as one `FrameRun` (arrays and a list of checks, no object per
frame); ``push`` spells the runs out as one `FoundFrame` each.

A demodulator that locks its carrier with a phase ambiguity hands over bits
that are one of a few known transforms of the sent ones: inverted after a BPSK
half-turn, or, for Gray-coded QPSK with one bit per axis, a quarter-turn maps
each bit pair (a, b) to (b, not a). With ``ambiguity`` "bpsk" or "qpsk" the
marker is looked for under every such transform and the frame is turned back
before it is checked.
"""
from typing import NamedTuple, Optional

import numpy as np

from .framefile import FrameFileError, load_description

SYNC_NAMES = ("sync", "asm")
PAYLOAD_NAMES = ("payload", "data")


AMBIGUITIES = ("none", "bpsk", "qpsk")
SEARCH_WINDOW = 1 << 14   # marker positions tried at once when looking for a frame


def quarter_turn(bits, turns=1):
    """The hard bits of Gray-coded QPSK after ``turns`` quarter-turns of the constellation."""
    pairs = bits.reshape(-1, 2)
    for _ in range(turns % 4):
        pairs = np.stack((pairs[:, 1], 1 - pairs[:, 0]), axis=1)
    return pairs.reshape(-1).astype(np.uint8)


def _turns(ambiguity):
    """(marker transform, undo) pairs for each phase the demodulator may have locked to."""
    if ambiguity == "none":
        return [(lambda b: b, lambda b: b)]
    if ambiguity == "bpsk":
        return [(lambda b: b, lambda b: b), (lambda b: 1 - b, lambda b: 1 - b)]
    if ambiguity == "qpsk":
        return [(lambda b, k=k: quarter_turn(b, k), lambda b, k=k: quarter_turn(b, 4 - k))
                for k in range(4)]
    raise FrameFileError(f"ambiguity must be one of {', '.join(AMBIGUITIES)}, got {ambiguity!r}")


class FoundFrame(NamedTuple):
    offset: int          # stream index of the frame's first bit
    sync_errors: int     # marker bits that differed
    turn: int            # which phase ambiguity the frame was found under (0: as sent)
    check: tuple         # the kymo.FrameCheck of the frame
    payload: Optional[np.ndarray]  # the payload field's bits after the stages were undone


class FrameRun(NamedTuple):
    """Frames found back to back: frame ``i`` starts at ``start + i * frame_bits``."""
    start: int           # stream index of the first frame's first bit
    frame_bits: int
    sync_errors: np.ndarray  # marker bits that differed, per frame
    turn: int            # the phase ambiguity the run was found under (0: as sent)
    checks: list         # the kymo.FrameCheck of each frame
    payloads: Optional[np.ndarray]  # each frame's payload field after the stages were undone

    def frames(self):
        return [FoundFrame(self.start + i * self.frame_bits, errors, self.turn, check,
                           None if self.payloads is None else self.payloads[i])
                for i, (errors, check) in enumerate(zip(self.sync_errors.tolist(), self.checks))]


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
    """Frames found in a bit stream, checked: ``push(bits)`` returns a list of `FoundFrame`,
    ``push_runs(bits)`` the same frames as a list of `FrameRun`.

    With ``payloads=False`` the payloads are left out (None) and so is the
    deframing that gives them.
    """

    def __init__(self, description, sync_field=None, payload_field=None, max_sync_errors=2,
                 ambiguity="none"):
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
        turns = _turns(ambiguity)
        if ambiguity == "qpsk" and (self.sync_off % 2 or self.marker.size % 2
                                    or self.frame_bits % 2):
            raise FrameFileError("QPSK ambiguity needs the marker and the frame to hold whole "
                                 "bit pairs")
        self._markers = [turn(self.marker) for turn, _ in turns]
        self._undo = [undo for _, undo in turns]
        self._turn = 0          # the phase of the frames found last
        self._store = np.zeros(0, np.uint8)  # reused from push to push: _buf views it
        self._buf = self._store
        self._base = 0          # stream index of _buf[0]
        self._search = 0        # stream index of the first marker position not yet ruled out
        self._expected = None   # where the next frame starts if frames follow back to back

    def _errors(self, lo, hi, turn):
        """Bit errors of the marker (as seen after ``turn``) at buffer positions lo .. hi-1."""
        count = np.zeros(hi - lo, np.int16)
        for k, bit in enumerate(self._markers[turn]):
            count += self._buf[lo + k:hi + k] ^ bit
        return count

    def _find(self, lo, hi):
        """The first buffer position in lo .. hi-1 that holds the marker under some turn
        (which goes to _turn), or None. Looked for a window at a time: the marker is
        usually near the start, and the bit errors of a whole buffer take long."""
        window = max(SEARCH_WINDOW, 4 * self.frame_bits)
        for a in range(lo, hi, window):
            b = min(a + window, hi)
            first = None
            for turn in range(len(self._markers)):
                hits = np.flatnonzero(self._errors(a, b, turn) <= self.max_sync_errors)
                if hits.size and (first is None or hits[0] < first):
                    first, self._turn = int(hits[0]), turn
            if first is not None:
                return a + first
        return None

    def push(self, bits, payloads=True):
        return [f for run in self.push_runs(bits, payloads) for f in run.frames()]

    def push_runs(self, bits, payloads=True):
        bits = np.asarray(bits, np.uint8)
        kept, size = self._buf.size, self._buf.size + bits.size
        if size > self._store.size:
            self._store = np.empty(max(size, 2 * self._store.size), np.uint8)
        self._store[:kept] = self._buf  # a tail shorter than a frame, moved to the front
        np.bitwise_and(bits, 1, out=self._store[kept:size])
        self._buf = self._store[:size]
        found = []
        n_marker = self.marker.size
        while True:
            if self._expected is not None:
                start = self._expected
                whole = (self._base + self._buf.size - start) // self.frame_bits
                if whole <= 0:
                    break
                run = self._take_run(start, whole, payloads, found)
                if run == whole:
                    continue
                # the marker of the frame after the run is not there
                self._expected = None
                self._search = start + run * self.frame_bits + self.sync_off + 1
            lo = max(self._search - self._base, self.sync_off)
            hi = self._buf.size - n_marker + 1
            if hi <= lo:
                break
            first = self._find(lo, hi)
            if first is None:
                self._search = self._base + hi
                break
            self._expected = self._base + first - self.sync_off
            self._search = self._expected + self.sync_off
        keep_from = (self._expected if self._expected is not None
                     else self._search - self.sync_off) - self._base
        if keep_from > 0:
            self._buf = self._buf[keep_from:]
            self._base += keep_from
        return found

    def _take_run(self, start, whole, payloads, found):
        """Takes the back-to-back frames from ``start`` (``whole`` of them are buffered) up
        to the first whose marker is not there; returns how many it took."""
        at, n = start - self._base, self.frame_bits
        frames = self._buf[at:at + whole * n].reshape(whole, n)
        marker = self._markers[self._turn]
        errors = np.count_nonzero(frames[:, self.sync_off:self.sync_off + marker.size] != marker,
                                  axis=1)
        bad = np.flatnonzero(errors > self.max_sync_errors)
        run = int(bad[0]) if bad.size else whole
        if run:
            frames = self._undo[self._turn](frames[:run].reshape(-1)).reshape(run, n)
            desc = self.desc
            checks = list(map(desc.check, frames))
            fields = None
            if payloads:
                deframed = np.empty((run, desc.deframe_max_out(n)), np.uint8)
                list(map(desc.deframe, frames, deframed))  # each into its row
                fields = deframed[:, self.payload_slice]
            found.append(FrameRun(start, n, errors[:run], self._turn, checks, fields))
            self._expected = start + run * n
            self._search = self._expected + self.sync_off
        return run

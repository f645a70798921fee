"""frame_check: hard bits in, one PDU out per frame found, with the frame's check result."""
import operator
import struct

import numpy as np
import pmt  # type: ignore[import-not-found]
from gnuradio import gr  # type: ignore[import-not-found]

from .framesync import FrameSync

CHECK_FIELDS = ("passed", "stages", "checked", "units", "ok", "corrected", "symbols")
# Input items before the new ones in each work() call: never read, it makes GNU Radio
# give the block a larger input buffer and so longer runs of bits per call.
HISTORY = 1 << 20
CACHED_CHECKS = 4096
PASSED = operator.itemgetter(0)  # of a kymo.FrameCheck


def u8vectors(rows):
    """Each row of a 2-D uint8 array as a PMT u8vector.

    Built from the vectors' serialised form, one call each: several times faster
    than converting each row to a list for ``pmt.init_u8vector``.
    """
    n = rows.shape[1]
    if n == 0:
        return [pmt.make_u8vector(0, 0) for _ in rows]
    # a uniform vector: its tag, the u8 type, the length, one byte of padding
    head = struct.pack(">BBIBB", 0x0A, 0x00, n, 1, 0)
    blobs = np.empty((rows.shape[0], len(head) + n), np.uint8)
    blobs[:, :len(head)] = np.frombuffer(head, np.uint8)
    blobs[:, len(head):] = rows
    data, size = blobs.tobytes(), blobs.shape[1]
    return [pmt.deserialize_str(data[i:i + size]) for i in range(0, len(data), size)]


class frame_check(gr.sync_block):
    """Finds frames of a described format in a bit stream and checks each one, no truth needed.

    Input: bytes holding one bit each (0/1, only the lowest bit counts), or with
    ``packed`` set, bytes of eight bits, most significant first. The frame is
    ``description``: a built ``kymo.FrameDesc``/``Frame``, a dict of FrameDesc
    keywords (with ``"append"`` operations) or the path of a JSON file holding
    one (see ``vexmor.gnuradio.framefile``). Frames are found by their marker
    field (``sync_field``, by default the field named "sync" or "asm") with at
    most ``max_sync_errors`` bit errors. ``ambiguity`` "bpsk" or "qpsk" also
    finds frames a demodulator delivers inverted or quarter-turned (Gray-coded
    QPSK, one bit per axis) and turns them back before the check.

    Output: a PDU on port "pdus" per frame: the metadata dict holds the check
    (passed, stages, checked, units, ok, corrected, symbols), the frame's
    ``offset`` (stream index of its first bit), ``sync_errors``, ``turn`` (the
    ambiguity it was found under, 0 for as sent), ``frame`` (count) and
    ``payload_bits``; the vector is the payload field's bits after
    the stages were undone, packed into bytes (first bit most significant,
    the last byte zero-filled) or, with ``pack_payload`` off, one bit a byte.
    The PDUs are built only while something is connected to "pdus"; ``frames``
    and ``passed`` count the frames found and those that passed either way.
    ``print_frames`` also prints one line per frame to standard output.
    """

    def __init__(self, description, sync_field=None, payload_field=None, max_sync_errors=2,
                 packed=False, pack_payload=True, ambiguity="none", print_frames=False):
        gr.sync_block.__init__(self, name="vexmor_frame_check", in_sig=[np.uint8], out_sig=None)
        self.sync = FrameSync(description, sync_field or None, payload_field or None,
                              max_sync_errors, ambiguity)
        self.packed = bool(packed)
        self.pack_payload = bool(pack_payload)
        self.print_frames = bool(print_frames)
        self.frames = 0
        self.passed = 0
        self._port = pmt.intern("pdus")
        names = CHECK_FIELDS + ("offset", "sync_errors", "turn", "frame", "payload_bits")
        self._keys = {name: pmt.intern(name) for name in names}
        self._checks = {}   # the check part of the metadata, by check result
        self._small = [pmt.from_long(i) for i in range(max(self.sync.marker.size, 4) + 1)]
        self.message_port_register_out(self._port)
        self.set_history(HISTORY)

    def work(self, input_items, output_items):
        x = input_items[0][HISTORY - 1:]
        bits = np.unpackbits(x) if self.packed else x
        subscribed = not pmt.is_null(self.message_subscribers(self._port))
        for run in self.sync.push_runs(bits, payloads=subscribed):
            if self.print_frames:
                self._print(run)
            if subscribed:
                self._publish(run)
            self.frames += len(run.checks)
            self.passed += sum(map(PASSED, run.checks))
        return len(x)

    def _print(self, run):
        for i, f in enumerate(run.frames(), self.frames):
            c = f.check
            print(f"frame {i} at bit {f.offset}: {'PASS' if c.passed else 'FAIL'}  "
                  f"checks {c.ok}/{c.units}, {c.symbols} symbol errors repaired, "
                  f"marker errors {f.sync_errors}, turn {f.turn}", flush=True)

    def _check_meta(self, check):
        """The check's part of a PDU's metadata, shared by the PDUs of equal checks."""
        meta = self._checks.get(check)
        if meta is None:
            if len(self._checks) >= CACHED_CHECKS:
                self._checks.clear()
            meta = pmt.make_dict()
            for name, value in zip(CHECK_FIELDS, check):
                meta = pmt.dict_add(meta, self._keys[name], pmt.from_long(value))
            self._checks[check] = meta
        return meta

    def _publish(self, run):
        keys, acons, small, uint64 = self._keys, pmt.acons, self._small, pmt.from_uint64
        cons, check_meta, port, publish = pmt.cons, self._check_meta, self._port, \
            self.message_port_pub
        k_offset, k_errors, k_turn, k_frame, k_bits = (
            keys[k] for k in ("offset", "sync_errors", "turn", "frame", "payload_bits"))
        payloads, count, step = run.payloads, len(run.checks), run.frame_bits
        payload_bits, turn = pmt.from_long(payloads.shape[1]), small[run.turn]
        vectors = u8vectors(np.packbits(payloads, axis=1) if self.pack_payload else payloads)
        for number, offset, errors, check, vector in zip(
                range(self.frames, self.frames + count),
                range(run.start, run.start + count * step, step),
                run.sync_errors.tolist(), run.checks, vectors):
            # the fields in the order dict_add gives them: each new key goes in front
            meta = acons(k_offset, uint64(offset), check_meta(check))
            meta = acons(k_errors, small[errors], meta)
            meta = acons(k_turn, turn, meta)
            meta = acons(k_frame, uint64(number), meta)
            meta = acons(k_bits, payload_bits, meta)
            publish(port, cons(meta, vector))

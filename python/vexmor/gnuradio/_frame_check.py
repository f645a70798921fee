"""frame_check: hard bits in, one PDU out per frame found, with the frame's check result."""
import numpy as np
import pmt  # type: ignore[import-not-found]
from gnuradio import gr  # type: ignore[import-not-found]

from .framesync import FrameSync

CHECK_FIELDS = ("passed", "stages", "checked", "units", "ok", "corrected", "symbols")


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
        self.message_port_register_out(self._port)

    def work(self, input_items, output_items):
        x = input_items[0]
        bits = np.unpackbits(x) if self.packed else x
        for f in self.sync.push(bits):
            self._publish(f)
        return len(x)

    def _publish(self, f):
        keys, add, long_ = self._keys, pmt.dict_add, pmt.from_long
        meta = pmt.make_dict()
        for name, value in zip(CHECK_FIELDS, f.check):
            meta = add(meta, keys[name], long_(value))
        meta = add(meta, keys["offset"], pmt.from_uint64(f.offset))
        meta = add(meta, keys["sync_errors"], long_(f.sync_errors))
        meta = add(meta, keys["turn"], long_(f.turn))
        meta = add(meta, keys["frame"], pmt.from_uint64(self.frames))
        meta = add(meta, keys["payload_bits"], long_(f.payload.size))
        # a list converts into a PMT vector several times faster than an array does
        data = (np.packbits(f.payload) if self.pack_payload else f.payload).tolist()
        if self.print_frames:
            c = f.check
            print(f"frame {self.frames} at bit {f.offset}: {'PASS' if c.passed else 'FAIL'}  "
                  f"checks {c.ok}/{c.units}, {c.symbols} symbol errors repaired, "
                  f"marker errors {f.sync_errors}, turn {f.turn}", flush=True)
        self.frames += 1
        self.passed += bool(f.check.passed)
        self.message_port_pub(self._port, pmt.cons(meta, pmt.init_u8vector(len(data), data)))

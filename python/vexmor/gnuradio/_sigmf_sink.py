"""sigmf_sink: a complex stream into a SigMF recording, with retunes and acquisitions noted."""
import numpy as np
import pmt  # type: ignore[import-not-found]
from gnuradio import gr  # type: ignore[import-not-found]

from vexmor.live.recording import SigmfRecorder


def _seconds(value):
    """A UHD-style "rx_time" value, (whole seconds, fraction), as seconds."""
    return pmt.to_uint64(pmt.tuple_ref(value, 0)) + pmt.to_double(pmt.tuple_ref(value, 1))


class sigmf_sink(gr.sync_block):
    """Records the stream as ``base_path.sigmf-data`` + ``base_path.sigmf-meta``.

    The recording is written as the ``vexmor record`` command writes it: a
    writer thread behind a bounded queue (a block that cannot be queued is
    dropped and annotated as lost, never hidden), the data fsynced and the
    metadata replaced atomically when the flowgraph stops, and a readable
    metadata file from the start. ``datatype`` is "cf32", "ci16" or "cu8".

    Stream tags: "rx_freq" (a source's retune) starts a new captures segment
    at its sample; "rx_time" (seconds, fraction) dates the first sample, and a
    later one that runs ahead of the sample count records the gap as lost
    samples. Messages on port "annotate": the dicts of carrier_acquisition's
    "acquired" port become annotations at their ``sample`` (counted in the
    stream this sink sees, so feed it the acquisition's output or its source);
    any other dict with ``sample`` and ``label`` (optionally ``count``,
    ``comment``) is annotated as given.
    """

    def __init__(self, base_path, samp_rate, center_freq=0.0, datatype="cf32", description="",
                 hw=""):
        gr.sync_block.__init__(self, name="vexmor_sigmf_sink", in_sig=[np.complex64],
                               out_sig=None)
        self.samp_rate = float(samp_rate)
        self.recorder = SigmfRecorder(base_path, self.samp_rate, float(center_freq), datatype,
                                      hw=hw or None, description=description or None)
        self._first_time = None   # (stream index, seconds) of the first "rx_time"
        self._lost = 0            # samples the source reported missing, before now
        port = pmt.intern("annotate")
        self.message_port_register_in(port)
        self.set_msg_handler(port, self._on_message)

    def work(self, input_items, output_items):
        x = input_items[0]
        for tag in self.get_tags_in_window(0, 0, len(x)):
            key = pmt.symbol_to_string(tag.key)
            if key == "rx_freq":
                self.recorder.retune(tag.offset, pmt.to_double(tag.value))
            elif key == "rx_time":
                self._on_time(tag.offset, _seconds(tag.value))
        self.recorder.write(x)
        return len(x)

    def _on_time(self, index, seconds):
        if self._first_time is None:
            self._first_time = (index, seconds)
            self.recorder.set_start_time(seconds - index / self.samp_rate)
            return
        first, t0 = self._first_time
        expected = index + self._lost - first
        gap = round((seconds - t0) * self.samp_rate) - expected
        if gap > 0:
            self.recorder.lost(index, gap)
            self._lost += gap

    def _on_message(self, msg):
        if not pmt.is_dict(msg):
            return
        d = pmt.to_python(msg)
        if "sample" not in d:
            return
        if "offset_hz" in d:
            hz = d["offset_hz"]
            self.recorder.annotate(
                int(d["sample"]), 0, f"carrier acquired: {hz:+.1f} Hz",
                comment=f"resolution {d.get('resolution_hz', 0):.3g} Hz after "
                        f"{d.get('blocks', 0)} blocks",
                **{"vexmor:carrier_offset_hz": float(hz),
                   "vexmor:resolution_hz": float(d.get("resolution_hz", 0.0))})
        elif "label" in d:
            self.recorder.annotate(int(d["sample"]), int(d.get("count", 0)), str(d["label"]),
                                   comment=d.get("comment"))

    def stop(self):
        self.recorder.close()
        return True

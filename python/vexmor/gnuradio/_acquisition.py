"""carrier_acquisition: cold-start carrier search inline in a complex stream."""
import math

import numpy as np
import pmt  # type: ignore[import-not-found]
from gnuradio import gr  # type: ignore[import-not-found]

from vexmor.acquire import CarrierAcquisition

TAG_KEY = "carrier_offset"


def default_template(nfft, samp_rate, symbol_rate):
    """The acquisition's default template: the sinc^2 spectrum of rectangular pulses."""
    b = samp_rate / (symbol_rate * nfft)
    return (np.sinc(b * (np.arange(nfft) - nfft // 2)) ** 2).astype(np.float32)


def ratio_threshold(template, pfa, blocks):
    """The correlation peak-to-median ratio a detection had to exceed after ``blocks`` blocks."""
    t = np.asarray(template, np.float32).astype(np.float64)
    return 1 + 7.9 * math.sqrt(-2 * math.log(pfa)) * math.sqrt(np.sum(t * t) / blocks) / np.sum(t)


class carrier_acquisition(gr.sync_block):
    """Finds the residual carrier of a modulated signal, cold; the samples pass through unchanged.

    The keywords are those of ``vexmor.acquire.CarrierAcquisition`` (``samp_rate``
    is its ``sample_rate_hz``, ``symbol_rate`` its ``symbol_rate_hz``,
    ``resolution`` its ``resolution_hz``, ``template`` its ``psd_template``).
    When it fires, the block publishes on port "acquired" a dict with
    ``offset_hz`` (the carrier offset), ``resolution_hz`` (one bin of the
    search), ``threshold`` (the correlation peak-to-median ratio the detection
    exceeded), ``blocks`` (blocks averaged), ``sample`` (stream index of the last
    sample of the block that fired), ``samp_rate``, and ``inc``/``offset``: the
    correcting phase increment and the sample it applies from, which is what a
    Rotator's "cmd" port takes, so connecting "acquired" there derotates the
    stream from the next sample on. On port "offset" it publishes the pair
    ("carrier_offset" . offset_hz), which GRC's "Message Pair to Var" turns into
    a variable (for a rotator's phase increment, -2 pi offset / samp_rate); and
    it tags that sample with "carrier_offset" = offset_hz. With ``rearm`` it then
    searches again from the next sample; otherwise it stops searching until
    ``reset()``. A search that reaches its block limit without firing publishes
    nothing (``exhausted`` tells).
    """

    def __init__(self, samp_rate, symbol_rate, resolution=0.0, zero_pad=4, window="hann",
                 beta=0.0, template=None, pfa=1e-3, pd=0.9, design_snr=2.0, sequential=True,
                 max_n_blocks=100000, rearm=False):
        gr.sync_block.__init__(self, name="vexmor_carrier_acquisition",
                               in_sig=[np.complex64], out_sig=[np.complex64])
        template = None if template is None or len(template) == 0 else \
            np.asarray(template, np.float32)
        try:
            self.acq = CarrierAcquisition(
                sample_rate_hz=float(samp_rate), symbol_rate_hz=float(symbol_rate),
                resolution_hz=float(resolution), zero_pad=int(zero_pad), window=window,
                beta=float(beta), psd_template=template, pfa=float(pfa), pd=float(pd),
                design_snr=float(design_snr), sequential=bool(sequential),
                max_n_blocks=int(max_n_blocks))
        except MemoryError as error:
            from vexmor._refusal import refusal
            raise refusal(error, "no carrier acquisition for these settings") from None
        self.samp_rate = float(samp_rate)
        self.pfa = float(pfa)
        self.sequential = bool(sequential)
        self.rearm = bool(rearm)
        self.template = template if template is not None else \
            default_template(self.acq.nfft, self.samp_rate, float(symbol_rate))
        # the block length in samples, from the documented rule
        step = resolution if resolution > 0 else symbol_rate / 10
        self.block_len = max(2, math.floor(samp_rate / step + 0.5))
        self.detections = []
        self._start = 0   # stream index where the current search began
        self._ports = (pmt.intern("acquired"), pmt.intern("offset"))
        for port in self._ports:
            self.message_port_register_out(port)

    @property
    def limit(self):
        return self.acq.max_n_blocks if self.sequential else self.acq.dwell_target

    @property
    def exhausted(self):
        """The current search used its block budget without firing."""
        return not self.acq.ready and self.acq.n_blocks >= self.limit

    def reset(self):
        """Search again from the next sample."""
        self.acq.reset()
        self._start = None

    def work(self, input_items, output_items):
        x = input_items[0]
        output_items[0][:] = x
        first = self.nitems_read(0)
        used = 0
        while used < len(x) and not self.acq.ready and not self.exhausted:
            if self._start is None:
                self._start = first + used
            self.acq.steps(x[used:])
            if not self.acq.ready:
                break
            end = self._start + self.acq.n_blocks * self.block_len  # just after the block
            self._fire(end - 1, self.acq.n_blocks)
            used = end - first
            if not self.rearm:
                break
            self.acq.reset()
            self._start = None
        return len(x)

    def _fire(self, sample, blocks):
        hz = self.acq.residual_hz
        found = dict(offset_hz=hz, resolution_hz=self.samp_rate / self.acq.nfft,
                     threshold=ratio_threshold(self.template, self.pfa, blocks),
                     blocks=blocks, sample=sample, samp_rate=self.samp_rate)
        self.detections.append(found)
        self.add_item_tag(0, sample, pmt.intern(TAG_KEY), pmt.from_double(hz),
                          pmt.intern(self.alias()))
        msg = pmt.make_dict()
        for key, value in found.items():
            value = pmt.from_uint64(value) if isinstance(value, int) else pmt.from_double(value)
            msg = pmt.dict_add(msg, pmt.intern(key), value)
        # what a Rotator's "cmd" port takes: its phase increment, from the next sample on
        inc = -2 * math.pi * hz / self.samp_rate
        msg = pmt.dict_add(msg, pmt.intern("inc"), pmt.from_double(inc))
        msg = pmt.dict_add(msg, pmt.intern("offset"), pmt.from_uint64(sample + 1))
        self.message_port_pub(self._ports[0], msg)
        self.message_port_pub(self._ports[1], pmt.cons(pmt.intern(TAG_KEY), pmt.from_double(hz)))

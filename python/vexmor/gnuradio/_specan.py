"""specan_sink: a bench-accurate dBFS spectrum of a complex stream, one message per frame."""
import math
import threading

import numpy as np
import pmt  # type: ignore[import-not-found]
from gnuradio import gr  # type: ignore[import-not-found]

from vexmor.analyzer import Specan

# Longest hop analysed where it lies in GNU Radio's input buffer (the block asks
# for that much history); a longer hop is gathered into a buffer of the block's own.
MAX_IN_PLACE_HOP = 1 << 20


def hop_samples(analyzer, fs, frame_rate):
    """Input samples per analyzer call: one frame each, about ``frame_rate`` frames a second.

    Never fewer than a whole frame's worth (``n`` x ``navg`` decimated samples and a
    margin for the decimator's rounding), so that every call can emit a frame.
    """
    need = math.ceil((analyzer.n * analyzer.navg + 2) * fs / analyzer.fs_out)
    wanted = round(fs / frame_rate) if frame_rate > 0 else 0
    return max(need, wanted)


class specan_sink(gr.sync_block):
    """The vexmor spectrum analyzer as a GNU Radio sink: complex in, spectrum messages out.

    ``samp_rate``, ``src_center`` (the input's centre frequency), ``center``,
    ``span``, ``rbw``, ``navg``, ``window`` ("kaiser" or "hann"), ``offset_db``,
    ``full_scale`` and ``bits`` are the analyzer's controls. The stream is cut
    into hops of ``hop_samples`` input samples (about ``frame_rate`` a second)
    and each hop goes to the analyzer in one call, so the frames do not depend
    on how the scheduler splits the stream: each frame is the newest complete
    average of its hop, exactly what ``Specan.execute`` gives on those samples.
    The block asks for a hop of history (up to ``MAX_IN_PLACE_HOP`` samples), so
    a hop is analysed where it lies in the input buffer, without a copy, and
    the scheduler hands over long runs of samples per call.

    Each frame is published on port "spectrum" as a dict: ``freqs`` (f64 vector,
    Hz), ``levels`` (f32 vector, dBFS plus ``offset_db``), ``center``, ``span``,
    ``rbw`` (the effective one), ``fs_out``, ``frame`` (count) and ``sample``
    (the stream index just after the hop), while something is connected there
    (``frames`` and ``last_levels`` follow either way). ``set_center`` retunes in place; the
    other setters start a new analyzer, and so does an "rx_freq" stream tag (a
    source's retune): the display centre moves with the source. ``print_peak``
    also prints each frame's strongest bin to standard output (for a flowgraph
    without a screen).

    ``serve`` serves the ``vexmor view`` page of the input stream while the flowgraph
    runs, on ``host``:``port`` (loopback and any free port by default; off loopback
    the URL carries a token). The URL is printed when the flowgraph starts and kept
    in ``url``. The page analyses the stream with its own controls; ``work()`` never
    waits for it: samples the page has not taken within about two seconds are
    dropped and counted (``page_lost``).
    """

    def __init__(self, samp_rate, span, rbw, center=0.0, src_center=0.0, navg=1,
                 window="kaiser", offset_db=0.0, full_scale=1.0, bits=0, frame_rate=25.0,
                 print_peak=False, serve=False, host="127.0.0.1", port=0):
        gr.sync_block.__init__(self, name="vexmor_specan_sink", in_sig=[np.complex64],
                               out_sig=None)
        self._lock = threading.Lock()
        self._settings = dict(fs=float(samp_rate), span=float(span), rbw=float(rbw),
                              src_center=float(src_center), center=float(center),
                              offset_db=float(offset_db), full_scale=float(full_scale),
                              bits=int(bits), window=window, navg=int(navg))
        self._frame_rate = float(frame_rate)
        self.print_peak = bool(print_peak)
        self._port = pmt.intern("spectrum")
        self._retune_key = pmt.intern("rx_freq")
        self._keys = {k: pmt.intern(k) for k in ("freqs", "levels", "center", "span", "rbw",
                                                 "fs_out", "frame", "sample")}
        self.message_port_register_out(self._port)
        self.frames = 0
        self.last_levels = None
        self.last_freqs = None
        self._analyzer = None
        self._back = 0          # input samples before the new ones in each work() call
        self._start()
        self._back = min(self._hop, MAX_IN_PLACE_HOP)
        self.set_history(self._back + 1)
        self._gather_buffer()
        self._serve = (host, int(port)) if serve else None
        self._page = None
        self._pushed = None

    # -- the page -------------------------------------------------------------------------
    def start(self):
        if self._serve is not None and self._page is None:
            from vexmor.live.pushed import PushedStream

            from ._page import PageServer

            s = self._settings
            self._pushed = PushedStream(s["fs"], s["src_center"], name=self.name())
            self._page = PageServer(self._pushed, *self._serve)
        return True

    def stop(self):
        if self._page is not None:
            self._page.close()
            self._page = None
        return True

    @property
    def url(self):
        """Where the page of this stream is served (None when it is not)."""
        return self._page.url if self._page is not None else None

    @property
    def page_lost(self):
        """Samples the page did not take in time (dropped, never waited for)."""
        return self._pushed.overflows if self._pushed is not None else 0

    # -- settings -------------------------------------------------------------------------
    def _start(self):
        """A new analyzer for the current settings; the part-filled hop is dropped."""
        try:
            analyzer = Specan(**self._settings)
        except MemoryError as error:
            from vexmor._refusal import refusal
            raise refusal(error, f"no analyzer for {self._settings}") from None
        if self._analyzer is not None:
            self._analyzer.destroy()
        self._analyzer = analyzer
        self._hop = hop_samples(analyzer, self._settings["fs"], self._frame_rate)
        self._gather_buffer()
        self._filled = 0
        self._axis()

    def _gather_buffer(self):
        """A hop longer than the history is gathered here as it arrives."""
        self._pending = None if self._hop <= self._back else np.empty(self._hop, np.complex64)

    def _axis(self):
        a = self._analyzer
        i = np.arange(a.display_size) - (a.display_size - 1) / 2
        self.last_freqs = a.center + i * (a.fs_out / a.nfft)
        self._freqs_pmt = pmt.init_f64vector(a.display_size, self.last_freqs)

    def _change(self, **settings):
        with self._lock:
            self._change_locked(**settings)

    def _change_locked(self, **settings):
        before = dict(self._settings)
        self._settings.update(settings)
        try:
            self._start()
        except ValueError:  # refused: the running analyzer and its settings stay
            self._settings = before
            raise

    def set_center(self, center):
        with self._lock:
            self._settings["center"] = float(center)
            self._analyzer.retune(float(center))
            self._filled = 0
            self._axis()

    def set_span(self, span):
        self._change(span=float(span))

    def set_rbw(self, rbw):
        self._change(rbw=float(rbw))

    def set_navg(self, navg):
        self._change(navg=int(navg))

    def set_window(self, window):
        self._change(window=window)

    def set_offset_db(self, offset_db):
        self._change(offset_db=float(offset_db))

    def set_src_center(self, src_center):
        self._change(src_center=float(src_center))

    def set_samp_rate(self, samp_rate):
        """A new input rate: a new analyzer, and the page (if served) follows it from the
        next sample pushed."""
        with self._lock:
            self._change_locked(fs=float(samp_rate))
            if self._pushed is not None:
                self._pushed.rate_changed(float(samp_rate))

    def set_frame_rate(self, frame_rate):
        with self._lock:
            self._frame_rate = float(frame_rate)
            self._start()

    @property
    def analyzer(self):
        """The `Specan` in use (read its properties; feed it only through the flowgraph)."""
        return self._analyzer

    @property
    def hop(self):
        """Input samples per analyzer call."""
        return self._hop

    # -- streaming ------------------------------------------------------------------------
    def work(self, input_items, output_items):
        window = input_items[0]  # the history, then the new samples
        x = window[self._back:]
        first = self.nitems_read(0)
        retunes = sorted((t.offset - first, pmt.to_double(t.value))
                         for t in self.get_tags_in_window(0, 0, len(x), self._retune_key))
        with self._lock:
            used = 0
            for at, hz in retunes:
                self._to_page(x[used:at])
                used = self._feed(window, used, at)
                self._follow_source(hz)
                if self._pushed is not None:
                    self._pushed.retuned(hz)
            self._to_page(x[used:])
            self._feed(window, used, len(x))
        return len(x)

    def _to_page(self, x):
        if self._pushed is not None:
            self._pushed.push(x)

    def _follow_source(self, src_center):
        """The source retuned: the display moves with it, and a new analyzer starts."""
        s = self._settings
        s["center"] += src_center - s["src_center"]
        s["src_center"] = src_center
        self._start()

    def _feed(self, window, used, end):
        """Hand the new samples used .. end-1 to the analyzer a hop at a time; returns end.

        ``window`` is the input with the history in front: a hop no longer than the
        history ends within the new samples and starts within the window.
        """
        back, hop = self._back, self._hop
        while used < end:
            take = min(hop - self._filled, end - used)
            if self._pending is not None:
                self._pending[self._filled:self._filled + take] = \
                    window[back + used:back + used + take]
            self._filled += take
            used += take
            if self._filled == hop:
                self._filled = 0
                samples = (self._pending if self._pending is not None
                           else window[back + used - hop:back + used])
                levels = self._analyzer.execute(samples)
                if levels is not None:
                    self._publish(levels, self.nitems_read(0) + used)
        return end

    def _publish(self, levels, sample):
        if self.print_peak:
            i = int(np.argmax(levels))
            print(f"frame {self.frames}: peak {levels[i]:.2f} dBFS at "
                  f"{self.last_freqs[i] / 1e6:.6f} MHz", flush=True)
        number = self.frames
        self.frames += 1
        self.last_levels = levels
        if pmt.is_null(self.message_subscribers(self._port)):
            return  # nothing listens: no message to build
        a, k = self._analyzer, self._keys
        meta = pmt.make_dict()
        meta = pmt.dict_add(meta, k["freqs"], self._freqs_pmt)
        # a list converts into a PMT vector faster than an array does
        meta = pmt.dict_add(meta, k["levels"], pmt.init_f32vector(len(levels), levels.tolist()))
        for name, value in (("center", a.center), ("span", a.span), ("rbw", a.rbw),
                            ("fs_out", a.fs_out)):
            meta = pmt.dict_add(meta, k[name], pmt.from_double(value))
        meta = pmt.dict_add(meta, k["frame"], pmt.from_uint64(number))
        meta = pmt.dict_add(meta, k["sample"], pmt.from_uint64(sample))
        self.message_port_pub(self._port, meta)

"""The capture commands of ``python -m vexmor``: info, spectrum, acquire, follow."""
import numpy as np

from ._capture import CliError, blocks, iso_time, open_capture, progress, require_rate


def _hz(v):
    return f"{v:.3f} Hz"


def cmd_info(args, out):
    with open_capture(args.capture, args.sample_type) as r:
        n = r.num_samples
        duration = f"{n / r.fs:.6g} s" if r.fs > 0 else "unknown (no sample rate)"
        rows = [
            ("file type", r.file_type),
            ("samples", f"{r.sample_type} ({r.mode}), {'little' if r.endian == 'le' else 'big'}-endian"),
            ("rate", f"{_hz(r.fs)}  (from {r.fs_source})" if r.fs > 0 else "not declared"),
            ("centre", f"{_hz(r.fc)}  (from {r.fc_source})" if r.fc_source != "none"
             else "not declared"),
            ("start", f"{iso_time(r.t0)}  (from {r.t0_source})" if r.t0_source != "none"
             else "not declared"),
            ("length", f"{n} samples, {duration}"),
        ]
        keywords = r.keywords
    for name, value in rows:
        print(f"{name:10s} {value}", file=out)
    for key, value in keywords.items():
        print(f"{'keyword':10s} {key} = {value}", file=out)
    return 0


def _strongest_peaks(level_db, count=5, min_separation=3):
    """Indices of the highest local maxima, strongest first, a few bins apart."""
    interior = (level_db[1:-1] >= level_db[:-2]) & (level_db[1:-1] >= level_db[2:])
    candidates = np.flatnonzero(interior) + 1
    chosen = []
    for i in candidates[np.argsort(level_db[candidates])[::-1]]:
        if all(abs(i - j) >= min_separation for j in chosen):
            chosen.append(i)
        if len(chosen) == count:
            break
    return chosen


def spectrum_frames(reader, fs, span, rbw, center, navg, show_progress=True):
    """Stream the capture through Specan; returns (display frequencies, frames in dBFS)."""
    from vexmor.analyzer import Specan

    src_center = reader.fc
    center = src_center if center is None else center
    try:
        sa = Specan(fs=fs, span=span, rbw=rbw, src_center=src_center, center=center, navg=navg)
    except MemoryError:
        raise CliError(f"no analyzer for span {span:g} Hz and RBW {rbw:g} Hz at {fs:g} S/s; "
                       "both must be positive") from None
    frames = []
    bar = progress(reader.num_samples, "spectrum") if show_progress else None
    with sa:
        for block in blocks(reader):
            frame = sa.execute(block)
            if frame is not None:
                frames.append(frame.copy())
            if bar is not None:
                bar.update(len(block))
        disp_n, step = sa.display_size, sa.fs_out / sa.nfft
    if bar is not None:
        bar.close()
    freqs = center + (np.arange(disp_n) - (disp_n - 1) / 2) * step
    return freqs, np.array(frames, np.float32).reshape(-1, disp_n)


def cmd_spectrum(args, out):
    with open_capture(args.capture, args.sample_type) as r:
        fs = require_rate(r, args.fs, args.capture)
        seconds = r.num_samples / fs
        freqs, frames = spectrum_frames(r, fs, args.span, args.rbw, args.center, args.navg)
    if len(frames) == 0:
        raise CliError(f"{args.capture}: too short for one frame at RBW {args.rbw:g} Hz")
    mean_db = 10 * np.log10(np.mean(10 ** (frames.astype(np.float64) / 10), axis=0))
    peaks = [(freqs[i], mean_db[i]) for i in _strongest_peaks(mean_db)]
    print(f"{len(frames)} frames of {frames.shape[1]} bins, "
          f"{freqs[1] - freqs[0]:.6g} Hz per bin; strongest peaks:", file=out)
    for f, db in peaks:
        print(f"  {_hz(f):>22s}  {db:7.1f} dBFS", file=out)
    if args.png:
        from ._plot import spectrum_png, waterfall_png

        if args.waterfall:
            waterfall_png(args.png, freqs, frames, seconds / len(frames),
                          f"{args.capture}: span {args.span:g} Hz, RBW {args.rbw:g} Hz")
        else:
            spectrum_png(args.png, freqs, mean_db,
                         f"{args.capture}: span {args.span:g} Hz, RBW {args.rbw:g} Hz", peaks)
        print(f"wrote {args.png}", file=out)
    return 0


def acquire_carrier(reader, fs, symbol_rate, resolution, template=None, **options):
    """Fold the capture into CarrierAcquisition until it fires; returns (hz or None, blocks).

    ``template(nfft)``, when given, builds the expected spectral shape for the
    acquisition's transform length; ``options`` go to CarrierAcquisition.
    """
    from vexmor.acquire import CarrierAcquisition

    try:
        acq = CarrierAcquisition(sample_rate_hz=fs, symbol_rate_hz=symbol_rate,
                                 resolution_hz=resolution, **options)
        if template is not None:
            nfft = acq.nfft
            acq.destroy()
            acq = CarrierAcquisition(sample_rate_hz=fs, symbol_rate_hz=symbol_rate,
                                     resolution_hz=resolution, psd_template=template(nfft),
                                     **options)
    except MemoryError:
        raise CliError(f"no acquisition for symbol rate {symbol_rate:g} Hz at {fs:g} S/s; "
                       "both must be positive") from None
    with acq:
        for block in blocks(reader):
            acq.steps(block)
            if acq.ready:
                break
        return (acq.residual_hz if acq.ready else None), acq.n_blocks


def cmd_acquire(args, out):
    with open_capture(args.capture, args.sample_type) as r:
        fs = require_rate(r, args.fs, args.capture)
        hz, n = acquire_carrier(r, fs, args.symbol_rate, args.resolution)
    if hz is None:
        print(f"no carrier found after {n} blocks", file=out)
        return 1
    print(f"residual carrier {hz:+.3f} Hz after {n} blocks", file=out)
    return 0


def cmd_follow(args, out):
    from vexmor.interrupt import Interrupt

    with open_capture(args.capture, args.sample_type) as r, Interrupt([2, 15]):
        r.follow_timeout_ms = int(args.timeout * 1000)
        r.follow_grace_ms = int(args.grace * 1000)
        total = 0
        try:
            while True:
                block = r.read_follow(args.block)
                if len(block) == 0:
                    break
                total += len(block)
                power = float(np.mean(np.abs(block.astype(np.complex128)) ** 2))
                print(f"{total:12d} samples  {10 * np.log10(power + 1e-20):7.1f} dBFS",
                      file=out, flush=True)
            ending = r.ending
        except KeyboardInterrupt:
            ending = "interrupted"
    print(f"ended ({ending}) after {total} samples", file=out)
    return 0

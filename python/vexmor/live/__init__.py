"""Live sources: radios, network streams and standard input, read like a capture.

``open_source(uri, ...)`` returns a stream with ``read(n, out=)`` (complex64),
``fs``, ``centre``, ``tune(hz)``, ``set_rate(fs)``, ``set_gain(db)``, ``rates``
and ``gains`` (where the device lists them), ``overflows`` (samples lost),
``time_of(sample)``, ``close()`` and ``with``. The URIs:

* ``soapy:driver=rtlsdr,serial=...`` — any SoapySDR device (SoapySDR is
  loaded at run time from the system);
* ``rtl_tcp://host:port`` — an rtl_tcp server;
* ``zmq+sub://host:port``, ``zmq+pull://host:port`` — GNU Radio's ZeroMQ
  PUB and PUSH sinks of complex64 items;
* ``-`` — raw samples on standard input (give ``sample_type`` and ``fs``).

Settings may also follow the URI as a query: ``rtl_tcp://h:1234?fs=2.4M&fc=100M``.
"""
import urllib.parse
from typing import Any, Optional, Union, cast

from .._units import parse_si
from .recording import SigmfRecorder
from .stream import Event, LiveError, LiveStream

__all__ = ["open_source", "is_live", "LiveError", "LiveStream", "Event", "SigmfRecorder"]

SCHEMES = ("soapy:", "rtl_tcp://", "zmq+sub://", "zmq+pull://")


def is_live(text: object) -> bool:
    """True when ``text`` names a live source rather than a file."""
    text = str(text)
    return text == "-" or text.startswith(SCHEMES)


def open_source(uri: str, fs: Optional[float] = None, centre: Optional[float] = None,
                gain: Optional[float] = None, sample_type: Optional[str] = None,
                **options: Any) -> LiveStream:
    """Open the live source ``uri``; returns a :class:`LiveStream`.

    Parameters
    ----------
    uri : str
        ``soapy:<device args>``, ``rtl_tcp://host:port``, ``zmq+sub://host:port``,
        ``zmq+pull://host:port`` or ``-`` (standard input); network URIs may carry
        ``?fs=...&fc=...&gain=...`` (and ``tags=auto|yes|no`` for ZeroMQ), used
        where the keywords are not given.
    fs : float, optional
        Sample rate: set on the device, or, for streams that cannot be set,
        declared as what they carry (required on standard input).
    centre : float, optional
        Centre frequency in Hz, set or declared like ``fs`` (``center`` is
        accepted too).
    gain : float, optional
        Gain in dB; None for automatic gain.
    sample_type : str, optional
        The raw type on standard input: cf32 (the default), ci16, ci8, cu8 or
        cu16.
    **options
        Passed to the source: ``queue_samples`` (samples the reader may fall
        behind; default two seconds' worth) and ``on_status`` (called with each
        status message; default: printed to standard error), and per source
        ``libraries`` (SoapySDR) or ``fd`` (standard input).

    Returns
    -------
    LiveStream
        Receiving already; read it with ``read(n)`` and close it (or use ``with``).

    Raises
    ------
    LiveError
        (a ``ValueError``) in one line: not a live source, a malformed address
        or setting, a device or server that cannot be opened, a missing pyzmq.

    Examples
    --------
    >>> open_source("file.cf32")
    Traceback (most recent call last):
    ...
    vexmor.live.stream.LiveError: file.cf32: not a live source (soapy:..., rtl_tcp://host:port, zmq+sub://host:port, zmq+pull://host:port or -)
    """
    uri = str(uri)
    if "centre" not in options and "center" in options:
        centre = options.pop("center")
    if uri == "-":
        from .stdin import StdinSource

        return StdinSource(fs, centre or 0.0, sample_type, **options)
    if uri.startswith("soapy:"):
        from .soapy import SoapySource

        return SoapySource(uri[len("soapy:"):], fs=fs, centre=centre, gain=gain, **options)
    for scheme in SCHEMES[1:]:
        if uri.startswith(scheme):
            host, port, query = _address(uri)   # fs, fc and gain parsed as numbers
            fs = fs if fs is not None else cast(Optional[float], query.pop("fs", None))
            centre = centre if centre is not None else cast(Optional[float], query.pop("fc", None))
            gain = gain if gain is not None else cast(Optional[float], query.pop("gain", None))
            break
    else:
        raise LiveError(f"{uri}: not a live source (soapy:..., rtl_tcp://host:port, "
                        "zmq+sub://host:port, zmq+pull://host:port or -)")
    if scheme == "rtl_tcp://":
        from .rtl_tcp import RtlTcpSource

        if query:
            raise LiveError(f"{uri}: unknown setting {', '.join(query)} (fs, fc, gain)")
        return RtlTcpSource(host, port, fs=fs, centre=centre, gain=gain, **options)
    from .gr_zmq import ZmqSource

    tags = str(query.pop("tags", "auto"))
    if query:
        raise LiveError(f"{uri}: unknown setting {', '.join(query)} (fs, fc, tags)")
    pattern = "sub" if scheme == "zmq+sub://" else "pull"
    return ZmqSource(pattern, host, port, fs=fs, centre=centre, tags=tags, **options)


def _address(uri: str) -> tuple[str, int, dict[str, Union[str, float]]]:
    """(host, port, {setting: value}) of ``scheme://host:port?a=b``."""
    parts = urllib.parse.urlsplit("//" + uri.split("://", 1)[1])
    try:
        port = parts.port
    except ValueError:
        port = None
    if not parts.hostname or port is None or parts.path not in ("", "/"):
        raise LiveError(f"{uri}: expected {uri.split('://')[0]}://host:port")
    query: dict[str, Union[str, float]] = {}
    for key, text in urllib.parse.parse_qsl(parts.query, keep_blank_values=True):
        value: Union[str, float] = text
        if key in ("fs", "fc", "gain"):
            try:
                value = parse_si(text)
            except ValueError:
                raise LiveError(f"{uri}: {key} is not a number: {text!r}") from None
        query[key] = value
    return parts.hostname, port, query

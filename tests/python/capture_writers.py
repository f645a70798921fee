"""Small writers of BLUE, SigMF and sidecar files for the reader tests."""
import json
import struct

import numpy as np

J1950 = 631152000.0


def ext_record(tag, code, values, big=False):
    """One extended-header keyword record (padded to a multiple of 8 bytes)."""
    o = ">" if big else "<"
    if isinstance(values, (str, bytes)):
        value = values.encode() if isinstance(values, str) else values
    else:
        fmt = {"B": "b", "I": "h", "L": "i", "T": "i", "F": "f", "X": "q", "D": "d"}[code]
        value = struct.pack(f"{o}{len(values)}{fmt}", *values)
    tag_b = tag.encode()
    lkey = 8 + len(value) + len(tag_b)
    lkey += -lkey % 8
    lext = lkey - len(value)
    rec = struct.pack(f"{o}ihB", lkey, lext, len(tag_b)) + code.encode() + value + tag_b
    return rec + b"\0" * (lkey - len(rec))


def hcb(fmt="CI", big=False, data_size=0.0, data_start=512.0, xdelta=0.0, timecode=0.0,
        keywords=b"", detached=0, ext_start=0, ext_size=0):
    """A 512-byte header control block."""
    o = ">" if big else "<"
    rep = b"IEEE" if big else b"EEEI"
    h = bytearray(512)
    h[0:4] = b"BLUE"
    h[4:8] = rep
    h[8:12] = rep
    struct.pack_into(f"{o}5i", h, 12, detached, 0, 0, ext_start, ext_size)
    struct.pack_into(f"{o}2d", h, 32, data_start, data_size)
    struct.pack_into(f"{o}i", h, 48, 1000)
    h[52:54] = fmt.encode()
    struct.pack_into(f"{o}d", h, 56, timecode)
    struct.pack_into(f"{o}i", h, 160, len(keywords))
    h[164:164 + len(keywords)] = keywords
    struct.pack_into(f"{o}3d", h, 96, 1.0, 2.0, 3.0)  # outbytes[0:3]
    struct.pack_into(f"{o}2di", h, 256, 0.0, xdelta, 1)
    return bytes(h)


def write_blue(path, payload, fmt="CI", big=False, xdelta=0.0, timecode=0.0, keywords=b"",
               ext=b"", detached=False, data_size=None):
    """Writes an attached (or detached: header at `path`, payload at .det) capture.

    The extended header follows the payload at the next 512-byte block, so the
    file holds bytes after the declared payload."""
    size = float(len(payload)) if data_size is None else float(data_size)
    path = str(path)
    if detached:
        ext_start = 1 if ext else 0
        head = hcb(fmt, big, size, 0.0, xdelta, timecode, keywords, 1, ext_start, len(ext))
        with open(path, "wb") as f:
            f.write(head + ext)
        det = path.rsplit(".", 1)[0] + ".det" if "." in path.rsplit("/", 1)[-1] else path + ".det"
        with open(det, "wb") as f:
            f.write(payload)
        return
    end = 512 + len(payload)
    ext_start = (end + 511) // 512 if ext else 0
    head = hcb(fmt, big, size, 512.0, xdelta, timecode, keywords, 0, ext_start, len(ext))
    with open(path, "wb") as f:
        f.write(head + payload)
        if ext:
            f.write(b"\0" * (ext_start * 512 - end) + ext)


def ci16_bytes(z, big=False):
    """complex samples (|re|, |im| < 1) as interleaved int16 at scale 2**15."""
    iq = np.empty(2 * len(z), np.float64)
    iq[0::2], iq[1::2] = np.real(z), np.imag(z)
    return np.round(iq * 32768).astype(">i2" if big else "<i2").tobytes()


def write_meta(path, datatype, rate=None, frequency=None, datetime=None):
    glob = {"core:datatype": datatype, "core:version": "1.0.0"}
    if rate is not None:
        glob["core:sample_rate"] = rate
    cap = {"core:sample_start": 0}
    if frequency is not None:
        cap["core:frequency"] = frequency
    if datetime is not None:
        cap["core:datetime"] = datetime
    with open(path, "w") as f:
        json.dump({"global": glob, "captures": [cap], "annotations": []}, f)

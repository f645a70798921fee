"""Frame check, deframe and bits throughput, against numpy, crcmod and reedsolo
equivalents of the same receive chain."""
import numpy as np

from common import best_time, report
from vexmor.kymo import STAGE_CRC16, STAGE_RANDOMISE, STAGE_RS, FrameDesc

EMPTY = np.zeros(0, np.uint8)
DEPTH = 5
D2C_ROWS = [0xC5, 0x42, 0x2E, 0xFD, 0xF0, 0x79, 0xAC, 0xCC]
C2D_ROWS = [0x8D, 0xEF, 0xEC, 0x86, 0xFA, 0x99, 0xAF, 0x7B]


def matrix_lut(rows):
    lut = np.zeros(256, np.uint8)
    for x in range(256):
        v = 0
        for r in range(8):
            if (x >> (7 - r)) & 1:
                v ^= rows[r]
        lut[x] = v
    return lut


def randomiser17(n):
    reg, out = 0x38E3, np.zeros(n, np.uint8)
    for i in range(n):
        reg &= 0x1FFFF
        out[i] = reg >> 16
        reg = (reg << 1) | (bin(reg & 0x10004).count("1") & 1)
    return out


def transfer_frame(seed=1, depth=DEPTH):
    """A built CCSDS-style transfer frame of `depth` interleaved RS codewords."""
    payload = np.random.default_rng(seed).integers(0, 2, depth * 1784).astype(np.uint8)
    d = FrameDesc(EMPTY, EMPTY, EMPTY)
    d.add_hex("asm", "1ACFFC1D")
    d.add_field(payload)
    d.name_field(1, "data")
    d.add_derived("check", depth * 256)
    d.add_stage_over(STAGE_RS, "data", "check", depth=depth)
    d.add_stage_over(STAGE_RANDOMISE, "data", "check")
    d.build()
    return d, payload


def with_errors(bits, per_codeword, seed=2):
    rng = np.random.default_rng(seed)
    rx = bits.copy()
    for j in range(DEPTH):
        for s in rng.choice(255, per_codeword, replace=False):
            octet = 4 + DEPTH * s + j
            rx[8 * octet:8 * octet + 8] ^= np.unpackbits(np.uint8(rng.integers(1, 256)))
    return rx


class PeerChain:
    """The same receive chain in numpy plus reedsolo's (pure Python) decoder."""

    def __init__(self):
        import reedsolo

        alpha11 = 1
        for _ in range(11):  # alpha^11 in GF(2^8) modulo 0x187
            alpha11 <<= 1
            if alpha11 & 0x100:
                alpha11 ^= 0x187
        self.rs = reedsolo.RSCodec(32, nsize=255, fcr=112, prim=0x187, generator=alpha11,
                                   c_exp=8)
        self.pn = randomiser17(DEPTH * 2040)
        self.d2c, self.c2d = matrix_lut(D2C_ROWS), matrix_lut(C2D_ROWS)

    def deframe(self, rx):
        import reedsolo

        cover = rx[32:32 + DEPTH * 2040] ^ self.pn
        block = self.d2c[np.packbits(cover)].reshape(255, DEPTH)
        ok = 0
        for j in range(DEPTH):
            try:
                _, full, _ = self.rs.decode(bytearray(block[:, j].tobytes()))
                block[:, j] = np.frombuffer(bytes(full), np.uint8)
                ok += 1
            except reedsolo.ReedSolomonError:
                pass
        out = rx[:32 + DEPTH * 2040].copy()
        out[32:] = np.unpackbits(self.c2d[block.reshape(-1)])
        return out, ok


def bench_coded():
    d, payload = transfer_frame()
    tx = d.bits()
    nbits = tx.size
    try:
        peer = PeerChain()
    except ImportError:
        peer = None
    for errors in (0, 8, 16):
        rx = with_errors(tx, errors)
        r = d.check(rx)
        assert (r.passed, r.symbols) == (1, DEPTH * errors), r
        out = d.deframe(rx)
        np.testing.assert_array_equal(out[32:32 + payload.size], payload)
        peers = {}
        if peer is not None:
            ref, ok = peer.deframe(rx)
            assert ok == DEPTH
            np.testing.assert_array_equal(ref[32:32 + payload.size], payload)
            peers["numpy + reedsolo chain"] = best_time(lambda: peer.deframe(rx), repeat=3)
        report(f"check(), RS depth {DEPTH} + randomiser, {errors:2d} errors/codeword", nbits,
               "bit", best_time(lambda: d.check(rx)), peers)
        report(f"deframe(), same frame, {errors:2d} errors/codeword", nbits, "bit",
               best_time(lambda: d.deframe(rx)), peers)


def bench_randomiser_and_crc():
    n = 1 << 16
    data = np.random.default_rng(4).integers(0, 2, n).astype(np.uint8)
    d = FrameDesc(EMPTY, EMPTY, EMPTY)
    d.add_field(data)
    d.add_stage(kind=STAGE_RANDOMISE, first_field=0, n_fields=1)
    d.build()
    pn = randomiser17(n)
    np.testing.assert_array_equal(d.bits(), data ^ pn)
    xor_peer = {"numpy XOR with the stored sequence": best_time(lambda: data ^ pn)}
    # check() reports the randomiser's verdict without writing the XOR nobody
    # reads; deframe() writes it.
    report("check(), randomiser only", n, "bit", best_time(lambda: d.check(data)), xor_peer)
    out = np.empty(n, np.uint8)
    np.testing.assert_array_equal(d.deframe(data, out=out), data ^ pn)
    report("deframe() into out, randomiser only", n, "bit",
           best_time(lambda: d.deframe(data, out=out)), xor_peer)

    c = FrameDesc(EMPTY, EMPTY, EMPTY)
    c.add_field(data)
    c.add_field(EMPTY, derived_by=1, derived_bits=16)
    c.add_stage(kind=STAGE_CRC16, first_field=0, n_fields=2)
    c.build()
    rx = c.bits()
    peers = {}
    try:
        import crcmod

        crc = crcmod.mkCrcFun(0x11021, initCrc=0xFFFF, rev=False, xorOut=0)
        trailer = int(np.packbits(rx[n:]).view(">u2")[0])
        assert crc(np.packbits(data).tobytes()) == trailer
        peers["numpy packbits + crcmod"] = best_time(lambda: crc(np.packbits(rx[:n]).tobytes()))
    except ImportError:
        pass
    report("check(), CRC-16 only", n, "bit", best_time(lambda: c.check(rx)), peers)


def bench_bits():
    d, _ = transfer_frame()
    one = d.bits()
    count = 200
    out = np.empty(count * one.size, np.uint8)
    np.testing.assert_array_equal(d.bits(count, out=out), np.tile(one, count))
    report(f"bits({count}) into out", count * one.size, "bit",
           best_time(lambda: d.bits(count, out=out)),
           {"numpy tile": best_time(lambda: np.tile(one, count))})


def main():
    bench_coded()
    bench_randomiser_and_crc()
    bench_bits()


if __name__ == "__main__":
    main()

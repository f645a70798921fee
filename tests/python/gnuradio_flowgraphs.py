"""Flowgraphs for test_gnuradio.py, run by the Python GNU Radio is built for.

Usage: python3 gnuradio_flowgraphs.py SCENARIO IN.npz OUT.npz
IN holds the samples or bits and the block's settings (a JSON string under
"settings"); OUT receives what the flowgraph produced.
"""
import json
import sys

import numpy as np
import pmt
from gnuradio import blocks, gr

import vexmor.gnuradio as vg
import vexmor.gnuradio._specan as specan_module

CHECK_FIELDS = ("passed", "stages", "checked", "units", "ok", "corrected", "symbols")


def _run(source, block, port, sink=None):
    tb = gr.top_block()
    store = blocks.message_debug()
    tb.connect(source, block)
    if sink is not None:
        tb.connect(block, sink)
    tb.msg_connect(block, port, store, "store")
    tb.run()
    return [store.get_message(i) for i in range(store.num_messages())]


def _tags(items):
    return [gr.tag_utils.python_to_tag((offset, pmt.intern(key), value, pmt.intern("src")))
            for offset, key, value in items]


def specan(x, settings):
    retunes = _tags((at, "rx_freq", pmt.from_double(hz)) for at, hz in settings.pop("retunes", []))
    if "max_in_place_hop" in settings:
        specan_module.MAX_IN_PLACE_HOP = settings.pop("max_in_place_hop")
    block = vg.specan_sink(**settings)
    msgs = _run(blocks.vector_source_c(x, False, 1, retunes), block, "spectrum")
    frames = [pmt.to_python(m) for m in msgs]
    return dict(hop=block.hop, levels=np.array([f["levels"] for f in frames]),
                freqs=np.array([f["freqs"] for f in frames]),
                samples=np.array([f["sample"] for f in frames]),
                numbers=np.array([f["frame"] for f in frames]),
                rbw=np.array([f["rbw"] for f in frames]))


def acquisition(x, settings):
    block = vg.carrier_acquisition(**settings)
    passed, derotated = blocks.vector_sink_c(), blocks.vector_sink_c()
    rotator = blocks.rotator_cc(0.0)
    tb = gr.top_block()
    store = blocks.message_debug()
    tb.connect(blocks.vector_source_c(x), block, passed)
    tb.connect(block, rotator, derotated)
    tb.msg_connect(block, "acquired", store, "store")
    tb.msg_connect(block, "offset", store, "store")
    tb.msg_connect(block, "acquired", rotator, "cmd")
    tb.run()
    msgs = [store.get_message(i) for i in range(store.num_messages())]
    dicts = [pmt.to_python(m) for m in msgs if pmt.is_dict(m)]
    pairs = [(pmt.symbol_to_string(pmt.car(m)), pmt.to_double(pmt.cdr(m)))
             for m in msgs if not pmt.is_dict(m)]
    tags = [(t.offset, pmt.symbol_to_string(t.key), pmt.to_double(t.value)) for t in passed.tags()]
    return dict(passed=np.array(passed.data(), np.complex64),
                derotated=np.array(derotated.data(), np.complex64),
                found=json.dumps(dicts), pairs=json.dumps(pairs), tags=json.dumps(tags))


def plain_pdu(meta, payload):
    """A frame check PDU built field by field with dict_add."""
    add = pmt.dict_add
    d = pmt.make_dict()
    for key in CHECK_FIELDS:
        d = add(d, pmt.intern(key), pmt.from_long(meta[key]))
    d = add(d, pmt.intern("offset"), pmt.from_uint64(meta["offset"]))
    d = add(d, pmt.intern("sync_errors"), pmt.from_long(meta["sync_errors"]))
    d = add(d, pmt.intern("turn"), pmt.from_long(meta["turn"]))
    d = add(d, pmt.intern("frame"), pmt.from_uint64(meta["frame"]))
    d = add(d, pmt.intern("payload_bits"), pmt.from_long(meta["payload_bits"]))
    return pmt.cons(d, pmt.init_u8vector(len(payload), list(payload)))


def frame_check(bits, settings):
    listened = settings.pop("listened", True)
    block = vg.frame_check(**settings)
    if listened:
        msgs = _run(blocks.vector_source_b(bits), block, "pdus")
    else:
        tb = gr.top_block()
        tb.connect(blocks.vector_source_b(bits), block)
        tb.run()
        msgs = []
    plain = [pmt.equal(m, plain_pdu(pmt.to_python(pmt.car(m)), pmt.u8vector_elements(pmt.cdr(m))))
             for m in msgs]
    return dict(meta=json.dumps([pmt.to_python(pmt.car(m)) for m in msgs]),
                payloads=np.array([pmt.to_python(pmt.cdr(m)) for m in msgs]),
                as_plain=np.array(plain, bool), counts=np.array([block.frames, block.passed]))


def recording(x, settings):
    """Tagged samples -> carrier_acquisition -> sigmf_sink, acquisitions annotated."""
    tags = _tags((offset, key, pmt.make_tuple(pmt.from_uint64(int(value)),
                                              pmt.from_double(value % 1))
                  if key == "rx_time" else pmt.from_double(value))
                 for offset, key, value in settings.pop("tags"))
    acq = vg.carrier_acquisition(**settings.pop("acquisition"))
    sink = vg.sigmf_sink(**settings)
    tb = gr.top_block()
    tb.connect(blocks.vector_source_c(x, False, 1, tags), acq, sink)
    tb.msg_connect(acq, "acquired", sink, "annotate")
    tb.run()
    return dict(found=json.dumps(acq.detections))


def main(scenario, src, dst):
    with np.load(src) as f:
        data, settings = f["data"], json.loads(str(f["settings"]))
    out = globals()[scenario](data.tolist(), settings)
    np.savez(dst, **out)


if __name__ == "__main__":
    main(*sys.argv[1:])

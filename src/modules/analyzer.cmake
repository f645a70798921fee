vexmor_add_module(analyzer CORES specan psd fft kaiser lo resampler numerics)

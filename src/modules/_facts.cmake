vexmor_add_module(_facts CORES specan psd fft kaiser lo resampler numerics)

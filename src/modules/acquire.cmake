vexmor_add_module(acquire CORES acquisition mirror_ring psd fft kaiser numerics)

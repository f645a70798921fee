vexmor_add_module(numerics CORES numerics)

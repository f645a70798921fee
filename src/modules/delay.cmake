vexmor_add_module(delay CORES delay numerics)

vexmor_add_module(autogain CORES autogain numerics)

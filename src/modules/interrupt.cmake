vexmor_add_module(interrupt CORES interrupt)

vexmor_add_module(kymo_reader CORES reader)

vexmor_add_module(filter CORES fir boxcar kaiser)

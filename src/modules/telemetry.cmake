vexmor_add_module(telemetry CORES telemetry)

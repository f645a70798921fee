vexmor_add_module(telemetry SOURCES src/telemetry/tlm_context.cpp)

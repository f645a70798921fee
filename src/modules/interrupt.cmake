vexmor_add_module(interrupt SOURCES src/interrupt/interrupt_core.cpp src/platform/signals.cpp)

vexmor_add_module(delay SOURCES src/delay/delay_core.cpp src/core/numerics.cpp)

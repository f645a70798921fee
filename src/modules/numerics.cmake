vexmor_add_module(numerics SOURCES src/core/numerics.cpp)

vexmor_add_module(autogain SOURCES src/core/numerics.cpp src/autogain/autogain_core.cpp
                  src/autogain/vx_tlm/vx_tlm_core.cpp)

vexmor_add_module(filter SOURCES src/filter/fir.cpp src/filter/fir_kernel.cpp
                  src/filter/boxcar.cpp src/filter/kaiser.cpp)

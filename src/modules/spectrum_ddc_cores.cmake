# Spectrum cores not yet used by a module: compiled into the C++ test binary.
set_property(GLOBAL APPEND PROPERTY VEXMOR_CORE_SOURCES
             ${PROJECT_SOURCE_DIR}/src/spectrum/lo.cpp
             ${PROJECT_SOURCE_DIR}/src/spectrum/resampler.cpp
             ${PROJECT_SOURCE_DIR}/src/spectrum/halfband.cpp
             ${PROJECT_SOURCE_DIR}/src/spectrum/cic.cpp
             ${PROJECT_SOURCE_DIR}/src/spectrum/ddc_chain.cpp
             ${PROJECT_SOURCE_DIR}/src/spectrum/ddc.cpp)

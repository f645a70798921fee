# The spectrum cores (FFT, windows, PSD) are compiled into the modules that use
# them; listing them here also builds them into the C++ test binary.
set_property(GLOBAL APPEND PROPERTY VEXMOR_CORE_SOURCES
             "${PROJECT_SOURCE_DIR}/src/spectrum/fft.cpp"
             "${PROJECT_SOURCE_DIR}/src/spectrum/fft_f32.cpp"
             "${PROJECT_SOURCE_DIR}/src/spectrum/fft_f64.cpp"
             "${PROJECT_SOURCE_DIR}/src/spectrum/window.cpp"
             "${PROJECT_SOURCE_DIR}/src/spectrum/psd_core.cpp"
             "${PROJECT_SOURCE_DIR}/src/filter/kaiser.cpp"
             "${PROJECT_SOURCE_DIR}/src/core/numerics.cpp")

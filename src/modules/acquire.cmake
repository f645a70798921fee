vexmor_add_module(acquire SOURCES
                  src/detector/carrier_acq_core.cpp src/detector/detector.cpp
                  src/detector/det_stats.cpp src/platform/mirror_ring.cpp
                  src/spectrum/psd_core.cpp src/spectrum/window.cpp
                  src/spectrum/fft.cpp src/spectrum/fft_f32.cpp src/spectrum/fft_f64.cpp
                  src/filter/kaiser.cpp src/core/numerics.cpp)
# The detector's magnitude loop takes square roots of sums of squares (never
# negative); without errno bookkeeping it vectorises. Results are unchanged.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/detector/detector.cpp
                            PROPERTIES COMPILE_OPTIONS -fno-math-errno)

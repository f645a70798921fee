vexmor_add_module(_facts SOURCES
                  src/spectrum/specan_core.cpp src/spectrum/ddc.cpp src/spectrum/ddc_chain.cpp
                  src/spectrum/halfband.cpp src/spectrum/cic.cpp src/spectrum/resampler.cpp
                  src/spectrum/fir_decim.cpp
                  src/spectrum/lo.cpp src/spectrum/psd_core.cpp src/spectrum/window.cpp
                  src/spectrum/fft.cpp src/spectrum/fft_f32.cpp src/spectrum/fft_f64.cpp
                  src/filter/kaiser.cpp src/core/numerics.cpp)

# The cores, by family: each family is compiled once, as the object library
# vexmor_core_<family>. A module names the families it uses and carries its own
# copy of their objects (hidden symbols, so the copies never meet); the C++
# test binary and the fuzz targets link every family.
#
# vexmor_add_core(FAMILY SOURCES core.cpp... [LIBS lib...])
function(vexmor_add_core family)
  cmake_parse_arguments(C "" "" "SOURCES;LIBS" ${ARGN})
  list(TRANSFORM C_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/")
  add_library(vexmor_core_${family} OBJECT ${C_SOURCES})
  target_link_libraries(vexmor_core_${family} PUBLIC vexmor_flags ${C_LIBS})
  set_target_properties(vexmor_core_${family} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                                         VISIBILITY_INLINES_HIDDEN ON)
  set_property(GLOBAL APPEND PROPERTY VEXMOR_CORE_FAMILIES vexmor_core_${family})
endfunction()

vexmor_add_core(numerics SOURCES src/core/numerics.cpp)
vexmor_add_core(fft SOURCES src/spectrum/fft.cpp src/spectrum/fft_f32.cpp
                            src/spectrum/fft_f32_small.cpp src/spectrum/fft_f64.cpp)
vexmor_add_core(kaiser SOURCES src/filter/kaiser.cpp)
vexmor_add_core(psd SOURCES src/spectrum/psd_core.cpp src/spectrum/window.cpp)
vexmor_add_core(lo SOURCES src/spectrum/lo.cpp)
vexmor_add_core(resampler SOURCES src/spectrum/resampler.cpp)
vexmor_add_core(fir SOURCES src/filter/fir.cpp src/filter/fir_kernel.cpp)
vexmor_add_core(boxcar SOURCES src/filter/boxcar.cpp)
vexmor_add_core(mirror_ring SOURCES src/platform/mirror_ring.cpp)
# The analyzer and its down-converter chain.
vexmor_add_core(specan SOURCES
                src/spectrum/specan_core.cpp src/spectrum/ddc.cpp src/spectrum/ddc_chain.cpp
                src/spectrum/halfband.cpp src/spectrum/cic.cpp src/spectrum/fir_decim.cpp)
vexmor_add_core(acquisition SOURCES
                src/detector/carrier_acq_core.cpp src/detector/detector.cpp
                src/detector/det_stats.cpp)
# The detector's magnitude loop takes square roots of sums of squares (never
# negative); without errno bookkeeping it vectorises. Results are unchanged.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/detector/detector.cpp
                            PROPERTIES COMPILE_OPTIONS -fno-math-errno)
# Codes, framing and the synthesiser.
vexmor_add_core(kymo SOURCES
                src/kymo/pn.cpp src/kymo/gold.cpp
                src/kymo/kymo_cvt.cpp src/kymo/kymo_seq.cpp src/kymo/crc16.cpp
                src/kymo/kymo_frame.cpp src/kymo/kymo_frame_assemble.cpp src/kymo/kymo_frame_rx.cpp
                src/kymo/frame_stages.cpp src/kymo/ccsds_tm.cpp src/kymo/ccsds_rs.cpp
                src/kymo/dsss_burst.cpp
                src/kymo/mapping.cpp src/kymo/awgn.cpp
                src/kymo/synth.cpp src/kymo/synth_dsss.cpp src/kymo/synth_state.cpp)
vexmor_add_core(reader SOURCES
                src/reader/reader.cpp src/reader/reader_convert.cpp src/reader/reader_blue.cpp
                src/reader/reader_sigmf.cpp src/reader/reader_csv.cpp src/reader/reader_follow.cpp
                LIBS vexmor_cjson)
vexmor_add_core(autogain SOURCES src/autogain/autogain_core.cpp src/autogain/vx_tlm/vx_tlm_core.cpp)
vexmor_add_core(delay SOURCES src/delay/delay_core.cpp)
vexmor_add_core(interrupt SOURCES src/interrupt/interrupt_core.cpp src/platform/signals.cpp)
vexmor_add_core(telemetry SOURCES src/telemetry/tlm_context.cpp)
vexmor_add_core(soapy SOURCES src/live/soapy_api.cpp src/live/soapy_rx.cpp)

vexmor_add_module(kymo
  SOURCES src/kymo/pn.cpp src/kymo/gold.cpp
          src/kymo/kymo_cvt.cpp src/kymo/kymo_seq.cpp src/kymo/crc16.cpp
          src/kymo/kymo_frame.cpp src/kymo/kymo_frame_assemble.cpp src/kymo/kymo_frame_rx.cpp
          src/kymo/frame_stages.cpp src/kymo/ccsds_tm.cpp src/kymo/ccsds_rs.cpp
          src/kymo/dsss_burst.cpp
          src/kymo/mapping.cpp src/kymo/awgn.cpp
          src/kymo/synth.cpp src/kymo/synth_dsss.cpp src/kymo/synth_state.cpp
          src/spectrum/lo.cpp src/spectrum/resampler.cpp src/core/numerics.cpp
          src/filter/fir.cpp src/filter/fir_kernel.cpp
  BINDINGS src/modules/kymo_codes.cpp src/modules/kymo_frame_types.cpp
           src/modules/kymo_functions.cpp src/modules/kymo_synth_type.cpp)

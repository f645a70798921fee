vexmor_add_module(kymo CORES kymo lo resampler fir numerics
  BINDINGS src/modules/kymo_codes.cpp src/modules/kymo_frame_types.cpp
           src/modules/kymo_functions.cpp src/modules/kymo_synth_type.cpp)

vexmor_add_module(kymo
  SOURCES src/kymo/pn.cpp src/kymo/gold.cpp
          src/kymo/kymo_cvt.cpp src/kymo/kymo_seq.cpp src/kymo/crc16.cpp
          src/kymo/kymo_frame.cpp src/kymo/kymo_frame_assemble.cpp src/kymo/kymo_frame_rx.cpp
          src/kymo/frame_stages.cpp src/kymo/ccsds_tm.cpp src/kymo/ccsds_rs.cpp
  BINDINGS src/modules/kymo_codes.cpp src/modules/kymo_frame_types.cpp)

# Frame and coding cores, built into the C++ tests until the kymo module lists them.
set_property(GLOBAL APPEND PROPERTY VEXMOR_CORE_SOURCES
  ${PROJECT_SOURCE_DIR}/src/kymo/kymo_cvt.cpp
  ${PROJECT_SOURCE_DIR}/src/kymo/kymo_seq.cpp
  ${PROJECT_SOURCE_DIR}/src/kymo/crc16.cpp
  ${PROJECT_SOURCE_DIR}/src/kymo/kymo_frame.cpp
  ${PROJECT_SOURCE_DIR}/src/kymo/kymo_frame_assemble.cpp
  ${PROJECT_SOURCE_DIR}/src/kymo/kymo_frame_rx.cpp
  ${PROJECT_SOURCE_DIR}/src/kymo/frame_stages.cpp
  ${PROJECT_SOURCE_DIR}/src/kymo/ccsds_tm.cpp
  ${PROJECT_SOURCE_DIR}/src/kymo/ccsds_rs.cpp)

# Cores of the acquisition module, compiled into the C++ test binary until the
# module itself lists them.
set_property(GLOBAL APPEND PROPERTY VEXMOR_CORE_SOURCES
             ${PROJECT_SOURCE_DIR}/src/detector/det_stats.cpp
             ${PROJECT_SOURCE_DIR}/src/platform/mirror_ring.cpp)
set_property(GLOBAL APPEND PROPERTY VEXMOR_CORE_SOURCES
             ${PROJECT_SOURCE_DIR}/src/detector/detector.cpp)

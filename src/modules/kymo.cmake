vexmor_add_module(kymo
  SOURCES src/kymo/pn.cpp src/kymo/gold.cpp
  BINDINGS src/modules/kymo_codes.cpp)

# SoapySDR is loaded at run time (dlopen), never linked: the module builds and
# ships without it.
vexmor_add_module(_soapy PACKAGE live SOURCES src/live/soapy_api.cpp src/live/soapy_rx.cpp
                  src/platform/mirror_ring.cpp src/core/numerics.cpp)

# SoapySDR is loaded at run time (dlopen), never linked: the module builds and
# ships without it.
vexmor_add_module(_soapy PACKAGE live CORES soapy mirror_ring numerics)

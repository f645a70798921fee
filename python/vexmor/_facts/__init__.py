from ._facts import __doc__, bytes_per_sample, geometry, sample_types, stage_kinds, windows

__all__ = ["bytes_per_sample", "geometry", "sample_types", "stage_kinds", "windows"]

"""The ``vexmor`` command line: its commands, their shared options, units and plots."""

"""The package's version: the project's (CMakeLists.txt's project VERSION)."""

__version__ = "1.0.0"

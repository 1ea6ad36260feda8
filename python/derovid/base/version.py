"""The installed distribution's version."""
from importlib.metadata import PackageNotFoundError, version

try:
    __version__ = version("derovid")
except PackageNotFoundError:  # imported from a source tree
    __version__ = "0+unknown"

"""Alpha noise on numpy arrays, bit for bit the spallow tool's: spallow.apply(image, amount=40)."""

from ._spallow import __version__, apply, controls

__all__ = ["__version__", "apply", "controls"]

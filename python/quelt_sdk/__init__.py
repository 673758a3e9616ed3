"""Python package of the Quelt EEG headset SDK; every name comes from the native module."""

from . import _quelt_sdk
from ._quelt_sdk import *  # noqa: F401,F403

# Built by `+=` so that type checkers read the list from the stub as well.
__all__: list[str] = []
__all__ += _quelt_sdk.__all__

"""Python package of the Quelt EEG headset SDK; every name comes from the native module."""

from . import _quelt_sdk
from ._quelt_sdk import *  # noqa: F401,F403

__all__ = list(_quelt_sdk.__all__)

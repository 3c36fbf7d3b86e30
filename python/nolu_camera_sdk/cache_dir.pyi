"""
Where model files and compiled-model caches are kept.
"""
from __future__ import annotations
import typing
def get_cache_dir() -> typing.Any:
    """
    The cache folder (pathlib.Path); not created until something is stored there.
    """
def set_cache_dir(path: typing.Any) -> None:
    """
    Sets the cache folder for the process; None restores the default.
    """

"""
Support types shared by the package's modules.
"""
from __future__ import annotations
import typing
class Event:
    """
    threading.Event semantics; waits drop the GIL.
    """
    def __init__(self) -> None:
        ...
    def clear(self) -> None:
        ...
    def is_set(self) -> bool:
        ...
    def set(self) -> None:
        ...
    def wait(self, timeout: typing.SupportsFloat | typing.SupportsIndex | None = None) -> bool:
        ...
class Queue:
    """
    queue.Queue semantics; waits drop the GIL.
    """
    def __init__(self, maxsize: typing.SupportsInt | typing.SupportsIndex = 0) -> None:
        ...
    def empty(self) -> bool:
        ...
    def full(self) -> bool:
        ...
    def get(self, block: bool = True, timeout: typing.SupportsFloat | typing.SupportsIndex | None = None) -> typing.Any:
        ...
    def get_nowait(self) -> typing.Any:
        ...
    def put(self, item: typing.Any, block: bool = True, timeout: typing.SupportsFloat | typing.SupportsIndex | None = None) -> None:
        ...
    def put_nowait(self, item: typing.Any) -> None:
        ...
    def qsize(self) -> int:
        ...
    @property
    def maxsize(self) -> int:
        ...
def opencv_threads() -> int:
    """
    Threads of the package's OpenCV pool.
    """
def opencv_version() -> str:
    ...
def set_opencv_threads(n: typing.SupportsInt | typing.SupportsIndex) -> None:
    """
    Sets the package's OpenCV thread count (OpenCV's rules: 0 runs kernels on the calling thread, a negative value restores the default).
    """

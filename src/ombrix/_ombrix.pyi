"""
Halvane Python bindings
"""
from __future__ import annotations
import collections.abc
import typing
__all__: list[str] = ['Tensor', 'add_ints', 'double_threshold', 'from_list', 'gaussian_blur', 'hysterisis', 'imread', 'imshow', 'make_tensor', 'non_max_suppression', 'scalar', 'sobel_operator']
class Tensor:
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, rank: typing.SupportsInt | typing.SupportsIndex, dims: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]) -> None:
        ...
    @typing.overload
    def __init__(self, *args) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def get(self, *args) -> float:
        ...
    def set(self, *args) -> None:
        ...
    @property
    def dims(self) -> list[int]:
        ...
    @property
    def length(self) -> int:
        ...
    @property
    def rank(self) -> int:
        ...
def add_ints(arg0: typing.SupportsInt | typing.SupportsIndex, arg1: typing.SupportsInt | typing.SupportsIndex) -> int:
    """
    A test function
    """
def double_threshold(image: Tensor, low: typing.SupportsFloat | typing.SupportsIndex, high: typing.SupportsFloat | typing.SupportsIndex) -> Tensor:
    ...
def from_list(data: typing.Any) -> Tensor:
    ...
def gaussian_blur(image: Tensor, times: typing.SupportsInt | typing.SupportsIndex = 1) -> Tensor:
    ...
def hysterisis(image: Tensor, low: typing.SupportsFloat | typing.SupportsIndex, high: typing.SupportsFloat | typing.SupportsIndex) -> Tensor:
    ...
def imread(path: str) -> Tensor:
    """
    Read an image as grayscale Tensor<float>.
    """
def imshow(tensor: Tensor, title: str = 'Halvane', delay_ms: typing.SupportsInt | typing.SupportsIndex = 0) -> None:
    """
    Show a tensor in an OpenCV window.
    """
def make_tensor() -> int:
    ...
def non_max_suppression(image: Tensor) -> Tensor:
    ...
def scalar(value: typing.SupportsFloat | typing.SupportsIndex) -> Tensor:
    ...
def sobel_operator(image: Tensor) -> Tensor:
    ...

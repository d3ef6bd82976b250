"""Reading and writing image files."""

from __future__ import annotations

import os
import stat
import tempfile

import numpy as np
import numpy.typing as npt

from . import _core
from ._inputs import as_image

__all__ = ["imread", "imwrite", "WRITABLE_EXTENSIONS"]

# Formats imwrite picks by the file's extension.
WRITABLE_EXTENSIONS = (".png", ".jpg", ".jpeg", ".tif", ".tiff", ".bmp", ".pgm", ".webp")


def _path(path):
    name = os.fsdecode(os.fspath(path))
    if "\0" in name:
        raise ValueError(f"path contains a null byte: {name!r}")
    return name


def imread(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> npt.NDArray[np.float32]:
    """Read an image file as a gray float32 array.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        A regular file in any format OpenCV decodes (PNG, JPEG, TIFF, BMP,
        PGM/PPM, WebP, ...). Colour pictures are converted to gray by the decoder.

    Returns
    -------
    numpy.ndarray of float32, shape (rows, cols)
        The whole numbers 0.0 to 255.0: the same pixels as ``_ombrix.imread``.

    Raises
    ------
    FileNotFoundError
        No file at `path`.
    IsADirectoryError
        `path` is a folder.
    ValueError
        `path` is not a regular file (a FIFO or a device is never opened for
        reading, so the call cannot block), or its bytes are no decodable image.
    """
    name = _path(path)
    info = os.stat(name)
    if stat.S_ISDIR(info.st_mode):
        raise IsADirectoryError(21, "Is a directory", name)
    if not stat.S_ISREG(info.st_mode):
        raise ValueError(f"{name!r} is not a regular file; imread reads image files only")
    # O_NONBLOCK: should the path be swapped for a FIFO meanwhile, opening
    # it does not wait for a writer, and fstat below refuses it.
    fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with open(fd, "rb") as file:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError(f"{name!r} is not a regular file; imread reads image files only")
        data = file.read()
    try:
        return _core.decode_gray(data)
    except ValueError as error:
        raise ValueError(f"{name!r}: {error}") from None


def _umask():
    # Read, not set: setting the umask to learn it would race other threads.
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except OSError:
        pass
    return 0o022


def imwrite(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], image: npt.ArrayLike) -> None:
    """Write an image as an 8-bit gray file, atomically.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The format follows the extension: .png, .jpg/.jpeg, .tif/.tiff, .bmp,
        .pgm or .webp (case does not matter).
    image : array_like, shape (rows, cols)
        Each value is truncated toward zero to an integer and keeps its low
        eight bits, as ``_ombrix.imshow`` shows it: 0..255 are written as they
        are, NaN and values of magnitude 2**31 or more become 0.

    Raises
    ------
    ValueError
        An unknown extension, or an empty image.
    OSError
        The folder is missing or not writable, or the file cannot be replaced.

    Notes
    -----
    The bytes go to a temporary file in the target folder, which is then
    renamed over `path`: a failure never leaves a partial file and never
    damages a file that was there.
    """
    name = _path(path)
    extension = os.path.splitext(name)[1].lower()
    if extension not in WRITABLE_EXTENSIONS:
        raise ValueError(f"{name!r}: unknown image extension {extension!r}; "
                         f"use one of {', '.join(WRITABLE_EXTENSIONS)}")
    image = as_image(image)
    try:
        data = _core.encode_gray(image, extension)
    except ValueError as error:
        raise ValueError(f"{name!r}: {error}") from None
    folder, base = os.path.split(name)
    fd, temporary = tempfile.mkstemp(prefix=f".{base}.", suffix=".part", dir=folder or ".")
    try:
        with open(fd, "wb") as file:
            file.write(data)
            os.fchmod(fd, 0o666 & ~_umask())
        os.replace(temporary, name)
    except BaseException:
        os.unlink(temporary)
        raise

"""Reading and writing image files."""

from __future__ import annotations

import atexit
import operator
import os
import re
import secrets
import stat

import numpy as np
import numpy.typing as npt

from . import _core

__all__ = ["imread", "imwrite", "WRITABLE_EXTENSIONS", "DEFAULT_MAX_PIXELS"]

# Formats imwrite picks by the file's extension.
WRITABLE_EXTENSIONS = (".png", ".jpg", ".jpeg", ".tif", ".tiff", ".bmp", ".pgm", ".webp")

# Pixels imread decodes at most unless told otherwise: 16384 x 16384.
DEFAULT_MAX_PIXELS = 2**28
LIMIT_VARIABLE = "HALVANE_MAX_IMAGE_PIXELS"

# A Ctrl-C leaves a TIFF, JPEG, WebP, BMP or PGM codec call running on a
# thread of its own (OpenCV cannot stop one midway); the process waits for
# it before exiting, as the codec library's global state goes at exit.
atexit.register(_core.wait_for_codecs)

PathLike = str | bytes | os.PathLike[str] | os.PathLike[bytes]


def _path(path):
    name = os.fsdecode(os.fspath(path))
    if "\0" in name:
        raise ValueError(f"path contains a null byte: {name!r}")
    return name


def _named(error, name):
    """`error` again, naming the user's path rather than whatever failed inside."""
    if error.errno is None:
        return error
    return OSError(error.errno, error.strerror, name)


def _pixel_limit(max_pixels):
    if max_pixels is None:
        text = os.environ.get(LIMIT_VARIABLE)
        if text is None or text.strip() == "":
            return DEFAULT_MAX_PIXELS
        try:
            limit = int(text.strip())
        except ValueError:
            limit = 0
        if limit < 1:
            raise ValueError(f"{LIMIT_VARIABLE} must be a whole number >= 1, got {text!r}")
        return min(limit, 2**64 - 1)
    if isinstance(max_pixels, bool):
        raise TypeError("max_pixels must be an integer, got bool")
    try:
        limit = operator.index(max_pixels)
    except TypeError:
        raise TypeError(f"max_pixels must be an integer, got {type(max_pixels).__name__}") from None
    if limit < 1:
        raise ValueError(f"max_pixels must be >= 1, got {max_pixels!r}")
    return min(limit, 2**64 - 1)


def imread(path: PathLike, color: bool = False, *, max_pixels: int | None = None) -> npt.NDArray[np.uint8] | npt.NDArray[np.uint16]:
    """Read an image file's pixels in their own depth.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        A regular file in PNG, JPEG, TIFF, WebP, BMP or PBM/PGM/PPM/PAM
        format, told by its first bytes (not by its name).
    color : bool, optional
        False (the default) gives gray pixels: a colour picture is converted
        with the ITU-R BT.601 weights (as JPEG's own luma). True gives RGB.
    max_pixels : int, optional
        Refuse an image whose header claims more pixels than this, before
        any pixel is decoded. Defaults to the environment variable
        ``HALVANE_MAX_IMAGE_PIXELS`` when it is set, else 2**28
        (16384 x 16384).

    Returns
    -------
    numpy.ndarray of uint8 or uint16, shape (rows, cols) or (rows, cols, 3)
        uint16 for 16-bit PNG, TIFF and PGM/PPM files (every level kept),
        uint8 otherwise; 1, 2 and 4-bit gray is scaled to 0..255. The array
        owns the decoder's memory: no copy is made.

    Raises
    ------
    FileNotFoundError, IsADirectoryError, PermissionError, OSError
        `path` cannot be opened or read.
    ValueError
        `path` is not a regular file (a FIFO or a device is never opened for
        reading, so the call cannot block), its first bytes are no image
        this function reads, its header claims more than `max_pixels`, or
        its data is damaged or cut short.
    KeyboardInterrupt
        Ctrl-C stops the call between rows of a PNG file, and at once for
        the other formats (their decoder finishes on its own and is dropped).
    """
    name = _path(path)
    limit = _pixel_limit(max_pixels)
    try:
        return _core.read_image(os.fsencode(name), bool(color), limit)
    except OSError as error:
        raise _named(error, name) from None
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


_NATIVE = {np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.bool_), np.dtype(np.float32), np.dtype(np.float64)}


def _pixels(image):
    """`image` as C-contiguous pixels of a dtype the encoder takes."""
    array = np.asarray(image)
    kind = array.dtype.kind
    if kind not in "biuf":
        what = {"c": "complex numbers", "O": "Python objects"}.get(kind, f"dtype {array.dtype}")
        raise TypeError(f"image must hold real numbers or booleans, got {what}")
    if not (array.ndim == 2 or (array.ndim == 3 and array.shape[2] == 3)):
        raise ValueError(f"image must be a 2-D array (rows, columns) or an RGB array (rows, columns, 3), "
                         f"got shape {array.shape}")
    dtype = array.dtype.newbyteorder("=")
    if dtype not in _NATIVE:
        # Whole numbers beyond 2**53 lose bits here, but every one of them
        # saturates to the same pixel anyway.
        dtype = np.dtype(np.float32) if kind == "f" and dtype.itemsize < 4 else np.dtype(np.float64)
    return np.ascontiguousarray(array, dtype=dtype)


def _keep_owner_and_mode(fd, existing):
    """Gives the new file what the file it replaces had: owner, group and
    permission bits, as far as this process may set them."""
    if existing is None:
        os.fchmod(fd, 0o666 & ~_umask())
        return
    mode = stat.S_IMODE(existing.st_mode) & 0o777
    mine = os.fstat(fd)
    if (mine.st_uid, mine.st_gid) != (existing.st_uid, existing.st_gid):
        try:
            os.fchown(fd, existing.st_uid, existing.st_gid)
        except PermissionError:
            try:
                os.fchown(fd, -1, existing.st_gid)
            except PermissionError:
                pass
        if os.fstat(fd).st_gid != existing.st_gid:
            mode &= ~0o070  # the bits were meant for another group
    os.fchmod(fd, mode)


def imwrite(path: PathLike, image: npt.ArrayLike) -> None:
    """Write an image file, atomically.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The format follows the extension: .png, .jpg/.jpeg, .tif/.tiff, .bmp,
        .pgm or .webp (case does not matter).
    image : array_like, shape (rows, cols) or (rows, cols, 3)
        Gray, or RGB in the last axis. uint8 is written as it is; uint16 as
        16-bit in PNG, TIFF and PGM (saturated to 255 in the 8-bit formats);
        bool as a 1-bit PNG, or as 0 and 255 in the other formats. Any other
        number is rounded to the nearest integer (ties to even) and saturated
        to 0..255: NaN and -inf become 0, +inf 255.

    Raises
    ------
    TypeError
        The image holds no real numbers.
    ValueError
        An unknown extension, an empty image, a shape that is no image, or
        colour for .pgm.
    OSError
        The folder is missing or not writable, or the file cannot be
        written; the error names `path`.
    KeyboardInterrupt
        Ctrl-C stops the call (between rows for PNG); nothing is written.

    Notes
    -----
    The bytes go to a temporary file in the target folder, which is then
    renamed over `path`: a failure never leaves a partial file and never
    damages a file that was there. A file that is replaced keeps its
    permission bits, and its owner and group where this process may set
    them (when the group cannot be kept, the group gets no access). The
    rename puts a new file at `path`: other hard links to the old file keep
    the old content, and a symbolic link at `path` is replaced, not followed.
    """
    name = _path(path)
    extension = os.path.splitext(name)[1].lower()
    if extension not in WRITABLE_EXTENSIONS:
        raise ValueError(f"{name!r}: unknown image extension {extension!r}; "
                         f"use one of {', '.join(WRITABLE_EXTENSIONS)}")
    pixels = _pixels(image)
    if pixels.size == 0:
        raise ValueError(f"{name!r}: cannot write an empty image")
    folder, base = os.path.split(name)
    try:
        # Names are taken relative to the folder, so that a temporary name
        # fits wherever the target's does.
        directory = os.open(folder or ".", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as error:
        raise _named(error, name) from None
    try:
        _replace(directory, base, name, pixels, extension)
    finally:
        os.close(directory)


# 16 bytes, whatever the target's name: a name the file system takes for
# the target always leaves room for it.
_TEMPORARY = re.compile(r"\.[0-9a-f]{10}\.part")


def temporary_name():
    """A fresh name for the file that imwrite writes before renaming it."""
    return f".{secrets.token_hex(5)}.part"


def is_temporary(name):
    """Whether `name` has the form of imwrite's temporary files."""
    return _TEMPORARY.fullmatch(name) is not None


def _replace(directory, base, name, pixels, extension):
    try:
        existing = os.stat(base, dir_fd=directory)
    except FileNotFoundError:
        existing = None
    except OSError as error:
        raise _named(error, name) from None
    if existing is not None and stat.S_ISDIR(existing.st_mode):
        raise IsADirectoryError(21, "Is a directory", name)
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        existing = None
    temporary = fd = None
    try:
        while fd is None:
            temporary = temporary_name()
            try:
                fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600,
                             dir_fd=directory)
            except FileExistsError:
                continue
        _keep_owner_and_mode(fd, existing)
        try:
            _core.write_image(fd, pixels, extension)
        except ValueError as error:
            raise ValueError(f"{name!r}: {error}") from None
        os.close(fd)
        fd = None
        os.replace(temporary, base, src_dir_fd=directory, dst_dir_fd=directory)
        temporary = None
    except OSError as error:
        raise _named(error, name) from None
    finally:
        if fd is not None:
            os.close(fd)
        if temporary is not None:
            try:
                os.unlink(temporary, dir_fd=directory)
            except OSError:
                pass

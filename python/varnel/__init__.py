"""Field files (.zel) in Python, through the shared library libvarnel.so.0.

A field is the iteration data of one rendered frame: for every point (i, j)
of a width x height frame an iteration count and a smoothing term, and for
the whole frame maxiter, iterdiv and the palette keys.

    field = varnel.load("frame-0001.zel")
    field.values          # float64, shape (width, height): value of (i, j)

The arrays are indexed [i, j], i the column from the left and j the row from
the top, as the library's column-major arrays lie: counts and terms are
read-only views of the field's own memory (for a field read from a regular
file, its mapping), so loading copies nothing.  Those of a mapped file may
lie at any byte offset; NumPy reads such unaligned arrays correctly, if a
little slower, and np.array(field.counts) makes an aligned copy.  A view
keeps its field alive and shows every later set().

Errors of the library raise OSError with the reason as errno; bad arguments
raise ValueError, and points outside the field IndexError.

The module loads the libvarnel.so.0 installed beside it, else the one the
dynamic loader finds; VARNEL_LIBRARY names another (the tests load the
build's).
"""

import ctypes
import errno
import os

import numpy as np

__all__ = ["Field", "load", "create"]


class _Colour(ctypes.Structure):
    _fields_ = [("r", ctypes.c_ubyte), ("g", ctypes.c_ubyte), ("b", ctypes.c_ubyte)]


def _library_path():
    """Where the shared library is: VARNEL_LIBRARY, else beside this install, else the loader's."""
    path = os.environ.get("VARNEL_LIBRARY")
    if path:
        return path
    try:
        from . import _library
    except ImportError:
        return "libvarnel.so.0"
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), _library.relative)
    return path if os.path.exists(path) else "libvarnel.so.0"


def _open_library():
    lib = ctypes.CDLL(_library_path(), use_errno=True)
    z = ctypes.c_void_p
    calls = {
        "zel_load": (z, [ctypes.c_char_p]),
        "zel_save": (ctypes.c_int, [z, ctypes.c_char_p]),
        "zel_free": (None, [z]),
        "zel_create": (z, [ctypes.c_int] * 5 + [ctypes.POINTER(_Colour)]),
        "zel_set": (None, [z, ctypes.c_int, ctypes.c_int, ctypes.c_double]),
        "zel_width": (ctypes.c_int, [z]),
        "zel_height": (ctypes.c_int, [z]),
        "zel_maxiter": (ctypes.c_double, [z]),
        "zel_iterdiv": (ctypes.c_int, [z]),
        "zel_parts": (ctypes.c_int, [z]),
        "zel_key": (_Colour, [z, ctypes.c_int]),
        "zel_counts": (z, [z]),
        "zel_terms": (z, [z]),
        "zel_version": (ctypes.c_int, []),
    }
    for name, (result, arguments) in calls.items():
        call = getattr(lib, name)
        call.restype = result
        call.argtypes = arguments
    return lib


_lib = _open_library()


def _failure(path, unknown):
    """The OSError of a failed call on path: the library's errno, or unknown where it set none."""
    code = ctypes.get_errno() or unknown
    return OSError(code, os.strerror(code), os.fsdecode(path))


class _View:
    """Lends a field's point memory to NumPy, and keeps the field alive while an array uses it."""

    def __init__(self, field, address, typestr):
        self.field = field
        self.__array_interface__ = {
            "version": 3,
            "shape": (field.width, field.height),
            "typestr": typestr,
            "data": (address, True),
        }


class Field:
    """One field; made by load() or create(), freed when the last reference to it goes."""

    def __init__(self, handle, keys):
        self._handle = handle
        self.width = _lib.zel_width(handle)
        self.height = _lib.zel_height(handle)
        self.maxiter = int(_lib.zel_maxiter(handle))
        self.iterdiv = _lib.zel_iterdiv(handle)
        self.keys = keys

    def __del__(self):
        handle, self._handle = getattr(self, "_handle", None), None
        if handle:
            _lib.zel_free(handle)

    @property
    def counts(self):
        """The iteration counts, int32, shape (width, height), a read-only view."""
        return np.asarray(_View(self, _lib.zel_counts(self._handle), np.dtype(np.int32).str))

    @property
    def terms(self):
        """The smoothing terms, float32, shape (width, height), a read-only view."""
        return np.asarray(_View(self, _lib.zel_terms(self._handle), np.dtype(np.float32).str))

    @property
    def values(self):
        """The continuous iteration values, float64: maxiter where the count is maxiter, else count + (1 - term)."""
        counts = self.counts
        escaped = counts.astype(np.float64) + (1.0 - self.terms.astype(np.float64))
        return np.where(counts == self.maxiter, np.float64(self.maxiter), escaped)

    def set(self, i, j, value):
        """Stores the continuous iteration value at point (i, j), as the library's zel_set."""
        i, j = int(i), int(j)
        if not (0 <= i < self.width and 0 <= j < self.height):
            raise IndexError(f"point ({i}, {j}) outside a {self.width} x {self.height} field")
        _lib.zel_set(self._handle, i, j, float(value))

    def save(self, path):
        """Writes the field to path through the library's safe output: the file is complete, or untouched."""
        ctypes.set_errno(0)
        if _lib.zel_save(self._handle, os.fsencode(path)) != 1:
            raise _failure(path, errno.EIO)


def load(path):
    """Reads the field file at path; OSError with the reason if it cannot."""
    ctypes.set_errno(0)
    handle = _lib.zel_load(os.fsencode(path))
    if not handle:
        raise _failure(path, errno.EINVAL)
    keys = [(c.r, c.g, c.b) for c in (_lib.zel_key(handle, k) for k in range(_lib.zel_parts(handle)))]
    return Field(handle, keys)


def create(width, height, maxiter, iterdiv=1, keys=((0, 0, 0),)):
    """A new field with every point at count 0 and term 0 (value 1), and the given settings."""
    keys = [tuple(int(c) for c in key) for key in keys]
    if not keys or any(len(key) != 3 or not all(0 <= c <= 255 for c in key) for key in keys):
        raise ValueError("keys must be one or more (red, green, blue) triples of 0 to 255")
    if width < 1 or height < 1:
        raise ValueError(f"a field of {width} x {height} points")
    array = (_Colour * len(keys))(*keys)
    ctypes.set_errno(0)
    handle = _lib.zel_create(width, height, maxiter, iterdiv, len(keys), array)
    if not handle:
        code = ctypes.get_errno() or errno.ENOMEM
        raise OSError(code, os.strerror(code))
    return Field(handle, keys)

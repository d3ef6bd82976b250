"""Small helpers that several test files share."""

import select


def cast_error(type_text):
    """pybind11's cast error for a value of the given type, as the module builds it."""
    return ("Unable to cast Python instance of type " + type_text +
            " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)")


class FailingSequence:
    """Two 1.0s whose len() raises error("len"), or with `item` whose second item raises error("item"):
    a caller's object that fails halfway through a conversion."""

    def __init__(self, error, item=False):
        self.error, self.item = error, item

    def __len__(self):
        if not self.item:
            raise self.error("len")
        return 2

    def __getitem__(self, i):
        if self.item and i == 1:
            raise self.error("item")
        return 1.0


def values(t):
    """The elements of a rank-1 or rank-2 tensor as (nested) Python lists."""
    if t.rank == 1:
        return [t.get(i) for i in range(t.dims[0])]
    return [[t.get(r, c) for c in range(t.dims[1])] for r in range(t.dims[0])]


def line_from(child, limit=60):
    """The child's next line; a child that says nothing for `limit` seconds is stuck."""
    ready, _, _ = select.select([child.stdout], [], [], limit)
    assert ready, f"no line from the child in {limit} s"
    return child.stdout.readline().strip()

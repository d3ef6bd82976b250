"""The edge chain on Dask: every stage of halvane on a 2-D dask array, lazily.

    import dask.array as da, halvane.dask as hvd
    edges = hvd.canny(da.from_zarr("scan.zarr"), low=40, high=100)   # uint8 0/255, the input's shape
    edges.to_zarr("edges.zarr")

`canny` takes every option of hv.canny, with its defaults. Each result
equals, bit for bit, the halvane function applied to the whole computed
image, whatever the chunks and the scheduler. `edges_files` runs a batch
of image files as tasks on a cluster. `import halvane` alone never imports
this module (nor dask). How the chain runs on a cluster: docs/dask.md.
"""

from .chain import canny, double_threshold, gaussian_blur, hysteresis, non_max_suppression, sobel_operator
from .files import edges_files

__all__ = [
    "canny",
    "double_threshold",
    "edges_files",
    "gaussian_blur",
    "hysteresis",
    "non_max_suppression",
    "sobel_operator",
]

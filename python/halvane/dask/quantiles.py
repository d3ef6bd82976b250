"""Exact quantiles of values spread over many tiles, in two rounds of counts.

A float32 maps to a 32-bit key whose unsigned order is the values' order
(-0 just below +0); NaN is left out. Round one counts every tile's keys by
their high 16 bits (halvane._core.tile_counts); the sums give n, the rank floor(q * (n - 1)) of each
quantile (in double precision, as halvane.quantile) and the bucket that
holds it. Round two counts, in those buckets only, the keys by their low
16 bits, which pins down the key itself. No value is ever gathered, so
the work per tile and the size of what is reduced stay bounded.
"""

import math

import numpy as np

BUCKETS = 1 << 16


def value_of(key):
    key = np.uint32(key)
    bits = key & np.uint32(0x7FFFFFFF) if key & np.uint32(0x80000000) else ~key
    return float(np.array(bits, np.uint32).view(np.float32))


def compact(counts):
    """(buckets, counts) of the non-empty buckets of `counts` (one count a
    bucket): bucket numbers as uint16, counts as int32 where they fit. A
    tile's counts are no larger than its pixels, and a sum no larger than
    its parts, so what travels up a tree stays small where values are few."""
    buckets = np.flatnonzero(counts)
    kept = counts[buckets]
    small = len(kept) == 0 or int(kept.max()) < 2**31
    return buckets.astype(np.uint16), kept.astype(np.int32 if small else np.int64)


def dense(part):
    """Compact counts as one count per bucket."""
    buckets, counts = part
    out = np.zeros(BUCKETS, np.int64)
    out[buckets] = counts
    return out


def add(parts):
    """The sum of compact counts, compact."""
    total = np.zeros(BUCKETS, np.int64)
    for buckets, counts in parts:
        total[buckets] += counts   # a part names each bucket once
    return compact(total)


def _locate(counts, rank):
    """(bucket, rank within it) of the value of rank `rank`, of one count a bucket."""
    cumulative = np.cumsum(counts)
    k = int(np.searchsorted(cumulative, rank, side="right"))
    return k, rank - (int(cumulative[k - 1]) if k else 0)


def choose(total, qs):
    """From round one's total: per quantile (bucket, rank within it), or None when no value is a number."""
    counts = dense(total)
    n = int(counts.sum())
    if n == 0:
        return None
    return [_locate(counts, math.floor(q * float(n - 1))) for q in qs]


def add_low(parts):
    """The sum of round two's counts, bucket by bucket."""
    parts = [p for p in parts if p]
    if not parts:
        return []
    return [add([p[k] for p in parts]) for k in range(len(parts[0]))]


def resolve(totals, chosen, count):
    """The `count` quantiles' values (NaN when no value is a number)."""
    if chosen is None:
        return [math.nan] * count
    out = []
    for (bucket, rank), total in zip(chosen, totals):
        low, _ = _locate(dense(total), rank)
        out.append(value_of((bucket << 16) | low))
    return out

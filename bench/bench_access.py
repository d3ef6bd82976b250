"""Cost of element access from Python against a trivial pybind11 call.

Run: .venv/bin/python bench/bench_access.py
"""

import timeit

import _ombrix

N = 1_000_000
t = _ombrix.Tensor(1080, 1920)
row = [float(c) for c in range(1920)]

cases = {
    "add_ints(1, 2) (trivial call)": lambda: _ombrix.add_ints(1, 2),
    "t.rank (trivial property)": lambda: t.rank,
    "t.get(i, j)": lambda: t.get(500, 700),
    "t.set(i, j, v)": lambda: t.set(500, 700, 1.5),
}


def best_ns(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number * 1e9


baseline = best_ns(cases["add_ints(1, 2) (trivial call)"], N)
print("| call | ns per call | vs add_ints |\n|---|---|---|")
for name, fn in cases.items():
    ns = best_ns(fn, N)
    print(f"| {name} | {ns:.0f} | {ns / baseline:.2f} |")
fill = best_ns(lambda: _ombrix.from_list([row] * 1080), 3) / (1080 * 1920)
print(f"| from_list, per element of a 1080x1920 list | {fill:.1f} | {fill / baseline:.2f} |")

"""Writes the type stubs of _ombrix from the built module.

Functions registered before the Tensor class carry its C++ name in their
generated signatures; the stubs name the Python class instead.

Run: .venv/bin/python scripts/make_stubs.py [OUTPUT_FILE]
"""

import pathlib
import subprocess
import sys
import tempfile

DEFAULT = pathlib.Path(__file__).resolve().parent.parent / "src" / "ombrix" / "_ombrix.pyi"


def generate() -> str:
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(
            [sys.executable, "-m", "pybind11_stubgen", "_ombrix", "--print-invalid-expressions-as-is",
             "--ignore-invalid-expressions", r"tensor::Tensor<float>",
             "--exit-code", "-o", out],
            check=True, capture_output=True, text=True)
        text = (pathlib.Path(out) / "_ombrix.pyi").read_text()
    return text.replace("tensor::Tensor<float>", "Tensor")


if __name__ == "__main__":
    target = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT
    target.write_text(generate())
    print(f"wrote {target}")

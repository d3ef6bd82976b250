"""mypy and pyright find the types of halvane and _ombrix where they are
installed, with no settings: halvane ships py.typed and its stubs, _ombrix a
stub-only package (_ombrix-stubs). Runs against the install that pytest uses
(scripts/setup.sh: the editable one); the wheel installs the same files."""

import json
import subprocess
import sys

import pytest

# Each revealed type is a real one only if the checker read the stubs:
# a module it cannot find is an error, a name it cannot see is Any.
USE = """\
import _ombrix as om
import halvane as hv

reveal_type(om.from_list([[1.0]]))
reveal_type(om.from_list([[1.0]]).get(0, 0))
reveal_type(hv.simd())
reveal_type(hv._core.opencv_version())
"""


def mypy(folder):
    run = subprocess.run([sys.executable, "-m", "mypy", "use.py"], cwd=folder, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    return [line.split("Revealed type is ", 1)[1] for line in run.stdout.splitlines() if "Revealed type is" in line]


def pyright(folder):
    # --outputjson: also stops the wrapper asking the package index for a newer version
    run = subprocess.run([sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable, "use.py"],
                         cwd=folder, capture_output=True, text=True)
    report = json.loads(run.stdout)
    assert run.returncode == 0, report["generalDiagnostics"]
    return [d["message"].rsplit(" is ", 1)[1] for d in report["generalDiagnostics"] if d["severity"] == "information"]


@pytest.mark.parametrize("check", [mypy, pyright])
def test_type_checkers_find_both_modules_without_settings(tmp_path, check):
    (tmp_path / "use.py").write_text(USE)
    # mypy names the module of a type (older versions also builtins'), pyright does not
    revealed = [t.replace("builtins.", "").replace("_ombrix.", "") for t in check(tmp_path)]
    assert revealed == ['"Tensor"', '"float"', '"str"', '"str"']

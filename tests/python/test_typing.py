# The stubs as type checkers read them from an ordinary install: stubtest holds them to the module,
# and mypy --strict and pyright accept the README's own example, refuse the calls the module
# refuses at run time, and refuse a NumPy integer whose type they know where the stub says int.
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import vexlor
from test_scan_film import readme_example

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
ALLOWLIST = HERE / "stubtest-allowlist.txt"
WRONG_CALLS = HERE / "user_scripts" / "wrong_calls.py"
NUMPY_INTS = HERE / "user_scripts" / "numpy_ints.py"


def checker(*args, cwd):
    # From a folder of its own, so no configuration file of the checkout steers the checker.
    env = dict(os.environ, PYRIGHT_PYTHON_IGNORE_WARNINGS="1")
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=300)


def test_stubtest_finds_only_what_nanobind_makes_differ(tmp_path):
    done = checker("mypy.stubtest", "vexlor", "--allowlist", str(ALLOWLIST), cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    # Without the allowlist: the metaclass and the disjoint base of each class, and nothing else.
    done = checker("mypy.stubtest", "vexlor", "--concise", cwd=tmp_path)
    classes = [name for name, value in vars(vexlor).items() if type(value).__name__ == "nb_type"]
    expected = set()
    for name in classes:
        expected.add(f"vexlor.{name} is inconsistent, metaclass differs")
        expected.add(f"vexlor.{name} is a disjoint base at runtime, but isn't marked with @disjoint_base in the stub")
    assert set(done.stdout.splitlines()) == expected, done.stdout + done.stderr


def readme_use(tmp_path):
    path = tmp_path / "readme_use.py"
    path.write_text(readme_example() + "\n")
    return path, {}


def refused_lines(path):
    # Each refused line ends in "# wrong: <mypy code> <pyright rule>".
    expected = {}
    for number, line in enumerate(path.read_text().splitlines(), 1):
        found = re.search(r"# wrong: (\S+) (\S+)$", line)
        if found:
            expected[number] = {"mypy": found[1], "pyright": found[2]}
    return expected


def wrong_calls(tmp_path):
    expected = refused_lines(WRONG_CALLS)
    assert len(expected) == 3
    return WRONG_CALLS, expected


def numpy_ints(tmp_path):
    # The stubs say int: a NumPy integer is refused where the checker knows its type, taken where
    # it comes out of an array as Any. A stub turned to SupportsIndex shows here as a line let through.
    expected = refused_lines(NUMPY_INTS)
    assert expected
    return NUMPY_INTS, expected


def mypy_errors(path, cwd):
    # A cache for each worker of a parallel run: two mypy runs at once must not share one (an SQLite file).
    cache = ROOT / "build" / "mypy-cache" / os.environ.get("PYTEST_XDIST_WORKER", "main")
    done = checker("mypy", "--strict", "--cache-dir", str(cache), "--output", "json", str(path), cwd=cwd)
    found = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    errors = {e["line"]: e["code"] for e in found if e["severity"] == "error"}
    assert done.returncode == (1 if errors else 0), done.stdout + done.stderr
    return errors, done.stdout


def pyright_errors(path, cwd):
    done = checker("pyright", "--outputjson", "--pythonpath", sys.executable, str(path), cwd=cwd)
    report = json.loads(done.stdout)
    errors = {d["range"]["start"]["line"] + 1: d.get("rule") for d in report["generalDiagnostics"]
              if d["severity"] == "error"}
    assert done.returncode == (1 if errors else 0), done.stdout + done.stderr
    return errors, done.stdout


@pytest.mark.parametrize("script", [readme_use, wrong_calls, numpy_ints], ids=["readme", "wrong_calls", "numpy_ints"])
@pytest.mark.parametrize("name, run", [("mypy", mypy_errors), ("pyright", pyright_errors)], ids=["mypy", "pyright"])
def test_checkers_accept_the_readme_and_refuse_wrong_calls(tmp_path, script, name, run):
    path, expected = script(tmp_path)
    errors, output = run(path, tmp_path)
    assert errors == {line: codes[name] for line, codes in expected.items()}, output

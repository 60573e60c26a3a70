"""The stub against the built module: mypy --strict on typed uses, stubtest,
and the signature the module itself states."""

import ast
import pathlib
import re
import subprocess
import sys

import pytest

import tarnwick

ROOT = pathlib.Path(__file__).resolve().parents[1]
STUB = ROOT / "python" / "tarnwick-stubs" / "__init__.pyi"

pytest.importorskip("mypy")
pytestmark = pytest.mark.not_under_asan(reason="static checks of the stub run none of the module's code")


def run(*args, cwd):
    return subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True, timeout=600)


def test_mypy_strict_on_typed_uses_and_the_example(tmp_path):
    files = [ROOT / "tests" / "typing" / "usage.py", ROOT / "examples" / "sample_graph.py"]
    proc = run("-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), *map(str, files), cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_stubtest_against_the_built_module(tmp_path):
    # From a folder without sources, so that the installed stub and module
    # are the ones compared.
    proc = run("-m", "mypy.stubtest", "tarnwick", cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_stub_signature_matches_the_modules():
    # stubtest cannot read the signature of a compiled function, so the one
    # in the module's docstring is compared with the stub's: names, order,
    # defaults.
    first_line = tarnwick.collect_all_negatives_by_timestamp.__doc__.splitlines()[0]
    params = re.match(r"collect_all_negatives_by_timestamp\((.*)\) -> ", first_line).group(1)
    runtime = [
        (m.group(1), m.group(2)) for m in re.finditer(r"(?:^|, )(\w+): .*?(?: = ([^,]+))?(?=, \w+: |$)", params)
    ]
    (function,) = [n for n in ast.parse(STUB.read_text()).body if isinstance(n, ast.FunctionDef)]
    args = function.args
    assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg)
    defaults = [None] * (len(args.args) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    assert [(a.arg, d) for a, d in zip(args.args, defaults, strict=True)] == runtime
    returns = ast.unparse(function.returns)
    assert returns == "tuple[NDArray[np.int32], NDArray[np.int32]]"

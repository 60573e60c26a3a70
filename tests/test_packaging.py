"""What the installed distribution is made of: oneTBB from the tbb wheel
through a relative run path, and the stub and the command line beside the
module."""

import importlib.metadata
import pathlib
import shutil
import sys

import pytest

import tarnwick
import tbb_origin


@pytest.mark.skipif(shutil.which("ldd") is None or shutil.which("readelf") is None, reason="needs ldd and readelf")
def test_libtbb_is_the_tbb_wheels_through_a_relative_run_path():
    assert tbb_origin.problems() == []


def test_the_stub_package_and_the_command_line_are_installed_with_the_module():
    files = {str(f) for f in importlib.metadata.files("tarnwick") or []}
    assert "tarnwick-stubs/__init__.pyi" in files
    assert "tarnwick_sample/py.typed" in files
    assert pathlib.Path(tarnwick.__file__).name in files
    (script,) = [e for e in importlib.metadata.entry_points(group="console_scripts") if e.name == "tarnwick-sample"]
    assert script.value == "tarnwick_sample.cli:main"
    if sys.prefix != sys.base_prefix:  # in a virtual environment, its bin folder
        assert (pathlib.Path(sys.executable).parent / "tarnwick-sample").exists()


def test_tarnwick_registers_its_one_function_and_the_partition_sampler_is_apart():
    assert [name for name in dir(tarnwick) if not name.startswith("_")] == ["collect_all_negatives_by_timestamp"]
    from tarnwick_sample import _partition

    assert _partition.__file__ != tarnwick.__file__
    assert pathlib.Path(_partition.__file__).parent.name == "tarnwick_sample"

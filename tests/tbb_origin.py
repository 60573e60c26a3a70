"""Where the built modules (tarnwick, and tarnwick_sample._partition of the
Dask path) find libtbb at run time.

Each must find the tbb wheel's copy in the same environment, found through the
module's own run path, which must be relative to the module's file: a
system copy (a libtbb-dev left on the machine) or an absolute path into a
build folder would make the install work here and break elsewhere.

Used by tests/test_packaging.py; run as a script (scripts/wheel.sh does, for
a user install) it prints what it found and exits 1 on any problem.
"""

from __future__ import annotations

import importlib.metadata
import importlib.util
import os
import re
import shutil
import subprocess
import sys

SONAME = "libtbb.so.12"
SYSTEM_PREFIXES = ("/usr/", "/lib/", "/lib64/", "/lib32/", "/opt/")


MODULES = ("tarnwick", "tarnwick_sample._partition")


def module_file(name: str = "tarnwick") -> str:
    spec = importlib.util.find_spec(name)
    if spec is None or spec.origin is None:
        raise RuntimeError(f"{name} is not importable")
    return spec.origin


def wheel_libtbb() -> str | None:
    """The real path of the tbb wheel's libtbb, or None without the wheel."""
    try:
        dist = importlib.metadata.distribution("tbb")
    except importlib.metadata.PackageNotFoundError:
        return None
    for file in dist.files or []:
        if file.name == SONAME:
            return os.path.realpath(str(dist.locate_file(file)))
    return None


def clean_env() -> dict[str, str]:
    """No LD_LIBRARY_PATH, no preloads: only the module's own run path may
    lead the loader to libtbb."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "LD_PRELOAD")}


def resolved_libtbb(module: str) -> str | None:
    out = subprocess.run(["ldd", module], env=clean_env(), capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        match = re.match(rf"\s*{re.escape(SONAME)} => (\S+)", line)
        if match:
            return None if match.group(1) == "not" else os.path.realpath(match.group(1))
    return None


def run_paths(module: str) -> list[str]:
    out = subprocess.run(["readelf", "-d", module], capture_output=True, text=True, check=True).stdout
    paths: list[str] = []
    for match in re.finditer(r"\((?:RPATH|RUNPATH)\)\s+Library r(?:un)?path: \[([^\]]*)\]", out):
        # Empty entries are padding that CMake leaves for rewriting.
        paths.extend(path for path in match.group(1).split(":") if path)
    return paths


def problems() -> list[str]:
    found = []
    expected = wheel_libtbb()
    if expected is None:
        found.append(f"the tbb wheel (its {SONAME}) is not installed in this environment")
    for name in MODULES:
        found += module_problems(module_file(name), expected)
    return found


def module_problems(module: str, expected: str | None) -> list[str]:
    found = []
    resolved = resolved_libtbb(module)
    if resolved is None:
        found.append(f"{module} does not load {SONAME}, or the loader cannot find it")
    elif resolved.startswith(SYSTEM_PREFIXES) and resolved != expected:
        found.append(f"{SONAME} resolves to a system copy, {resolved}, not the tbb wheel's {expected}")
    elif resolved != expected:
        found.append(f"{SONAME} resolves to {resolved}, not the tbb wheel's {expected}")
    paths = run_paths(module)
    if not paths:
        found.append(f"{module} has no run path")
    for path in paths:
        if not path.startswith("$ORIGIN"):
            found.append(f"{module} has a run path that is not relative to it: {path}")
    return found


def main() -> int:
    if shutil.which("ldd") is None or shutil.which("readelf") is None:
        print("tbb_origin: ldd and readelf are needed", file=sys.stderr)
        return 1
    for name in MODULES:
        module = module_file(name)
        print(f"module:   {module}")
        print(f"run path: {':'.join(run_paths(module))}")
        print(f"{SONAME}: {resolved_libtbb(module)}")
    found = problems()
    for problem in found:
        print(f"tbb_origin: {problem}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

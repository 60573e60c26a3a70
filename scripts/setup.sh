#!/usr/bin/env bash
# Prepares a fresh machine: system packages, a Python 3.10 virtual
# environment in .venv, and the module installed into it with its test extras.
# Safe to run again; it only does what is missing.
#
# oneTBB and pybind11 come from the package index (pyproject.toml), not from
# Debian: the C++ compiler and GoogleTest, for the C++ tests, are the only
# system packages.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/apt.sh
apt_need g++ libgtest-dev

find_python() {
  if python3.10 -c 'import sys' >/dev/null 2>&1; then
    command -v python3.10
    return
  fi
  local root
  root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  for candidate in "$root"/versions/3.10*/bin/python3.10; do
    [ -x "$candidate" ] && { echo "$candidate"; return; }
  done
  echo "warning: python3.10 not found, using python3" >&2
  command -v python3
}

if [ ! -x .venv/bin/python ]; then
  "$(find_python)" -m venv .venv
  .venv/bin/python -m pip install -q --upgrade pip
fi
# The tools of the builds that pip does not run (the C++ tests, the
# sanitizer and tidy builds, CMakePresets.json): CMake and Ninja, and
# pyproject.toml's build requirements, the same oneTBB and pybind11 as pip's
# builds. With them in .venv, the module builds without pip's isolation:
# its build folder then keeps naming the same oneTBB, and a rebuild compiles
# only what changed (`pip install .` and scripts/wheel.sh build isolated).
.venv/bin/python -m pip install -q "cmake>=3.21" ninja "scikit-build-core>=0.10"
mapfile -t build_requires < <(.venv/bin/python -c '
import tomli
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomli.load(f)["build-system"]["requires"]))')
.venv/bin/python -m pip install -q "${build_requires[@]}"
.venv/bin/python -m pip install -q --no-build-isolation ".[test,check]"

#!/usr/bin/env bash
# Every supported CPython, 3.10 to 3.13 (pyenv's, or python3.1x on PATH):
# builds and installs the module in a fresh virtual environment per version
# (build/pythons/venv-3.1x), as a user does with `pip install .`, then
#   - on every version: the interface, input, reader and command-line tests,
#     the version guard among them, and tarnwick-sample --demo;
#   - on FULL_SUITE (default 3.10 and 3.13): the whole Python suite;
#   - on 3.11: PyTorch tensors as inputs, with torch 2.13.0's CPU build
#     (2.13.0+cpu), which lies on these machines beside the package index.
#     Pinned with its label so that pip never falls back to the index's
#     build, several GB with its CUDA libraries; when it cannot be had, the
#     torch test skips.
# Arguments choose versions: scripts/pythons.sh 3.11 3.13
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

VERSIONS=("$@")
((${#VERSIONS[@]})) || VERSIONS=(3.10 3.11 3.12 3.13)
FULL_SUITE=${FULL_SUITE:-"3.10 3.13"}
TORCH_VERSION=3.11
SOME_TESTS=(test_interface.py test_inputs.py test_cli.py test_edges_property.py test_torch.py "test_seeded.py::test_the_stream_is_pinned")

source scripts/apt.sh
apt_need g++

interpreter() {
  local version=$1 root candidate
  root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
  for candidate in "$root"/versions/"$version".*/bin/python"$version"; do
    [ -x "$candidate" ] && { echo "$candidate"; return; }
  done
  command -v "python$version" || true
}

declare -A seconds
for version in "${VERSIONS[@]}"; do
  start=$SECONDS
  python=$(interpreter "$version")
  if [ -z "$python" ]; then
    echo "pythons: no Python $version (pyenv versions/$version.* or python$version on PATH)" >&2
    exit 1
  fi
  echo "== Python $version: $python"
  venv=build/pythons/venv-$version
  rm -rf "$venv"
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  # An isolated build, as `pip install .` does; the build folder per wheel
  # tag keeps the versions apart and a second run incremental.
  "$venv/bin/python" -m pip install -q -C build-dir="build/pythons/{wheel_tag}" ".[test]"
  tests=("${SOME_TESTS[@]}")
  if [[ " $FULL_SUITE " == *" $version "* ]]; then
    tests=()
  fi
  if [ "$version" = "$TORCH_VERSION" ]; then
    # --only-binary: never a source build; a failure leaves the test skipped.
    if ! "$venv/bin/python" -m pip install -q --only-binary :all: "torch==2.13.0+cpu"; then
      echo "pythons: torch==2.13.0+cpu could not be installed on $version; its test skips" >&2
    fi
  fi
  "$venv/bin/python" -c 'import sys, tarnwick; print("tarnwick imports on", sys.version.split()[0])'
  (cd "$ROOT/build/pythons" && "$ROOT/$venv/bin/tarnwick-sample" --demo --quiet -o "demo-$version.npz" | tail -1)
  (cd tests && "$ROOT/$venv/bin/python" -m pytest -q -p no:cacheprovider "${tests[@]}")
  seconds[$version]=$((SECONDS - start))
done
for version in "${VERSIONS[@]}"; do
  echo "pythons: $version passed in ${seconds[$version]} s"
done

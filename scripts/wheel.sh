#!/usr/bin/env bash
# The wheel path, as a user without system packages meets it: builds the
# wheel with `pip wheel .` (oneTBB and pybind11 from the package index),
# installs it into a fresh virtual environment, proves that the module loads
# the tbb wheel's libtbb through its relative run path, runs the whole test
# suite there, and then does the same check for a user install
# (pip install --user, here into a temporary PYTHONUSERBASE).
# Extra arguments go to pytest. The wheel is left in dist/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/setup.sh

# The base interpreter of .venv: a fresh venv must not inherit anything.
base=$(.venv/bin/python -c 'import os, sys; print(os.path.join(sys.base_prefix, "bin", "python%d.%d" % sys.version_info[:2]))')
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-wheel.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== pip wheel ."
rm -rf dist
start=$SECONDS
# pip builds in an isolated environment of its own, whatever runs it.
.venv/bin/python -m pip wheel -q --no-deps -w dist -C build-dir="build/wheel/{wheel_tag}" .
wheel=$(ls dist/tarnwick-*.whl)
echo "wheel: $wheel, $(du -k "$wheel" | cut -f1) KiB, built in $((SECONDS - start)) s"
unzip -l "$wheel" | awk 'NR > 3 && $4 != "" { print "  " $4 " (" $1 " bytes)" }' | grep -v -- '----' | head -20

echo "== fresh venv: install, libtbb, test suite"
"$base" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --upgrade pip
"$work/venv/bin/python" -m pip install -q "$wheel[test]"
# No LD_LIBRARY_PATH may help: the module's own run path must do.
(cd tests && env -u LD_LIBRARY_PATH "$work/venv/bin/python" tbb_origin.py)
(cd "$work" && env -u LD_LIBRARY_PATH "$work/venv/bin/tarnwick-sample" --demo --quiet -o "$work/demo.npz" | tail -1)
(cd tests && env -u LD_LIBRARY_PATH "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$@")

echo "== user install (pip install --user)"
user=$work/userbase
# --ignore-installed: every dependency, the tbb wheel included, goes into the
# user install, whatever the base interpreter has.
PYTHONUSERBASE=$user "$base" -m pip install -q --user --ignore-installed --no-warn-script-location \
  --root-user-action=ignore "$wheel"
(cd tests && PYTHONUSERBASE=$user env -u LD_LIBRARY_PATH "$base" tbb_origin.py)
(cd "$work" && PYTHONUSERBASE=$user env -u LD_LIBRARY_PATH "$user/bin/tarnwick-sample" --demo --quiet \
  -o "$work/demo-user.npz" | tail -1)
echo "wheel: passed"

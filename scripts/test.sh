#!/usr/bin/env bash
# Sets up, then runs the C++ tests of the sampler core and the Python suite.
# Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# oneTBB is that of .venv's tbb-devel wheel, found through its interpreter.
build=build/cpp-tests
PATH="$PWD/.venv/bin:$PATH" cmake -S . -B "$build" -G Ninja \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
  -DTARNWICK_PYTHON=OFF -DTARNWICK_TESTS=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
PATH="$PWD/.venv/bin:$PATH" cmake --build "$build" >/dev/null
"$build/sampler_tests" --gtest_brief=1

# Run from outside the source tree so the installed module is imported.
cd tests
exec ../.venv/bin/python -m pytest -q "$@"

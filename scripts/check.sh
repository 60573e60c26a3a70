#!/usr/bin/env bash
# Static checks, each of which must pass:
#   format   clang-format on every C++ source (.clang-format)
#   tidy     clang-tidy on every C++ source (.clang-tidy), through the
#            compile database of the CMake preset "tidy"
#   ruff     ruff on every Python file (pyproject.toml)
#   mypy     mypy --strict on the command line, the example and the typed
#            usage file of the tests
#   stubtest the stub against the built module
# Sets up what it needs (scripts/setup.sh, clang and clang-format from
# Debian). Runs every check, then fails if any failed. Arguments choose
# checks: scripts/check.sh tidy ruff
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

source scripts/apt.sh

bash scripts/setup.sh
# clang-format from Debian, the version the sources are formatted with;
# clang for the tidy preset's compile database (clang-tidy itself is the
# pinned one of the check extras, which knows C++20 better).
apt_need clang clang-format
export PATH="$ROOT/.venv/bin:$PATH"
PY=.venv/bin/python

cpp_files() { git ls-files '*.cpp' '*.hpp' '*.h'; }

check_format() {
  cpp_files | xargs clang-format --dry-run --Werror
}

# Findings already known in src/, as "path check count" lines, are printed but
# do not fail the check; any other finding does. The list is for findings
# left to a change of their own: remove its lines as they are fixed.
TIDY_KNOWN=scripts/tidy-known.txt

check_tidy() {
  cmake --preset tidy >/dev/null
  local out=build/preset-tidy/tidy-findings.txt
  # Two at a time: the machine has two cores. Headers are checked through
  # the sources that include them (HeaderFilterRegex), so findings repeat.
  local raw=build/preset-tidy/tidy-output.txt status=0
  git ls-files '*.cpp' | xargs -P2 -n1 clang-tidy -p build/preset-tidy --quiet \
    >"$raw" 2>"$raw.stderr" || status=$?
  grep -E '^/.*: (warning|error): ' "$raw" | sed "s|^$ROOT/||" | sort -u >"$out" || true
  "$PY" scripts/tidy_compare.py "$out" "$TIDY_KNOWN" || return 1
  # clang-tidy fails only when a source cannot be parsed.
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$raw.stderr" >&2
    echo "tidy: clang-tidy failed ($status)" >&2
    return 1
  fi
}

check_ruff() {
  git ls-files '*.py' '*.pyi' | xargs ruff check --quiet
}

check_mypy() {
  mypy --strict --cache-dir build/mypy-cache \
    python/tarnwick_sample examples/sample_graph.py tests/typing/usage.py
}

check_stubtest() {
  # From a folder without sources, so that the installed module is checked.
  (cd tests && "../$PY" -m mypy.stubtest --mypy-config-file ../pyproject.toml tarnwick)
}

checks=("$@")
((${#checks[@]})) || checks=(format tidy ruff mypy stubtest)
failed=()
for name in "${checks[@]}"; do
  echo "== $name"
  start=$SECONDS
  if "check_$name"; then
    echo "$name: ok ($((SECONDS - start)) s)"
  else
    echo "$name: FAILED ($((SECONDS - start)) s)"
    failed+=("$name")
  fi
done
if ((${#failed[@]})); then
  echo "check: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "check: all passed (${checks[*]})"

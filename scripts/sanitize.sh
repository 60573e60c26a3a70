#!/usr/bin/env bash
# Sanitizer, fuzzing and leak checks. Each subcommand installs what it needs.
#   scripts/sanitize.sh asan      # ASan + UBSan + LSan build of the module, whole pytest suite
#                                 # (extra arguments go to pytest)
#   scripts/sanitize.sh tsan      # TSan build of the sampler core and its GoogleTest suite,
#                                 # against a oneTBB that is itself built with TSan
#   scripts/sanitize.sh fuzz      # libFuzzer on the sampler core for FUZZ_SECONDS (default 60)
#   scripts/sanitize.sh valgrind  # memcheck on a small run of the normal build in .venv
#   scripts/sanitize.sh all       # each of the above in turn
# Everything built goes under build/ (the oneTBB build is kept between runs)
# and .venv-asan.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

# Debian packages beyond those of scripts/setup.sh: apt_need.
source scripts/apt.sh

# System packages and .venv, with CMake, Ninja and oneTBB for the C++ builds.
base_setup() {
  bash scripts/setup.sh
  export PATH="$ROOT/.venv/bin:$PATH"
}

# Fails, with the reports, if a sanitizer wrote any into directory $1.
check_reports() {
  local dir=$1 name=$2
  if compgen -G "$dir/*" >/dev/null; then
    cat "$dir"/* >&2
    echo "$name: FAILED, reports above (kept in $dir)" >&2
    return 1
  fi
}

# Whether directory $1 holds reports, each of them only LeakSanitizer's
# tracer crash.
tracer_crashes_only() {
  local dir=$1
  compgen -G "$dir/*" >/dev/null || return 1
  ! grep -hv -e '^Tracer caught signal' -e 'LeakSanitizer has encountered a fatal error' \
    -e '==HINT: ' "$dir"/* | grep -q .
}

# The suite under the ASan build, reports into directory $1, the rest of the
# arguments to pytest.
asan_pytest() {
  local reports=$1
  shift
  mkdir -p "$reports"
  local common="log_path=$reports/report:print_stacktrace=1"
  # From tests/, so that the installed module is imported. Child interpreters
  # that the tests start inherit the runtime and the options, and write their
  # reports to the same place. PYTHONMALLOC=malloc sends every Python object
  # through the checked allocator instead of Python's arenas, which would hide
  # leaks and overruns. allocator_may_return_null keeps an impossible
  # allocation a std::bad_alloc (MemoryError) as without ASan. libstdc++ is
  # preloaded too: the interpreter does not link it, and ASan must find its
  # __cxa_throw when it starts or the first C++ exception aborts.
  (
    cd tests
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
      PYTHONMALLOC=malloc \
      ASAN_OPTIONS="$common:detect_leaks=1:leak_check_at_exit=0:allocator_may_return_null=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1" \
      LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/lsan.supp:print_suppressions=0" \
      UBSAN_OPTIONS="$common:halt_on_error=1" \
      "../.venv-asan/bin/python" -m pytest -q "$@"
  )
}

cmd_asan() {
  base_setup
  local venv=.venv-asan
  if [ ! -x "$venv/bin/python" ]; then
    # The interpreter of .venv, which scripts/setup.sh chose.
    .venv/bin/python -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
  fi
  # Its own build directory, so that no sanitizer setting stays in the CMake
  # cache of the normal build; unstripped, so that reports name functions.
  "$venv/bin/python" -m pip install -q \
    -C build-dir="build/asan/{wheel_tag}" \
    -C cmake.build-type=RelWithDebInfo \
    -C install.strip=false \
    -C cmake.define.TARNWICK_SANITIZE="address,undefined,float-cast-overflow" \
    ".[test]"

  # Every interpreter of the venv checks for leaks as it begins to shut down
  # (the file says why).
  local site
  site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
  cp tests/sanitizers/leak_check.py "$site/tarnwick_leak_check.py"
  echo "import tarnwick_leak_check" >"$site/tarnwick_leak_check.pth"

  # A clean run proves something only if the instrumented module is the one
  # the tests import.
  local module
  module=$(cd tests && "../$venv/bin/python" -c \
    'import importlib.util; print(importlib.util.find_spec("tarnwick").origin)')
  if ! ldd "$module" | grep libasan >/dev/null; then
    echo "asan: $module is not built with ASan" >&2
    return 1
  fi

  local reports=$ROOT/build/asan/reports
  local cache=$ROOT/build/asan/pytest-cache
  rm -rf "$reports" "$cache"
  local status=0
  asan_pytest "$reports" -o cache_dir="$cache" "$@" || status=$?
  # LeakSanitizer's stop-the-world tracer now and then crashes on its own
  # (signal 11 while it suspends the threads) and the process then exits 1
  # with no leak found. Only when every report is that crash, the failed
  # tests (all of them, if none failed) run once more, and that run decides.
  if tracer_crashes_only "$reports"; then
    echo "asan: LeakSanitizer's tracer crashed in $(find "$reports" -type f | wc -l) process(es), with no report; rerunning the failed tests" >&2
    cat "$reports"/* >&2
    rm -rf "$reports.tracer"
    mv "$reports" "$reports.tracer"
    status=0
    asan_pytest "$reports" -o cache_dir="$cache" --last-failed "$@" || status=$?
  fi
  check_reports "$reports" asan || return 1
  [ "$status" -eq 0 ] || { echo "asan: pytest failed ($status)" >&2; return "$status"; }
  echo "asan: clean, no ASan, UBSan or LSan report"
}

# oneTBB from Debian's source package, the version of Debian's libtbb-dev,
# built with TSan: an uninstrumented TBB hides the synchronisation inside it
# and TSan would report its work as races. (Every other build uses the
# tbb-devel wheel.)
# Built once; delete build/tbb-tsan to rebuild.
TBB_TSAN=build/tbb-tsan
TBB_TSAN_PREFIX=$ROOT/$TBB_TSAN/install

build_tbb_tsan() {
  [ -f "$TBB_TSAN_PREFIX/lib/cmake/TBB/TBBConfig.cmake" ] && return
  # libtbb-dev only names the version; nothing else here uses it.
  apt_need dpkg-dev libtbb-dev
  if ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    # Debian's own archives, as in debian.sources, for source packages.
    $sudo tee /etc/apt/sources.list.d/debian-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    $sudo apt-get update -qq
  fi
  local version
  version=$(dpkg-query -W -f='${source:Version}' libtbb-dev)
  rm -rf "$TBB_TSAN"
  mkdir -p "$TBB_TSAN/src"
  if ! (cd "$TBB_TSAN/src" && apt-get source "onetbb=$version") >"$TBB_TSAN/source.log" 2>&1; then
    cat "$TBB_TSAN/source.log" >&2
    return 1
  fi
  local src
  src=$(find "$TBB_TSAN/src" -mindepth 1 -maxdepth 1 -type d -name 'onetbb-*' | head -1)
  echo "tsan: building oneTBB $version with TSan (once, a few minutes)"
  cmake -S "$src" -B "$TBB_TSAN/build" -G Ninja -Wno-dev -Wno-deprecated \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTBB_SANITIZE=thread \
    -DCMAKE_POLICY_VERSION_MINIMUM=3.5 \
    -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF -DTBB_STRICT=OFF -DTBBMALLOC_BUILD=OFF \
    -DCMAKE_INSTALL_PREFIX="$TBB_TSAN_PREFIX" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
  cmake --build "$TBB_TSAN/build" >/dev/null
  cmake --install "$TBB_TSAN/build" >/dev/null
}

cmd_tsan() {
  base_setup
  build_tbb_tsan
  local build=build/tsan
  cmake -S . -B "$build" -G Ninja -DTARNWICK_PYTHON=OFF -DTARNWICK_TESTS=ON \
    -DTARNWICK_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNWICK_TBB_DIR="$TBB_TSAN_PREFIX/lib/cmake/TBB" >/dev/null
  cmake --build "$build" >/dev/null
  # The instrumented TBB, not the system's, must be the one loaded.
  if ! ldd "$build/sampler_tests" | grep "$TBB_TSAN_PREFIX/lib/libtbb" >/dev/null; then
    echo "tsan: sampler_tests does not load the TSan build of oneTBB" >&2
    ldd "$build/sampler_tests" >&2
    return 1
  fi
  local reports=$ROOT/build/tsan/reports
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  TSAN_OPTIONS="log_path=$reports/report:halt_on_error=1:second_deadlock_stack=1" \
    "$build/sampler_tests" --gtest_brief=1 || status=$?
  check_reports "$reports" tsan || return 1
  [ "$status" -eq 0 ] || { echo "tsan: sampler_tests failed ($status)" >&2; return "$status"; }
  echo "tsan: clean, no data race reported"
}

cmd_fuzz() {
  base_setup
  # libFuzzer comes with clang's runtime libraries.
  apt_need clang libclang-rt-14-dev
  local build=build/fuzz seconds=${FUZZ_SECONDS:-60}
  cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DPython_EXECUTABLE="$ROOT/.venv/bin/python" \
    -DTARNWICK_PYTHON=OFF -DTARNWICK_FUZZ=ON \
    -DTARNWICK_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" >/dev/null
  mkdir -p "$build/corpus" "$build/artifacts"
  local log=$build/fuzz.log status=0
  # -close_fd_mask=1: the sampler's console lines would flood the log.
  ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$build/fuzz_sampler" -max_total_time="$seconds" -close_fd_mask=1 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
    "$build/corpus" >"$log" 2>&1 || status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  if [ "$status" -ne 0 ]; then
    tail -n 80 "$log" >&2
    echo "fuzz: FAILED ($status), input saved in $build/artifacts, log in $log" >&2
    return 1
  fi
  echo "fuzz: ${runs:-?} executions in ${seconds} s, corpus of $(find "$build/corpus" -type f | wc -l) inputs, no finding"
}

cmd_valgrind() {
  bash scripts/setup.sh
  apt_need valgrind
  local dir=build/valgrind
  mkdir -p "$dir"
  local log=$dir/memcheck.log status=0
  # Only definite leaks are listed: what NumPy and the interpreter keep until
  # exit shows up as possibly lost or reachable. The module's console lines
  # go to a file.
  PYTHONMALLOC=malloc valgrind --tool=memcheck --leak-check=full \
    --show-leak-kinds=definite --errors-for-leak-kinds=definite \
    --num-callers=50 --log-file="$log" \
    .venv/bin/python tests/sanitizers/valgrind_run.py >"$dir/stdout.txt" || status=$?
  sed -n '/LEAK SUMMARY/,/suppressed:/p' "$log"
  grep 'ERROR SUMMARY' "$log" | tail -1
  [ "$status" -eq 0 ] || { echo "valgrind: the run failed ($status), log in $log" >&2; return 1; }
  # Our code is the module's shared object (our sources and the pybind11
  # code compiled into it) and, in an unstripped build, tarnwick::. Any
  # record that names it, a definite leak or a memory error, fails the run.
  local ours="tarnwick::|/tarnwick\.cpython-[^ )]*\.so|$ROOT/src/"
  local found
  found=$(awk -v ours="$ours" '
    /^==[0-9]+== *$/ { if (mine) printf "%s\n", record; record = ""; mine = 0; next }
    { record = record $0 "\n"; if ($0 ~ ours) mine = 1 }
    END { if (mine) printf "%s\n", record }
  ' "$log")
  if [ -n "$found" ]; then
    printf '%s' "$found" >&2
    echo "valgrind: FAILED, a record above has a frame in our code (log in $log)" >&2
    return 1
  fi
  echo "valgrind: no definite leak and no memory error with a frame in our code"
}

# The time is printed on failure too; the command runs under set -e, which a
# test of its status with || would switch off.
timed() {
  TIMED_NAME=$1
  shift
  trap 'echo "$TIMED_NAME: $SECONDS s"' EXIT
  "cmd_$TIMED_NAME" "$@"
}

case "${1:-}" in
  asan | tsan | fuzz | valgrind)
    name=$1
    shift
    timed "$name" "$@"
    ;;
  all)
    failed=()
    for name in asan tsan fuzz valgrind; do
      echo "== $name"
      # A process each, so that one failure does not stop the others (a
      # function tested with || would run without set -e).
      bash "$ROOT/scripts/sanitize.sh" "$name" || failed+=("$name")
    done
    if ((${#failed[@]})); then
      echo "sanitize: FAILED: ${failed[*]}" >&2
      exit 1
    fi
    echo "sanitize: all clean"
    ;;
  *)
    sed -n '2,11s/^# \{0,1\}//p' "$ROOT/scripts/sanitize.sh" >&2
    exit 2
    ;;
esac

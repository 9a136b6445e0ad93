#!/usr/bin/env bash
# Builds the project with AddressSanitizer and UndefinedBehaviorSanitizer (build/sanitize, apart from
# build/wheel) and runs the C++ tests, then the pytest suite against the sanitized module. Any finding
# fails the run. For local runs: it takes a while, and CI does not run it.
#
#   bash scripts/sanitize.sh            everything
#   bash scripts/sanitize.sh -k fork    the C++ tests, then only the pytest tests that match
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
export PATH="$root/.venv/bin:$PATH"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
build="$root/build/sanitize"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=ON \
  -DVELMORA_BUILD_TESTS=ON -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
cmake --build "$build"

# Every finding ends the process that made it; leaks are looked for in the C++ tests, whose objects that
# live until the process ends on purpose are listed in the suppressions.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitize-leaks.supp:print_suppressions=0"
export ASAN_OPTIONS="detect_leaks=1:strict_init_order=1"
status=0
ctest --test-dir "$build" --output-on-failure -j "$CMAKE_BUILD_PARALLEL_LEVEL" || status=1

# The package as pip would lay it out, with the sanitized modules, ahead of the one in .venv. The
# interpreter is not sanitized: the sanitizer's runtime is loaded before it, and with it the C++ runtime,
# which the interpreter does not link: the sanitizer looks up the real `__cxa_throw` only as it starts,
# and without it any exception thrown in the module ends the process. The interpreter keeps its objects
# at exit by design, so leaks are not looked for here; and a small quarantine of freed blocks gives large
# ones back at once, as the tests that measure the process's resident memory expect.
site="$build/site"
rm -rf "$site"
mkdir -p "$site"
cp -r python/velmora_client "$site/"
cmake --install "$build" --prefix "$site" >/dev/null
asan=$(readlink -f "$(gcc -print-file-name=libasan.so)")
cxx=$(readlink -f "$(gcc -print-file-name=libstdc++.so)")
preload="$asan $cxx"
# Every process of the Python tests (the interpreter running pytest, and each interpreter a test starts)
# writes its sanitizer report to a file of its own here rather than to its standard error, which a test
# may capture and never read, or read only for the failure it expects; any report fails the run. A
# process with a finding ends by SIGABRT, for which pytest's fault handler shows the running test.
reports="$build/reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=0:quarantine_size_mb=8:abort_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="$UBSAN_OPTIONS:abort_on_error=1:log_path=$reports/ubsan"
export PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}"
module=$(LD_PRELOAD="$preload" .venv/bin/python -c 'import velmora_client; print(velmora_client.__file__)')
case "$module" in
  "$site"/*) ;;
  *) echo "sanitize: the tests would import $module, not the sanitized module" >&2; exit 1 ;;
esac
LD_PRELOAD="$preload" .venv/bin/python -m pytest -q -p no:cacheprovider "$@" || status=1
found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
  while IFS= read -r report; do
    echo "---- $report"
    cat "$report"
  done <<<"$found" >&2
  echo "sanitize: $(wc -l <<<"$found") sanitizer report(s) from the Python tests' processes above" >&2
  status=1
fi

if [ "$status" -eq 0 ]; then echo "sanitize: clean"; else echo "sanitize: findings or failures above" >&2; fi
exit "$status"

#!/usr/bin/env bash
# Builds and installs the package into .venv, with the C++ tests and the test-only
# extension. The build directory (build/wheel) is kept, so rebuilds are incremental.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export PATH="$root/.venv/bin:$PATH"
# Paths relative to the checkout let clones and worktrees share one compiler cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# pip repeats a warning per package about an index location of this machine; hide it.
set +e
.venv/bin/python -m pip install --no-build-isolation --no-deps -q . \
  -Ccmake.define.VELMORA_BUILD_TESTS=ON -Ccmake.build-type=Release 2>&1 \
  | grep -v "^WARNING: Location '"
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  echo "build failed" >&2
  exit "$status"
fi

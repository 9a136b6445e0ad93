#!/usr/bin/env bash
# The whole test suite: set-up, build with tests, C++ unit tests, then pytest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
bash scripts/build.sh

jobs=$(nproc)
ctest --test-dir build/wheel --output-on-failure -j "$jobs"
.venv/bin/python -m pytest -q "$@"

#!/usr/bin/env bash
# The example job: set-up, build (with the test peers' extension), then the recipe against local peers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh
exec .venv/bin/python examples/run_local.py "$@"

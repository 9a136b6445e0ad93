#!/usr/bin/env bash
# The main job: set-up, build, then the example recipe.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh
exec .venv/bin/python examples/quickstart.py "$@"

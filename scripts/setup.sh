#!/usr/bin/env bash
# Prepares a Debian 12/13 machine that has Python 3.12 (pyenv's or /usr/bin/python3.12) and root or sudo:
# system packages, the .venv from that Python 3.12, and the Python build and test dependencies. Safe to
# run again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

stamp_dir="$root/.venv/.setup"
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"

# --- Debian packages -------------------------------------------------------
. /etc/os-release
case "${VERSION_CODENAME:-}" in
  bookworm) boost_pkg=libboost1.81-dev ;;   # bookworm's default Boost is 1.74
  *)        boost_pkg=libboost-dev ;;       # trixie and later ship 1.83+
esac
packages=(
  build-essential cmake ninja-build pkg-config ccache
  "$boost_pkg" libssl-dev libcurl4-openssl-dev libnghttp2-dev
  libpng-dev libjpeg62-turbo-dev libgif-dev libwebp-dev
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  openssl
  valgrind strace   # bench/bench_request_costs.py counts instructions and system calls with them
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ -n "$sudo_cmd" ] && ! command -v sudo >/dev/null 2>&1; then
    echo "setup: installing ${missing[*]} needs root or sudo (README.md: what must be there first)" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- Python 3.12 from pyenv -------------------------------------------------
find_python312() {
  if command -v pyenv >/dev/null 2>&1; then
    local v
    v=$(pyenv versions --bare 2>/dev/null | grep -E '^3\.12(\.[0-9]+)?$' | sort -V | tail -n 1 || true)
    if [ -n "$v" ]; then echo "$(pyenv root)/versions/$v/bin/python3.12"; return; fi
  fi
  for cand in "$HOME"/.pyenv/versions/3.12*/bin/python3.12 /usr/bin/python3.12; do
    [ -x "$cand" ] && { echo "$cand"; return; }
  done
  return 1
}
if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
  py=$(find_python312) || {
    echo "setup: no Python 3.12 found: install it first, with pyenv (pyenv install 3.12) or as" \
      "/usr/bin/python3.12 (README.md: what must be there first)" >&2
    exit 1
  }
  rm -rf .venv
  "$py" -m venv .venv
fi
mkdir -p "$stamp_dir"
req_hash=$(sha1sum requirements-dev.txt | cut -d' ' -f1)
if [ "$(cat "$stamp_dir/requirements" 2>/dev/null)" != "$req_hash" ]; then
  # pip repeats a warning per package about an index location of this machine; hide it.
  .venv/bin/python -m pip install -q --upgrade pip 2>&1 | { grep -v "^WARNING: Location '" || true; }
  .venv/bin/python -m pip install -q -r requirements-dev.txt 2>&1 | { grep -v "^WARNING: Location '" || true; }
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "setup: pip install failed" >&2; exit 1; }
  echo "$req_hash" > "$stamp_dir/requirements"
fi

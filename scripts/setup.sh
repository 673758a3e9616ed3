#!/usr/bin/env bash
# Installs what the SDK needs to build, test and run its demo, then builds and
# installs the package into .venv. Quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

# clang and libclang-rt-dev (its libFuzzer and sanitizer runtimes) build the fuzz target; both
# names follow the distribution's default LLVM version, on Debian 12 and 13 alike.
APT_PACKAGES=(g++ pkg-config libasio-dev libfmt-dev libeigen3-dev libssl-dev libdbus-1-dev
              libgtest-dev dbus iproute2 python3-venv clang libclang-rt-dev)
missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PYTHON=${PYTHON:-python3.11}
if ! command -v "$PYTHON" >/dev/null; then
  echo "setup: $PYTHON is required" >&2
  exit 1
fi
if [ ! -x .venv/bin/python ]; then
  "$PYTHON" -m venv .venv
fi
stamp=.venv/.requirements.sha256
want=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  echo "$want" > "$stamp"
fi

# One build tree serves the installed module, the C++ tests and the test-hook module.
PATH="$PWD/.venv/bin:$PATH" .venv/bin/python -m pip install -q --no-build-isolation --no-deps . \
  -C build-dir=build/py -C cmake.build-type=Release -C cmake.define.QUELT_TESTS=ON \
  -C build.verbose=false

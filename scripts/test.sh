#!/usr/bin/env bash
# Sets up everything (scripts/setup.sh), then runs all tests: the C++ tests,
# the C++ core tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
# and the Python tests against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"

echo "== C++ tests"
ctest --test-dir build/py --output-on-failure

echo "== C++ core tests with address and undefined-behaviour sanitizers"
cmake -S . -B build/asan -G Ninja -DQUELT_PYTHON=OFF -DQUELT_TESTS=ON \
  -DQUELT_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/asan
ctest --test-dir build/asan --output-on-failure

echo "== C++ core tests with the thread sanitizer"
# g++ 12 warns about atomic_thread_fence inside asio under TSan; that warning is not ours.
cmake -S . -B build/tsan -G Ninja -DQUELT_PYTHON=OFF -DQUELT_TESTS=ON \
  -DQUELT_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-Wno-tsan >/dev/null
cmake --build build/tsan
ctest --test-dir build/tsan --output-on-failure

echo "== Python tests"
status=0
python -m pytest -q tests/python || status=$?

echo "tests took $(( $(date +%s) - started ))s"
exit $status

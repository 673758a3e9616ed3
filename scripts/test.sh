#!/usr/bin/env bash
# Sets up everything (scripts/setup.sh), then runs all tests: the include
# direction check of the folders of src/ and the build of each folder's library
# linked alone, the C++ tests,
# the C++ core tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
# bounded libFuzzer runs on the parser and the decoder and on the DNS codec, and the Python tests
# against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"

echo "== Include direction of the folders of src/ (src/layers.txt)"
python scripts/check_layers.py

echo "== Each library of the core linked alone, with only the libraries src/layers.txt allows"
cmake -S . -B build/layers -G Ninja -DQUELT_PYTHON=OFF -DQUELT_TESTS=OFF -DQUELT_LAYERS_ALONE=ON >/dev/null
cmake --build build/layers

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

echo "== Fuzzing the frame parser and the envelope decoder (libFuzzer, 30 s)"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQUELT_FUZZ=ON -DQUELT_PYTHON=OFF \
  -DQUELT_TESTS=OFF -DQUELT_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz --target msg_parser_fuzz
rm -rf build/fuzz/corpus
python tests/fuzz/make_corpus.py build/fuzz/corpus
if ! build/fuzz/msg_parser_fuzz -max_total_time=30 -max_len=16384 -timeout=10 -print_final_stats=1 \
     -artifact_prefix=build/fuzz/ build/fuzz/corpus >build/fuzz/fuzz.log 2>&1; then
  tail -n 60 build/fuzz/fuzz.log
  echo "fuzzing found a failure; the input is in build/fuzz/" >&2
  exit 1
fi
grep -E "^Done [0-9]+ runs" build/fuzz/fuzz.log

echo "== Fuzzing the DNS message codec of the mDNS browser (libFuzzer, 20 s)"
cmake --build build/fuzz --target dns_message_fuzz
rm -rf build/fuzz/dns_corpus
python tests/fuzz/make_dns_corpus.py build/fuzz/dns_corpus
if ! build/fuzz/dns_message_fuzz -max_total_time=20 -max_len=9000 -timeout=10 -print_final_stats=1 \
     -artifact_prefix=build/fuzz/dns- build/fuzz/dns_corpus >build/fuzz/dns_fuzz.log 2>&1; then
  tail -n 60 build/fuzz/dns_fuzz.log
  echo "fuzzing found a failure; the input is in build/fuzz/" >&2
  exit 1
fi
grep -E "^Done [0-9]+ runs" build/fuzz/dns_fuzz.log

echo "== Python tests"
status=0
python -m pytest -q tests/python || status=$?

echo "tests took $(( $(date +%s) - started ))s"
exit $status

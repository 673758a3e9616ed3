#!/usr/bin/env bash
# Sets up everything (scripts/setup.sh), then runs all tests: the include
# direction check of the folders of src/ and each folder's library linked alone
# (from the objects setup.sh compiled), the C++ tests, the C++ core tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer and, those that start
# threads, under ThreadSanitizer, bounded libFuzzer runs on the parser and the
# decoder and on the DNS codec (side by side), and the Python tests against the
# installed package (two processes, each taking whole files).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"

echo "== Include direction of the folders of src/ (src/layers.txt)"
python scripts/check_layers.py

echo "== Each library of the core linked alone, with only the libraries src/layers.txt allows"
# Links the objects that the build of scripts/setup.sh has compiled: no compile of its own.
cmake --build build/py --target quelt_layers_alone

echo "== C++ tests"
ctest --test-dir build/py --output-on-failure

# The sanitizer trees compile in unity batches: one compile takes UNITY_BATCH .cpp files of a target
# together, so Asio, fmt and GoogleTest are parsed once per batch rather than once per file, which is
# most of these builds' time. (The names in the anonymous namespaces of one library's, or the tests',
# .cpp files differ for that reason.)
UNITY_BATCH=8
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=$UNITY_BATCH)

echo "== C++ core tests with address and undefined-behaviour sanitizers"
# Line tables only (-g1): the sanitizers' reports keep file and line, and the compile is lighter.
cmake -S . -B build/asan -G Ninja -DQUELT_PYTHON=OFF -DQUELT_TESTS=ON "${unity[@]}" \
  -DQUELT_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null
cmake --build build/asan
ctest --test-dir build/asan --output-on-failure

echo "== C++ core tests with the thread sanitizer"
# g++ 12 warns about atomic_thread_fence inside asio under TSan; that warning is not ours.
# Only the tests that run on several threads (tests/cpp/single_threaded_tests.txt lists the others,
# which the builds above run).
cmake -S . -B build/tsan -G Ninja -DQUELT_PYTHON=OFF -DQUELT_TESTS=ON -DQUELT_THREADED_TESTS_ONLY=ON "${unity[@]}" \
  -DQUELT_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS=-Wno-tsan >/dev/null
cmake --build build/tsan
ctest --test-dir build/tsan --output-on-failure

echo "== Fuzzing the frame parser and the envelope decoder (30 s) and, beside it, the DNS message codec of the mDNS browser (20 s) (libFuzzer)"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQUELT_FUZZ=ON -DQUELT_PYTHON=OFF \
  -DQUELT_TESTS=OFF -DQUELT_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz --target msg_parser_fuzz dns_message_fuzz
rm -rf build/fuzz/corpus build/fuzz/dns_corpus
python tests/fuzz/make_corpus.py build/fuzz/corpus
python tests/fuzz/make_dns_corpus.py build/fuzz/dns_corpus
# Each fuzzer runs on one thread for a fixed time: side by side they take the longer one's time.
build/fuzz/msg_parser_fuzz -max_total_time=30 -max_len=16384 -timeout=10 -print_final_stats=1 \
  -artifact_prefix=build/fuzz/ build/fuzz/corpus >build/fuzz/fuzz.log 2>&1 &
parser_fuzz=$!
build/fuzz/dns_message_fuzz -max_total_time=20 -max_len=9000 -timeout=10 -print_final_stats=1 \
  -artifact_prefix=build/fuzz/dns- build/fuzz/dns_corpus >build/fuzz/dns_fuzz.log 2>&1 &
dns_fuzz=$!
fuzz_failed=0
wait "$parser_fuzz" || { tail -n 60 build/fuzz/fuzz.log; fuzz_failed=1; }
wait "$dns_fuzz" || { tail -n 60 build/fuzz/dns_fuzz.log; fuzz_failed=1; }
if ((fuzz_failed)); then
  echo "fuzzing found a failure; the input is in build/fuzz/" >&2
  exit 1
fi
grep -E "^Done [0-9]+ runs" build/fuzz/fuzz.log
grep -E "^Done [0-9]+ runs" build/fuzz/dns_fuzz.log

echo "== Python tests"
status=0
# Two worker processes; --dist loadfile keeps each file's tests together and in order in one of them.
python -m pytest -q -n 2 --dist loadfile tests/python || status=$?

echo "tests took $(( $(date +%s) - started ))s"
exit $status

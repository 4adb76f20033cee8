#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
JOBS=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDERU_SANITIZE=ON >/dev/null
cmake --build build/test -j "$JOBS"

# Layers point one way, and windows never include the application state.
scripts/check-layers

# Every source file as .clang-format has it.
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

# Clang's thread-safety analysis over the libraries and the program (tests set g_app up from one
# thread and are left out): a field read or written without the application lock, or a call
# that needs the lock made without it, fails the build. No build type: the analysis runs in the
# front end, so neither optimisation nor debug information is needed.
TSA=build/tsa
cmake -S . -B "$TSA" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DDERU_THREAD_SAFETY=ON -DDERU_BUILD_TESTS=OFF >/dev/null
cmake --build "$TSA" -j "$JOBS"
# The step proves nothing if the annotations expand to nothing: an unlocked read must be caught.
TSA_PROBE=$(printf '#include "core/app_state.h"\nint unlocked() { return g_app.peer_count; }\n' |
  clang++ -std=c++20 -I. -I"$TSA/generated" -Wthread-safety -fsyntax-only -x c++ - 2>&1 || true)
if ! grep -q "requires holding mutex 'g_app.lock'" <<<"$TSA_PROBE"; then
  echo "thread-safety analysis: an unlocked read of g_app was not reported"
  exit 1
fi

# The unit, window, process and network-namespace tests.
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/test --output-on-failure -j "$JOBS" | tee build/test/ctest.log

# Fuzz the parsers of outside and stored input for a short while (clang's libFuzzer, with
# AddressSanitizer and UndefinedBehaviorSanitizer); a crash fails the script.
FUZZ=build/fuzz
cmake -S . -B "$FUZZ" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DDERU_FUZZ=ON -DDERU_SANITIZE=ON \
  -DDERU_BUILD_UI=OFF -DDERU_BUILD_TESTS=OFF >/dev/null
cmake --build "$FUZZ" -j "$JOBS" --target json_fuzz peer_lines_fuzz message_file_fuzz image_decode_fuzz
run_fuzz() {  # binary seeds max_len [extra options]
  local name corpus
  name=$(basename "$1")
  corpus="$FUZZ/corpus/$name"
  mkdir -p "$corpus"
  cp -n "$2"/* "$corpus"/
  if "$1" "$corpus" -max_total_time=20 -max_len="$3" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$FUZZ/$name-" "${@:4}" >"$FUZZ/$name.log" 2>&1; then
    echo "fuzz $name: $(grep -E '^Done [0-9]+ runs' "$FUZZ/$name.log" | tail -n 1)"
  else
    tail -n 60 "$FUZZ/$name.log"
    echo "fuzz $name: FAILED (log and crashing input in $FUZZ)"
    return 1
  fi
}
run_fuzz "$FUZZ/core/fuzz/json_fuzz" core/fuzz/seeds 8192 -dict=core/fuzz/json.dict
run_fuzz "$FUZZ/storage/fuzz/peer_lines_fuzz" storage/fuzz/seeds/peer_lines 8192
run_fuzz "$FUZZ/storage/fuzz/message_file_fuzz" storage/fuzz/seeds/message_files 65536
run_fuzz "$FUZZ/files/image_decode_fuzz" files/fuzz/seeds 65536

# The tests' tally once more as the last line, after the fuzz output.
total=$(sed -nE 's/.* tests failed out of ([0-9]+).*/\1/p' build/test/ctest.log | tail -n 1)
failed=$(sed -nE 's/.* ([0-9]+) tests failed out of.*/\1/p' build/test/ctest.log | tail -n 1)
echo "tests: $((total - failed)) passed, $failed failed"

#!/usr/bin/env bash
# Runs every test: the C++ tests (plain, under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the threaded ones under ThreadSanitizer),
# the Windows check (cross-built, the C++ tests run under Wine), a bounded fuzz run of the packet opening paths,
# and the Python tests against the portable wheel (scripts/wheel.sh),
# installed into a fresh virtual environment for each CPython 3.10+ found
# here. Prints each stage's time at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
export PATH="$PWD/.venv/bin:$PATH"
jobs=$(nproc)

timings=()
stage_name=""
stage_start=$SECONDS
end_stage() {
  if [[ -n "$stage_name" ]]; then
    timings+=("$(printf '%5d s  %s' $((SECONDS - stage_start)) "$stage_name")")
  fi
  stage_name=""
}
stage() {
  end_stage
  stage_name=$1
  stage_start=$SECONDS
  echo "== $1"
}
print_timings() {
  end_stage
  echo "== Stage times"
  printf '%s\n' "${timings[@]}"
  echo "$(printf '%5d s' "$SECONDS")  in all"
}
trap print_timings EXIT

stage "C++ tests"
cmake -S . -B build -G Ninja -DPython3_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
# All but the module itself: the Python tests run against the wheel.
cmake --build build -j "$jobs" --target quillon_tests _quillon_probe crypto_floor capture_bench av1_packetize send_floor
ctest --test-dir build --output-on-failure -j "$jobs"

stage "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_BUILD_MODULE=OFF \
  -DQUILLON_SANITIZE=address,undefined >/dev/null
# The tests alone: the benchmarks never run under a sanitizer.
cmake --build build-asan -j "$jobs" --target quillon_tests
ctest --test-dir build-asan --output-on-failure -j "$jobs"

stage "C++ threading tests under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_BUILD_MODULE=OFF \
  -DQUILLON_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target quillon_tests
TSAN_OPTIONS="suppressions=$PWD/tests/cpp/tsan.supp halt_on_error=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" \
  -R '^(ReaderThread|DispatcherThread|Listeners|Ping|Discovery|DispatchQueue|Thread|ReadWaiter|FrameSource|PipelineThreads)\.'

stage "Windows: cross-build, C++ tests under Wine, the binding linked"
scripts/check-windows.sh

stage "Fuzzing the RTP/RTCP parsing and opening paths (libFuzzer, ASan, UBSan)"
# A bounded run per target (seconds); longer runs: scripts/fuzz.sh with no settings.
FUZZ_DEPACKETIZE_SECONDS=12 FUZZ_NACK_SECONDS=10 FUZZ_VPX_H265_SECONDS=10 FUZZ_AV1_SECONDS=10 FUZZ_RECEIVE_SECONDS=10 \
  scripts/fuzz.sh 15

stage "Portable wheel"
scripts/wheel.sh
wheel=$(ls "$PWD"/dist/quillon-*.whl)

# Fresh environments, outside the tree, removed at the end.
venvs=$(mktemp -d)
trap 'rm -rf "$venvs"; print_timings' EXIT

# test_installed PYTHON VERSION: the wheel and the test requirements into a
# new environment, then the suite against the installed module. The probe
# module, for tests only, stays in build/.
test_installed() {
  local env="$venvs/$2"
  "$1" -m venv "$env"
  # No byte-compiling: the suite imports a small part of what it installs.
  "$env/bin/python" -m pip install -q --no-compile -r requirements-test.txt
  "$env/bin/python" -m pip install -q --no-compile --no-deps "$wheel"
  # pytest's own script, not python -m: that would put the tree on sys.path.
  # Whole demo calls are the same on every interpreter: the first runs them.
  local select=()
  [[ -z "${types_checked:-}" ]] || select=(-m "not one_interpreter")
  QUILLON_TEST_INSTALLED=1 QUILLON_PROBE_DIR="$PWD/build" "$env/bin/pytest" -q -p no:cacheprovider "${select[@]}"
  # The stub package against the installed module, once: the stubs are the
  # same for every interpreter.
  if [[ -z "${types_checked:-}" ]]; then
    QUILLON_STUBS=installed PYTHON="$env/bin/python" scripts/check-types.sh
    types_checked=1
  fi
}

declare -A seen=()
for python in $(compgen -c python3. | sort -u) "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.*/bin/python3; do
  version=$("$python" -c 'import sys, venv, ensurepip; print("%d.%d" % sys.version_info[:2]) if sys.version_info >= (3, 10) else None' 2>/dev/null) || continue
  [[ -n "$version" && "$version" != None && -z "${seen[$version]:-}" ]] || continue
  seen[$version]=1
  stage "Python tests on CPython $version, installed wheel"
  test_installed "$python" "$version"
done
((${#seen[@]})) || { echo "test.sh: no CPython 3.10 or newer found" >&2; exit 1; }

#!/usr/bin/env bash
# Runs every test: the C++ tests (plain, under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the threaded ones under ThreadSanitizer),
# the Windows compile check, a bounded fuzz run of the packet opening paths,
# and the Python tests against the installed wheel, on every CPython 3.10+
# found here.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
export PATH="$PWD/.venv/bin:$PATH"
jobs=$(nproc)

echo "== C++ tests"
cmake -S . -B build -G Ninja -DPython3_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_BUILD_MODULE=OFF \
  -DQUILLON_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== C++ threading tests under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_BUILD_MODULE=OFF \
  -DQUILLON_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS="suppressions=$PWD/tests/cpp/tsan.supp halt_on_error=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" \
  -R '^(ReaderThread|DispatcherThread|Listeners|Ping|Discovery|DispatchQueue|Thread|FrameSource|PipelineThreads)\.'

echo "== Windows compile check"
scripts/check-windows.sh

echo "== Fuzzing the RTP/RTCP parsing and opening paths (libFuzzer, ASan, UBSan)"
scripts/fuzz.sh 30

echo "== Python tests"
rm -rf build/dist
python -m pip wheel -q --no-build-isolation --no-deps -w build/dist .
wheel=$(ls build/dist/quillon-*.whl)
export QUILLON_PROBE_DIR="$PWD/build"
python -m pip install -q --force-reinstall --no-deps "$wheel"
python -m pytest -q

# The same abi3 wheel on every other CPython 3.10+ this machine has.
main_version=$(python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
declare -A seen=(["$main_version"]=1)
for other in $(compgen -c python3. | sort -u) "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.*/bin/python3; do
  version=$("$other" -c 'import sys, venv, ensurepip; print("%d.%d" % sys.version_info[:2]) if sys.version_info >= (3, 10) else None' 2>/dev/null) || continue
  [[ -n "$version" && "$version" != None && -z "${seen[$version]:-}" ]] || continue
  seen[$version]=1
  echo "== Python tests on CPython $version"
  env=".venv-$version"
  [[ -x "$env/bin/python" ]] || "$other" -m venv "$env"
  "$env/bin/python" -m pip install -q pytest numpy cryptography PyNaCl hypothesis av
  "$env/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel"
  "$env/bin/python" -m pytest -q
done

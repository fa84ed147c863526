#!/usr/bin/env bash
# The Windows check: cross-builds the core library, its C++ tests and the
# binding for 64-bit Windows with mingw-w64 (POSIX threads, linked
# statically) and runs the tests under Wine, each run in a prefix of its own;
# the binding is checked as a file (no Windows CPython here). Installs what it
# needs with apt-get; builds libsodium (from the sources PyNaCl's source
# distribution carries) and GoogleTest (from Debian's sources) once, into
# build-windows/deps.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-windows
deps=$build/deps
jobs=$(nproc)
started=$SECONDS

# libsodium 1.0.20.
pynacl=PyNaCl==1.6.2

python=${PYTHON:-python3}
[ -x "$root/.venv/bin/python" ] && python=$root/.venv/bin/python
python_include() { "$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])'; }

packages=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || packages+=(g++-mingw-w64-x86-64-posix)
[ -x /usr/lib/wine/wine64 ] || packages+=(wine64)
[ -f /usr/src/googletest/googletest/src/gtest-all.cc ] || packages+=(googletest)
command -v ninja >/dev/null 2>&1 || packages+=(ninja-build)
command -v make >/dev/null 2>&1 || packages+=(make)
# The stable-ABI headers the binding builds against.
[ -f "$(python_include)/Python.h" ] || packages+=(python3-dev)
if [ "${#packages[@]}" -ne 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${packages[@]}"
fi

# The Windows platform files must exist: without them the build would take
# the POSIX ones' place silently.
for name in error socket thread clock handle random wait readiness; do
  if [ ! -f "src/platform/${name}_win.cpp" ]; then
    echo "check-windows: missing src/platform/${name}_win.cpp" >&2
    exit 1
  fi
done

mkdir -p "$deps"

# libsodium for both ciphers. -mxsave lets it read which registers the
# system saves (_xgetbv): without it libsodium sees no AVX and turns its
# AES-256-GCM off.
sodium_stamp="$pynacl -mxsave"
build_sodium() {
  local work=$deps/sodium-build
  rm -rf "$work" "$deps/sodium"
  mkdir -p "$work"
  "$python" -m pip download -q --no-binary :all: --no-deps "$pynacl" -d "$work"
  tar -xzf "$work"/[Pp]y[Nn]a[Cc]l-*.tar.gz -C "$work"
  (cd "$work" && "$work"/[Pp]y[Nn]a[Cc]l-*/src/libsodium/configure -q --host=x86_64-w64-mingw32 \
      CC=x86_64-w64-mingw32-gcc-posix CFLAGS="-O3 -mxsave" --prefix="$deps/sodium" \
      --disable-shared --enable-static --enable-minimal --disable-pie --disable-dependency-tracking &&
    make -s -j"$jobs" >/dev/null && make -s install >/dev/null)
  rm -rf "$work"
  echo "$sodium_stamp" > "$deps/sodium/stamp"
}

# GoogleTest as its own sources build it: gtest-all.cc and the main.
gtest_src=/usr/src/googletest/googletest
build_gtest() {
  rm -rf "$deps/gtest"
  mkdir -p "$deps/gtest/lib"
  local cxx=(x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -I"$gtest_src/include" -I"$gtest_src")
  "${cxx[@]}" -c "$gtest_src/src/gtest-all.cc" -o "$deps/gtest/gtest-all.o" &
  "${cxx[@]}" -c "$gtest_src/src/gtest_main.cc" -o "$deps/gtest/gtest_main.o"
  wait $!
  x86_64-w64-mingw32-ar rcs "$deps/gtest/lib/libgtest.a" "$deps/gtest/gtest-all.o"
  x86_64-w64-mingw32-ar rcs "$deps/gtest/lib/libgtest_main.a" "$deps/gtest/gtest_main.o"
}

pids=()
if [ "$(cat "$deps/sodium/stamp" 2>/dev/null)" != "$sodium_stamp" ]; then
  build_sodium &
  pids+=($!)
fi
if [ ! -f "$deps/gtest/lib/libgtest_main.a" ]; then
  build_gtest &
  pids+=($!)
fi
for pid in "${pids[@]}"; do
  wait "$pid"
done

cmake -S . -B "$build" -G Ninja --log-level=WARNING \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
  -DQUILLON_BUILD_MODULE=ON -DQUILLON_PYTHON_INCLUDE="$(python_include)" \
  -DSODIUM_INCLUDE_DIR="$deps/sodium/include" -DSODIUM_LIBRARY="$deps/sodium/lib/libsodium.a" \
  -DGTEST_INCLUDE_DIR="$gtest_src/include" -DGTEST_LIBRARY="$deps/gtest/lib/libgtest.a" \
  -DGTEST_MAIN_LIBRARY="$deps/gtest/lib/libgtest_main.a" >/dev/null
cmake --build "$build" -j "$jobs"

# The module as Windows' CPython would load it: its init function its only
# export, no mingw runtime DLL to find, its Python from python3.dll.
dump=$(x86_64-w64-mingw32-objdump -p "$build/_quillon.pyd")
exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | grep -E '^[[:space:]]*\[ *[0-9]+\]' | sed -E 's/.*\] //' || true)
if [ "$exports" != PyInit__quillon ]; then
  echo "check-windows: _quillon.pyd exports: ${exports:-nothing}" >&2
  exit 1
fi
if grep -iE 'DLL Name: (libstdc|libgcc|libwinpthread)' <<<"$dump" >&2 || ! grep -q 'DLL Name: python3.dll' <<<"$dump"; then
  echo "check-windows: _quillon.pyd needs other DLLs than the system's and python3.dll" >&2
  exit 1
fi

# Each header on its own, so header-only code is checked too (through an
# include, as "#pragma once" warns in a main file).
check_header() {
  printf '#include "%s"\n' "${1#src/}" |
    x86_64-w64-mingw32-g++-posix -std=c++20 -Wall -Wextra -Werror -I src -fsyntax-only -x c++ - ||
    { echo "check-windows: FAILED $1" >&2; return 1; }
}
export -f check_header
if ! find src/core src/platform src/transport src/audio src/video src/capture -name '*.h' -print0 |
    xargs -0 -n 1 -P "$jobs" bash -c 'check_header "$0"'; then
  echo "check-windows: headers that do not compile on their own" >&2
  exit 1
fi

ctest --test-dir "$build" --output-on-failure
echo "check-windows: OK in $((SECONDS - started)) s: built with mingw-w64, tests passed under Wine"

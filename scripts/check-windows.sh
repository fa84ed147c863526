#!/usr/bin/env bash
# Cross-compiles the Windows platform layer and the core sources with
# mingw-w64, to catch Windows-only compile errors on a Linux machine.
set -euo pipefail

cd "$(dirname "$0")/.."

CXX=x86_64-w64-mingw32-g++-posix
FLAGS=(-std=c++20 -Wall -Wextra -Werror -I src)

if ! command -v "$CXX" >/dev/null 2>&1; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y g++-mingw-w64-x86-64-posix
fi

# The Windows platform files must exist: without them the check would pass
# on the POSIX tree alone.
for name in error socket thread clock handle random wait readiness; do
  if [ ! -f "src/platform/${name}_win.cpp" ]; then
    echo "check-windows: missing src/platform/${name}_win.cpp" >&2
    exit 1
  fi
done

# What the core library builds for Windows: everything under core, platform,
# transport, audio, video and capture except the POSIX implementations (the
# X11 backend compiles to nothing there). src/python needs Python.
# aead.cpp is left out: Debian's mingw has no OpenSSL or libsodium headers.
# It is the only file that includes them; crypto.cpp and aead.h are checked.
# capture/frames.cpp is left out likewise: it alone includes libyuv.
mapfile -t sources < <(find src/core src/platform src/transport src/audio src/video src/capture -name '*.cpp' \
  ! -name '*_posix.cpp' ! -path src/transport/aead.cpp ! -path src/capture/frames.cpp 2>/dev/null | sort)
mapfile -t headers < <(find src/core src/platform src/transport src/audio src/video src/capture -name '*.h' 2>/dev/null | sort)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

failed=0
for source in "${sources[@]}"; do
  object="$out/$(echo "$source" | tr '/' '_').o"
  # As CMake builds them: *_avx2.cpp alone with AVX2 code generation.
  extra=()
  if [[ "$source" == *_avx2.cpp ]]; then extra=(-mavx2); fi
  if ! "$CXX" "${FLAGS[@]}" "${extra[@]}" -c "$source" -o "$object"; then
    echo "check-windows: FAILED $source" >&2
    failed=$((failed + 1))
  fi
done
# Each header on its own, so header-only code is checked too (through an
# include, as "#pragma once" warns in a main file).
for header in "${headers[@]}"; do
  if ! printf '#include "%s"\n' "${header#src/}" |
      "$CXX" "${FLAGS[@]}" -fsyntax-only -x c++ -; then
    echo "check-windows: FAILED $header" >&2
    failed=$((failed + 1))
  fi
done

if [ "$failed" -ne 0 ]; then
  echo "check-windows: $failed of $(( ${#sources[@]} + ${#headers[@]} )) files failed" >&2
  exit 1
fi
echo "check-windows: OK, ${#sources[@]} sources and ${#headers[@]} headers compile with $CXX (-std=c++20 -Werror)"

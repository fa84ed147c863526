#!/usr/bin/env bash
# Builds the libFuzzer target for the RTP/RTCP parsing and opening paths
# with clang, AddressSanitizer and UndefinedBehaviorSanitizer, and runs it
# for a bounded time. The corpus grows in build/fuzz/corpus between runs.
#   scripts/fuzz.sh [seconds]    default 45
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-45}
CXX=${FUZZ_CXX:-clang++-14}
out=build/fuzz
mkdir -p "$out/corpus"

# The core sources it needs, compiled directly: the CMake build is GCC's.
"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -Wall -Wextra -Wpedantic -Werror -I src \
  tests/fuzz/crypto_fuzz.cpp src/transport/crypto.cpp src/transport/aead.cpp \
  -lcrypto -lsodium -o "$out/crypto_fuzz"
rm -rf "$out/seeds"
# Seeds sealed by the peer libraries come from the project environment.
.venv/bin/python tests/fuzz/seeds.py "$out/seeds"

log="$out/crypto_fuzz.log"
if ! "$out/crypto_fuzz" -max_total_time="$seconds" -max_len=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$out/" "$out/corpus" "$out/seeds" >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  echo "fuzz: crypto_fuzz FAILED (log: $log, reproducer in $out/)" >&2
  exit 1
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
coverage=$(grep -ao 'cov: [0-9]*' "$log" | tail -n 1)
echo "fuzz: crypto_fuzz OK, $runs inputs in ${seconds}s, $coverage, corpus $(ls "$out/corpus" | wc -l) files"

#!/usr/bin/env bash
# Builds the libFuzzer target for the RTP/RTCP parsing and opening paths
# with clang, AddressSanitizer and UndefinedBehaviorSanitizer, and runs it
# for a bounded time. The corpus grows in build/fuzz/corpus between runs.
#   scripts/fuzz.sh [seconds]    default 45
# Then the same for the depacketizers, for FUZZ_DEPACKETIZE_SECONDS (25).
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

# The depacketizers and the Annex B helpers: packet streams with arbitrary
# payloads, markers and sequence numbers.
depacketize_seconds=${FUZZ_DEPACKETIZE_SECONDS:-25}
mkdir -p "$out/depacketize_corpus"
"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -Wall -Wextra -Wpedantic -Werror -I src \
  tests/fuzz/depacketize_fuzz.cpp src/video/rtp.cpp src/video/assembler.cpp src/video/h26x.cpp \
  src/video/h264.cpp -o "$out/depacketize_fuzz"
rm -rf "$out/depacketize_seeds"
.venv/bin/python tests/fuzz/depacketize_seeds.py "$out/depacketize_seeds"
log="$out/depacketize_fuzz.log"
if ! "$out/depacketize_fuzz" -max_total_time="$depacketize_seconds" -max_len=4096 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$out/depacketize-" "$out/depacketize_corpus" \
    "$out/depacketize_seeds" >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  echo "fuzz: depacketize_fuzz FAILED (log: $log, reproducer in $out/)" >&2
  exit 1
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
coverage=$(grep -ao 'cov: [0-9]*' "$log" | tail -n 1)
echo "fuzz: depacketize_fuzz OK, $runs inputs in ${depacketize_seconds}s, $coverage, corpus $(ls "$out/depacketize_corpus" | wc -l) files"

#!/usr/bin/env bash
# Builds the libFuzzer target for the RTP/RTCP parsing and opening paths
# with clang, AddressSanitizer and UndefinedBehaviorSanitizer, and runs it
# for a bounded time. The corpus grows in build/fuzz/corpus between runs.
#   scripts/fuzz.sh [seconds]    default 45
# Then the same for the depacketizers, for FUZZ_DEPACKETIZE_SECONDS (25).
# Then the send pipeline's NACK and header extension parsing, for
# FUZZ_NACK_SECONDS (20).
# Then the AV1 targets, FUZZ_AV1_SECONDS (20) each.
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

# The NACK feedback body and the header extension block of the send pipeline.
nack_seconds=${FUZZ_NACK_SECONDS:-20}
mkdir -p "$out/nack_corpus"
"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -Wall -Wextra -Wpedantic -Werror -I src \
  tests/fuzz/nack_fuzz.cpp src/video/nack.cpp src/video/header_extension.cpp src/video/rtp.cpp \
  -o "$out/nack_fuzz"
rm -rf "$out/nack_seeds"
.venv/bin/python tests/fuzz/nack_seeds.py "$out/nack_seeds"
log="$out/nack_fuzz.log"
if ! "$out/nack_fuzz" -max_total_time="$nack_seconds" -max_len=512 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$out/nack-" "$out/nack_corpus" "$out/nack_seeds" >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  echo "fuzz: nack_fuzz FAILED (log: $log, reproducer in $out/)" >&2
  exit 1
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
coverage=$(grep -ao 'cov: [0-9]*' "$log" | tail -n 1)
echo "fuzz: nack_fuzz OK, $runs inputs in ${nack_seconds}s, $coverage, corpus $(ls "$out/nack_corpus" | wc -l) files"

# AV1: the receiver on packet streams, and the OBU reader, LEB128 and the
# packetizer's plans on temporal units sent there and back.
av1_seconds=${FUZZ_AV1_SECONDS:-20}
rm -rf "$out/av1_obu_seeds" "$out/av1_depacketize_seeds"
.venv/bin/python tests/fuzz/av1_seeds.py "$out/av1_obu_seeds" "$out/av1_depacketize_seeds"
for target in av1_depacketize av1_obu; do
  mkdir -p "$out/${target}_corpus"
  "$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -Wall -Wextra -Wpedantic -Werror -I src \
    "tests/fuzz/${target}_fuzz.cpp" src/video/av1.cpp src/video/rtp.cpp src/video/assembler.cpp \
    -o "$out/${target}_fuzz"
  log="$out/${target}_fuzz.log"
  if ! "$out/${target}_fuzz" -max_total_time="$av1_seconds" -max_len=8192 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$out/${target}-" "$out/${target}_corpus" "$out/${target}_seeds" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz: ${target}_fuzz FAILED (log: $log, reproducer in $out/)" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  coverage=$(grep -ao 'cov: [0-9]*' "$log" | tail -n 1)
  echo "fuzz: ${target}_fuzz OK, $runs inputs in ${av1_seconds}s, $coverage, corpus $(ls "$out/${target}_corpus" | wc -l) files"
done

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time. Corpora grow
# in build/fuzz/<target>_corpus between runs; seeds made from real peers'
# packets come from the project environment.
#   scripts/fuzz.sh [seconds]    seconds for the RTP/RTCP opening paths, default 30
# The other targets take FUZZ_DEPACKETIZE_SECONDS (25), FUZZ_NACK_SECONDS (20),
# FUZZ_VPX_H265_SECONDS (20), FUZZ_AV1_SECONDS (20, each of two) and FUZZ_RECEIVE_SECONDS (20).
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=${FUZZ_CXX:-clang++-14}
out=build/fuzz
mkdir -p "$out"

# build TARGET SOURCE...: the core sources it needs, compiled directly (the
# CMake build is GCC's).
build() {
  local target=$1
  shift
  "$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -Wall -Wextra -Wpedantic -Werror -I src "tests/fuzz/${target}_fuzz.cpp" "$@" -o "$out/${target}_fuzz"
}

# run TARGET SECONDS MAX_LEN [SEED_DIR...]
run() {
  local target=$1 seconds=$2 max_len=$3
  shift 3
  local log="$out/${target}_fuzz.log"
  mkdir -p "$out/${target}_corpus"
  if ! "$out/${target}_fuzz" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$out/${target}-" "$out/${target}_corpus" "$@" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz: ${target}_fuzz FAILED (log: $log, reproducer in $out/)" >&2
    exit 1
  fi
  local runs coverage
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  coverage=$(grep -ao 'cov: [0-9]*' "$log" | tail -n 1)
  echo "fuzz: ${target}_fuzz OK, $runs inputs in ${seconds}s, $coverage, corpus $(ls "$out/${target}_corpus" | wc -l) files"
}

# fresh DIR...: empties seed folders before a seed script refills them.
fresh() { rm -rf "$@"; }

# The RTP/RTCP parsing and opening paths, seeded with packets sealed by the
# peer libraries.
build crypto src/transport/crypto.cpp src/transport/aead.cpp -lcrypto -lsodium
fresh "$out/crypto_seeds"
.venv/bin/python tests/fuzz/seeds.py "$out/crypto_seeds"
run crypto "${1:-30}" 2048 "$out/crypto_seeds"

# The depacketizers and the Annex B helpers: packet streams with arbitrary
# payloads, markers and sequence numbers, seeded with GStreamer's packets.
video_formats=(src/video/rtp.cpp src/video/assembler.cpp src/video/h26x.cpp src/video/h264.cpp
               src/video/h265.cpp src/video/vp8.cpp src/video/vp9.cpp)
build depacketize "${video_formats[@]}"
fresh "$out/depacketize_seeds" "$out/vpx_h265_seeds"
.venv/bin/python tests/fuzz/depacketize_seeds.py "$out/depacketize_seeds"
.venv/bin/python tests/fuzz/vpx_h265_seeds.py "$out/depacketize_seeds" "$out/vpx_h265_seeds"
run depacketize "${FUZZ_DEPACKETIZE_SECONDS:-25}" 4096 "$out/depacketize_seeds"

# The NACK feedback body and the header extension block of the send pipeline.
build nack src/video/nack.cpp src/video/header_extension.cpp src/video/rtp.cpp
fresh "$out/nack_seeds"
.venv/bin/python tests/fuzz/nack_seeds.py "$out/nack_seeds"
run nack "${FUZZ_NACK_SECONDS:-20}" 512 "$out/nack_seeds"

# The VP8, VP9 and H.265 wire pieces: descriptors written back, the VP9
# header reader on every prefix, packetizer round trips.
build vpx_h265 "${video_formats[@]}"
run vpx_h265 "${FUZZ_VPX_H265_SECONDS:-20}" 2048 "$out/vpx_h265_seeds"

# AV1: the receiver on packet streams, and the OBU reader, LEB128 and the
# packetizer's plans on temporal units sent there and back.
fresh "$out/av1_obu_seeds" "$out/av1_depacketize_seeds"
.venv/bin/python tests/fuzz/av1_seeds.py "$out/av1_obu_seeds" "$out/av1_depacketize_seeds"
for target in av1_depacketize av1_obu; do
  build "$target" src/video/av1.cpp src/video/rtp.cpp src/video/assembler.cpp
  run "$target" "${FUZZ_AV1_SECONDS:-20}" 8192 "$out/${target}_seeds"
done

# The receive pipeline: packet streams of any SSRC, number, marker and payload
# into two registered video streams, with polls, resets and round-trip changes.
build receive src/receive/*.cpp "${video_formats[@]}" src/video/av1.cpp src/transport/crypto.cpp \
  src/transport/aead.cpp -lcrypto -lsodium
run receive "${FUZZ_RECEIVE_SECONDS:-20}" 4096

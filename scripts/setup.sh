#!/usr/bin/env bash
# Prepares a Debian 12 machine for building and testing: installs the system
# packages that are missing and a virtual environment (.venv) with the build
# and test tools. Idempotent: what is present is skipped.
#   scripts/setup.sh         what the build needs
#   scripts/setup.sh test    also what the tests need
#   scripts/setup.sh demo    also the X server the main job's screen share uses and the Opus library opuslib loads
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
packages=(g++ libssl-dev libsodium-dev libyuv-dev)
# Desktop capture on X11.
packages+=(pkg-config libxcb1-dev libxcb-shm0-dev libxcb-xfixes0-dev libxcb-randr0-dev libxcb-damage0-dev)
if [[ "${1:-}" == demo ]]; then
  packages+=(xvfb libopus0)
fi
if [[ "${1:-}" == test ]]; then
  packages+=(libgtest-dev g++-mingw-w64-x86-64-posix)
  # libFuzzer: Debian's clang 14 has -fsanitize=fuzzer in its compiler-rt package.
  packages+=(clang-14 libclang-rt-14-dev)
  # A real X server to capture, its clients, and the capture benchmark's
  # moving picture and reference grabber.
  packages+=(xvfb xdotool x11-xserver-utils x11-utils gstreamer1.0-x)
  # Reference NV12 conversion of the capture tests; libaom AV1 temporal units.
  packages+=(ffmpeg)
  # ip, for the send test in a private network namespace.
  packages+=(iproute2)
  # pion's transport-wide feedback parser and recorder and its GCC (the congestion bench's anchor),
  # built offline by Debian's Go; a competing TCP flow for the shaped-link bench.
  packages+=(golang-go golang-github-pion-rtcp-dev golang-github-pion-interceptor-dev golang-github-pion-rtp-dev iperf3)
  # Speech for the audio test and bench, and the Opus library opuslib loads.
  packages+=(espeak-ng sox libopus0)
  # GStreamer's payloaders, depayloaders, encoders and decoders, driven from
  # Debian's own interpreter (python3-gi); x265enc and h265parse are in plugins-bad.
  packages+=(gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
             gstreamer1.0-plugins-bad gstreamer1.0-libav python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0)
fi
# Debian's own interpreter ships venv and its headers separately.
if ! "$PYTHON" -c 'import ensurepip, venv' 2>/dev/null; then packages+=(python3-venv); fi
if ! "$PYTHON" -c 'import os, sysconfig, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
  packages+=(python3-dev)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo=sudo
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [[ ! -x .venv/bin/python ]]; then
  echo "setup: creating .venv with $PYTHON"
  "$PYTHON" -m venv .venv
fi
stamp=.venv/.requirements.sha256
wanted=$(cat requirements-dev.txt requirements-test.txt | sha256sum | cut -d' ' -f1)
if [[ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]]; then
  echo "setup: installing Python tools into .venv"
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  echo "$wanted" > "$stamp"
fi

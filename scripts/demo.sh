#!/usr/bin/env bash
# The main job: builds and installs the module and the quillon package with
# its demo extras into .venv, then holds a call between two participants on
# this machine through an impaired media server (python -m quillon.demo).
# Arguments go to the demo, for instance: scripts/demo.sh --duration 10 --loss 0.05
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh demo
export PATH="$PWD/.venv/bin:$PATH"
python -m pip install -q --no-build-isolation ".[demo]"
mkdir -p build
# From outside the source tree, so that the installed package is the one run.
cd build
exec python -m quillon.demo --plot "$PWD/quillon-call.png" "$@"

#!/usr/bin/env bash
# The main job: builds and installs the module into .venv, then runs the
# loopback example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
python -m pip install -q --no-build-isolation --no-deps .
python examples/loopback_call.py

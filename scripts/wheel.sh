#!/usr/bin/env bash
# Builds the portable wheel into dist/: OpenSSL, libsodium, libyuv and the C++
# runtime linked in (QUILLON_PORTABLE), tagged by auditwheel with the oldest
# manylinux its symbol versions allow, checked by abi3audit for the stable
# ABI, and checked to hold every package pyproject.toml lists.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"

raw=build/wheel-raw
rm -rf "$raw"
mkdir -p dist
rm -f dist/quillon-*.whl
python -m pip wheel -q --no-build-isolation --no-deps -w "$raw" .
auditwheel repair -w dist "$raw"/quillon-*.whl
wheel=$(ls dist/quillon-*.whl)
abi3audit --strict --summary "$wheel"

# scikit-build-core skips a listed package whose folder is missing; here that
# is an error.
python - "$wheel" <<'PY'
import pathlib, sys, tomllib, zipfile
listed = tomllib.loads(pathlib.Path("pyproject.toml").read_text())["tool"]["scikit-build"]["wheel"]["packages"]
names = zipfile.ZipFile(sys.argv[1]).namelist()
missing = [p for p in listed if not any(n.startswith(pathlib.PurePath(p).name + "/") for n in names)]
if missing:
    sys.exit(f"wheel.sh: the wheel lacks {', '.join(missing)}, listed in pyproject.toml's wheel.packages")
PY
echo "wheel.sh: $wheel, $(du -k "$wheel" | cut -f1) KiB"

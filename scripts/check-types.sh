#!/usr/bin/env bash
# Checks the hand-written stub package python/_quillon-stubs against the real
# module: stubtest compares every class, member and signature with what the
# module exposes at run time, and mypy --strict type-checks a user-style
# script that uses every member (tests/typing/every_member.py), the user
# guide's examples, and mistakes the stubs must refuse (tests/typing/misuse.py).
#
#   scripts/check-types.sh                     # module and stubs as installed
#   QUILLON_MODULE_DIR=build scripts/check-types.sh   # a module built in build/
#
# PYTHON picks the interpreter (default .venv/bin/python, which needs mypy).
# The stubs come from python/ of this checkout unless QUILLON_STUBS=installed,
# which checks the _quillon-stubs a wheel installed instead.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-.venv/bin/python}
paths=()
[[ -n "${QUILLON_MODULE_DIR:-}" ]] && paths+=("$(cd "$QUILLON_MODULE_DIR" && pwd)")
[[ "${QUILLON_STUBS:-}" == installed ]] || paths+=("$PWD/python")
# mypy looks for a "<name>-stubs" package on the interpreter's sys.path, not
# on MYPYPATH: PYTHONPATH is what puts python/ in front of site-packages.
PYTHONPATH=$(IFS=:; echo "${paths[*]}")${PYTHONPATH:+:$PYTHONPATH}
export PYTHONPATH
cache=$(mktemp -d)
trap 'rm -rf "$cache"' EXIT

"$python" -c 'import _quillon' || {
  echo "check-types: _quillon does not import; install the wheel or set QUILLON_MODULE_DIR" >&2
  exit 1
}

# stubtest reports success when it finds no stub at all, so first make sure
# mypy resolves _quillon to the stub package (and to nothing else).
found=$("$python" - <<'PY'
from mypy.modulefinder import BuildSource, FindModuleCache, SearchPaths, compute_search_paths
from mypy.options import Options
options = Options()
paths = compute_search_paths([], options, ".")
print(FindModuleCache(paths, None, options).find_module("_quillon"))
PY
)
case "$found" in
  *_quillon-stubs/__init__.pyi) echo "check-types: stubs at $found" ;;
  *) echo "check-types: mypy does not find the _quillon-stubs package (got: $found)" >&2; exit 1 ;;
esac

echo "== stubtest"
"$python" -m mypy.stubtest _quillon

echo "== mypy --strict"
"$python" -m mypy --strict --python-version 3.10 --cache-dir "$cache" \
  python/_quillon-stubs/__init__.pyi tests/typing/*.py docs/guide/examples/*.py

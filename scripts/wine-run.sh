#!/usr/bin/env bash
# Runs one Windows program under Wine in a prefix of its own, made in a
# temporary folder and removed afterwards; exits with the program's status.
set -uo pipefail
wine=${QUILLON_WINE:-/usr/lib/wine/wine64}
prefix=$(mktemp -d "${TMPDIR:-/tmp}/quillon-wine.XXXXXX")
export WINEPREFIX="$prefix" WINEDEBUG=-all
# No Mono or Gecko: the prefix is set up without asking for them.
export WINEDLLOVERRIDES="mscoree=;mshtml="
cleanup() {
  # This prefix's server only; the prefix goes with it.
  "$(dirname "$wine")/wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
"$wine" "$@"

#!/usr/bin/env bash
# Rewrites the bank reference in README.md from the parameter table:
#   bash scripts/update-bank-reference.sh [PATH/TO/meadowlights-songc]
set -euo pipefail
cd "$(dirname "$0")/.."
songc="${1:-build/tools/meadowlights-songc}"
reference="$(mktemp)"
trap 'rm -f "$reference" README.md.part' EXIT
"$songc" --list-parameters --markdown >"$reference"
awk -v file="$reference" '
  /<!-- bank reference: begin -->/ { print; while ((getline line < file) > 0) print line; skipping = 1; next }
  /<!-- bank reference: end -->/ { skipping = 0 }
  !skipping { print }
' README.md >README.md.part
mv README.md.part README.md
